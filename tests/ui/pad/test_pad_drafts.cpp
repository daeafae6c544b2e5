// Pads and their draft files: what typing leaves on disk, when the draft goes, and how the drafts
// left behind come back as pads at login.

#include "test_pad_support.h"

#include "DraftFiles.h"
#include "DraftJournal.h"
#include "DraftPads.h"
#include "HttpClient.h"
#include "MainWindow.h"
#include "PadLookup.h"
#include "UiTestSupport.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <atomic>

using namespace padtest;
using tuvo::Draft;
using tuvo::test::FakeService;

namespace {

// Every file in the member's draft folder, hidden ones included.
// Every file of the member's draft folder but the lock the logged-in program holds there.
QStringList DraftNames(const std::string& member = "tester") {
    QStringList names = QDir(QString::fromStdString(tuvo::DraftFolder(member)))
                            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    names.removeAll(QString::fromLatin1(tuvo::kDraftLockName));
    return names;
}

std::optional<Draft> ReadDraft(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return tuvo::DecodeDraft(file.readAll().toStdString());
}

std::string Put(const std::string& member, const std::string& name, const std::string& bytes) {
    const std::string path = tuvo::DraftFolder(member) + "/" + name;
    if (!tuvo::WriteDraftFile(path, bytes))
        qFatal("cannot write %s", path.c_str());
    return path;
}

QLineEdit* Subject(QWidget* pad) {
    return Part<QLineEdit>(pad, "subject");
}
QPlainTextEdit* Contents(QWidget* pad) {
    return Part<QPlainTextEdit>(pad, "contents");
}

// Every draft write the pad asked for has started and every started one is done: a change still
// waiting runs out (bounded by QTRY's deadline, never a fixed wait), then the pool drains. A pad
// already gone has nothing waiting, but writes it started may still be running.
void DraftsSettled(const QPointer<MemoPad>& pad) {
    QTRY_VERIFY_WITH_TIMEOUT(pad.isNull() || !pad->DraftPending(), 30000);
    QThreadPool::globalInstance()->waitForDone();
}

// Types a title and two lines of text.
void TypeMemo(QWidget* pad) {
    Commit(Subject(pad), QStringLiteral("장보기"));
    Commit(Contents(pad), QStringLiteral("우유"));
    QTest::keyClick(Contents(pad), Qt::Key_Return);
    Commit(Contents(pad), QStringLiteral("빵 2개"));
}

// What TypeMemo leaves, in code page 949.
const std::string kTypedTitle = "\xC0\xE5\xBA\xB8\xB1\xE2";
const std::string kTypedBody = "\xBF\xEC\xC0\xAF\r\n\xBB\xA7 2\xB0\xB3";
const std::string kTypedForm = "TITLE=%C0%E5%BA%B8%B1%E2&CONTENTS=%BF%EC%C0%AF\r\n%BB%A7%202%B0%B3";

std::string StoreRequest(std::string_view path, const std::string& line) {
    return tuvo::BuildRequest(tuvo::HttpMethod::Post, tuvo::BuiltInServiceConfig().host, path, kContentType, line);
}

QList<MemoPad*> OpenPads() {
    QList<MemoPad*> pads;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* pad = qobject_cast<MemoPad*>(w); pad && !pad->IsClosed())
            pads.append(pad);
    }
    std::sort(pads.begin(), pads.end(), [](MemoPad* a, MemoPad* b) { return a->DraftPath() < b->DraftPath(); });
    return pads;
}

} // namespace

class PadDraftsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void typingWritesDraftOffTheKeystroke();
    void unchangedPadWritesNothing();
    void newPadsKeepSeparateDrafts();
    void storeOutcomeDecidesDraft_data();
    void storeOutcomeDecidesDraft();
    void closeWithNothingToStoreRemovesDraft();
    void padFreedWithoutClosingKeepsDraft();
    void draftsReopenAsChangedPads();
    void loginReopensOnlyThatMembersDrafts();

private:
    QTemporaryDir m_state;
};

