#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

#include <functional>

// Pure geometry of the memo pad: where the resize band answers, and where a new pad lands.
namespace tuvo::ui {

// Hit-test answers of the pad's frame, numbered as the window system numbers them.
enum PadHit : int {
    kHitNowhere = 0,
    kHitLeft = 10,
    kHitRight = 11,
    kHitTop = 12,
    kHitTopLeft = 13,
    kHitTopRight = 14,
    kHitBottom = 15,
    kHitBottomLeft = 16,
    kHitBottomRight = 17,
};

// Width of the frame band around the note body.
inline constexpr int kPadBand = 4;

// The answer for the point (x, y) in pad coordinates of a w x h pad. Edges are tested first and
// corners last, so a corner wins over the edges that meet there.
[[nodiscard]] int PadHitTest(int x, int y, int w, int h);

// The window edges a resize from that answer moves; none for kHitNowhere.
[[nodiscard]] Qt::Edges PadHitEdges(int hit);

// Random whole number from 0 to n - 1 (n > 0).
using PadRandom = std::function<int(int n)>;

// Top-left corner for a new pad on the screen: at least 100 pixels from every screen edge, at a
// random place. Along a direction where the screen is too small for that, the pad is centred.
[[nodiscard]] QPoint PadPlacement(const QRect& screen, const QSize& pad, const PadRandom& random);

} // namespace tuvo::ui
