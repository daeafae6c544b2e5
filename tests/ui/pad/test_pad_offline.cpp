// The pad while the service cannot be reached: a memo read before opens from this machine's copy,
// one never read says so, and a change closed meanwhile is kept in its draft to be stored later,
// with what it was read as, while a service that answers and refuses is still a failure.

#include "test_pad_support.h"

#include "DraftFiles.h"
#include "OfflineState.h"
#include "PadParts.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QtTest>

using namespace padtest;
using tuvo::test::FakeService;

namespace {

const FakeService::Reply kNoService = FakeService::Status("HTTP/1.1 503 Service Unavailable", "no server is available");

// A member's state folder of its own, and the copy open in it.
struct Machine {
    QTemporaryDir folder;
    QByteArray savedState = qgetenv("XDG_STATE_HOME");
    std::unique_ptr<tuvo::sync::OfflineState> offline;

    Machine() {
        qputenv("XDG_STATE_HOME", folder.path().toUtf8());
        offline = std::make_unique<tuvo::sync::OfflineState>(tuvo::TuvoStateFolder(), kMember.id);
        bool opened = false;
        offline->OpenCopy("typed password", tuvo::sync::OfflineState::Opening::Vouched,
                          [&](tuvo::CopyStatus status, const QString&) {
                              opened = status == tuvo::CopyStatus::Created || status == tuvo::CopyStatus::Opened;
                          });
        if (!QTest::qWaitFor([&] { return opened; }, 10000))
            qFatal("the copy did not open");
    }
    ~Machine() { qputenv("XDG_STATE_HOME", savedState); }

    // What the copy holds for the memo, as the pad would see it.
    std::optional<tuvo::DraftBase> Kept(const std::string& key) {
        std::optional<tuvo::DraftBase> kept;
        bool done = false;
        offline->ReadMemo(key, [&](std::optional<tuvo::DraftBase> memo, const QString&) {
            kept = std::move(memo);
            done = true;
        });
        if (!QTest::qWaitFor([&] { return done; }, 5000))
            qWarning("the copy did not answer");
        return kept;
    }

    std::vector<tuvo::FoundDraft> Drafts() const { return tuvo::ScanDrafts(tuvo::DraftFolder(kMember.id)).drafts; }
};

MemoPad* OpenOfflinePad(Session& session, Machine& machine, const std::string& key) {
    return OpenPad(session.engine, kMember, key, {}, machine.offline.get());
}

bool WaitEditor(QWidget* pad) {
    return QTest::qWaitFor([&] { return Part(pad, "contents")->isVisible(); }, 5000);
}

} // namespace

class PadOfflineTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readKeepsTheMemoAndOpensFromItOffline();
    void memoNeverReadSaysSo();
    void storeOutOfReach_data();
    void storeOutOfReach();
};

// Read once online, the memo is kept; with the service gone, it opens from the copy, the pad says
// it is offline, and a change closed then waits in its draft with what the pad read.
void PadOfflineTest::readKeepsTheMemoAndOpensFromItOffline() {
    Session session;
    Machine machine;
    session.fake.Push(FakeService::Ok(ReadReply("\xC0\xE5\xBA\xB8\xB1\xE2", "milk\r\neggs", "3")));
    QPointer<MemoPad> pad = OpenOfflinePad(session, machine, "13");
    QVERIFY(WaitEditor(pad));
    QVERIFY(!Part(pad, "connectionNote")->isVisible());
    QTest::keyClick(Part(pad, "contents"), Qt::Key_Escape);
    QVERIFY(WaitGone(pad));
    QTRY_VERIFY(machine.Kept("13").has_value());
    QCOMPARE(*machine.Kept("13"), (tuvo::DraftBase{"3", "\xC0\xE5\xBA\xB8\xB1\xE2", "milk\r\neggs"}));

    session.fake.Push(kNoService);
    QSignalSpy kept(machine.offline.get(), &tuvo::sync::OfflineState::KeptForLater);
    pad = OpenOfflinePad(session, machine, "13");
    QVERIFY(WaitEditor(pad));
    QCOMPARE(Part<QLineEdit>(pad, "subject")->text(), QStringLiteral("장보기"));
    QCOMPARE(Part<QPlainTextEdit>(pad, "contents")->toPlainText(), QStringLiteral("milk\neggs"));
    QCOMPARE(ColourIndex(pad), QStringLiteral("3"));
    QVERIFY(!machine.offline->Online());
    QVERIFY(Part(pad, "connectionNote")->isVisible());
    QVERIFY(Part<QLabel>(pad, "connectionNote")->text().startsWith(QStringLiteral("오프라인 (")));

    session.fake.Push(kNoService); // the check before the store
    Part<QPlainTextEdit>(pad, "contents")->moveCursor(QTextCursor::End);
    Commit(Part(pad, "contents"), QStringLiteral("\nbread"));
    QTest::keyClick(Part(pad, "contents"), Qt::Key_Escape);
    QVERIFY(WaitGone(pad));
    QCOMPARE(kept.count(), 1);
    QVERIFY(session.messages.empty());
    const std::vector<tuvo::FoundDraft> drafts = machine.Drafts();
    QCOMPARE(drafts.size(), std::size_t{1});
    const tuvo::Draft& draft = drafts[0].draft;
    QVERIFY(draft.waiting);
    QCOMPARE(draft.memoKey, std::string("13"));
    QCOMPARE(draft.body, std::string("milk\r\neggs\r\nbread"));
    QVERIFY(draft.base.has_value());
    QCOMPARE(draft.base->body, std::string("milk\r\neggs"));
    QCOMPARE(session.fake.RequestCount(), std::size_t{3});
}

