/*
 * Converts text between the editors' form, Unicode with plain line feeds, and code page 949 with
 * CR LF, and predicts the encoded length without encoding.
 */
#include "CodePage.h"

#include "CodePage949.h"

namespace tuvo::ui {

std::optional<std::string> ToWire(const QString& text) {
    // Half of a surrogate pair is no character; toUtf8() would quietly make it a "?".
    if (!text.isValidUtf16())
        return std::nullopt;
    QString crlf = text;
    // All breaks are reduced to line feeds before being expanded; expanding directly would turn an
    // existing CR LF into CR CR LF.
    crlf.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    crlf.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    crlf.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    const QByteArray utf8 = crlf.toUtf8();
    return Utf8ToCp949(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

QString FromWire(std::string_view bytes) {
    const std::string utf8 = Cp949ToUtf8(bytes);
    QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

bool IsWireSafe(const QString& text) {
    return ToWire(text).has_value();
}

qsizetype WireLength(const QString& text) {
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\n')) {
            bytes += 2;
        } else if (c == QLatin1Char('\r')) {
            // The CR of a pair adds nothing because its LF counts both bytes: "a", CR, LF, "b"
            // gives 1 + 0 + 2 + 1 = 4.
            bytes += (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n')) ? 0 : 2;
        } else if (c.unicode() < 0x80) {
            bytes += 1;
        } else {
            // A surrogate pair is one character, so its second half is skipped.
            if (c.isHighSurrogate() && i + 1 < text.size())
                ++i;
            bytes += 2;
        }
    }
    return bytes;
}

} // namespace tuvo::ui
