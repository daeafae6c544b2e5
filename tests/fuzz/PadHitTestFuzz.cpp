// The pad's hit test for any point of any pad size a window can have: the answer names exactly
// the frame bands the point is in (a corner only where two bands meet), and nothing inside them.
#include "FuzzCheck.h"
#include "PadGeometry.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QtGlobal>

#include <cstddef>
#include <cstdint>

namespace {

// The largest width or height Qt gives a window (QWIDGETSIZE_MAX, which lives in QtWidgets).
constexpr int kMaxWindowSize = (1 << 24) - 1;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const int w = input.ConsumeIntegralInRange(0, kMaxWindowSize);
    const int h = input.ConsumeIntegralInRange(0, kMaxWindowSize);
    // Mouse positions may lie outside the window while a button is held.
    const int x = input.ConsumeIntegral<int>();
    const int y = input.ConsumeIntegral<int>();

    const int hit = tuvo::ui::PadHitTest(x, y, w, h);
    const Qt::Edges edges = tuvo::ui::PadHitEdges(hit);
    const bool inLeft = x <= tuvo::ui::kPadBand;
    const bool inRight = x >= w - tuvo::ui::kPadBand;
    const bool inTop = y <= tuvo::ui::kPadBand;
    const bool inBottom = y >= h - tuvo::ui::kPadBand;
    const bool inColumn = inLeft || inRight;
    const bool inRow = inTop || inBottom;

    TUVO_FUZZ_CHECK((hit == tuvo::ui::kHitNowhere) == (edges == Qt::Edges()));
    TUVO_FUZZ_CHECK((hit == tuvo::ui::kHitNowhere) == (!inColumn && !inRow));
    // Only edges whose band holds the point, one of left and right at most, one of top and bottom.
    TUVO_FUZZ_CHECK(!edges.testFlag(Qt::LeftEdge) || inLeft);
    TUVO_FUZZ_CHECK(!edges.testFlag(Qt::RightEdge) || inRight);
    TUVO_FUZZ_CHECK(!edges.testFlag(Qt::TopEdge) || inTop);
    TUVO_FUZZ_CHECK(!edges.testFlag(Qt::BottomEdge) || inBottom);
    TUVO_FUZZ_CHECK(!(edges.testFlag(Qt::LeftEdge) && edges.testFlag(Qt::RightEdge)));
    TUVO_FUZZ_CHECK(!(edges.testFlag(Qt::TopEdge) && edges.testFlag(Qt::BottomEdge)));
    // A side's band always counts: a corner where a column band meets a row band, an edge where
    // only one of them holds the point.
    TUVO_FUZZ_CHECK(inColumn == (edges.testFlag(Qt::LeftEdge) || edges.testFlag(Qt::RightEdge)));
    TUVO_FUZZ_CHECK(inRow == (edges.testFlag(Qt::TopEdge) || edges.testFlag(Qt::BottomEdge)));
    return 0;
}
