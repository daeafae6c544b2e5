// The memo pad against the loopback fake service: loading its memo, storing it on close, and what
// happens when the service fails or the member closes twice.

#include "test_pad_support.h"

#include "HttpClient.h"
#include "PadLookup.h"
#include "PadParts.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>
#include <QtTest>

using namespace padtest;
using tuvo::test::FakeService;

namespace {

// Tests queue replies in a fake service, open a pad through the real engine, edit it with
// synthetic key, mouse and input method events, then close it and compare what the service
// received. Replies are handed out in the order they are queued, so that order has to follow the
// pad's own requests: the read on opening, a second read before a stored memo is changed, then the
// store. A new memo, key "0", skips both reads. Outcomes are seen through the request list, the
// recorded messages, the reload callback and the pad's own state.
const std::string kHost = tuvo::BuiltInServiceConfig().host;

// Builds the whole expected POST, so one comparison covers method, path, headers and form line.
// The line is passed already escaped and without the CR LF that ends it on the wire.
std::string StoreRequest(std::string_view path, const std::string& line) {
    return tuvo::BuildRequest(tuvo::HttpMethod::Post, kHost, path, kContentType, line);
}

// The identity fields repeat the values of kMember and must change together with it. The key goes
// into the query unescaped, so pass plain digits.
std::string ReadRequest(const std::string& key) {
    return tuvo::BuildRequest(tuvo::HttpMethod::Get, kHost,
                              "/tuvo/module-read.php?MKEY=" + key + "&ID=tester&IDKEY=k42&PASS=pw7", kContentType);
}

// Part ends the run with qFatal when the name is not found, so callers use the result without a
// null check.
QLineEdit* Subject(QWidget* pad) {
    return Part<QLineEdit>(pad, "subject");
}
QPlainTextEdit* Contents(QWidget* pad) {
    return Part<QPlainTextEdit>(pad, "contents");
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills a table for the slot of
// the same name, which then runs once per row. The class holds no fields: state lives in a Session
// local to the test, whose destructor clears the global message and conflict sinks and deletes
// pads still open.
class PadStoreTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void newPadUntouchedSendsNothing();
    void oneLetterStoresNewMemo();
    void storedMemoLoadsUnchanged();
    void chipThenCloseStoresNextIndex();
    void emptyPadStoresNothing_data();
    void emptyPadStoresNothing();
    void hangulRoundTrip();
    void compositionInProgressIsStored();
    void oddColourIndexStartsOverAtOne_data();
    void oddColourIndexStartsOverAtOne();
    void readFailureKeepsLoadingNotice_data();
    void readFailureKeepsLoadingNotice();
    void closeDuringReadWaitsForTheRead();
    void failedStoreKeepsPad_data();
    void failedStoreKeepsPad();
    void changedElsewhere_data();
    void changedElsewhere();
    void unchangedElsewhereStoresWithoutAsking();
    void deletedElsewhereBecomesANewMemo();
    void secondCloseDuringStoreIsDropped();
    void textTheServiceCannotTakeIsKept();
    void sessionEndStoresChangedPads();
};

void PadStoreTest::newPadUntouchedSendsNothing() {
    Session session;
    int reloads = 0;
    // Nothing is queued because opening key "0" sends no read. The zero count below therefore
    // covers opening as well as closing.
    QPointer<MemoPad> pad = session.OpenReadyPad("0", [&] { ++reloads; });
    pad->close();
    QVERIFY(WaitGone(pad));
    QCOMPARE(session.fake.RequestCount(), std::size_t{0});
    QCOMPARE(reloads, 0);
}

void PadStoreTest::oneLetterStoresNewMemo() {
    Session session;
    // The verdict sits inside markup on purpose: the pad has to find [OK] within a page, not as
    // the whole body.
    session.fake.Push(FakeService::Ok("<b>[OK]</b>"));
    int reloads = 0;
    // Starts as true so that the last check also fails if the callback never ran.
    bool padOpenDuringReload = true;
    QPointer<MemoPad> pad = session.OpenReadyPad("0", [&] {
        ++reloads;
        padOpenDuringReload = tuvo::ui::AnyPadOpen();
    });
    QTest::keyClicks(Subject(pad), "x");
    QVERIFY(Changed(pad));
    QTest::keyClick(Subject(pad), Qt::Key_Escape);
    QVERIFY(WaitGone(pad));
    const auto requests = session.fake.Requests();
    // Checked before indexing, since QCOMPARE leaves the test on a mismatch and requests[0] needs
    // an element.
    QCOMPARE(requests.size(), std::size_t{1});
    // A new memo goes to module-write.php with MKEY=0 and the starting colour 1. A title alone is
    // enough to store; CONTENTS is then sent empty.
    QCOMPARE(requests[0],
             StoreRequest("/tuvo/module-write.php", "ID=tester&COL=1&IDKEY=k42&PASS=pw7&MKEY=0&TITLE=x&CONTENTS="));
    // After a good store the list reloads, once, with the pad no longer counted as open.
    QCOMPARE(reloads, 1);
    QVERIFY(!padOpenDuringReload);
}

void PadStoreTest::storedMemoLoadsUnchanged() {
    Session session;
    // The colour has spaces around it and the text uses CR LF. The pad shows "5" and plain LF, and
    // neither conversion may count as an edit.
    session.fake.Push(FakeService::Ok(ReadReply("Shopping", "milk\r\nbread", " 5 ")));
    // OpenPad rather than OpenReadyPad, which would wait past the loading caption checked next.
    QPointer<MemoPad> pad = OpenPad(session.engine, kMember, "123");
    QCOMPARE(Part<tuvo::ui::PadPanel>(pad, "note")->Caption(), QStringLiteral("현재 데이터를 로딩중입니다.."));
    QTRY_VERIFY(Contents(pad)->isVisible());
    QCOMPARE(session.fake.Requests().at(0), ReadRequest("123"));
    QCOMPARE(Subject(pad)->text(), QStringLiteral("Shopping"));
    QCOMPARE(Contents(pad)->toPlainText(), QStringLiteral("milk\nbread"));
    QCOMPARE(ColourIndex(pad), QStringLiteral("5"));
    QCOMPARE(Part<tuvo::ui::PadChip>(pad, "colourChip")->Colour(), QColor(255, 128, 255));
    QVERIFY(!Changed(pad));
    QCOMPARE(pad->focusWidget(), Subject(pad));
    QTest::keyClick(Contents(pad), Qt::Key_Escape);
    QVERIFY(WaitGone(pad));
    // One request in total: an unchanged pad closes without the second read and without a store.
    QCOMPARE(session.fake.RequestCount(), std::size_t{1});
}

void PadStoreTest::chipThenCloseStoresNextIndex() {
    Session session;
    // Three replies for three requests: the load, the read before the store, and the store itself.
    // Without the second one, [OK] would answer the check read and be taken for a reply with no
    // memo in it.
    session.fake.Push(FakeService::Ok(ReadReply("a&b", "x\r\ny", "5")));
    session.fake.Push(FakeService::Ok(ReadReply("a&b", "x\r\ny", "5"))); // nobody changed it meanwhile
    session.fake.Push(FakeService::Ok("[OK]"));
    int reloads = 0;
    QPointer<MemoPad> pad = session.OpenReadyPad("123", [&] { ++reloads; });
    // A press without a release is enough to step the colour, here from 5 to 6.
    QTest::mousePress(Part(pad, "colourChip"), Qt::LeftButton);
    QTest::mouseClick(Part(pad, "closeLink"), Qt::LeftButton);
    QVERIFY(WaitGone(pad));
    QCOMPARE(session.fake.RequestCount(), std::size_t{3});
    QCOMPARE(session.fake.Requests().at(1), ReadRequest("123"));
    // The & in the title goes out as %26, otherwise it would end the TITLE field early. The
    // editor's LF becomes CR LF again and is sent raw, not escaped.
    QCOMPARE(session.fake.Requests().at(2),
             StoreRequest("/tuvo/module-modify.php",
                          "ID=tester&COL=6&IDKEY=k42&PASS=pw7&MKEY=123&TITLE=a%26b&CONTENTS=x\r\ny"));
    QCOMPARE(reloads, 1);
}

void PadStoreTest::emptyPadStoresNothing_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    // Spaces alone count as empty, although they do make the pad changed.
    QTest::newRow("new memo, blank title") << "0"
                                           << "   "
                                           << "";
    QTest::newRow("new memo, only line breaks") << "0"
                                                << ""
                                                << "\n\n";
    // Clearing a stored memo neither deletes it nor overwrites it with nothing; the service keeps
    // the old text.
    QTest::newRow("stored memo cleared") << "77"
                                         << ""
                                         << "";
}

