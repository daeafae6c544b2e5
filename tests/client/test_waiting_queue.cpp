// The changes kept for later, from real draft files: each member's go out with that member's own
// login and with nobody else's, a member who leaves sends nothing more (not even a store whose
// check-read was on its way), a refusal is reported once and tried again only after a new login,
// and a new memo's sent mark is on disk before its store reaches the service.

#include "DraftFiles.h"
#include "EngineTestSupport.h"
#include "ExchangeQueue.h"
#include "ServiceLink.h"
#include "WaitingQueue.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using tuvo::Draft;
using tuvo::DraftBase;
using tuvo::MemoContent;
using tuvo::Session;
using tuvo::sync::WaitingQueue;
using tuvo::test::FakeService;
using tuvo::test::MemoDesk;
using tuvo::test::SeenRequest;
using StoreReply = MemoDesk::StoreReply;

namespace {

const Session kKim{"kim", "pw-kim", "K1"};
const Session kKimAgain{"kim", "pw-kim", "K2"};
const Session kLee{"lee", "pw-lee", "L1"};
const Session kKimberly{"kimberly", "pw-kimberly", "B1"};
// "장보기" (shopping) and "우유" (milk) in code page 949.
const std::string kShopping = "\xC0\xE5\xBA\xB8\xB1\xE2";
const std::string kMilk = "\xBF\xEC\xC0\xAF";
const MemoContent kBase{kShopping, kMilk, "1"};

// kim's change of memo 17, closed while the service could not be reached.
Draft KimsChange() {
    Draft draft;
    draft.memoKey = "17";
    draft.colorIndex = "2";
    draft.title = kShopping;
    draft.body = kMilk + "\r\nbread\r\n";
    draft.waiting = true;
    draft.base = DraftBase{kBase.color, kBase.title, kBase.body};
    return draft;
}

Draft NewMemoDraft(const std::string& title) {
    Draft draft;
    draft.memoKey = "0";
    draft.colorIndex = "3";
    draft.title = title;
    draft.body = "new memo of " + title;
    draft.waiting = true;
    return draft;
}

std::string WriteWaiting(const std::string& memberId, const Draft& draft) {
    const std::string path = tuvo::NewDraftPath(tuvo::DraftFolder(memberId));
    std::string error;
    if (!tuvo::WriteDraftFile(path, tuvo::EncodeDraft(draft), &error))
        qWarning("draft not written: %s", error.c_str());
    return path;
}

std::vector<tuvo::FoundDraft> Waiting(const std::string& memberId) {
    return tuvo::ScanDrafts(tuvo::DraftFolder(memberId)).drafts;
}

std::optional<Draft> OnDisk(const std::string& path) {
    std::string bytes;
    std::string why;
    if (!tuvo::ReadWholeFile(path, bytes, why))
        return std::nullopt;
    return tuvo::DecodeDraft(bytes);
}

bool SameLogin(const Session& a, const Session& b) {
    return a.id == b.id && a.password == b.password && a.idKey == b.idKey;
}

// Every request from `from` on carries the login, and none carries `never`.
bool AllWith(const std::vector<SeenRequest>& seen, std::size_t from, const Session& login) {
    for (std::size_t i = from; i < seen.size(); ++i)
        if (!SameLogin(seen[i].Login(), login))
            return false;
    return true;
}

} // namespace

class WaitingQueueTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void memberKey_data();
    void memberKey();
    void heldCheckSendsNothingOnceItsMemberLeft_data();
    void heldCheckSendsNothingOnceItsMemberLeft();
    void eachMemberStoresWithTheirOwnLogin();
    void aChangeOnItsWayIsNotSentTwice();
    void refusedIsReportedOnceAndTriedAgainAfterALogin_data();
    void refusedIsReportedOnceAndTriedAgainAfterALogin();
    void anotherMembersLoginLeavesARefusalAlone();
    void sentMarkIsOnDiskBeforeTheStoreArrives();

private:
    std::unique_ptr<QTemporaryDir> m_state;
    QByteArray m_savedState;
    std::unique_ptr<FakeService> m_fake;
    std::unique_ptr<MemoDesk> m_desk;
    std::unique_ptr<tuvo::sync::ServiceLink> m_link;
    std::unique_ptr<WaitingQueue> m_queue;
};

