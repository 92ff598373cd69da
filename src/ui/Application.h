#pragma once

#include <QIcon>

namespace ravok::ui {

// Ravok's icon in every size drawn for it.
QIcon ApplicationIcon();

// What every start of the program sets before its window opens: its name,
// its icon and the desktop entry it belongs to. Needs the QApplication.
void SetUpApplication();

}  // namespace ravok::ui