void PadStoreTest::emptyPadStoresNothing() {
    QFETCH(QString, key);
    QFETCH(QString, title);
    QFETCH(QString, text);
    Session session;
    // Used by the row with key 77. The rows with key "0" send no read and leave it in the queue.
    session.fake.Push(FakeService::Ok(ReadReply("old", "old text", "2")));
    QPointer<MemoPad> pad = session.OpenReadyPad(key.toStdString());
    // Taken after loading, so it is 0 for a new memo and 1 for the stored one; closing must add
    // nothing to either.
    const std::size_t before = session.fake.RequestCount();
    Subject(pad)->setText(title);
    Contents(pad)->setPlainText(text);
    // Shows that it is the emptiness which stops the store, not a lack of edits.
    QVERIFY(Changed(pad));
    pad->close();
    QVERIFY(WaitGone(pad));
    QCOMPARE(session.fake.RequestCount(), before);
}

void PadStoreTest::hangulRoundTrip() {
    Session session;
    // "장보기" / "첫째 줄" CR LF "둘째 줄똠" in code page 949, colour 3.
    const std::string read =
        ReadReply("\xC0\xE5\xBA\xB8\xB1\xE2", "\xC3\xB9\xC2\xB0 \xC1\xD9\r\n\xB5\xD1\xC2\xB0 \xC1\xD9\x8C\x63", "3");
    session.fake.Push(FakeService::Ok(read));
    session.fake.Push(FakeService::Ok(read));
    session.fake.Push(FakeService::Ok("[OK]"));
    QPointer<MemoPad> pad = session.OpenReadyPad("9");
    QCOMPARE(Subject(pad)->text(), QStringLiteral("장보기"));
    QCOMPARE(Contents(pad)->toPlainText(), QStringLiteral("첫째 줄\n둘째 줄똠"));
    // The text must survive decoding without counting as changed, or merely opening a Hangul memo
    // would lead to a store.
    QVERIFY(!Changed(pad));

    Contents(pad)->moveCursor(QTextCursor::End);
    QTest::keyClick(Contents(pad), Qt::Key_Return);
    // Hangul arrives as a commit from an input method, which is a different event from a key
    // press.
    Commit(Contents(pad), QStringLiteral("셋째"));
    QTest::keyClick(Contents(pad), Qt::Key_Escape);
    QVERIFY(WaitGone(pad));
    QCOMPARE(session.fake.RequestCount(), std::size_t{3});
    // Escaping works byte by byte on the code page 949 text. The last syllable of the second line
    // is 8C 63, and 63 is the ASCII letter c, so it appears as %8Cc. Spaces become %20, and the
    // Return typed above becomes a raw CR LF.
    QCOMPARE(session.fake.Requests().at(2),
             StoreRequest("/tuvo/module-modify.php",
                          "ID=tester&COL=3&IDKEY=k42&PASS=pw7&MKEY=9&TITLE=%C0%E5%BA%B8%B1%E2"
                          "&CONTENTS=%C3%B9%C2%B0%20%C1%D9\r\n%B5%D1%C2%B0%20%C1%D9%8Cc\r\n%BC%C2%C2%B0"));
}

