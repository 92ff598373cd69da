#pragma once

#include <QFont>

namespace ravok::ui {

// The font of the lists, the code panel and the field edits, whose columns
// must line up: the desktop's fixed-pitch font when it does, else the first
// installed font that does, in regular and bold. The desktop's font when
// nothing installed lines up.
QFont FixedPitchFont();

}  // namespace ravok::ui
