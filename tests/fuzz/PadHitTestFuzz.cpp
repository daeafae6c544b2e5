// The pad's hit test for any pad size a window can have, checked against the pad's frame table
// rather than against the comparisons it is made of: fixed points in each of the nine regions (and
// on the band's inner boundary, 4 pixels in), where bands overlap on a small pad the later rule of
// the table wins, and for any point the answer is monotone: a point in a band stays in it as it
// moves further out.
#include "FuzzCheck.h"
#include "PadGeometry.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <limits>

namespace {

using namespace tuvo::ui;

// The largest width or height Qt gives a window (QWIDGETSIZE_MAX, which lives in QtWidgets).
constexpr int kMaxWindowSize = (1 << 24) - 1;

struct Point {
    int x;
    int y;
    int hit;
};

// The frame's regions for a pad at least 10 pixels each way, where no two bands overlap.
void CheckRegions(int w, int h) {
    const int midX = w / 2;
    const int midY = h / 2;
    const Point table[] = {
        {0, 0, kHitTopLeft},         {4, 4, kHitTopLeft},
        {-50, -50, kHitTopLeft},     {5, 0, kHitTop},
        {w - 5, 4, kHitTop},         {midX, -50, kHitTop},
        {w - 4, 0, kHitTopRight},    {w, 4, kHitTopRight},
        {w + 50, -50, kHitTopRight}, {0, 5, kHitLeft},
        {4, h - 5, kHitLeft},        {-50, midY, kHitLeft},
        {w - 4, 5, kHitRight},       {w, h - 5, kHitRight},
        {w + 50, midY, kHitRight},   {0, h - 4, kHitBottomLeft},
        {4, h, kHitBottomLeft},      {-50, h + 50, kHitBottomLeft},
        {5, h - 4, kHitBottom},      {w - 5, h, kHitBottom},
        {midX, h + 50, kHitBottom},  {w - 4, h - 4, kHitBottomRight},
        {w, h, kHitBottomRight},     {w + 50, h + 50, kHitBottomRight},
        {5, 5, kHitNowhere},         {w - 5, h - 5, kHitNowhere},
        {midX, midY, kHitNowhere},
    };
    for (const Point& p : table)
        TUVO_FUZZ_CHECK(PadHitTest(p.x, p.y, w, h) == p.hit);
}

// A point one step further out along x (dx) or y (dy), kept inside int.
bool Step(int& v, int d) {
    if ((d < 0 && v == std::numeric_limits<int>::min()) || (d > 0 && v == std::numeric_limits<int>::max()))
        return false;
    v += d;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const int w = input.ConsumeIntegralInRange(0, kMaxWindowSize);
    const int h = input.ConsumeIntegralInRange(0, kMaxWindowSize);
    // Mouse positions may lie outside the window while a button is held.
    const int x = input.ConsumeIntegral<int>();
    const int y = input.ConsumeIntegral<int>();

    if (w >= 10 && h >= 10)
        CheckRegions(w, h);
    // On a narrow pad the column bands overlap: the right edge's rule comes later and wins; on a
    // low pad the top edge's rule comes after the bottom edge's.
    if (w <= 8 && h >= 10)
        TUVO_FUZZ_CHECK(PadHitTest(4, h / 2, w, h) == kHitRight);
    if (h <= 8 && w >= 10)
        TUVO_FUZZ_CHECK(PadHitTest(w / 2, 4, w, h) == kHitTop);

    const int hit = PadHitTest(x, y, w, h);
    const Qt::Edges edges = PadHitEdges(hit);
    TUVO_FUZZ_CHECK((hit == kHitNowhere) == (edges == Qt::Edges()));
    TUVO_FUZZ_CHECK(!(edges.testFlag(Qt::LeftEdge) && edges.testFlag(Qt::RightEdge)));
    TUVO_FUZZ_CHECK(!(edges.testFlag(Qt::TopEdge) && edges.testFlag(Qt::BottomEdge)));
    // Monotone: further out, a band still holds the point (on a large enough pad, where the other
    // side's band cannot take it over).
    if (w >= 10 && h >= 10) {
        const auto stillHas = [&](Qt::Edge edge, int dx, int dy) {
            int ox = x;
            int oy = y;
            if (!Step(ox, dx) || !Step(oy, dy))
                return true;
            return PadHitEdges(PadHitTest(ox, oy, w, h)).testFlag(edge);
        };
        if (edges.testFlag(Qt::LeftEdge))
            TUVO_FUZZ_CHECK(stillHas(Qt::LeftEdge, -1, 0) && stillHas(Qt::LeftEdge, 0, 1) &&
                            stillHas(Qt::LeftEdge, 0, -1));
        if (edges.testFlag(Qt::RightEdge))
            TUVO_FUZZ_CHECK(stillHas(Qt::RightEdge, 1, 0));
        if (edges.testFlag(Qt::TopEdge))
            TUVO_FUZZ_CHECK(stillHas(Qt::TopEdge, 0, -1));
        if (edges.testFlag(Qt::BottomEdge))
            TUVO_FUZZ_CHECK(stillHas(Qt::BottomEdge, 0, 1));
        // And a point in no band, moved inwards towards the middle, stays in none.
        if (hit == kHitNowhere) {
            const int ix = x + (x < w / 2 ? 1 : x > w / 2 ? -1 : 0);
            const int iy = y + (y < h / 2 ? 1 : y > h / 2 ? -1 : 0);
            TUVO_FUZZ_CHECK(PadHitTest(ix, iy, w, h) == kHitNowhere);
        }
    }
    return 0;
}
