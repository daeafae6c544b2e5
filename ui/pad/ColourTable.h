#pragma once

#include <QColor>

#include <array>
#include <string_view>

namespace tuvo::ui {

// A memo's colour index ("1" to "6") as a colour: 2 to 6 their tints, everything else (another
// number, or text that is no number) white.
[[nodiscard]] QColor MemoIndexColour(std::string_view colorIndex);
[[nodiscard]] QColor MemoIndexColour(int colorIndex);
// The colour's name as a screen reader says it ("노랑"); white for what MemoIndexColour makes white.
[[nodiscard]] const char* MemoColourName(std::string_view colorIndex);

// The six pad colours, one picked at random per pad; unrelated to the memo's colour index.
inline const std::array<QColor, 6> kPadColours = {
    QColor(255, 128, 128), QColor(255, 255, 128), QColor(128, 255, 128),
    QColor(128, 255, 255), QColor(255, 128, 192), QColor(255, 128, 255),
};

} // namespace tuvo::ui
