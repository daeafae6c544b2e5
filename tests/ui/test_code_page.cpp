// The code page 949 boundary as the windows read the service's bytes: every character comes
// through, a byte or pair that makes none shows as one U+FFFD, and nothing after it is lost.

#include "CodePage.h"

#include <QtTest>

#include <string>

namespace {

class CodePageTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void fromWire_data();
    void fromWire();
};

void CodePageTest::fromWire_data() {
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QString>("text");
    const auto row = [](const char* name, const std::string& wire, const QString& text) {
        QTest::newRow(name) << QByteArray::fromStdString(wire) << text;
    };
    row("ascii and line breaks", "memo 1\r\nend\rx\ny", QStringLiteral("memo 1\nend\nx\ny"));
    row("hangul", "\xB8\xDE\xB8\xF0", QStringLiteral("메모"));
    row("extension syllables", "\x8C\x63\x81\x41", QStringLiteral("똠갂"));
    row("lone lead at the end", "a\xB8", QStringLiteral("a\uFFFD"));
    row("bytes that lead nothing", "\x80 \xFF", QStringLiteral("\uFFFD \uFFFD"));
    row("no pair with a non-ascii trail", "\xFE\xFFz", QStringLiteral("\uFFFDz"));
    // As browsers decode it (and the service's pages): an ASCII byte after a lead byte is no trail.
    row("lead before ascii keeps the ascii", "\xFD\x41z", QStringLiteral("\uFFFDAz"));
    // glibc takes in the pair A2 E8 before it reports it: only the bytes after it are left, and
    // none of them may go with it.
    row("bad pair taken in at the end", "ab\x9A\x92\xA2\xE8", QStringLiteral("ab\uC27E\uFFFD"));
    row("bad pair taken in before ascii", "\xA2\xE8\"x", QStringLiteral("\uFFFD\"x"));
    row("bad pair taken in before a pair", "\xA2\xE8\xB8\xDE", QStringLiteral("\uFFFD메"));
    row("bad pair taken in before an ascii trail", "\xA2\xE8\x81\x41", QStringLiteral("\uFFFD갂"));
    row("bad pair taken in in the middle", "\xB8\xDE\xA2\xE8\xB8\xF0", QStringLiteral("메\uFFFD모"));
    row("bad pair taken in twice", "\xA2\xE8\xA2\xE8", QStringLiteral("\uFFFD\uFFFD"));
    row("bad pair taken in before a bad byte", "\xA2\xE8\xFFz", QStringLiteral("\uFFFD\uFFFDz"));
    row("bad pair taken in before a lone lead", "\xA2\xE8\xB8", QStringLiteral("\uFFFD\uFFFD"));
    row("bad pair taken in after a full buffer", std::string(5000, 'x') + "\xA2\xE8\xB8\xDE",
        QString(5000, QLatin1Char('x')) + QStringLiteral("\uFFFD메"));
}

void CodePageTest::fromWire() {
    QFETCH(QByteArray, wire);
    QFETCH(QString, text);
    QCOMPARE(tuvo::ui::FromWire(std::string_view(wire.constData(), static_cast<std::size_t>(wire.size()))), text);
}

} // namespace

QTEST_GUILESS_MAIN(CodePageTest)
#include "test_code_page.moc"
