#include "TextOps.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tuvo {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Which bytes a form text escapes: the set " `!@#$%^&*()_+|\/" and everything from 0x80 up.
constexpr bool FormEscapes(std::size_t b) {
    return b >= 0x80 || std::string_view(" `!@#$%^&*()_+|\\/").find(static_cast<char>(b)) != std::string_view::npos;
}

// Outside A-Z a-z 0-9 - . _ ~ every byte of a query value is escaped.
constexpr bool QueryEscapes(std::size_t b) {
    const auto c = static_cast<char>(b);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    return !unreserved;
}

// For every byte, the bytes it becomes (padded to four) and how many of them count. Memo text is
// an unpredictable mix of raw ASCII and escaped Hangul, so the loop below copies a fixed four
// bytes and advances by the count instead of branching per byte.
struct EscapeTable {
    std::array<std::array<char, 4>, 256> text{};
    std::array<unsigned char, 256> length{};
};

template <bool (*Escapes)(std::size_t)> constexpr EscapeTable MakeEscapeTable() {
    EscapeTable table;
    for (std::size_t b = 0; b < 256; ++b) {
        if (Escapes(b)) {
            table.text[b] = {'%', kHex[b >> 4], kHex[b & 0x0F], '\0'};
            table.length[b] = 3;
        } else {
            table.text[b] = {static_cast<char>(b), '\0', '\0', '\0'};
            table.length[b] = 1;
        }
    }
    return table;
}

constexpr EscapeTable kFormEscapes = MakeEscapeTable<FormEscapes>();
constexpr EscapeTable kQueryEscapes = MakeEscapeTable<QueryEscapes>();

std::string PercentEncode(std::string_view text, const EscapeTable& table) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    // A block at a time into a buffer on the stack, which takes the last step's slack. Counting
    // first to size the result exactly would cost as much again as the escaping itself.
    constexpr std::size_t kBlock = 4096;
    char buffer[kBlock * 3 + 4];
    while (!text.empty()) {
        const std::size_t n = std::min(kBlock, text.size());
        char* dst = buffer;
        for (std::size_t i = 0; i < n; ++i) {
            const auto b = static_cast<unsigned char>(text[i]);
            std::memcpy(dst, table.text[b].data(), 4);
            dst += table.length[b];
        }
        out.append(buffer, static_cast<std::size_t>(dst - buffer));
        text.remove_prefix(n);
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

std::optional<std::string_view> FindBetween(std::string_view data, std::string_view startMarker,
                                            std::string_view endMarker) {
    const auto start = data.find(startMarker);
    if (start == std::string_view::npos)
        return std::nullopt;
    const std::string_view rest = data.substr(start + startMarker.size());
    const auto end = rest.find(endMarker);
    if (end == std::string_view::npos)
        return std::nullopt;
    return rest.substr(0, end);
}

std::string ExtractBetween(std::string_view data, std::string_view startMarker, std::string_view endMarker) {
    return std::string(FindBetween(data, startMarker, endMarker).value_or(std::string_view()));
}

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
