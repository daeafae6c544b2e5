// ExtractBetween with any markers on any bytes: what it gives stands right after the first start
// marker and before an end marker, holds no end marker, is all of the text between the markers
// when both are there, and stays the same when more bytes follow the data.
#include "FuzzCheck.h"
#include "TextOps.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string start = input.ConsumeRandomLengthString(32);
    const std::string end = input.ConsumeRandomLengthString(32);
    const std::string tail = input.ConsumeRandomLengthString(64);
    const std::string text = input.ConsumeRemainingBytesAsString();

    const std::string found = tuvo::ExtractBetween(text, start, end);
    if (text.find(start) == std::string::npos)
        TUVO_FUZZ_CHECK(found.empty());
    // With both markers there, the text between the first start marker and the first end marker
    // after it comes back whole; without an end marker after it, nothing does.
    if (const auto at = text.find(start); at != std::string::npos) {
        const auto from = at + start.size();
        const auto to = text.find(end, from);
        TUVO_FUZZ_CHECK(found == (to == std::string::npos ? std::string() : text.substr(from, to - from)));
    }
    if (found.empty())
        return 0;
    // Right after the first start marker.
    TUVO_FUZZ_CHECK(tuvo::fuzz::HoldsAt(text, text.find(start) + start.size(), found + end));
    // The first end marker after the start marker closes the text.
    TUVO_FUZZ_CHECK(end.empty() || found.find(end) == std::string::npos);
    // Bytes after the closing marker play no part.
    TUVO_FUZZ_CHECK(tuvo::ExtractBetween(text + tail, start, end) == found);
    return 0;
}