void PadOfflineTest::memoNeverReadSaysSo() {
    Session session;
    Machine machine;
    session.fake.Push(kNoService);
    QPointer<MemoPad> pad = OpenOfflinePad(session, machine, "77");
    QTRY_COMPARE(Part<tuvo::ui::PadPanel>(pad, "note")->Caption(),
                 QString::fromUtf8(kMsgNotKeptOffline).replace('\r', '\n'));
    QVERIFY(session.messages.empty());
    QVERIFY(!Part(pad, "contents")->isVisible());
    QTest::keyClick(pad, Qt::Key_Escape);
    QVERIFY(WaitGone(pad));
    QCOMPARE(session.fake.RequestCount(), std::size_t{1});
    QVERIFY(machine.Drafts().empty());
}

void PadOfflineTest::storeOutOfReach_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("keptForLater");
    QTest::newRow("gateway: no service") << 0 << true;
    QTest::newRow("connection reset, no reply") << 1 << true;
    QTest::newRow("reply cut short") << 2 << true;
    QTest::newRow("service error") << 3 << false;
    QTest::newRow("store refused") << 4 << false;
}

// Only a service out of reach makes a change wait; one that answers and refuses keeps the pad open
// with its text and says so, as ever.
void PadOfflineTest::storeOutOfReach() {
    QFETCH(int, kind);
    QFETCH(bool, keptForLater);
    Session session;
    Machine machine;
    QPointer<MemoPad> pad = OpenOfflinePad(session, machine, "0");
    QVERIFY(WaitEditor(pad));
    Commit(Part(pad, "contents"), QStringLiteral("note"));
    switch (kind) {
    case 0:
        session.fake.Push(kNoService);
        break;
    case 1:
        session.fake.Push({"", FakeService::Reply::Then::Reset});
        break;
    case 2:
        session.fake.Push({"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n[O"});
        break;
    case 3:
        session.fake.Push(FakeService::Status("HTTP/1.1 500 Internal Server Error", "boom"));
        break;
    default:
        session.fake.Push(FakeService::Ok("[\xBD\xC7\xC6\xD0]"));
        break;
    }
    QTest::keyClick(Part(pad, "contents"), Qt::Key_Escape);
    if (keptForLater) {
        QVERIFY(WaitGone(pad));
        QVERIFY(session.messages.empty());
        const auto drafts = machine.Drafts();
        QCOMPARE(drafts.size(), std::size_t{1});
        QVERIFY(drafts[0].draft.waiting);
        QCOMPARE(drafts[0].draft.body, std::string("note"));
        QVERIFY(!drafts[0].draft.base);
        QVERIFY(!machine.offline->Online());
    } else {
        QTRY_COMPARE(session.messages.size(), std::size_t{1});
        QVERIFY(!pad.isNull());
        QVERIFY(Part(pad, "contents")->isVisible());
        QVERIFY(Changed(pad));
        QVERIFY(machine.offline->Online());
        QVERIFY(!machine.Drafts().at(0).draft.waiting);
    }
}

QTEST_MAIN(PadOfflineTest)
#include "test_pad_offline.moc"
