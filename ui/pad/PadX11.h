#pragma once

class QWidget;

namespace tuvo::ui {

// On X11, gives the pad's native window the WM_CLASS "TTUVOPAD" (Qt would give every window of
// the program the same class), so the system's own window lookup finds pads by class. Creates the
// native window if needed; does nothing on other platforms.
void SetPadWindowClass(QWidget* pad);

} // namespace tuvo::ui
