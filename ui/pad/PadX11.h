#pragma once

class QWidget;

namespace tuvo::ui {

// On X11 (and XWayland), the pad's window hints: the WM_CLASS "TTUVOPAD" (Qt would give every
// window of the program the same class), so the system's own window lookup finds pads by class,
// and a window type list that tiling window managers float. Creates the native window if needed;
// does nothing on other platforms.
void SetPadWindowHints(QWidget* pad);

} // namespace tuvo::ui