void WaitingQueueTest::init() {
    m_state = std::make_unique<QTemporaryDir>();
    QVERIFY(m_state->isValid());
    m_savedState = qgetenv("XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", m_state->path().toLocal8Bit());
    m_fake = std::make_unique<FakeService>();
    m_desk = std::make_unique<MemoDesk>(*m_fake);
    m_link = std::make_unique<tuvo::sync::ServiceLink>(
        std::make_shared<tuvo::ExchangeQueue>(tuvo::test::FakeServiceConfig(*m_fake)));
    m_queue = std::make_unique<WaitingQueue>(*m_link);
}

void WaitingQueueTest::cleanup() {
    m_desk->OnRequest({}); // a hook of the test's own may point at what the test held
    for (const SeenRequest& request : tuvo::test::Seen(*m_fake))
        QVERIFY2(!tuvo::test::UnlabelledStore(request), request.raw.c_str());
    m_link.reset(); // first: no outcome reaches the queue after this
    m_queue.reset();
    m_fake.reset();
    m_desk.reset();
    qputenv("XDG_STATE_HOME", m_savedState);
    m_state.reset();
}

void WaitingQueueTest::memberKey_data() {
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<bool>("same");

    QTest::newRow("case of ASCII letters") << QByteArray("kim") << QByteArray("KIM") << true;
    QTest::newRow("mixed case with digits") << QByteArray("Kim_07") << QByteArray("kIM_07") << true;
    QTest::newRow("a longer ID") << QByteArray("kim") << QByteArray("kimberly") << false;
    QTest::newRow("a blank counts") << QByteArray("kim") << QByteArray("kim ") << false;
    // Code page 949 lead bytes include 0xC0-0xDE, Latin-1's capitals: they are no letters here.
    QTest::newRow("Hangul bytes stay as they are") << QByteArray("\xC1\xF6Kim") << QByteArray("\xE1\xF6kim") << false;
    QTest::newRow("Hangul with ASCII case") << QByteArray("\xC1\xF6Kim") << QByteArray("\xC1\xF6KIM") << true;
}

void WaitingQueueTest::memberKey() {
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(bool, same);
    QCOMPARE(tuvo::sync::MemberKey(a.toStdString()) == tuvo::sync::MemberKey(b.toStdString()), same);
    // The key of an ID is an ID of the same member.
    QCOMPARE(tuvo::sync::MemberKey(tuvo::sync::MemberKey(a.toStdString())), tuvo::sync::MemberKey(a.toStdString()));
}

void WaitingQueueTest::heldCheckSendsNothingOnceItsMemberLeft_data() {
    QTest::addColumn<QString>("meanwhile");
    QTest::addColumn<bool>("loginAgainWithNewKey");

    QTest::newRow("kim logs out, lee logs in") << "pause kim, resume lee" << false;
    QTest::newRow("kim logs out") << "pause kim" << false;
    QTest::newRow("kim logs out, ID typed in capitals") << "pause KIM" << false;
    QTest::newRow("kim logs in again with a new session key") << "resume kim again" << true;
}

// kim's check-read is on its way when the login changes: when it answers, nothing goes out with
// anybody's login (lee's least of all, and not with kim's old session), and kim's change waits for
// kim's next login.
void WaitingQueueTest::heldCheckSendsNothingOnceItsMemberLeft() {
    QFETCH(QString, meanwhile);
    QFETCH(bool, loginAgainWithNewKey);

    m_desk->Put("17", kBase);
    m_desk->SetReadDelay(std::chrono::milliseconds(400));
    const std::string path = WriteWaiting("kim", KimsChange());
    WriteWaiting("lee", NewMemoDraft("lee's"));
    QSignalSpy stored(m_queue.get(), &WaitingQueue::Stored);
    QSignalSpy refused(m_queue.get(), &WaitingQueue::Refused);
    QSignalSpy unreachable(m_queue.get(), &WaitingQueue::Unreachable);

    m_queue->Resume(kKim, {});
    m_queue->Send("kim", Waiting("kim"));
    QVERIFY(m_queue->IsSending(path));
    QVERIFY(m_fake->WaitForRequests(1));
    if (meanwhile == "pause kim, resume lee") {
        m_queue->Pause("kim");
        m_queue->Resume(kLee, {});
    } else if (meanwhile == "pause kim") {
        m_queue->Pause("kim");
    } else if (meanwhile == "pause KIM") {
        m_queue->Pause("KIM");
    } else {
        m_queue->Resume(kKimAgain, {});
    }
    QTRY_VERIFY_WITH_TIMEOUT(!m_queue->IsSending(path), 5000);
    QVERIFY(!m_fake->WaitForRequests(2, std::chrono::milliseconds(300)));
    QCOMPARE(tuvo::test::Steps(*m_fake), QStringList{"read 17"});
    QVERIFY(SameLogin(tuvo::test::Seen(*m_fake)[0].Login(), kKim));
    QCOMPARE(stored.count(), 0);
    QCOMPARE(refused.count(), 0);
    QCOMPARE(unreachable.count(), 0);
    QVERIFY(OnDisk(path) == KimsChange());
    QVERIFY(m_desk->Get("17") == kBase);

    // kim's next login: the change goes out with that login's keys.
    m_desk->SetReadDelay(std::chrono::milliseconds(0));
    const Session& kim = loginAgainWithNewKey ? kKimAgain : kKim;
    if (!loginAgainWithNewKey)
        m_queue->Resume(kim, {});
    m_queue->Send("kim", Waiting("kim"));
    QTRY_COMPARE_WITH_TIMEOUT(stored.count(), 1, 5000);
    QCOMPARE(stored.at(0).at(0).toString().toStdString(), path);
    QVERIFY(!OnDisk(path));
    QCOMPARE(tuvo::test::Steps(*m_fake), QStringList({"read 17", "read 17", "modify 17"}));
    QVERIFY(AllWith(tuvo::test::Seen(*m_fake), 1, kim));
    QCOMPARE(m_desk->Get("17").value().body, KimsChange().body);
}

