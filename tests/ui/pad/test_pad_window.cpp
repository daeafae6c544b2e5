// The memo pad as a window: its frame hit test, placement, looks, colour chip, moving, resizing,
// closing keys and the input limits of its editors.

#include "test_pad_support.h"

#include "Accessibility.h"

#include "ColourTable.h"
#include "PadEditors.h"
#include "PadGeometry.h"
#include "PadLookup.h"
#include "PadParts.h"

#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMimeData>
#include <QScreen>
#include <QSignalSpy>
#include <QtTest>

using namespace tuvo::ui;
using namespace padtest;

// Drives pads through synthetic mouse, key, input method and clipboard input and compares what the
// widgets then report. Qt Test pairs a slot with its _data partner by name and runs it once for
// each row, so the two must be renamed together and the columns fetched under the names they were
// added with. A test that needs a pad makes its own Session first. OpenPad returns while the
// loading notice still shows, whereas pads from OpenReadyPad are typed into at once. Tests that
// close a pad hold it in a QPointer, which turns null when the pad is deleted.
class PadWindowTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void hitTest_data();
    void hitTest();
    void placement_data();
    void placement();
    void newPadLooks();
    void chipCyclesColourIndex();
    void escapeCloses_data();
    void escapeCloses();
    void keysForTheChipAndTheCloseLink();
    void accessibleParts();
    void closeLink();
    void anyButtonOnTitleLineMoves_data();
    void anyButtonOnTitleLineMoves();
    void frameDragResizes_data();
    void frameDragResizes();
    void twoNewMemoPads();
    void contentsLimit_data();
    void contentsLimit();
    void programTextIsNotLimited();
    void unstorableCharactersRefused_data();
    void unstorableCharactersRefused();
};

// The expected codes are plain numbers: 0 for the inside, 10 left, 11 right, 12 top, 15 bottom,
// and 13, 14, 16, 17 for the corners. Rows come in pairs on both sides of a limit, such as x = 4
// (still left) and x = 5 (inside), so shifting the band by one pixel fails a row.
void PadWindowTest::hitTest_data() {
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("y");
    QTest::addColumn<int>("w");
    QTest::addColumn<int>("h");
    QTest::addColumn<int>("expected");
    // The designed pad, 266 x 248: the band is x <= 4, x >= 262, y <= 4, y >= 244.
    QTest::newRow("inside") << 100 << 100 << 266 << 248 << 0;
    QTest::newRow("just inside left") << 5 << 100 << 266 << 248 << 0;
    QTest::newRow("just inside right") << 261 << 100 << 266 << 248 << 0;
    QTest::newRow("left edge") << 0 << 100 << 266 << 248 << 10;
    QTest::newRow("left band inner") << 4 << 100 << 266 << 248 << 10;
    QTest::newRow("right edge") << 262 << 100 << 266 << 248 << 11;
    QTest::newRow("top edge") << 100 << 4 << 266 << 248 << 12;
    QTest::newRow("bottom edge") << 100 << 244 << 266 << 248 << 15;
    QTest::newRow("top-left") << 0 << 0 << 266 << 248 << 13;
    QTest::newRow("top-right") << 265 << 2 << 266 << 248 << 14;
    QTest::newRow("bottom-left") << 3 << 247 << 266 << 248 << 16;
    QTest::newRow("bottom-right") << 265 << 247 << 266 << 248 << 17;
    // Outside the window (the cursor may be there during a drag): the rules still apply.
    QTest::newRow("left of window") << -3 << 100 << 266 << 248 << 10;
    // On a pad narrower than both bands, the later rule wins: right over left, top over bottom.
    QTest::newRow("narrow: right beats left") << 3 << 100 << 6 << 248 << 11;
    QTest::newRow("flat: top beats bottom") << 100 << 3 << 266 << 6 << 12;
    // Here x = 3 and y = 3 lie in all four bands at once, and the bottom-right corner code has to
    // win over the edges and the other corners.
    QTest::newRow("tiny: bottom-right beats all") << 3 << 3 << 6 << 6 << 17;
}

