/*
 * Percent-encodes bytes for form bodies and query strings, and cuts and trims fields in replies.
 * Both encoders share one routine and differ only in a compile-time table of the bytes to escape.
 * Everything works on raw bytes, whatever the character set.
 */
#include "TextOps.h"

#include <array>

namespace tuvo {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// 256-entry tables so the hot loops take one lookup per byte.
constexpr std::array<bool, 256> MakeFormEscapes() {
    std::array<bool, 256> table{};
    // '%', '&' and '+' must stay in this set: sent raw, they would be read as an escape, a field
    // separator or a space.
    for (const char c : std::string_view(" `!@#$%^&*()_+|\\/"))
        table[static_cast<unsigned char>(c)] = true;
    for (std::size_t b = 0x80; b < 256; ++b)
        table[b] = true;
    return table;
}

constexpr std::array<bool, 256> MakeQueryEscapes() {
    std::array<bool, 256> table{};
    for (std::size_t b = 0; b < 256; ++b) {
        const auto c = static_cast<char>(b);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        table[b] = !unreserved;
    }
    return table;
}

constexpr auto kFormEscapes = MakeFormEscapes();
constexpr auto kQueryEscapes = MakeQueryEscapes();

std::string PercentEncode(std::string_view text, const std::array<bool, 256>& escapes) {
    std::size_t escaped = 0;
    for (const char c : text)
        escaped += escapes[static_cast<unsigned char>(c)];
    // An escaped byte grows from one to three, hence two extra each: "a b" has one, so 3 + 2 = 5
    // bytes, "a%20b". The loop below writes without bounds checks and relies on this size being
    // exact.
    std::string out(text.size() + 2 * escaped, '\0');
    char* dst = out.data();
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (escapes[b]) {
            dst[0] = '%';
            dst[1] = kHex[b >> 4];
            dst[2] = kHex[b & 0x0F];
            dst += 3;
        } else {
            *dst++ = c;
        }
    }
    return out;
}

} // namespace

std::string EncodeFormText(std::string_view text) {
    return PercentEncode(text, kFormEscapes);
}

std::string EncodeQueryValue(std::string_view value) {
    return PercentEncode(value, kQueryEscapes);
}

// The end marker is sought only after the start marker. An empty result means either an empty
// field or a missing marker.
std::string ExtractBetween(std::string_view data, std::string_view startMarker, std::string_view endMarker) {
    const auto start = data.find(startMarker);
    if (start == std::string_view::npos)
        return {};
    const std::string_view rest = data.substr(start + startMarker.size());
    const auto end = rest.find(endMarker);
    if (end == std::string_view::npos)
        return {};
    return std::string(rest.substr(0, end));
}

// The result is a view into the caller's text, which must outlive it.
std::string_view Trimmed(std::string_view text) {
    const auto blank = [](char c) {
        return static_cast<unsigned char>(c) <= 0x20;
    };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace tuvo
