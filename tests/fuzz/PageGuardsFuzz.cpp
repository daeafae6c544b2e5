// The history page's guards on their own. CookieValue gives the first cookie of a name as the
// browser wrote it, and never a value holding ';' or anything not in the field; SameOriginRequest
// refuses what another site had a browser send (Sec-Fetch-Site: cross-site, an Origin "null" or
// naming another host or port) and lets the page's own requests through.
#include "FuzzCheck.h"
#include "HistoryModel.h"
#include "HistoryPage.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using tuvo::server::CookieValue;
using tuvo::server::SameOriginRequest;

std::string Without(std::string text, std::string_view bytes) {
    std::erase_if(text, [&](char c) { return bytes.find(c) != std::string_view::npos; });
    return text;
}

std::string_view TrimmedEnd(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

void CheckAnyField(FuzzedDataProvider& input) {
    const std::string name = input.ConsumeRandomLengthString(16);
    const std::string field = input.ConsumeRemainingBytesAsString();
    for (const std::string_view wanted : {std::string_view(name), tuvo::server::kSessionCookie}) {
        const std::string_view value = CookieValue(field, wanted);
        TUVO_FUZZ_CHECK(value.find(';') == std::string_view::npos);
        TUVO_FUZZ_CHECK(value == TrimmedEnd(value));
        if (!value.empty())
            TUVO_FUZZ_CHECK(field.find(std::string(wanted) + "=" + std::string(value)) != std::string::npos);
    }
}

// A Cookie field as browsers write it ("a=1; b=2"), with what a hand may add: other blanks,
// pairs without '=', names given twice, blanks after a value.
void CheckWrittenField(FuzzedDataProvider& input) {
    static const std::string kNames[] = {"tuvo_login", "tuvo_history", "tuvo_history_old", "x"};
    struct Pair {
        std::string name;
        std::optional<std::string> value;
    };
    std::vector<Pair> pairs;
    std::string field;
    for (int i = input.ConsumeIntegralInRange(0, 8); i > 0; --i) {
        Pair pair;
        pair.name = input.ConsumeBool() ? kNames[input.ConsumeIntegralInRange(0, 3)]
                                        : Without(input.ConsumeRandomLengthString(12), "; \t=");
        if (input.ConsumeBool())
            pair.value = Without(input.ConsumeRandomLengthString(40), ";");
        if (!field.empty())
            field += ';';
        const std::size_t blanks = input.ConsumeIntegralInRange<std::size_t>(0, 2);
        field.append(blanks, input.ConsumeBool() ? ' ' : '\t');
        field += pair.name;
        if (pair.value)
            field += '=' + *pair.value;
        pairs.push_back(std::move(pair));
    }
    for (const std::string& wanted : kNames) {
        std::string_view expected;
        for (const Pair& pair : pairs) {
            if (pair.value && pair.name == wanted) {
                expected = TrimmedEnd(*pair.value);
                break;
            }
        }
        TUVO_FUZZ_CHECK(CookieValue(field, wanted) == expected);
    }
}

// Host fields and origins around them: the same host written otherwise, with a port, a path,
// another scheme, another host, "null", or bytes from the fuzzer.
void CheckOrigin(FuzzedDataProvider& input) {
    static const std::string kHosts[] = {"memo.example", "memo.example:8080", "127.0.0.1:38517", "[::1]:8080", ""};
    static const std::string kSites[] = {"",           "same-origin", "same-site", "none",
                                         "cross-site", "CROSS-SITE",  "Cross-site"};
    const std::string host =
        input.ConsumeBool() ? kHosts[input.ConsumeIntegralInRange(0, 4)] : input.ConsumeRandomLengthString(32);
    const std::string site =
        input.ConsumeBool() ? kSites[input.ConsumeIntegralInRange(0, 6)] : input.ConsumeRandomLengthString(16);
    const std::string scheme = input.PickValueInArray({"http://", "https://", "HTTP://", "://", "http:/"});
    std::string origin;
    switch (input.ConsumeIntegralInRange(0, 6)) {
    case 0:
        break;
    case 1:
        origin = "null";
        break;
    case 2:
        origin = scheme + tuvo::fuzz::Lowered(host);
        break;
    case 3:
        origin = scheme + host;
        for (char& c : origin)
            c = input.ConsumeBool() ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        break;
    case 4:
        origin = scheme + host + input.PickValueInArray({":1", "/", ".", "x", ".evil.example"});
        break;
    case 5:
        origin = scheme + input.ConsumeRandomLengthString(32);
        break;
    default:
        origin = input.ConsumeRemainingBytesAsString();
        break;
    }
    const bool passes = SameOriginRequest(origin, host, site);
    TUVO_FUZZ_CHECK(passes == !tuvo::fuzz::FromAnotherSite(origin, host, site));
    if (origin == "null" || tuvo::fuzz::Lowered(site) == "cross-site")
        TUVO_FUZZ_CHECK(!passes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    tuvo::fuzz::RunOneOf(input, {CheckAnyField, CheckWrittenField, CheckOrigin});
    return 0;
}