void PadWindowTest::hitTest() {
    QFETCH(int, x);
    QFETCH(int, y);
    QFETCH(int, w);
    QFETCH(int, h);
    QFETCH(int, expected);
    QCOMPARE(PadHitTest(x, y, w, h), expected);
}

void PadWindowTest::placement_data() {
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<int>("pick"); // -1: the highest number R may give, else that number
    QTest::addColumn<QList<int>>("asked");
    QTest::addColumn<QPoint>("expected");
    // R is asked for the top first: 1080 - 248 - 200 = 632, then 1920 - 266 - 200 = 1454.
    QTest::newRow("lowest") << QRect(0, 0, 1920, 1080) << 0 << QList<int>{632, 1454} << QPoint(100, 100);
    QTest::newRow("highest") << QRect(0, 0, 1920, 1080) << -1 << QList<int>{632, 1454} << QPoint(1553, 731);
    // The offsets count from the screen's own corner, so the left is 1920 + 100 = 2020, while the
    // ranges use only its size: 1024 - 248 - 200 = 576 and 1280 - 266 - 200 = 814.
    QTest::newRow("primary not at origin")
        << QRect(1920, 0, 1280, 1024) << 0 << QList<int>{576, 814} << QPoint(2020, 100);
    // An axis without room is centred and R is not asked for it: (400 - 266) / 2 = 67 and (300 -
    // 248) / 2 = 26.
    QTest::newRow("screen too small both ways") << QRect(0, 0, 400, 300) << 0 << QList<int>{} << QPoint(67, 26);
    // The range would be 466 - 266 - 200 = 0, which leaves no number to pick, so this case must
    // count as too small. Centring gives the same 100 that a pick of 0 would, so only the empty
    // list of questions tells the two apart.
    QTest::newRow("exactly 200 larger is too small") << QRect(0, 0, 466, 448) << 0 << QList<int>{} << QPoint(100, 100);
    // The axes are decided separately: the top is centred at (400 - 248) / 2 = 76, while the left
    // is still picked from 1024 - 266 - 200 = 558 numbers.
    QTest::newRow("too low, wide enough") << QRect(0, 0, 1024, 400) << 0 << QList<int>{558} << QPoint(100, 76);
}

void PadWindowTest::placement() {
    QFETCH(QRect, screen);
    QFETCH(int, pick);
    QFETCH(QList<int>, asked);
    QFETCH(QPoint, expected);
    QList<int> seen;
    const QPoint at = PadPlacement(screen, QSize(266, 248), [&](int n) {
        seen.append(n);
        return pick < 0 ? n - 1 : pick;
    });
    QCOMPARE(seen, asked);
    QCOMPARE(at, expected);
    // Two questions mean that both axes had room. A centred axis may come closer to the edge than
    // 100 pixels, so the margin is not checked for those rows.
    if (asked.size() == 2) {
        // At least 100 pixels from every edge.
        QVERIFY(at.x() - screen.left() >= 100 && screen.right() + 1 - (at.x() + 266) >= 100);
        QVERIFY(at.y() - screen.top() >= 100 && screen.bottom() + 1 - (at.y() + 248) >= 100);
    }
}