void PadDraftsTest::initTestCase() {
    QVERIFY(m_state.isValid());
    qputenv("XDG_STATE_HOME", m_state.path().toLocal8Bit());
}

void PadDraftsTest::init() {
    QVERIFY(QDir(m_state.path() + QStringLiteral("/tuvo")).removeRecursively());
}

void PadDraftsTest::typingWritesDraftOffTheKeystroke() {
    Session session;
    QPointer<MemoPad> pad = session.OpenReadyPad("0");
    TypeMemo(pad);
    // The keystroke only started the timer: nothing is on disk yet.
    QVERIFY(DraftNames().isEmpty());
    QTRY_COMPARE(DraftNames().size(), 1);
    QTRY_VERIFY(ReadDraft(pad->DraftPath()) == (Draft{"0", "1", kTypedTitle, kTypedBody}));
    QCOMPARE(QString::fromStdString(pad->DraftPath()).section(QLatin1Char('/'), -1), DraftNames().at(0));
    // The colour chip is a change too.
    QTest::mousePress(Part(pad, "colourChip"), Qt::LeftButton);
    QTRY_VERIFY(ReadDraft(pad->DraftPath()) == (Draft{"0", "2", kTypedTitle, kTypedBody}));
    QCOMPARE(DraftNames().size(), 1);
}

// Loading a stored memo fills the editors, which is no change of the member's.
void PadDraftsTest::unchangedPadWritesNothing() {
    Session session;
    session.fake.Push(FakeService::Ok(ReadReply("t", "b", "3")));
    QPointer<MemoPad> pad = session.OpenReadyPad("17");
    QVERIFY(!Changed(pad));
    DraftsSettled(pad);
    QVERIFY(DraftNames().isEmpty());
}

void PadDraftsTest::newPadsKeepSeparateDrafts() {
    Session session;
    QPointer<MemoPad> first = session.OpenReadyPad("0");
    QPointer<MemoPad> second = session.OpenReadyPad("0");
    Commit(Contents(first), QStringLiteral("one"));
    Commit(Contents(second), QStringLiteral("two"));
    QTRY_COMPARE(DraftNames().size(), 2);
    QTRY_VERIFY(ReadDraft(first->DraftPath()) == (Draft{"0", "1", "", "one"}));
    QTRY_VERIFY(ReadDraft(second->DraftPath()) == (Draft{"0", "1", "", "two"}));
}

void PadDraftsTest::storeOutcomeDecidesDraft_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("stored");
    QTest::newRow("stored") << 0 << true;
    QTest::newRow("refused") << 1 << false;
    QTest::newRow("server error") << 2 << false;
    QTest::newRow("connection reset") << 3 << false;
}

// Closed right after typing, before the timer: the draft is on disk when the store arrives.
void PadDraftsTest::storeOutcomeDecidesDraft() {
    QFETCH(int, kind);
    QFETCH(bool, stored);
    Session session;
    QPointer<MemoPad> pad = session.OpenReadyPad("0");
    const std::string path = pad->DraftPath();
    std::atomic<bool> draftAtStore = false;
    session.fake.SetHandler([&](const std::string&) -> FakeService::Reply {
        // Marked sent before it went out: a reply lost on the way is looked for before a second store.
        Draft marked{"0", "1", kTypedTitle, kTypedBody};
        marked.sent = true;
        draftAtStore = ReadDraft(path) == marked;
        switch (kind) {
        case 0:
            return FakeService::Ok("<b>[OK]</b>");
        case 1:
            return FakeService::Ok(std::string(tuvo::kStoreRefused));
        case 2:
            return FakeService::Status("HTTP/1.1 500 Internal Server Error", "boom");
        default:
            return {"", FakeService::Reply::Then::Reset};
        }
    });
    TypeMemo(pad);
    QTest::keyClick(Contents(pad), Qt::Key_Escape);
    if (stored)
        QVERIFY(WaitGone(pad));
    else
        QTRY_COMPARE(session.messages.size(), std::size_t{1});
    QCOMPARE(session.fake.RequestCount(), std::size_t{1});
    QCOMPARE(session.fake.Requests().at(0),
             StoreRequest("/tuvo/module-write.php", "ID=tester&COL=1&IDKEY=k42&PASS=pw7&MKEY=0&" + kTypedForm));
    QVERIFY(draftAtStore);
    if (stored) {
        QVERIFY(DraftNames().isEmpty());
        return;
    }
    QVERIFY(!pad.isNull());
    // A refusal settles that the memo was not stored; a reset may have cut off the reply to a
    // store that went through, so that one stays marked sent.
    Draft left{"0", "1", kTypedTitle, kTypedBody};
    left.sent = kind == 3;
    QCOMPARE(ReadDraft(path), left);
    // Nothing written earlier comes back over it later, and there is no second file.
    DraftsSettled(pad);
    QCOMPARE(DraftNames().size(), 1);
    QCOMPARE(ReadDraft(path), left);
}

