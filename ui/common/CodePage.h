#pragma once

#include <QString>

#include <optional>
#include <string>
#include <string_view>

// The one boundary between the windows' Unicode texts and the service's code page 949 bytes.
namespace tuvo::ui {

// Code page 949 bytes of the text; nullopt when a character has no code page 949 form (an emoji,
// say): such text is refused, never turned into '?'. Editor line breaks become CR LF.
[[nodiscard]] std::optional<std::string> ToWire(const QString& text);

// The text of code page 949 bytes; CR LF (and a lone CR) become editor line breaks. A byte, or a
// lead byte with its non-ASCII trail, that makes no character shows as one U+FFFD; an ASCII byte
// after a lead byte stands on its own.
[[nodiscard]] QString FromWire(std::string_view bytes);

// True when every character of the text has a code page 949 form.
[[nodiscard]] bool IsWireSafe(const QString& text);

// Bytes the text takes in code page 949 with CR LF line breaks (a Hangul syllable 2, a line
// break 2); characters without a code page 949 form count 2.
[[nodiscard]] qsizetype WireLength(const QString& text);

} // namespace tuvo::ui
