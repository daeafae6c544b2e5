#pragma once

// What the harnesses share: a check that stops the run where an invariant breaks, so libFuzzer
// keeps the input that broke it, and the bytes of a run as a string view.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

[[nodiscard]] inline bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

} // namespace tuvo::fuzz