void PadStoreTest::compositionInProgressIsStored() {
    Session session;
    session.fake.Push(FakeService::Ok("[OK]"));
    QPointer<MemoPad> pad = session.OpenReadyPad("0");
    Commit(Contents(pad), QStringLiteral("가"));
    // Preedit text is shown by the editor but is not yet in its document, so reading the plain
    // text alone would lose this syllable. The stored CONTENTS must hold both: %B0%A1 for the
    // committed one and %C7%D1 for this one.
    Compose(Contents(pad), QStringLiteral("한"));
    QTest::keyClick(Contents(pad), Qt::Key_Escape);
    QVERIFY(WaitGone(pad));
    QCOMPARE(session.fake.Requests().at(0),
             StoreRequest("/tuvo/module-write.php",
                          "ID=tester&COL=1&IDKEY=k42&PASS=pw7&MKEY=0&TITLE=&CONTENTS=%B0%A1%C7%D1"));
}

void PadStoreTest::oddColourIndexStartsOverAtOne_data() {
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("next");
    // A number outside the table keeps its label, 9, but the next press goes to 1, not 10.
    QTest::newRow("number beyond the table") << QByteArray("9") << "9"
                                             << "1";
    QTest::newRow("missing colour") << QByteArray("") << "1"
                                    << "2";
    // Unusable text is replaced by 1 and not kept. Sent back as it stands, its & would add a field
    // to the form line.
    QTest::newRow("not a number") << QByteArray("red&x=1") << "1"
                                  << "2";
}

