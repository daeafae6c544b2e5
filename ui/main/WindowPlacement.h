#pragma once

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

namespace tuvo::ui {

// Where the main window asks to be, in the device-independent pixels the rest of it is laid out
// in, so that a scaled desktop scales the place as it scales the window.
inline constexpr QPoint kDesignedPlace{564, 226};

// What a window manager is likely to add around the window before it says what it adds: borders
// and a title bar. Only used to place the window before it is first mapped.
inline constexpr QMargins kLikelyFrame{4, 30, 4, 4};

// The top-left corner for a window whose outer size (frame included) is `outer`, wanted at
// `wanted`: moved in as far as it takes to lie wholly within `room`; against room's top or left
// edge when it is larger than room.
[[nodiscard]] QPoint KeptOnScreen(QPoint wanted, QSize outer, const QRect& room);

} // namespace tuvo::ui
