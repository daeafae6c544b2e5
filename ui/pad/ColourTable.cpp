#include "ColourTable.h"

#include <charconv>

namespace tuvo::ui {

QColor MemoIndexColour(int colorIndex) {
    switch (colorIndex) {
    case 2:
        return {255, 255, 128};
    case 3:
        return {128, 255, 128};
    case 4:
        return {128, 255, 255};
    case 5:
        return {255, 128, 255};
    case 6:
        return {255, 128, 128};
    default:
        return {255, 255, 255};
    }
}

QColor MemoIndexColour(std::string_view colorIndex) {
    int value = 0;
    const auto* end = colorIndex.data() + colorIndex.size();
    const auto [ptr, ec] = std::from_chars(colorIndex.data(), end, value);
    if (ec != std::errc() || ptr != end)
        return MemoIndexColour(1);
    return MemoIndexColour(value);
}

} // namespace tuvo::ui