void PadWindowTest::newPadLooks() {
    Session session;
    // Opened without waiting, because the loading notice is checked further down and would be gone
    // once the event loop has run.
    MemoPad* pad = OpenPad(session.engine, kMember, "0");
    QCOMPARE(pad->metaObject()->className(), "MemoPad");
    QCOMPARE(pad->windowTitle(), QStringLiteral("투보 - [0]"));
    QVERIFY(pad->parentWidget() == nullptr);
    QVERIFY(pad->windowFlags().testFlag(Qt::FramelessWindowHint));
    QVERIFY(pad->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(!pad->windowFlags().testFlag(Qt::Tool)); // its own taskbar entry
    QCOMPARE(pad->size(), QSize(266, 248));
    // The note colour is not fixed, so the test accepts any entry of the table and compares the
    // panel with whatever colour this pad got.
    QVERIFY(std::find(kPadColours.begin(), kPadColours.end(), pad->PadColour()) != kPadColours.end());
    QCOMPARE(Part(pad, "note")->geometry(), QRect(4, 4, 258, 240));
    QCOMPARE(Part(pad, "controls")->palette().color(QPalette::Window), pad->PadColour());

    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect at = pad->geometry();
    // Each axis needs at least one number to pick from, hence 200 + 1 pixels beyond the pad. On a
    // smaller screen the pad is centred and the margins do not hold.
    if (screen.width() >= 266 + 201 && screen.height() >= 248 + 201) {
        QVERIFY2(at.left() >= screen.left() + 100 && at.right() <= screen.right() - 100, "left/right margin");
        QVERIFY2(at.top() >= screen.top() + 100 && at.bottom() <= screen.bottom() - 100, "top/bottom margin");
    }

    // Loading notice first, then an empty editor with a white chip and colour index 1.
    QVERIFY(!Part(pad, "contents")->isVisible());
    QCOMPARE(Part<PadPanel>(pad, "note")->Caption(), QStringLiteral("현재 데이터를 로딩중입니다.."));
    // The retrying check runs the event loop, which is what lets the pad get from the notice to
    // its editors.
    QTRY_VERIFY(Part(pad, "contents")->isVisible());
    QVERIFY(Part(pad, "subject")->isVisible());
    QVERIFY(Part<PadPanel>(pad, "note")->Caption().isEmpty());
    QCOMPARE(ColourIndex(pad), QStringLiteral("1"));
    QCOMPARE(Part<PadChip>(pad, "colourChip")->Colour(), QColor(Qt::white));
    QVERIFY(!Changed(pad));
    // Opening a new memo must not ask the service for anything.
    QCOMPARE(session.fake.RequestCount(), std::size_t{0});
}

void PadWindowTest::chipCyclesColourIndex() {
    Session session;
    MemoPad* pad = session.OpenReadyPad("0");
    auto* chip = Part<PadChip>(pad, "colourChip");
    // A fresh pad has index 1, so the first press gives 2, and the sixth wraps from 6 back to 1.
    const QList<QPair<QString, QColor>> expected = {
        {"2", QColor(255, 255, 128)}, {"3", QColor(128, 255, 128)}, {"4", QColor(128, 255, 255)},
        {"5", QColor(255, 128, 255)}, {"6", QColor(255, 128, 128)}, {"1", QColor(255, 255, 255)},
    };
    const Qt::MouseButton buttons[] = {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton};
    int i = 0;
    for (const auto& [index, colour] : expected) {
        // The press alone must change the colour, as no release is sent. Six presses over three
        // buttons try each button twice.
        QTest::mousePress(chip, buttons[i++ % 3], {}, QPoint(8, 8));
        QCOMPARE(ColourIndex(pad), index);
        QCOMPARE(chip->Colour(), colour);
    }
    // The index is back at 1 here, yet the pad still counts as changed: the mark records that the
    // chip was used, not a difference from the starting colour.
    QVERIFY(Changed(pad));
}

void PadWindowTest::escapeCloses_data() {
    QTest::addColumn<QString>("where");
    QTest::newRow("title") << "subject";
    QTest::newRow("text") << "contents";
    QTest::newRow("pad while a notice shows") << "memoPad";
}

void PadWindowTest::escapeCloses() {
    QFETCH(QString, where);
    Session session;
    // Only the notice row uses OpenPad, so that Escape arrives before the editors are shown. In
    // that row the key goes to the pad itself instead of one of its parts.
    QPointer<MemoPad> pad =
        where == QLatin1String("memoPad") ? OpenPad(session.engine, kMember, "0") : session.OpenReadyPad("0");
    QWidget* target = where == QLatin1String("memoPad") ? pad.data() : Part(pad, where.toLatin1().constData());
    QTest::keyClick(target, Qt::Key_Escape);
    // The pad may already be deleted or only marked as closed at this point. Either is accepted,
    // but lookups must stop seeing it at once, before WaitGone lets the events run.
    QVERIFY(pad.isNull() || pad->IsClosed());
    QVERIFY(!AnyPadOpen());
    QVERIFY(WaitGone(pad));
    QCOMPARE(session.fake.RequestCount(), std::size_t{0});
}

// The chip and the close link have keys: Ctrl+L takes the next colour, Ctrl+W closes the pad.
void PadWindowTest::keysForTheChipAndTheCloseLink() {
    Session session;
    QPointer<MemoPad> pad = session.OpenReadyPad("0");
    // Qt matches a window's shortcuts only while that window is active, so the keys are held back
    // until activation is confirmed.
    pad->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(pad));
    QTest::keyClick(Part(pad, "subject"), Qt::Key_L, Qt::ControlModifier);
    QCOMPARE(ColourIndex(pad), QStringLiteral("2"));
    // Sent to the other editor on purpose: the keys must work wherever the focus is, and neither
    // editor may swallow them.
    QTest::keyClick(Part(pad, "contents"), Qt::Key_L, Qt::ControlModifier);
    QCOMPARE(ColourIndex(pad), QStringLiteral("3"));
    // Nothing typed, so the close stores nothing: the colour alone is no memo.
    QTest::keyClick(Part(pad, "contents"), Qt::Key_W, Qt::ControlModifier);
    QVERIFY(WaitGone(pad));
    QCOMPARE(session.fake.RequestCount(), std::size_t{0});
}

