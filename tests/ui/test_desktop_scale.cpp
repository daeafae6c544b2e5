// GNOME's GDK_SCALE brought to Qt, without scaling twice what Xft.dpi already scales.
#include "DesktopScale.h"

#include <QTest>

#include <optional>

using tuvo::ui::QtScaleForGdk;
using tuvo::ui::ScaleHints;
using tuvo::ui::XftDpiOf;

// Both tests are table driven: Qt runs each test slot once per row of the slot with the same name
// plus _data, so a new case needs only a new row. Column names and types must match the QFETCH
// lines.
class TestDesktopScale : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void gdkScale_data() {
        QTest::addColumn<QByteArray>("gdk"); // "-" for not set
        QTest::addColumn<double>("xftDpi");
        QTest::addColumn<bool>("qtSet");
        QTest::addColumn<double>("factor"); // 0: Qt is left alone
        QTest::newRow("not set") << QByteArray("-") << 0.0 << false << 0.0;
        QTest::newRow("2, Xft.dpi unset") << QByteArray("2") << 0.0 << false << 2.0;
        QTest::newRow("2, Xft.dpi 96") << QByteArray("2") << 96.0 << false << 2.0;
        // The resource already enlarges by 192 / 96 = 2, all that GDK_SCALE asks for, so no factor
        // is left to apply.
        QTest::newRow("2, Xft.dpi 192 already") << QByteArray("2") << 192.0 << false << 0.0;
        // 144 / 96 = 1.5 is already applied, so 2 / 1.5, about 1.33, remains.
        QTest::newRow("2, Xft.dpi 144 leaves a third") << QByteArray("2") << 144.0 << false << 2.0 / 1.5;
        QTest::newRow("3, Xft.dpi 192") << QByteArray("3") << 192.0 << false << 1.5;
        QTest::newRow("1") << QByteArray("1") << 0.0 << false << 0.0;
        QTest::newRow("Qt's own variable wins") << QByteArray("2") << 0.0 << true << 0.0;
        QTest::newRow("not a number") << QByteArray("two") << 0.0 << false << 0.0;
        QTest::newRow("fraction") << QByteArray("1.5") << 0.0 << false << 0.0;
        QTest::newRow("zero") << QByteArray("0") << 0.0 << false << 0.0;
        QTest::newRow("absurd") << QByteArray("40") << 0.0 << false << 0.0;
        QTest::newRow("empty") << QByteArray("") << 0.0 << false << 0.0;
    }
    void gdkScale() {
        QFETCH(QByteArray, gdk);
        QFETCH(double, xftDpi);
        QFETCH(bool, qtSet);
        QFETCH(double, factor);
        ScaleHints hints;
        // The pointer borrows the bytes of gdk, which outlives hints here. An empty value still
        // gives a non-null pointer, so the "empty" row differs from "not set".
        hints.gdkScale = gdk == "-" ? nullptr : gdk.constData();
        hints.xftDpi = xftDpi;
        hints.qtScaleSet = qtSet;
        const std::optional<double> got = QtScaleForGdk(hints);
        if (factor == 0) {
            QVERIFY2(!got, "Qt should be left alone");
        } else {
            QVERIFY(got);
            // 2.0 / 1.5 has no exact binary form, hence the tolerant comparison. It is relative
            // and useless against 0, which the branch above handles.
            QVERIFY(qFuzzyCompare(*got, factor));
        }
    }

    void xftDpi_data() {
        QTest::addColumn<QByteArray>("resources");
        QTest::addColumn<double>("dpi");
        QTest::newRow("alone") << QByteArray("Xft.dpi:\t192\n") << 192.0;
        QTest::newRow("among others") << QByteArray("Xcursor.size:\t48\nXft.dpi: 144\nXft.hinting:\t1\n") << 144.0;
        QTest::newRow("last, no newline") << QByteArray("Xft.antialias:\t1\nXft.dpi:\t120") << 120.0;
        QTest::newRow("absent") << QByteArray("Xft.antialias:\t1\n") << 0.0;
        // The name has to match from the start of the line: a plain search for "Xft.dpi:" would
        // find 300 here.
        QTest::newRow("another program's dpi") << QByteArray("emacs.Xft.dpi:\t300\n") << 0.0;
        QTest::newRow("not a number") << QByteArray("Xft.dpi:\tlarge\n") << 0.0;
        QTest::newRow("empty") << QByteArray() << 0.0;
    }
    void xftDpi() {
        QFETCH(QByteArray, resources);
        QFETCH(double, dpi);
        QCOMPARE(XftDpiOf(resources.toStdString()), dpi);
    }
};

QTEST_APPLESS_MAIN(TestDesktopScale)
#include "test_desktop_scale.moc"