void PadStoreTest::oddColourIndexStartsOverAtOne() {
    QFETCH(QByteArray, sent);
    QFETCH(QString, label);
    QFETCH(QString, next);
    Session session;
    session.fake.Push(FakeService::Ok(ReadReply("t", "b", sent.toStdString())));
    QPointer<MemoPad> pad = session.OpenReadyPad("5");
    QCOMPARE(ColourIndex(pad), label);
    QCOMPARE(Part<tuvo::ui::PadChip>(pad, "colourChip")->Colour(), QColor(Qt::white));
    // Falling back to another index or to white is not an edit, so closing such a pad would not
    // rewrite the memo.
    QVERIFY(!Changed(pad));
    QTest::mousePress(Part(pad, "colourChip"), Qt::LeftButton);
    QCOMPARE(ColourIndex(pad), next);
}

void PadStoreTest::readFailureKeepsLoadingNotice_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("shown");
    QTest::newRow("server error") << 0 << QStringLiteral("500 Internal Server Error");
    // A good status without the memo's fields: a stale session, a deleted memo, a portal's page.
    QTest::newRow("empty reply") << 1 << QStringLiteral("서비스의 답에 메모가 없습니다");
    QTest::newRow("page without the tags") << 2 << QStringLiteral("서비스의 답에 메모가 없습니다");
    QTest::newRow("colour tag missing") << 3 << QStringLiteral("서비스의 답에 메모가 없습니다");
    QTest::newRow("cut after the status line") << 4 << QStringLiteral("connection closed inside the reply's header");
}

void PadStoreTest::readFailureKeepsLoadingNotice() {
    QFETCH(int, kind);
    QFETCH(QString, shown);
    Session session;
    switch (kind) {
    case 0:
        session.fake.Push(FakeService::Status("HTTP/1.1 500 Internal Server Error", "boom"));
        break;
    case 1:
        session.fake.Push(FakeService::Ok(""));
        break;
    case 2:
        session.fake.Push(FakeService::Ok("<html><body>Welcome [guest]</body></html>"));
        break;
    case 3:
        // Title and content are there but the colour tag is not, which fails the read. A tag that
        // is present with nothing in it loads as colour 1, as the test above shows.
        session.fake.Push(FakeService::Ok("brenvash-20f-title[t]newxhs;zqeqbrenvash-20f-content[b]newxhs;zqeq"));
        break;
    default:
        // Raw bytes with a status line but no blank line to end the header, so a good status alone
        // does not make a good reply.
        session.fake.Push({"HTTP/1.1 200 OK\r\n"});
        break;
    }
    // OpenReadyPad cannot be used here: the editor never shows, and it would end the run with
    // qFatal.
    QPointer<MemoPad> pad = OpenPad(session.engine, kMember, "123");
    QTRY_COMPARE(session.messages.size(), std::size_t{1});
    QCOMPARE(session.messages[0].icon, QMessageBox::Critical);
    QCOMPARE(session.messages[0].text, shown);
    QVERIFY(!Part(pad, "subject")->isVisible());
    QCOMPARE(Part<tuvo::ui::PadPanel>(pad, "note")->Caption(), QStringLiteral("현재 데이터를 로딩중입니다.."));
    QVERIFY(!Contents(pad)->isVisible());
    QVERIFY(!Changed(pad));
    // No retry: nothing on its way, nothing to start one.
    QCOMPARE(Outstanding(pad), 0);
    QVERIFY(!pad->findChild<QTimer*>(QStringLiteral("loadTimer"))->isActive());
    QCOMPARE(session.fake.RequestCount(), std::size_t{1});
    QTest::keyClick(pad, Qt::Key_Escape);
    QVERIFY(WaitGone(pad));
    // Closing after a failed read sends nothing, so a pad that never got its text cannot overwrite
    // the stored memo.
    QCOMPARE(session.fake.RequestCount(), std::size_t{1});
}

