// Escaping for request bodies and queries: a plain form decoder, fed a body built from escaped
// values, gives every value back byte for byte; no escaped value holds a byte that would end it.
#include "FuzzCheck.h"
#include "TextOps.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// application/x-www-form-urlencoded as a server reads it: '+' is a space, %XX a byte, and a '%'
// without two hex digits stands for itself.
std::string FormDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// name=value pairs joined by '&'; the first '=' of a pair ends its name.
std::map<std::string, std::string> FormFields(std::string_view body) {
    std::map<std::string, std::string> fields;
    while (true) {
        const auto amp = body.find('&');
        const std::string_view pair = body.substr(0, amp);
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos)
            fields[FormDecode(pair.substr(0, eq))] = FormDecode(pair.substr(eq + 1));
        if (amp == std::string_view::npos)
            break;
        body.remove_prefix(amp + 1);
    }
    return fields;
}

bool IsUpperHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// Every '%' starts an escape of two upper-case hex digits.
bool EscapesWellFormed(std::string_view text) {
    return tuvo::fuzz::EscapesWellFormed(text, IsUpperHex);
}

bool IsUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string title = input.ConsumeRandomLengthString(size);
    const std::string body = input.ConsumeRemainingBytesAsString();

    const std::string escapedTitle = tuvo::EncodeFormText(title);
    const std::string escapedBody = tuvo::EncodeFormText(body);
    TUVO_FUZZ_CHECK(EscapesWellFormed(escapedTitle) && EscapesWellFormed(escapedBody));
    for (const char c : escapedTitle + escapedBody)
        TUVO_FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80 && c != '&' && c != '+' && c != ' ');
    const auto fields = FormFields("ID=kim&TITLE=" + escapedTitle + "&CONTENTS=" + escapedBody);
    TUVO_FUZZ_CHECK(fields.size() == 3);
    TUVO_FUZZ_CHECK(fields.at("TITLE") == title);
    TUVO_FUZZ_CHECK(fields.at("CONTENTS") == body);

    // Query values: only unreserved bytes and escapes, and the decoder gives the value back.
    const std::string query = tuvo::EncodeQueryValue(title);
    TUVO_FUZZ_CHECK(EscapesWellFormed(query));
    for (const char c : query)
        TUVO_FUZZ_CHECK(IsUnreserved(c) || c == '%');
    TUVO_FUZZ_CHECK(FormDecode(query) == title);
    return 0;
}
