#pragma once

#include <optional>
#include <string>
#include <string_view>

// Code page 949 (Microsoft's unified Hangul code, the service's code page) to and from UTF-8, for
// the client's windows and the service's pages alike. Line breaks pass as they are.
namespace tuvo {

// nullopt when a character has no code page 949 form (an emoji, say) or the UTF-8 is broken: such
// text is refused, never turned into '?'.
[[nodiscard]] std::optional<std::string> Utf8ToCp949(std::string_view utf8);

// Never fails: a byte, or a lead byte with its non-ASCII trail, that makes no character becomes
// one U+FFFD, as browsers decode it; an ASCII byte after a lead byte stands on its own.
[[nodiscard]] std::string Cp949ToUtf8(std::string_view cp949);

} // namespace tuvo
