#include "WindowPlacement.h"

#include <algorithm>

namespace tuvo::ui {

QPoint KeptOnScreen(QPoint wanted, QSize outer, const QRect& room) {
    // QRect::right() is the last column inside, so the room ends one pixel after it.
    const int x = std::max(room.left(), std::min(wanted.x(), room.left() + room.width() - outer.width()));
    const int y = std::max(room.top(), std::min(wanted.y(), room.top() + room.height() - outer.height()));
    return {x, y};
}

} // namespace tuvo::ui