// A close while the memo is read waits for the read; then the pad, unchanged, closes with no store.
void PadStoreTest::closeDuringReadWaitsForTheRead() {
    Session session;
    FakeService::Reply slow = FakeService::Ok(ReadReply("t", "b", "2"));
    // Long enough for the close to arrive while the read is still out.
    slow.delay = std::chrono::milliseconds(300);
    session.fake.Push(slow);
    QPointer<MemoPad> pad = OpenPad(session.engine, kMember, "123");
    // The read has to be on its way before Escape, or the test would cover closing before loading
    // began.
    QTRY_COMPARE(Outstanding(pad), 1);
    QTest::keyClick(pad, Qt::Key_Escape);
    QVERIFY(!pad.isNull());
    QVERIFY(!pad->IsClosed());
    // No second close is sent: the one made during the read is remembered and carried out when the
    // reply arrives.
    QVERIFY(WaitGone(pad));
    QCOMPARE(session.fake.RequestCount(), std::size_t{1});
    QVERIFY(session.messages.empty());
}

void PadStoreTest::failedStoreKeepsPad_data() {
    QTest::addColumn<int>("kind");
    QTest::newRow("refused") << 0;
    QTest::newRow("server error") << 1;
    QTest::newRow("connection reset") << 2;
    QTest::newRow("page without a verdict") << 3;
    QTest::newRow("cut after the status line") << 4;
}

void PadStoreTest::failedStoreKeepsPad() {
    QFETCH(int, kind);
    Session session;
    session.fake.Push(FakeService::Ok(ReadReply("t", "old", "4")));
    // Before each store the pad reads the memo again, to see nobody changed it meanwhile.
    session.fake.Push(FakeService::Ok(ReadReply("t", "old", "4")));
    switch (kind) {
    case 0:
        // The status is good, but the bracketed word is not OK, so the store counts as refused.
        session.fake.Push(FakeService::Ok("<p>[\xBD\xC7\xC6\xD0]</p>"));
        break;
    case 1:
        // The body says [OK] on purpose: the failed status must win over it.
        session.fake.Push(FakeService::Status("HTTP/1.1 500 Internal Server Error", "[OK]"));
        break;
    case 2:
        session.fake.Push({"", FakeService::Reply::Then::Reset});
        break;
    case 3:
        session.fake.Push(FakeService::Ok("<html>Down for maintenance</html>"));
        break;
    default:
        session.fake.Push({"HTTP/1.1 200 OK\r\n"});
        break;
    }
    // For the second close, which again reads before it stores. With the three replies above this
    // makes the five requests counted at the end.
    session.fake.Push(FakeService::Ok(ReadReply("t", "old", "4")));
    session.fake.Push(FakeService::Ok("[OK]"));
    int reloads = 0;
    QPointer<MemoPad> pad = session.OpenReadyPad("44", [&] { ++reloads; });
    Contents(pad)->moveCursor(QTextCursor::End);
    Commit(Contents(pad), QStringLiteral("새 줄"));
    QTest::keyClick(Contents(pad), Qt::Key_Escape);
    // The store goes out in the background; its failure comes back as a message.
    QVERIFY(pad->IsStoring());
    QTRY_COMPARE(session.messages.size(), std::size_t{1});
    // Load, check read and failed store. The pad does not try again by itself; the member has to
    // close it once more.
    QCOMPARE(session.fake.RequestCount(), std::size_t{3});

    // Still open, editor back, text and colour intact, still changed; the member is told.
    QVERIFY(!pad.isNull());
    QVERIFY(tuvo::ui::FindPad(tuvo::ui::PadTitle("44")) == pad);
    QVERIFY(Contents(pad)->isVisible());
    QCOMPARE(Contents(pad)->toPlainText(), QStringLiteral("old새 줄"));
    QCOMPARE(ColourIndex(pad), QStringLiteral("4"));
    QVERIFY(Changed(pad));
    QCOMPARE(session.messages.size(), std::size_t{1});
    QCOMPARE(session.messages[0].text, QStringLiteral("메모를 저장하지 못했습니다\n잠시 후에 다시 닫아 보세요"));
    QCOMPARE(reloads, 0);

    // Closing again retries, and this time it is stored.
    QTest::keyClick(Contents(pad), Qt::Key_Escape);
    QVERIFY(WaitGone(pad));
    QCOMPARE(session.fake.RequestCount(), std::size_t{5});
    // Requests 2 and 4 are the two stores. Being equal byte for byte, they show that the failure
    // altered nothing in the pad.
    QCOMPARE(session.fake.Requests().at(4), session.fake.Requests().at(2));
    QCOMPARE(reloads, 1);
}

