// The code page 949 boundary. Text the wire can carry comes back from it as it was, line breaks
// aside; bytes that decode cleanly go out again as they came, line breaks aside; WireLength counts
// the bytes ToWire gives.
#include "CodePage.h"
#include "FuzzCheck.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The editor's form of a text: CR LF and a lone CR are line breaks, written LF.
QString EditorBreaks(QString text) {
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

// The wire's form of bytes: every line break (CR LF, a lone CR, a lone LF) written CR LF. Neither
// CR nor LF can be the second byte of a code page 949 character, so a byte scan is enough.
std::string WireBreaks(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' || bytes[i] == '\n') {
            out += "\r\n";
            if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
                ++i;
        } else {
            out += bytes[i];
        }
    }
    return out;
}

void CheckText(const QString& text) {
    const std::optional<std::string> wire = tuvo::ui::ToWire(text);
    TUVO_FUZZ_CHECK(tuvo::ui::IsWireSafe(text) == wire.has_value());
    if (!wire)
        return;
    TUVO_FUZZ_CHECK(tuvo::ui::FromWire(*wire) == EditorBreaks(text));
    TUVO_FUZZ_CHECK(tuvo::ui::WireLength(text) == static_cast<qsizetype>(wire->size()));
}

void CheckBytes(std::string_view bytes) {
    const QString text = tuvo::ui::FromWire(bytes);
    if (text.contains(QChar(0xFFFD)))
        return;
    const std::optional<std::string> wire = tuvo::ui::ToWire(text);
    TUVO_FUZZ_CHECK(wire.has_value());
    TUVO_FUZZ_CHECK(*wire == WireBreaks(bytes));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    switch (input.ConsumeIntegralInRange(0, 2)) {
    case 0: {
        CheckBytes(input.ConsumeRemainingBytesAsString());
        break;
    }
    case 1: {
        // UTF-16 code units as an editor may hold them, lone surrogates included.
        std::vector<char16_t> units;
        while (input.remaining_bytes() >= 2)
            units.push_back(input.ConsumeIntegral<char16_t>());
        CheckText(QString::fromUtf16(units.data(), static_cast<qsizetype>(units.size())));
        break;
    }
    default: {
        const std::string utf8 = input.ConsumeRemainingBytesAsString();
        CheckText(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
        break;
    }
    }
    return 0;
}
