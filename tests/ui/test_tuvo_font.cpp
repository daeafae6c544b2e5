// The windows' font: only installed families are asked for, and the text comes out in the same
// font and size as when every preferred family was asked for, installed or not.
#include "UiSupport.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QTest>

namespace {

const QStringList kPreferred = {QStringLiteral("굴림체"), QStringLiteral("GulimChe"),
                                QStringLiteral("NanumGothicCoding"), QStringLiteral("NanumGothic")};

// The font as it was asked for before the families were checked.
QFont EveryPreferredFamily() {
    QFont font;
    font.setFamilies(kPreferred + QStringList{QStringLiteral("monospace")});
    font.setPixelSize(12);
    font.setStyleHint(QFont::TypeWriter);
    return font;
}

} // namespace

class TuvoFontTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void onlyInstalledFamiliesInOrderThenTheGenericOne() {
        const QStringList families = tuvo::ui::TuvoFontFamilies();
        QVERIFY(!families.isEmpty());
        QCOMPARE(families.last(), QStringLiteral("monospace"));
        QStringList expected;
        for (const QString& family : kPreferred) {
            if (QFontDatabase::hasFamily(family))
                expected.append(family);
        }
        expected.append(QStringLiteral("monospace"));
        QCOMPARE(families, expected);
        // The package depends on fonts-nanum-coding: the test machine has it too.
        QVERIFY2(families.contains(QStringLiteral("NanumGothicCoding")), "fonts-nanum-coding is not installed");
    }

    void sameFontAsAskingForEveryFamily_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("Korean") << QStringLiteral("메모 새로고침 로그인 아이디 비밀번호");
        QTest::newRow("Latin and digits") << QStringLiteral("TUVO v 0.9x 2024-05-01");
        QTest::newRow("mixed") << QStringLiteral("메모 Memo 123 끝내기");
    }
    void sameFontAsAskingForEveryFamily() {
        QFETCH(QString, text);
        const QFont font = tuvo::ui::TuvoFont();
        const QFont before = EveryPreferredFamily();
        QCOMPARE(QFontInfo(font).family(), QFontInfo(before).family());
        QCOMPARE(QFontInfo(font).pixelSize(), 12);
        QCOMPARE(QFontMetrics(font).horizontalAdvance(text), QFontMetrics(before).horizontalAdvance(text));
        QCOMPARE(QFontMetrics(font).height(), QFontMetrics(before).height());
    }
};

QTEST_MAIN(TuvoFontTest)
#include "test_tuvo_font.moc"
