// Where the main window goes: its designed place, moved in only as far as its whole size, frame
// included, needs to stay on the screen.
#include "WindowPlacement.h"

#include <QTest>

using tuvo::ui::KeptOnScreen;

class TestWindowPlacement : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void keptOnScreen_data() {
        QTest::addColumn<QPoint>("wanted");
        QTest::addColumn<QSize>("outer");
        QTest::addColumn<QRect>("room");
        QTest::addColumn<QPoint>("expected");
        // The window at 100 %: 193 wide, 304 and a menu bar high, a frame of a few pixels around.
        const QSize window(201, 350);
        QTest::newRow("1280x1024: as designed")
            << QPoint(564, 226) << window << QRect(0, 0, 1280, 1024) << QPoint(564, 226);
        QTest::newRow("1024x768: as designed")
            << QPoint(564, 226) << window << QRect(0, 0, 1024, 768) << QPoint(564, 226);
        // At 200 % a 1280x1024 screen is 640x512 device-independent pixels.
        QTest::newRow("640x512: in from the right and the bottom")
            << QPoint(564, 226) << window << QRect(0, 0, 640, 512) << QPoint(439, 162);
        QTest::newRow("512x384: in from the right and the bottom")
            << QPoint(564, 226) << window << QRect(0, 0, 512, 384) << QPoint(311, 34);
        QTest::newRow("exactly fits at the right edge")
            << QPoint(564, 226) << QSize(716, 350) << QRect(0, 0, 1280, 1024) << QPoint(564, 226);
        QTest::newRow("one pixel too wide")
            << QPoint(564, 226) << QSize(717, 350) << QRect(0, 0, 1280, 1024) << QPoint(563, 226);
        QTest::newRow("a panel on top and on the left")
            << QPoint(10, 5) << window << QRect(48, 27, 1232, 997) << QPoint(48, 27);
        QTest::newRow("larger than the room: its top-left corner stays reachable")
            << QPoint(564, 226) << QSize(900, 700) << QRect(0, 27, 800, 573) << QPoint(0, 27);
        QTest::newRow("second screen to the left of the first")
            << QPoint(-300, 226) << window << QRect(-1024, 0, 1024, 768) << QPoint(-300, 226);
    }
    void keptOnScreen() {
        QFETCH(QPoint, wanted);
        QFETCH(QSize, outer);
        QFETCH(QRect, room);
        QFETCH(QPoint, expected);
        const QPoint at = KeptOnScreen(wanted, outer, room);
        QCOMPARE(at, expected);
    }
};

QTEST_APPLESS_MAIN(TestWindowPlacement)
#include "test_window_placement.moc"
