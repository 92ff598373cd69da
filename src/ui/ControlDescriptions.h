#pragma once

class QWidget;

namespace ravok::ui {

// Gives every control of the window, found by its object name under
// `window`, the name and description a screen reader speaks.
void DescribeControls(QWidget* window);

}  // namespace ravok::ui
