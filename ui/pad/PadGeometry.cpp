/*
 * Turns points into frame hit codes, codes into window edges, and a screen into a spot for a new
 * pad. The pad's press handler chains the first two and takes an empty edge set to mean no resize.
 * Nothing here keeps state, and the caller supplies the random numbers.
 */
#include "PadGeometry.h"

namespace tuvo::ui {

int PadHitTest(int x, int y, int w, int h) {
    // With w = 266, x from 0 to 4 counts as left and 262 to 265 as right.
    const bool left = x <= kPadBand;
    const bool right = x >= w - kPadBand;
    const bool top = y <= kPadBand;
    const bool bottom = y >= h - kPadBand;
    // Later rules override earlier ones.
    int hit = kHitNowhere;
    if (left)
        hit = kHitLeft;
    if (right)
        hit = kHitRight;
    if (bottom)
        hit = kHitBottom;
    if (top)
        hit = kHitTop;
    if (left && top)
        hit = kHitTopLeft;
    if (left && bottom)
        hit = kHitBottomLeft;
    if (right && top)
        hit = kHitTopRight;
    if (right && bottom)
        hit = kHitBottomRight;
    return hit;
}

Qt::Edges PadHitEdges(int hit) {
    switch (hit) {
    case kHitLeft:
        return Qt::LeftEdge;
    case kHitRight:
        return Qt::RightEdge;
    case kHitTop:
        return Qt::TopEdge;
    case kHitBottom:
        return Qt::BottomEdge;
    case kHitTopLeft:
        return Qt::TopEdge | Qt::LeftEdge;
    case kHitTopRight:
        return Qt::TopEdge | Qt::RightEdge;
    case kHitBottomLeft:
        return Qt::BottomEdge | Qt::LeftEdge;
    case kHitBottomRight:
        return Qt::BottomEdge | Qt::RightEdge;
    default:
        return {};
    }
}

namespace {

// Offset along one direction: 100 + R(free - 200), or centred when that range is empty.
int Place(int screenSize, int padSize, const PadRandom& random) {
    // A screen of 1920 and a pad of 266 give a range of 1454, so offsets run from 100 to 1553; a
    // screen of 400 gives -66 and the centred offset 67.
    const int range = screenSize - padSize - 200;
    if (range <= 0)
        return (screenSize - padSize) / 2;
    return random(range) + 100;
}

} // namespace

QPoint PadPlacement(const QRect& screen, const QSize& pad, const PadRandom& random) {
    // Top is drawn before left.
    const int top = Place(screen.height(), pad.height(), random);
    const int left = Place(screen.width(), pad.width(), random);
    return screen.topLeft() + QPoint(left, top);
}

} // namespace tuvo::ui
