/*
 * Maps a memo's colour index to its tint and to a spoken name; the text forms go through the
 * integer switch, so what is no number comes out white in both.
 */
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
    // The whole text must be a number: "3" gives index 3, while "3x", " 3" and an empty text fall
    // back to index 1, white.
    if (ec != std::errc() || ptr != end)
        return MemoIndexColour(1);
    return MemoIndexColour(value);
}

const char* MemoColourName(std::string_view colorIndex) {
    constexpr const char* kNames[] = {"흰색", "노랑", "초록", "하늘색", "분홍", "빨강"};
    const QColor colour = MemoIndexColour(colorIndex);
    for (int index = 2; index <= 6; ++index) {
        // Compared by colour rather than by text, so "03" is named as "3" is; the tints must stay
        // different from each other.
        if (MemoIndexColour(index) == colour)
            return kNames[index - 1];
    }
    return kNames[0];
}

} // namespace tuvo::ui
