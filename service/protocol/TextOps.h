#pragma once

#include <optional>
#include <string>
#include <string_view>

// Text operations on code page 949 byte strings. Nothing here converts between code pages.
namespace tuvo {

// Escapes a memo title or body for a store request body: bytes of " `!@#$%^&*()_+|\/" and bytes
// 0x80 and above become %XX (upper-case hex); every other byte, CR and LF included, passes raw.
[[nodiscard]] std::string EncodeFormText(std::string_view text);

// The bytes between the first start marker and the first end marker after it; empty when either
// is missing. Untrimmed.
[[nodiscard]] std::string ExtractBetween(std::string_view data, std::string_view startMarker,
                                         std::string_view endMarker);

// The same bytes as a view into data; nullopt when either marker is missing, so that a missing
// field can be told from an empty one.
[[nodiscard]] std::optional<std::string_view> FindBetween(std::string_view data, std::string_view startMarker,
                                                          std::string_view endMarker);

// The text without bytes 0x00 to 0x20 at either end.
[[nodiscard]] std::string_view Trimmed(std::string_view text);

// Percent-encodes a query value: every byte outside A-Z a-z 0-9 - . _ ~ becomes %XX.
[[nodiscard]] std::string EncodeQueryValue(std::string_view value);

} // namespace tuvo