void PadStoreTest::changedElsewhere_data() {
    QTest::addColumn<int>("choice");
    QTest::addColumn<QString>("storedAs"); // empty: nothing stored, the pad stays
    // storedAs holds the expected path and key field, parted by a space. Keeping both stores this
    // text under key 0, so the other version stays under 44.
    QTest::newRow("keep both") << static_cast<int>(tuvo::ui::ConflictChoice::KeepBoth)
                               << "/tuvo/module-write.php MKEY=0";
    QTest::newRow("overwrite") << static_cast<int>(tuvo::ui::ConflictChoice::Overwrite)
                               << "/tuvo/module-modify.php MKEY=44";
    QTest::newRow("back to the pad") << static_cast<int>(tuvo::ui::ConflictChoice::BackToPad) << QString();
}

// Someone changed the memo elsewhere after the pad read it: the member is asked, with the other
// text shown, and what is stored follows the answer.
void PadStoreTest::changedElsewhere() {
    QFETCH(int, choice);
    QFETCH(QString, storedAs);
    Session session;
    session.fake.Push(FakeService::Ok(ReadReply("t", "old", "4")));
    session.fake.Push(FakeService::Ok(ReadReply("t", "written on the other machine", "4")));
    // 덮어쓰기 reads once more: only the version the member saw is written over.
    const bool overwrite = choice == static_cast<int>(tuvo::ui::ConflictChoice::Overwrite);
    // Must be queued ahead of [OK], because overwriting reads again before it stores.
    if (overwrite)
        session.fake.Push(FakeService::Ok(ReadReply("t", "written on the other machine", "4")));
    session.fake.Push(FakeService::Ok("[OK]"));
    QStringList asked;
    // Answers in place of the dialog and records the text it would have shown, so no modal box
    // holds up the test.
    tuvo::ui::SetConflictSink([&](const QString& text) {
        asked << text;
        return static_cast<tuvo::ui::ConflictChoice>(choice);
    });
    int reloads = 0;
    QPointer<MemoPad> pad = session.OpenReadyPad("44", [&] { ++reloads; });
    Contents(pad)->moveCursor(QTextCursor::End);
    Commit(Contents(pad), QStringLiteral(" and mine"));
    QTest::keyClick(Contents(pad), Qt::Key_Escape);
    if (storedAs.isEmpty()) {
        // Storing is on as soon as the close is accepted, so this waits through the check read and
        // the answer until the pad can be edited again.
        QTRY_VERIFY(!pad.isNull() && !pad->IsStoring());
        QCOMPARE(session.fake.RequestCount(), std::size_t{2});
        QVERIFY(Contents(pad)->isVisible());
        QCOMPARE(Contents(pad)->toPlainText(), QStringLiteral("old and mine"));
        QVERIFY(Changed(pad));
        QCOMPARE(reloads, 0);
    } else {
        QVERIFY(WaitGone(pad));
        // Overwriting takes load, check, second check and store, which is 4; keeping both takes
        // load, check and store, which is 3.
        QCOMPARE(session.fake.RequestCount(), std::size_t{overwrite ? 4U : 3U});
        const std::string store = session.fake.Requests().at(overwrite ? 3 : 2);
        const QStringList expected = storedAs.split(QLatin1Char(' '));
        QCOMPARE(QString::fromStdString(FakeService::TargetOf(store)), expected[0]);
        QVERIFY(FakeService::BodyOf(store).find("&" + expected[1].toStdString() +
                                                "&TITLE=t&CONTENTS=old%20and%20mine") != std::string::npos);
        QCOMPARE(reloads, 1);
    }
    // The check is a plain read, as the pad's own.
    QCOMPARE(FakeService::TargetOf(session.fake.Requests().at(1)),
             FakeService::TargetOf(session.fake.Requests().at(0)));
    // Asked once even when overwriting, since the second check finds the same version the member
    // was shown.
    QCOMPARE(asked.size(), 1);
    QVERIFY(asked[0].contains(QStringLiteral("written on the other machine")));
    QVERIFY(session.messages.empty());
}