// The pad's parts have Korean names and roles for assistive technology; the chip and the close
// link act through their "Press" action alone.
void PadWindowTest::accessibleParts() {
    // Done before any part is queried, because Qt keeps the accessible interface it first makes
    // for an object and would not build another one later.
    tuvo::ui::InstallAccessibility();
    Session session;
    QPointer<MemoPad> pad = session.OpenReadyPad("0");
    struct Row {
        QObject* object;
        QAccessible::Role role;
        QString name;
        bool press;
    };
    // The chip's name includes its current colour, so this row holds only for a fresh pad. The
    // loop therefore has to run before the chip is pressed below.
    const Row rows[] = {
        {Part(pad, "subject"), QAccessible::EditableText, QStringLiteral("제목"), false},
        {Part(pad, "contents"), QAccessible::EditableText, QStringLiteral("내용"), false},
        {Part(pad, "colourChip"), QAccessible::Button, QStringLiteral("색 바꾸기: 흰색"), true},
        {Part(pad, "closeLink"), QAccessible::Link, QStringLiteral("닫기"), true},
        {pad.data(), QAccessible::Window, QStringLiteral("새 메모"), false},
    };
    for (const Row& row : rows) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(row.object);
        QVERIFY(face);
        QCOMPARE(face->role(), row.role);
        QCOMPARE(face->text(QAccessible::Name), row.name);
        // The pointer is tested first because an object without actions may have no action
        // interface. An editor may have other actions; only "Press" must be missing.
        QCOMPARE(face->actionInterface() != nullptr &&
                     face->actionInterface()->actionNames().contains(QStringLiteral("Press")),
                 row.press);
    }
    // The loop has already proved that the chip and the link have an action interface offering
    // "Press", so the calls are chained without further checks.
    QAccessible::queryAccessibleInterface(Part(pad, "colourChip"))
        ->actionInterface()
        ->doAction(QStringLiteral("Press"));
    QCOMPARE(ColourIndex(pad), QStringLiteral("2"));
    // The pad is empty, so the close stores nothing.
    QAccessible::queryAccessibleInterface(Part(pad, "closeLink"))->actionInterface()->doAction(QStringLiteral("Press"));
    QVERIFY(WaitGone(pad));
    QCOMPARE(session.fake.RequestCount(), std::size_t{0});
}

