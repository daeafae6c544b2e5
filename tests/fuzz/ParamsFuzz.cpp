// The service's reading of queries, forms and store bodies (PercentDecode, ParseParams,
// ParseStoreBody) against a small model. Text written from known names and values, each byte raw
// or %XX as the writer chose, reads back as those names and values, the first of each name
// winning; any text decodes exactly when every '%' in it starts two hex digits, and splits into
// pairs exactly then; the store body the client builds reads back field for field.
#include "FuzzCheck.h"
#include "MemoProtocol.h"
#include "Protocol.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using tuvo::fuzz::IsHexDigit;
using tuvo::server::Params;

void CheckRawText(FuzzedDataProvider& input) {
    const bool plusIsSpace = input.ConsumeBool();
    const std::string text = input.ConsumeRemainingBytesAsString();
    // The model's rule for a well-formed text: every '%' is followed by two hex digits.
    const bool wellFormed = tuvo::fuzz::EscapesWellFormed(text, IsHexDigit);
    const auto decoded = tuvo::server::PercentDecode(text, plusIsSpace);
    TUVO_FUZZ_CHECK(decoded.has_value() == wellFormed);
    // '&' and '=' are no hex digits, so no escape spans a pair's edge: the pairs read exactly
    // when the whole does.
    const auto params = tuvo::server::ParseParams(text, plusIsSpace);
    TUVO_FUZZ_CHECK(params.has_value() == wellFormed);
    if (!decoded)
        return;
    std::size_t escapes = 0;
    for (const char c : text)
        escapes += c == '%' ? 1 : 0;
    TUVO_FUZZ_CHECK(decoded->size() == text.size() - 2 * escapes);
    if (escapes == 0) {
        std::string expected = text;
        for (char& c : expected)
            c = plusIsSpace && c == '+' ? ' ' : c;
        TUVO_FUZZ_CHECK(*decoded == expected);
    }
    // Without escapes a name is raw text up to its '=', a value raw text up to the next '&'.
    for (const auto& [name, value] : *params)
        TUVO_FUZZ_CHECK(escapes > 0 ||
                        (name.find_first_of("&=") == std::string::npos && value.find('&') == std::string::npos));
}

// Writes bytes as a form or query writer may: a byte that would end the text or change its
// meaning always escaped, any other raw or as %XX in either case, a space as '+' where that
// means one.
std::string Written(FuzzedDataProvider& input, std::string_view bytes, bool isName, bool plusIsSpace) {
    static constexpr char kUpper[] = "0123456789ABCDEF";
    static constexpr char kLower[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        const bool mustEscape = c == '%' || c == '&' || (isName && c == '=') || (plusIsSpace && c == '+');
        const int how = input.ConsumeIntegralInRange(0, 3);
        const auto b = static_cast<unsigned char>(c);
        if (plusIsSpace && c == ' ' && how == 3) {
            out += '+';
        } else if (mustEscape || how >= 2) {
            const char* digits = how == 3 ? kLower : kUpper;
            out += '%';
            out += digits[b >> 4];
            out += digits[b & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

void CheckWrittenPairs(FuzzedDataProvider& input) {
    const bool plusIsSpace = input.ConsumeBool();
    Params expected;
    std::string text;
    const int pairs = input.ConsumeIntegralInRange(0, 12);
    for (int i = 0; i < pairs; ++i) {
        const std::string name = input.ConsumeRandomLengthString(16);
        const std::string value = input.ConsumeRandomLengthString(64);
        expected.try_emplace(name, value);
        // Empty pieces between pairs count for nothing.
        text.append(input.ConsumeIntegralInRange<std::size_t>(0, 2), '&');
        text += Written(input, name, true, plusIsSpace);
        if (!value.empty() || name.empty() || input.ConsumeBool())
            text += '=' + Written(input, value, false, plusIsSpace);
        text += '&';
    }
    if (!text.empty() && input.ConsumeBool())
        text.pop_back();
    const auto params = tuvo::server::ParseParams(text, plusIsSpace);
    TUVO_FUZZ_CHECK(params.has_value());
    TUVO_FUZZ_CHECK(*params == expected);
}

// minSize to maxSize bytes of the alphabet.
std::string FromAlphabet(FuzzedDataProvider& input, std::string_view alphabet, std::size_t minSize,
                         std::size_t maxSize) {
    std::string out(input.ConsumeIntegralInRange(minSize, maxSize), 'x');
    for (char& c : out)
        c = alphabet[input.ConsumeIntegralInRange<std::size_t>(0, alphabet.size() - 1)];
    return out;
}

void CheckStoreBody(FuzzedDataProvider& input) {
    constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // What a login reply gives: an ID of [A-Za-z0-9_.-]{1,32}, secrets of 32 letters and digits.
    // Braces evaluate left to right, so the input is read in field order.
    const tuvo::Session session{
        FromAlphabet(input, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-", 1, 32),
        FromAlphabet(input, kAlnum, 32, 32), FromAlphabet(input, kAlnum, 32, 32)};
    const std::string key = input.ConsumeBool() ? "0" : std::to_string(input.ConsumeIntegral<std::uint32_t>());
    const std::string colour(1, static_cast<char>('1' + input.ConsumeIntegralInRange(0, 5)));
    const std::string title = input.ConsumeRandomLengthString(256);
    const std::string body = input.ConsumeRemainingBytesAsString();

    const auto fields = tuvo::server::ParseStoreBody(tuvo::StoreBody(session, key, colour, title, body) + "\r\n");
    TUVO_FUZZ_CHECK(fields.has_value());
    const Params expected = {{"ID", session.id}, {"COL", colour},  {"IDKEY", session.idKey}, {"PASS", session.password},
                             {"MKEY", key},      {"TITLE", title}, {"CONTENTS", body}};
    TUVO_FUZZ_CHECK(*fields == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    tuvo::fuzz::RunOneOf(input, {CheckRawText, CheckWrittenPairs, CheckStoreBody});
    return 0;
}
