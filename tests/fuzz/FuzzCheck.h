#pragma once

// What the harnesses share: a check that stops the run where an invariant breaks, so libFuzzer
// keeps the input that broke it, the bytes of a run as a string view, the input's pick among a
// harness's checks, and small models of escapes and UTF-8.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

// A macro rather than a function, so that the report names the condition and its line.
#define TUVO_FUZZ_CHECK(condition)                                                                                     \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "broken invariant: %s (%s:%d)\n", #condition, __FILE__, __LINE__);                    \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)

namespace tuvo::fuzz {

[[nodiscard]] inline std::string_view Bytes(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// True when whole holds the bytes of part at offset at.
[[nodiscard]] inline bool HoldsAt(std::string_view whole, std::size_t at, std::string_view part) {
    return at <= whole.size() && whole.substr(at).starts_with(part);
}

// Runs the one of checks the input picks on the rest of the input.
inline void RunOneOf(FuzzedDataProvider& input, std::initializer_list<void (*)(FuzzedDataProvider&)> checks) {
    checks.begin()[input.ConsumeIntegralInRange<std::size_t>(0, checks.size() - 1)](input);
}

[[nodiscard]] inline bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

[[nodiscard]] inline bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Every '%' starts an escape of two digits that isDigit takes.
template <typename IsDigit> [[nodiscard]] bool EscapesWellFormed(std::string_view text, IsDigit isDigit) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%')
            continue;
        if (i + 2 >= text.size() || !isDigit(text[i + 1]) || !isDigit(text[i + 2]))
            return false;
        i += 2;
    }
    return true;
}

// Well-formed UTF-8 (RFC 3629): no stray or missing continuation byte, no overlong form, no
// surrogate, nothing past U+10FFFF.
[[nodiscard]] inline bool IsUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t length = b < 0x80                 ? 1
                                   : b >= 0xC2 && b <= 0xDF ? 2
                                   : b >= 0xE0 && b <= 0xEF ? 3
                                   : b >= 0xF0 && b <= 0xF4 ? 4
                                                            : 0;
        if (length == 0 || i + length > text.size())
            return false;
        char32_t code = length == 1 ? b : b & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

} // namespace tuvo::fuzz