void WaitingQueueTest::eachMemberStoresWithTheirOwnLogin() {
    m_desk->Put("17", kBase);
    const std::string kims = WriteWaiting("kim", KimsChange());
    const std::string lees = WriteWaiting("lee", NewMemoDraft("lee's"));
    QSignalSpy stored(m_queue.get(), &WaitingQueue::Stored);
    m_queue->Resume(kKim, {});
    m_queue->Resume(kLee, {});
    m_queue->Send("lee", Waiting("lee"));
    m_queue->Send("kim", Waiting("kim"));
    QTRY_COMPARE_WITH_TIMEOUT(stored.count(), 2, 5000);
    QVERIFY(!OnDisk(kims) && !OnDisk(lees));
    for (const SeenRequest& request : tuvo::test::Seen(*m_fake)) {
        // Memo 17 is kim's change; the new memo lee's.
        const bool kims17 = request.Step().endsWith(" 17");
        QVERIFY2(SameLogin(request.Login(), kims17 ? kKim : kLee), qPrintable(request.Step()));
    }
    QCOMPARE(m_desk->Get(m_desk->Newest()).value().title, std::string("lee's"));
}

void WaitingQueueTest::aChangeOnItsWayIsNotSentTwice() {
    m_desk->Put("17", kBase);
    m_desk->SetReadDelay(std::chrono::milliseconds(300));
    WriteWaiting("kim", KimsChange());
    QSignalSpy stored(m_queue.get(), &WaitingQueue::Stored);
    m_queue->Resume(kKim, {});
    m_queue->Send("kim", Waiting("kim"));
    m_queue->Send("kim", Waiting("kim"));
    // The same member by another spelling of the ID.
    m_queue->Send("KIM", Waiting("kim"));
    QTRY_COMPARE_WITH_TIMEOUT(stored.count(), 1, 5000);
    QTest::qWait(200);
    QCOMPARE(stored.count(), 1);
    QCOMPARE(tuvo::test::Steps(*m_fake), QStringList({"read 17", "modify 17"}));
}

void WaitingQueueTest::refusedIsReportedOnceAndTriedAgainAfterALogin_data() {
    QTest::addColumn<QByteArray>("loginId");

    QTest::newRow("the same ID") << QByteArray("kim");
    QTest::newRow("the ID typed in capitals") << QByteArray("KIM");
}