void PadWindowTest::closeLink() {
    Session session;
    QPointer<MemoPad> pad = session.OpenReadyPad("0");
    auto* link = Part<QLabel>(pad, "closeLink");
    QCOMPARE(link->text(), QStringLiteral("닫기"));
    QVERIFY(link->font().underline());
    QCOMPARE(link->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(link->palette().color(QPalette::WindowText), QColor(Qt::blue));
    // Enter and leave are sent by hand, so the result does not depend on where the real cursor is.
    // sendEvent delivers at once, which lets the colour be compared on the next line.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), link->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(link, &enter);
    QCOMPARE(link->palette().color(QPalette::WindowText), QColor(Qt::red));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(link, &leave);
    QCOMPARE(link->palette().color(QPalette::WindowText), QColor(Qt::blue));
    // A right click is no click; a left one closes.
    QTest::mouseClick(link, Qt::RightButton);
    QVERIFY(!pad.isNull() && !pad->IsClosed());
    QTest::mouseClick(link, Qt::LeftButton);
    QVERIFY(WaitGone(pad));
}

void PadWindowTest::anyButtonOnTitleLineMoves_data() {
    QTest::addColumn<QString>("panel");
    // The button is carried as an int and cast back to Qt::MouseButton in the test.
    QTest::addColumn<int>("button");
    QTest::newRow("caption, left") << "titleCaption" << int(Qt::LeftButton);
    QTest::newRow("title line, right") << "titleBar" << int(Qt::RightButton);
    QTest::newRow("chip panel, middle") << "controls" << int(Qt::MiddleButton);
}

void PadWindowTest::anyButtonOnTitleLineMoves() {
    QFETCH(QString, panel);
    QFETCH(int, button);
    Session session;
    MemoPad* pad = session.OpenReadyPad("0");
    QWidget* handle = Part(pad, panel.toLatin1().constData());
    const QPoint start = pad->pos();
    // A null point would make QTest use the widget's centre, so the grip is given explicitly.
    const QPoint grip(2, 2);
    const auto b = static_cast<Qt::MouseButton>(button);
    QTest::mousePress(handle, b, {}, grip);
    QTest::mouseMove(handle, grip + QPoint(30, 17));
    // The point is in the handle's own coordinates, and the handle has moved with the pad. On the
    // screen the release is thus a further (30, 17) away, and the comparison below also shows that
    // it adds no second move.
    QTest::mouseRelease(handle, b, {}, grip + QPoint(30, 17));
    QCOMPARE(pad->pos(), start + QPoint(30, 17));
    QCOMPARE(pad->size(), QSize(266, 248));
}

void PadWindowTest::frameDragResizes_data() {
    QTest::addColumn<QPoint>("grip");
    QTest::addColumn<QPoint>("delta");
    QTest::addColumn<QRect>("expected"); // relative to the pad's geometry before the drag
    // Both far edges follow the cursor: 266 + 40 = 306 wide and 248 + 22 = 270 high, with the
    // top-left corner staying put.
    QTest::newRow("bottom-right corner") << QPoint(264, 246) << QPoint(40, 22) << QRect(0, 0, 306, 270);
    // The opposite corner must stay fixed: moving left by 10 takes 10 off the width (256), and
    // moving top by -20 adds 20 to the height (268).
    QTest::newRow("top-left corner") << QPoint(1, 1) << QPoint(10, -20) << QRect(10, -20, 256, 268);
    // An edge changes one dimension only, so the 30 pixels of downward movement are ignored and
    // the width becomes 266 - 50 = 216.
    QTest::newRow("right edge") << QPoint(263, 100) << QPoint(-50, 30) << QRect(0, 0, 216, 248);
}

void PadWindowTest::frameDragResizes() {
    QFETCH(QPoint, grip);
    QFETCH(QPoint, delta);
    QFETCH(QRect, expected);
    Session session;
    MemoPad* pad = session.OpenReadyPad("0");
    const QRect before = pad->geometry();
    QTest::mousePress(pad, Qt::LeftButton, {}, grip);
    QTest::mouseMove(pad, grip + delta);
    QTest::mouseRelease(pad, Qt::LeftButton, {}, grip + delta);
    QCOMPARE(pad->geometry(), expected.translated(before.topLeft()));
    // The note body follows with its 4-pixel margin; the title edit stays 2 pixels narrower.
    QCOMPARE(Part(pad, "note")->geometry(), QRect(4, 4, expected.width() - 8, expected.height() - 8));
    // Retried, so that a width set only when a later layout event runs still passes.
    QTRY_COMPARE(Part(pad, "subject")->width(), Part(pad, "titleHolder")->width() - 2);
}

void PadWindowTest::twoNewMemoPads() {
    Session session;
    QPointer<MemoPad> first = session.OpenReadyPad("0");
    QPointer<MemoPad> second = session.OpenReadyPad("0");
    // Both pads are opened for "0" and share one title, so opening a new memo must not bring back
    // the pad that is already there.
    QVERIFY(first != second);
    QCOMPARE(first->windowTitle(), second->windowTitle());
    QVERIFY(first->isVisible() && second->isVisible());
    // Lookups see an open pad and stop seeing it once it closes.
    QVERIFY(FindPad(PadTitle("0")) != nullptr);
    first->StoreAndClose();
    // No events run between the close and this lookup, so a closed pad has to be skipped even if
    // its object still exists. With equal titles, the result must be the second pad.
    QCOMPARE(FindPad(PadTitle("0")), second.data());
    second->StoreAndClose();
    QVERIFY(!AnyPadOpen());
}

// A key press carrying a character, as a keyboard layout for that script would send it.
void Type(QWidget* widget, const QString& character) {
    // Key code 0 leaves the text as the only thing that identifies the input, so the editor has to
    // judge the character and not the key.
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, character);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, character);
    QApplication::sendEvent(widget, &release);
}