void PadStoreTest::unchangedElsewhereStoresWithoutAsking() {
    Session session;
    session.fake.Push(FakeService::Ok(ReadReply("t", "old", "4")));
    session.fake.Push(FakeService::Ok(ReadReply(" t ", "old", "4"))); // the same once trimmed
    session.fake.Push(FakeService::Ok("[OK]"));
    bool asked = false;
    tuvo::ui::SetConflictSink([&](const QString&) {
        asked = true;
        // Were the question asked by mistake, this answer would keep the pad open, so WaitGone
        // would fail too.
        return tuvo::ui::ConflictChoice::BackToPad;
    });
    QPointer<MemoPad> pad = session.OpenReadyPad("44");
    Commit(Contents(pad), QStringLiteral("x"));
    QTest::keyClick(Contents(pad), Qt::Key_Escape);
    QVERIFY(WaitGone(pad));
    QVERIFY(!asked);
    QCOMPARE(session.fake.RequestCount(), std::size_t{3});
    QCOMPARE(FakeService::TargetOf(session.fake.Requests().at(2)), std::string("/tuvo/module-modify.php"));
}

// Deleted elsewhere (the read finds no memo): the text is stored as a new memo, nothing asked.
void PadStoreTest::deletedElsewhereBecomesANewMemo() {
    Session session;
    session.fake.Push(FakeService::Ok(ReadReply("t", "old", "4")));
    // The same empty reply is an error on the first read. On the check read it means the memo is
    // gone, and the text is saved under a new key.
    session.fake.Push(FakeService::Ok(""));
    session.fake.Push(FakeService::Ok("[OK]"));
    QPointer<MemoPad> pad = session.OpenReadyPad("44");
    Commit(Contents(pad), QStringLiteral("x"));
    QTest::keyClick(Contents(pad), Qt::Key_Escape);
    QVERIFY(WaitGone(pad));
    QCOMPARE(session.fake.RequestCount(), std::size_t{3});
    const std::string store = session.fake.Requests().at(2);
    QCOMPARE(FakeService::TargetOf(store), std::string("/tuvo/module-write.php"));
    // The & on both sides matches the whole field, so a longer key that begins with 0 would not
    // pass.
    QVERIFY(FakeService::BodyOf(store).find("&MKEY=0&") != std::string::npos);
    QVERIFY(session.messages.empty());
}

void PadStoreTest::secondCloseDuringStoreIsDropped() {
    Session session;
    FakeService::Reply slow = FakeService::Ok("[OK]");
    // Keeps the store out while the two further closes below are tried.
    slow.delay = std::chrono::milliseconds(300);
    session.fake.Push(slow);
    QPointer<MemoPad> pad = session.OpenReadyPad("0");
    QTest::keyClicks(Subject(pad), "memo");
    QTest::keyClick(Subject(pad), Qt::Key_Escape);
    // While the store is out the pad is open, and closing it again sends nothing more.
    QVERIFY(tuvo::ui::AnyPadOpen());
    QCOMPARE(Outstanding(pad), 1);
    // The link and close() are separate ways in, and both must be ignored while a store is out.
    QTest::mouseClick(Part(pad, "closeLink"), Qt::LeftButton);
    pad->close();
    QCOMPARE(Outstanding(pad), 1);
    QVERIFY(WaitGone(pad));
    QCOMPARE(session.fake.RequestCount(), std::size_t{1});
}