void WaitingQueueTest::refusedIsReportedOnceAndTriedAgainAfterALogin() {
    QFETCH(QByteArray, loginId);

    const std::string path = WriteWaiting("kim", NewMemoDraft(kShopping));
    QSignalSpy stored(m_queue.get(), &WaitingQueue::Stored);
    QSignalSpy refused(m_queue.get(), &WaitingQueue::Refused);
    m_desk->SetStoreReply(StoreReply::Refuse);
    m_queue->Resume(kKim, {});
    m_queue->Send("kim", Waiting("kim"));
    QTRY_COMPARE_WITH_TIMEOUT(refused.count(), 1, 5000);
    QCOMPARE(refused.at(0).at(0).toString().toStdString(), path);
    QVERIFY(m_queue->RefusedWhy(path).has_value());
    QVERIFY(!m_queue->IsSending(path));
    // Refused, so not stored: nothing to look for on the next try.
    const std::optional<Draft> kept = OnDisk(path);
    QVERIFY(kept);
    QVERIFY(!kept->sent);
    QCOMPARE(kept->body, NewMemoDraft(kShopping).body);

    // Not tried again unasked, and not reported again.
    m_desk->SetStoreReply(StoreReply::Accept);
    m_queue->Send("kim", Waiting("kim"));
    m_queue->Send("kim", Waiting("kim"));
    QVERIFY(!m_fake->WaitForRequests(2, std::chrono::milliseconds(300)));
    QCOMPARE(refused.count(), 1);
    QCOMPARE(stored.count(), 0);

    // A new login: tried again.
    const Session login{loginId.toStdString(), kKim.password, "K2"};
    m_queue->Resume(login, {});
    QVERIFY(!m_queue->RefusedWhy(path));
    m_queue->Send("kim", Waiting("kim"));
    QTRY_COMPARE_WITH_TIMEOUT(stored.count(), 1, 5000);
    QCOMPARE(refused.count(), 1);
    QVERIFY(!OnDisk(path));
    QCOMPARE(tuvo::test::Steps(*m_fake), QStringList({"write", "write"}));
    QVERIFY(AllWith(tuvo::test::Seen(*m_fake), 1, login));
    QCOMPARE(m_desk->Count(), std::size_t{1});
}

// kimberly's refused change waits for kimberly, however her ID begins.
void WaitingQueueTest::anotherMembersLoginLeavesARefusalAlone() {
    const std::string path = WriteWaiting("kimberly", NewMemoDraft("kimberly's"));
    QSignalSpy refused(m_queue.get(), &WaitingQueue::Refused);
    m_desk->SetStoreReply(StoreReply::Refuse);
    m_queue->Resume(kKimberly, {});
    m_queue->Send("kimberly", Waiting("kimberly"));
    QTRY_COMPARE_WITH_TIMEOUT(refused.count(), 1, 5000);

    m_desk->SetStoreReply(StoreReply::Accept);
    m_queue->Resume(kKim, {});
    QVERIFY(m_queue->RefusedWhy(path).has_value());
    m_queue->Send("kimberly", Waiting("kimberly"));
    QVERIFY(!m_fake->WaitForRequests(2, std::chrono::milliseconds(300)));
    QVERIFY(OnDisk(path));
}

// A new memo's store may reach the service and its reply be lost: the draft says so on disk before
// the store arrives, and the next try finds the memo instead of writing it twice.
void WaitingQueueTest::sentMarkIsOnDiskBeforeTheStoreArrives() {
    const std::string path = WriteWaiting("kim", NewMemoDraft(kShopping));
    std::atomic<int> markedWhenStoreArrived{-1};
    m_desk->OnRequest([&markedWhenStoreArrived, path](const SeenRequest& request) {
        if (request.path == tuvo::kWritePath && markedWhenStoreArrived < 0) {
            const std::optional<Draft> onDisk = OnDisk(path);
            markedWhenStoreArrived = onDisk && onDisk->sent ? 1 : 0;
        }
    });
    m_desk->SetStoreReply(StoreReply::CommitThenCut);
    QSignalSpy stored(m_queue.get(), &WaitingQueue::Stored);
    QSignalSpy unreachable(m_queue.get(), &WaitingQueue::Unreachable);
    m_queue->Resume(kKim, {});
    m_queue->Send("kim", Waiting("kim"));
    QTRY_COMPARE_WITH_TIMEOUT(unreachable.count(), 1, 5000);
    QCOMPARE(markedWhenStoreArrived.load(), 1);
    QVERIFY(OnDisk(path).value_or(Draft{}).sent);
    QCOMPARE(stored.count(), 0);

    m_desk->SetStoreReply(StoreReply::Accept);
    m_queue->Send("kim", Waiting("kim"));
    QTRY_COMPARE_WITH_TIMEOUT(stored.count(), 1, 5000);
    QVERIFY(!OnDisk(path));
    QCOMPARE(tuvo::test::Steps(*m_fake), QStringList({"write", "list", "read 100"}));
    QCOMPARE(m_desk->Count(), std::size_t{1});
}

QTEST_GUILESS_MAIN(WaitingQueueTest)
#include "test_waiting_queue.moc"