// How text goes into the editor in contentsLimit.
enum class Input { Key, Return, Commit, Paste };

// The rows meet at a limit of 32000 bytes, where a Hangul syllable and a line break each count
// two. From 31999 one letter still fits, but a syllable or a break would make 32001 and is refused
// whole.
void PadWindowTest::contentsLimit_data() {
    QTest::addColumn<int>("filled"); // bytes already there, all 'a'
    QTest::addColumn<int>("how");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("inserted");
    QTest::addColumn<bool>("notice");
    QTest::newRow("last byte typed") << 31999 << int(Input::Key) << "b"
                                     << "b" << false;
    QTest::newRow("letter past the limit") << 32000 << int(Input::Key) << "b"
                                           << "" << true;
    QTest::newRow("syllable fits") << 31998 << int(Input::Commit) << "가"
                                   << "가" << false;
    QTest::newRow("syllable needs two bytes") << 31999 << int(Input::Commit) << "가"
                                              << "" << true;
    QTest::newRow("line break needs two bytes") << 31999 << int(Input::Return) << ""
                                                << "" << true;
    QTest::newRow("line break fits") << 31998 << int(Input::Return) << ""
                                     << "\n"
                                     << false;
    // Ten bytes are free and the seven syllables need fourteen, so the first five stay and the
    // notice is given for the rest.
    QTest::newRow("paste cut to fit") << 31990 << int(Input::Paste) << "가나다라마바사"
                                      << "가나다라마" << true;
    // From 31995, x, a break and y take 1 + 2 + 1 bytes and reach 31999. The next break does not
    // fit and ends the paste there; z is not pulled forward into the free byte.
    QTest::newRow("paste line breaks count two") << 31995 << int(Input::Paste) << "x\r\ny\r\nz"
                                                 << "x\ny" << true;
    QTest::newRow("paste fits") << 100 << int(Input::Paste) << "우유\r\n빵"
                                << "우유\n빵" << false;
}

void PadWindowTest::contentsLimit() {
    QFETCH(int, filled);
    QFETCH(int, how);
    QFETCH(QString, input);
    QFETCH(QString, inserted);
    QFETCH(bool, notice);
    Session session;
    MemoPad* pad = session.OpenReadyPad("0");
    auto* contents = Part<PadContents>(pad, "contents");
    const QString start(filled, QLatin1Char('a'));
    contents->setPlainText(start);
    // setPlainText leaves the cursor at the start, but the comparison expects the input after the
    // filling.
    contents->moveCursor(QTextCursor::End);
    // Created after the filling, so that only refusals caused by the input under test are counted.
    QSignalSpy refused(contents, &PadContents::InputRefused);
    switch (static_cast<Input>(how)) {
    case Input::Key:
        QTest::keyClicks(contents, input);
        break;
    case Input::Return:
        QTest::keyClick(contents, Qt::Key_Return);
        break;
    case Input::Commit:
        Commit(contents, input);
        break;
    case Input::Paste:
        QGuiApplication::clipboard()->setText(input);
        contents->paste();
        break;
    }
    QCOMPARE(contents->toPlainText(), start + inserted);
    // Only whether a notice came is checked, not how many there were.
    QCOMPARE(refused.count() > 0, notice);
}

