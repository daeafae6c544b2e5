#pragma once

#include <QString>

#include <string_view>

class QWidget;

// Pads are found the way the window system would find them: a top-level window of the pad's class
// (MemoPad here), by exact title or with any title.
namespace tuvo::ui {

// The pad's window class on X11 (WM_CLASS), by which other programs find pads.
inline constexpr char kPadClass[] = "TTUVOPAD";

// "투보 - [" + memo key + "]".
[[nodiscard]] QString PadTitle(std::string_view memoKey);

// The open pad with exactly this title, or nullptr. Pads already closing do not count.
[[nodiscard]] QWidget* FindPad(const QString& title);

// True while at least one pad is open.
[[nodiscard]] bool AnyPadOpen();

// True when the window is a pad's (open or closing).
[[nodiscard]] bool IsPadWindow(const QWidget* window);

} // namespace tuvo::ui