// A memo whose stored bytes are not code page 949 shows them as U+FFFD; once edited, such text
// cannot go back byte for byte, so the pad says so and keeps everything until they are removed.
void PadStoreTest::textTheServiceCannotTakeIsKept() {
    Session session;
    session.fake.Push(FakeService::Ok(ReadReply("t", "ab\xFF", "2")));
    // The first Escape is refused before anything is sent, so this reply and the next wait for the
    // second close.
    session.fake.Push(FakeService::Ok(ReadReply("t", "ab\xFF", "2")));
    session.fake.Push(FakeService::Ok("[OK]"));
    QPointer<MemoPad> pad = session.OpenReadyPad("31");
    QCOMPARE(Contents(pad)->toPlainText(), QStringLiteral("ab\uFFFD"));
    Contents(pad)->moveCursor(QTextCursor::End);
    QTest::keyClicks(Contents(pad), "c");
    QTest::keyClick(Contents(pad), Qt::Key_Escape);
    // Refused before any request.
    QVERIFY(!pad.isNull());
    QCOMPARE(Outstanding(pad), 0);
    QVERIFY(Contents(pad)->isVisible());
    QCOMPARE(Contents(pad)->toPlainText(), QStringLiteral("ab\uFFFDc"));
    QCOMPARE(session.fake.RequestCount(), std::size_t{1});
    QCOMPARE(session.messages.size(), std::size_t{1});
    QVERIFY(session.messages[0].text.startsWith(QStringLiteral("저장할 수 없는 문자")));

    // Without the character it stores.
    Contents(pad)->setPlainText(QStringLiteral("abc"));
    QTest::keyClick(Contents(pad), Qt::Key_Escape);
    QVERIFY(WaitGone(pad));
    // Compared with a literal, so the CR LF that BuildRequest puts after the form line shows here;
    // it is not part of the memo's text.
    QCOMPARE(FakeService::BodyOf(session.fake.Requests().at(2)),
             "ID=tester&COL=2&IDKEY=k42&PASS=pw7&MKEY=31&TITLE=t&CONTENTS=abc\r\n");
}

void PadStoreTest::sessionEndStoresChangedPads() {
    Session session;
    QPointer<MemoPad> untouched = session.OpenReadyPad("0");
    QPointer<MemoPad> changed = session.OpenReadyPad("0");
    // Three new memos are open at once: key "0" gives a separate pad each time, unlike a stored
    // memo that is found by its title.
    QPointer<MemoPad> failing = session.OpenReadyPad("0");
    Compose(Subject(changed), QStringLiteral("끝"));
    QTest::keyClicks(Contents(failing), "keep me");
    // Replies are chosen by content because the order in which the two pads store is not fixed.
    // The word "keep" survives escaping, as keep%20me.
    session.fake.SetHandler([](const std::string& request) {
        return request.find("keep") != std::string::npos ? FakeService::Status("HTTP/1.1 503 Busy", "")
                                                         : FakeService::Ok("[OK]");
    });
    // Returns how many pads were stored, not how many were tried: the untouched one is skipped and
    // the refused one does not count. The outcomes are in when it returns, so the checks below
    // need no wait for them.
    QCOMPARE(StoreChangedPads(), 1);
    QCOMPARE(session.fake.RequestCount(), std::size_t{2});
    QVERIFY(WaitGone(changed));
    QVERIFY(!untouched.isNull() && !failing.isNull());
    QCOMPARE(Contents(failing)->toPlainText(), QStringLiteral("keep me"));
    QVERIFY(Contents(failing)->isVisible());
    QVERIFY(session.messages.empty()); // no box while the session ends
    const auto requests = session.fake.Requests();
    // Looks through all requests for the title that was still being composed; it must be stored
    // although it was never committed.
    const bool storedComposition = std::any_of(requests.begin(), requests.end(), [](const std::string& r) {
        return r.find("&TITLE=%B3%A1&CONTENTS=") != std::string::npos;
    });
    QVERIFY(storedComposition);
}

// Creates the application object that widgets need, then runs the slots. The .moc include after it
// is required because a Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(PadStoreTest)
#include "test_pad_store.moc"