void PadWindowTest::programTextIsNotLimited() {
    Session session;
    MemoPad* pad = session.OpenReadyPad("0");
    auto* contents = Part<PadContents>(pad, "contents");
    const QString big(20000, QChar(0xAC00)); // 40000 bytes
    contents->setPlainText(big);
    QCOMPARE(contents->toPlainText(), big);
    // Replacing a selection frees its bytes first.
    contents->selectAll();
    // The 40000 selected bytes go away and two come in, which fits. Counting the old text as still
    // present would refuse the syllable.
    Commit(contents, QStringLiteral("한"));
    QCOMPARE(contents->toPlainText(), QStringLiteral("한"));
}

void PadWindowTest::unstorableCharactersRefused_data() {
    QTest::addColumn<QString>("editor");
    QTest::addColumn<int>("how");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("kept");
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    QTest::newRow("title: emoji from the input method") << "subject" << int(Input::Commit) << emoji << "";
    // Unlike text that is too long, which is cut to fit, a paste with one unstorable character is
    // refused whole: not even "ab" is kept.
    QTest::newRow("title: pasted with an emoji") << "subject" << int(Input::Paste) << "ab" + emoji << "";
    QTest::newRow("title: extension syllable is fine") << "subject" << int(Input::Commit) << "똠"
                                                       << "똠";
    QTest::newRow("text: emoji from the input method") << "contents" << int(Input::Commit) << emoji << "";
    QTest::newRow("text: pasted with an emoji") << "contents" << int(Input::Paste) << "a\nb" + emoji << "";
    QTest::newRow("text: typed Thai letter") << "contents" << int(Input::Key) << "ก"
                                             << "";
    QTest::newRow("title: typed Thai letter") << "subject" << int(Input::Key) << "ก"
                                              << "";
    QTest::newRow("text: extension syllable is fine") << "contents" << int(Input::Commit) << "똠"
                                                      << "똠";
    // Half of a pair has no character at all; converted, it would become a "?".
    const QString lone = QString(QChar(0xDE00)) + QStringLiteral("렀");
    QTest::newRow("title: lone surrogate") << "subject" << int(Input::Commit) << lone << "";
    QTest::newRow("text: lone surrogate") << "contents" << int(Input::Commit) << lone << "";
}

void PadWindowTest::unstorableCharactersRefused() {
    QFETCH(QString, editor);
    QFETCH(int, how);
    QFETCH(QString, input);
    QFETCH(QString, kept);
    Session session;
    MemoPad* pad = session.OpenReadyPad("0");
    QWidget* target = Part(pad, editor.toLatin1().constData());
    const bool isTitle = editor == QLatin1String("subject");
    // The casts are unchecked and rely on isTitle: the title is a QLineEdit and the text a
    // QPlainTextEdit, which have no common way to read their content.
    auto text = [&] {
        return isTitle ? static_cast<QLineEdit*>(target)->text() : static_cast<QPlainTextEdit*>(target)->toPlainText();
    };
    // The signal is named by its signature because the target is held as a plain QWidget. Both
    // editors must declare InputRefused(QString) exactly so for the spy to connect.
    QSignalSpy refused(target, SIGNAL(InputRefused(QString)));
    switch (static_cast<Input>(how)) {
    case Input::Commit:
        Commit(target, input);
        break;
    case Input::Paste:
        QGuiApplication::clipboard()->setText(input);
        if (isTitle)
            static_cast<QLineEdit*>(target)->paste();
        else
            static_cast<QPlainTextEdit*>(target)->paste();
        break;
    default:
        // Typed rows use Type, so that a letter outside ASCII reaches the editor as the text of a
        // key event.
        Type(target, input);
        break;
    }
    QCOMPARE(text(), kept);
    // In these rows input is taken whole or not at all, so an empty result must come with a notice
    // and leave the pad unchanged, and kept text must do the opposite.
    QCOMPARE(refused.count() > 0, kept.isEmpty());
    QCOMPARE(Changed(pad), !kept.isEmpty());
}

// Supplies a main with a QApplication, which widgets need. The moc include below belongs to it,
// since the Q_OBJECT class is defined in this source file.
QTEST_MAIN(PadWindowTest)
#include "test_pad_window.moc"
