// The history page's guards on their own. CookieValue gives the first cookie of a name as the
// browser wrote it, and never a value holding ';' or anything not in the field; SameOriginRequest
// refuses what another site had a browser send (Sec-Fetch-Site: cross-site, an Origin "null" or
// naming another host or port) and lets the page's own requests through.
#include "FuzzCheck.h"
#include "HistoryModel.h"
#include "HistoryPage.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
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

// ASCII letters of text in upper or lower case as the input picks: the same origin or host.
std::string CaseChanged(FuzzedDataProvider& input, std::string text) {
    for (char& c : text)
        if (input.ConsumeBool())
            c = static_cast<char>(std::islower(static_cast<unsigned char>(c))
                                      ? std::toupper(static_cast<unsigned char>(c))
                                      : std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Requests whose sender is known by how they are made: the page's own (its origin in any case,
// Sec-Fetch-Site absent or not cross-site) must pass; one with "null", another host, port or
// scheme shape, or Sec-Fetch-Site: cross-site must not. Bytes from the fuzzer are weighed by the
// model of HistoryModel.h, and a change of letter case never changes the answer.
void CheckOrigin(FuzzedDataProvider& input) {
    static const std::string kHosts[] = {"memo.example", "memo.example:8080", "127.0.0.1:38517", "[::1]:8080"};
    const std::string host =
        input.ConsumeBool() ? kHosts[input.ConsumeIntegralInRange(0, 3)] : input.ConsumeRandomLengthString(32);
    const std::string ownScheme = input.PickValueInArray({"http://", "https://", "HTTP://", "Https://"});
    const bool secure = tuvo::fuzz::Lowered(ownScheme) == "https://";
    const std::string ownSite = CaseChanged(input, input.PickValueInArray({"", "same-origin", "same-site", "none"}));
    const std::string ownOrigin = ownScheme + CaseChanged(input, host);

    std::string origin = ownOrigin;
    std::string site = ownSite;
    std::optional<bool> expected; // known by construction
    switch (input.ConsumeIntegralInRange(0, 7)) {
    case 0: // the page's own form or script
        expected = !host.empty();
        break;
    case 1: // not from a browser, or one that sends neither field
        origin.clear();
        site = input.ConsumeBool() ? ownSite : "";
        expected = true;
        break;
    case 2: // a browser that says so
        site = CaseChanged(input, "cross-site");
        if (input.ConsumeBool())
            origin.clear();
        expected = false;
        break;
    case 3: // a sandboxed frame, a data: URL, a redirect across sites
        origin = "null";
        expected = false;
        break;
    case 4: { // another host or port
        const std::string other = input.PickValueInArray({"evil.example", "memo.example.evil.example", "xmemo.example",
                                                          "memo.exampl", "memo.example:80", "memo.example:8081"});
        origin = input.PickValueInArray({ownScheme + other, ownOrigin + ":1", ownOrigin + "/", ownOrigin + ".",
                                         ownOrigin + ".evil.example", ownScheme + "evil." + host, ownOrigin + " "});
        expected = tuvo::fuzz::Lowered(origin.substr(ownScheme.size())) == tuvo::fuzz::Lowered(host) && !host.empty();
        break;
    }
    case 5: // no scheme of any kind before the host
        origin = input.PickValueInArray({"://", "http:/", "http:", "1http://", "ht tp://", "//", ""}) + host;
        if (origin.empty())
            origin = "x";
        expected = false;
        break;
    case 6: // the right host under another scheme than the connection's
        origin = input.PickValueInArray({secure ? "http://" : "https://", "ftp://", "web+x.1-a://", "ws://"}) + host;
        expected = false;
        break;
    default:
        origin = input.ConsumeBool() ? ownScheme + input.ConsumeRandomLengthString(32)
                                     : input.ConsumeRemainingBytesAsString();
        site = input.ConsumeBool() ? ownSite : input.ConsumeRandomLengthString(16);
        break;
    }
    const bool passes = SameOriginRequest(origin, host, site, secure);
    if (expected)
        TUVO_FUZZ_CHECK(passes == *expected);
    TUVO_FUZZ_CHECK(passes == !tuvo::fuzz::FromAnotherSite(origin, host, site, secure));
    TUVO_FUZZ_CHECK(SameOriginRequest(CaseChanged(input, origin), CaseChanged(input, host), CaseChanged(input, site),
                                      secure) == passes);
    if (passes && !origin.empty()) {
        // Whatever follows a passing origin makes it another one, and so does the other scheme.
        TUVO_FUZZ_CHECK(!SameOriginRequest(origin + input.ConsumeRandomLengthString(4) + "x", host, site, secure));
        TUVO_FUZZ_CHECK(!SameOriginRequest(origin, host, "cross-site", secure));
        TUVO_FUZZ_CHECK(!SameOriginRequest(origin, host, site, !secure));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    tuvo::fuzz::RunOneOf(input, {CheckAnyField, CheckWrittenField, CheckOrigin});
    return 0;
}