void PadDraftsTest::closeWithNothingToStoreRemovesDraft() {
    Session session;
    QPointer<MemoPad> pad = session.OpenReadyPad("0");
    Commit(Contents(pad), QStringLiteral("x"));
    QTRY_COMPARE(DraftNames().size(), 1);
    QTest::keyClick(Contents(pad), Qt::Key_Backspace);
    QTest::keyClick(Contents(pad), Qt::Key_Escape);
    QVERIFY(WaitGone(pad));
    QVERIFY(DraftNames().isEmpty());
    QCOMPARE(session.fake.RequestCount(), std::size_t{0});
    DraftsSettled(pad);
    QVERIFY(DraftNames().isEmpty());
}

// The program going some other way than closing pads: the last keystrokes are kept too.
void PadDraftsTest::padFreedWithoutClosingKeepsDraft() {
    Session session;
    auto* pad = session.OpenReadyPad("0");
    const std::string path = pad->DraftPath();
    Commit(Contents(pad), QStringLiteral("abc"));
    delete pad;
    QCOMPARE(ReadDraft(path), (Draft{"0", "1", "", "abc"}));
    QCOMPARE(session.fake.RequestCount(), std::size_t{0});
}

void PadDraftsTest::draftsReopenAsChangedPads() {
    Session session;
    const std::string newMemo = Put("tester", "1-1-1.draft", tuvo::EncodeDraft({"0", "4", "t", "new"}));
    const std::string stored = Put("tester", "2-1-1.draft", tuvo::EncodeDraft({"17", "5", kTypedTitle, kTypedBody}));
    const std::string cut = Put("tester", "3-1-1.draft", tuvo::EncodeDraft({"0", "1", "", "x"}).substr(0, 20));
    const std::string badKey = Put("tester", "4-1-1.draft", tuvo::EncodeDraft({"1]2", "1", "", "x"}));
    int reloads = 0;
    tuvo::ui::ReopenDrafts(session.engine, kMember, nullptr, [&] { ++reloads; });

    const QList<MemoPad*> pads = OpenPads();
    QCOMPARE(pads.size(), 2);
    QCOMPARE(pads[0]->windowTitle(), tuvo::ui::PadTitle("0"));
    QCOMPARE(pads[0]->DraftPath(), newMemo);
    QCOMPARE(Contents(pads[0])->toPlainText(), QStringLiteral("new"));
    QCOMPARE(ColourIndex(pads[0]), QStringLiteral("4"));
    QCOMPARE(pads[1]->windowTitle(), tuvo::ui::PadTitle("17"));
    QCOMPARE(Subject(pads[1])->text(), QStringLiteral("장보기"));
    QCOMPARE(Contents(pads[1])->toPlainText(), QStringLiteral("우유\n빵 2개"));
    for (MemoPad* pad : pads)
        QVERIFY(Changed(pad));
    // One message naming both unreadable files, which stay.
    QCOMPARE(session.messages.size(), std::size_t{1});
    QVERIFY(session.messages[0].text.contains(QString::fromStdString(cut)));
    QVERIFY(session.messages[0].text.contains(QString::fromStdString(badKey)));
    QVERIFY(!session.messages[0].text.contains(QString::fromStdString(newMemo)));
    QCOMPARE(DraftNames(), QStringList({"1-1-1.draft", "2-1-1.draft", "3-1-1.draft", "4-1-1.draft"}));

    // The stored memo is not read over its draft, and goes back as the draft holds it.
    QPointer<MemoPad> memo = pads[1];
    QTRY_VERIFY(Contents(memo)->isVisible());
    QCOMPARE(session.fake.RequestCount(), std::size_t{0});
    QCOMPARE(Contents(memo)->toPlainText(), QStringLiteral("우유\n빵 2개"));
    // The draft does not say what the memo was made from: it is checked, and the member is asked
    // about the version the service holds before it is written over.
    session.fake.Push(FakeService::Ok(ReadReply("17 as the service has it", "other", "5")));
    session.fake.Push(FakeService::Ok(ReadReply("17 as the service has it", "other", "5")));
    session.fake.Push(FakeService::Ok("<b>[OK]</b>"));
    int asked = 0;
    tuvo::ui::SetConflictSink([&](const QString&) {
        ++asked;
        return tuvo::ui::ConflictChoice::Overwrite;
    });
    QTest::keyClick(Contents(memo), Qt::Key_Escape);
    QVERIFY(WaitGone(memo));
    tuvo::ui::SetConflictSink({});
    QCOMPARE(asked, 1);
    QCOMPARE(session.fake.RequestCount(), std::size_t{3});
    QCOMPARE(session.fake.Requests().at(2),
             StoreRequest("/tuvo/module-modify.php", "ID=tester&COL=5&IDKEY=k42&PASS=pw7&MKEY=17&" + kTypedForm));
    QCOMPARE(reloads, 1);
    QCOMPARE(DraftNames(), QStringList({"1-1-1.draft", "3-1-1.draft", "4-1-1.draft"}));

    // A refused store keeps the pad and its draft, which it keeps up to date.
    QPointer<MemoPad> fresh = pads[0];
    session.fake.Push(FakeService::Ok(std::string(tuvo::kStoreRefused)));
    QTest::keyClick(Contents(fresh), Qt::Key_Escape);
    // Over when the refusal is back on the window thread, not when the service got the request.
    QTRY_VERIFY(!fresh.isNull() && !fresh->IsStoring());
    QCOMPARE(session.fake.RequestCount(), std::size_t{4});
    QTest::keyClick(Contents(fresh), Qt::Key_End, Qt::ControlModifier);
    Commit(Contents(fresh), QStringLiteral("er"));
    QTRY_VERIFY(ReadDraft(newMemo) == (Draft{"0", "4", "t", "newer"}));
    QCOMPARE(DraftNames().size(), 3);
}

void PadDraftsTest::loginReopensOnlyThatMembersDrafts() {
    tuvo::test::UiFixture fixture;
    tuvo::test::FakePaneProvider panes;
    MainWindow form{fixture.Config(), tuvo::test::LoaderFor(&panes)};
    const std::string mine = Put("kim", "1-1-1.draft", tuvo::EncodeDraft({"0", "2", "mine", "kept"}));
    const std::string theirs = Put("kim2", "1-1-1.draft", tuvo::EncodeDraft({"0", "2", "theirs", "no"}));
    tuvo::test::LogInThroughPanel(form, fixture.service(), {});
    QVERIFY(form.LoggedInSession().has_value());
    const QList<MemoPad*> pads = OpenPads();
    QCOMPARE(pads.size(), 1);
    QCOMPARE(pads[0]->DraftPath(), mine);
    QCOMPARE(Subject(pads[0])->text(), QStringLiteral("mine"));
    QVERIFY(fixture.messages().isEmpty());
    QCOMPARE(DraftNames("kim2").size(), 1);
    delete pads[0];
    QCOMPARE(DraftNames("kim").size(), 1);
}

QTEST_MAIN(PadDraftsTest)
#include "test_pad_drafts.moc"
