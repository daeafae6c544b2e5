// The one store path against a loopback service that keeps memos: a store whose reply is lost is
// recognised on the next try instead of written twice, a new memo is marked sent before it goes
// out and looked for in the list after, 덮어쓰기 writes over only the version the member saw, every
// store is a labelled form, and a store whose member left sends nothing more.

#include "EngineTestSupport.h"
#include "ExchangeQueue.h"
#include "OfflineState.h"
#include "ServiceLink.h"
#include "StoreFlow.h"
#include "WireRequest.h"

#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using tuvo::MemoContent;
using tuvo::sync::ConflictAnswer;
using tuvo::sync::OfflineState;
using tuvo::sync::StoreHooks;
using tuvo::sync::StoreJob;
using tuvo::sync::StoreResult;
using tuvo::test::FakeService;
using tuvo::test::MemoDesk;
using End = StoreResult::End;
using StoreReply = MemoDesk::StoreReply;

Q_DECLARE_METATYPE(End)
Q_DECLARE_METATYPE(StoreReply)
Q_DECLARE_METATYPE(ConflictAnswer)

namespace {

const tuvo::Session kKim{"kim", "pw-kim", "K1"};
// "장보기" (shopping) and "우유" (milk) in code page 949.
const std::string kShopping = "\xC0\xE5\xBA\xB8\xB1\xE2";
const std::string kMilk = "\xBF\xEC\xC0\xAF";
const MemoContent kBase{kShopping, kMilk, "1"};
// As a pad hands it over: a line break at the end, which the service trims away.
const MemoContent kMine{kShopping, kMilk + "\r\nbread & butter 100%\r\n", "2"};
const MemoContent kTheirs{kShopping, kMilk + "\r\neggs", "1"};
const MemoContent kTheirsLater{kShopping, kMilk + "\r\neggs\r\nflour", "3"};
const MemoContent kOther{"other", "x", "1"};

std::string_view Trim(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20)
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20)
        text.remove_suffix(1);
    return text;
}

// The two hold the same memo once the service has trimmed each field.
bool SameAsServiceGives(const MemoContent& a, const MemoContent& b) {
    return Trim(a.title) == Trim(b.title) && Trim(a.body) == Trim(b.body) && Trim(a.color) == Trim(b.color);
}

StoreJob ChangeOf17(std::optional<MemoContent> base = kBase) {
    return {kKim, "17", kMine, std::move(base), false};
}

StoreJob NewMemo(bool sent) {
    return {kKim, "0", kMine, std::nullopt, sent};
}

// How a run ended, and how often done ran.
struct Ending {
    int calls = 0;
    StoreResult result;
};

// A question of the member's, open until the test answers it.
struct Question {
    MemoContent other;
    std::function<void(ConflictAnswer)> answer;
};

} // namespace

class StoreFlowTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void lostReplyIsSettledByTheNextTry_data();
    void lostReplyIsSettledByTheNextTry();
    void newMemoIsMarkedSentBeforeItGoesOut_data();
    void newMemoIsMarkedSentBeforeItGoesOut();
    void lostNewMemoIsFoundInsteadOfWrittenTwice();
    void sentNewMemoIsLookedForFirst_data();
    void sentNewMemoIsLookedForFirst();
    void sentNewMemoKeepsItsMarkWhileUnreachable_data();
    void sentNewMemoKeepsItsMarkWhileUnreachable();
    void overwriteAsksAgainWhenTheMemoMovedOn();
    void conflictAnswers_data();
    void conflictAnswers();
    void goneMemoIsStoredAsNewAndLeavesTheCopy();
    void everyStoreIsALabelledForm();
    void stopsBeforeTheNextRequest_data();
    void stopsBeforeTheNextRequest();
    void runWhoseLinkIsGoneEndsInSilence();

private:
    std::shared_ptr<Ending> Start(StoreJob job, StoreHooks hooks = {}, OfflineState* offline = nullptr);
    // Waits for the run's end; false when it did not end, or ended more than once.
    bool Ended(const std::shared_ptr<Ending>& ending);
    // This machine's copy for kim, open; null when it did not open.
    std::unique_ptr<OfflineState> OpenCopy();
    std::optional<MemoContent> Kept(OfflineState& offline, const std::string& key);

    std::unique_ptr<QTemporaryDir> m_state;
    std::unique_ptr<FakeService> m_fake;
    std::unique_ptr<MemoDesk> m_desk;
    std::unique_ptr<tuvo::sync::ServiceLink> m_link;
};

void StoreFlowTest::init() {
    m_state = std::make_unique<QTemporaryDir>();
    QVERIFY(m_state->isValid());
    m_fake = std::make_unique<FakeService>();
    m_desk = std::make_unique<MemoDesk>(*m_fake);
    m_link = std::make_unique<tuvo::sync::ServiceLink>(
        std::make_shared<tuvo::ExchangeQueue>(tuvo::test::FakeServiceConfig(*m_fake)));
}

void StoreFlowTest::cleanup() {
    m_desk->OnRequest({}); // a hook of the test's own may point at what the test held
    // Whatever a test did, no store went out unlabelled.
    for (const tuvo::test::SeenRequest& request : tuvo::test::Seen(*m_fake))
        QVERIFY2(!tuvo::test::UnlabelledStore(request), request.raw.c_str());
    m_link.reset();
    m_fake.reset(); // its thread may be inside the desk until here
    m_desk.reset();
    m_state.reset();
}

std::shared_ptr<Ending> StoreFlowTest::Start(StoreJob job, StoreHooks hooks, OfflineState* offline) {
    auto ending = std::make_shared<Ending>();
    tuvo::sync::RunStore(*m_link, offline, std::move(job), std::move(hooks), [ending](StoreResult result) {
        ++ending->calls;
        ending->result = std::move(result);
    });
    return ending;
}

bool StoreFlowTest::Ended(const std::shared_ptr<Ending>& ending) {
    if (!QTest::qWaitFor([&ending] { return ending->calls > 0; }, 10000))
        return false;
    // A second end would come with a later reply.
    QTest::qWait(30);
    return ending->calls == 1;
}

std::unique_ptr<OfflineState> StoreFlowTest::OpenCopy() {
    auto offline = std::make_unique<OfflineState>(m_state->path().toStdString(), kKim.id);
    std::optional<tuvo::CopyStatus> status;
    offline->OpenCopy("password", OfflineState::Opening::Vouched,
                      [&status](tuvo::CopyStatus opened, const QString&) { status = opened; });
    if (!QTest::qWaitFor([&status] { return status.has_value(); }, 10000) || status != tuvo::CopyStatus::Created)
        return nullptr;
    return offline;
}

std::optional<MemoContent> StoreFlowTest::Kept(OfflineState& offline, const std::string& key) {
    bool answered = false;
    std::optional<MemoContent> kept;
    offline.ReadMemo(key, [&](std::optional<tuvo::DraftBase> memo, const QString&) {
        answered = true;
        if (memo)
            kept = MemoContent{memo->title, memo->body, memo->colorIndex};
    });
    if (!QTest::qWaitFor([&answered] { return answered; }, 10000))
        qWarning("this machine's copy did not answer");
    return kept;
}

void StoreFlowTest::lostReplyIsSettledByTheNextTry_data() {
    QTest::addColumn<StoreReply>("firstReply");
    QTest::addColumn<QStringList>("secondTry");

    QTest::newRow("stored, then the connection reset") << StoreReply::CommitThenCut << QStringList{"read 17"};
    QTest::newRow("reset before it was stored") << StoreReply::CutBeforeCommit << QStringList{"read 17", "modify 17"};
    QTest::newRow("a gateway's 503") << StoreReply::GatewayDown << QStringList{"read 17", "modify 17"};
}

// A store over an existing memo whose reply never came: the service may have committed it. The
// next try's check-read finds the text just stored, and writes nothing a second time.
void StoreFlowTest::lostReplyIsSettledByTheNextTry() {
    QFETCH(StoreReply, firstReply);
    QFETCH(QStringList, secondTry);

    const auto offline = OpenCopy();
    QVERIFY(offline);
    m_desk->Put("17", kBase);
    m_desk->SetStoreReply(firstReply);
    auto first = Start(ChangeOf17(), {}, offline.get());
    QVERIFY(Ended(first));
    QCOMPARE(first->result.end, End::KeptForLater);
    QVERIFY(!first->result.sent);
    QCOMPARE(tuvo::test::Steps(*m_fake), QStringList({"read 17", "modify 17"}));

    m_fake->ClearRequests();
    m_desk->SetStoreReply(StoreReply::Accept);
    auto second = Start(ChangeOf17(), {}, offline.get());
    QVERIFY(Ended(second));
    QCOMPARE(second->result.end, End::Stored);
    QCOMPARE(second->result.key, std::string("17"));
    QCOMPARE(tuvo::test::Steps(*m_fake), secondTry);
    QVERIFY(SameAsServiceGives(m_desk->Get("17").value(), kMine));
    // This machine's copy holds the memo as the service holds it now.
    const std::optional<MemoContent> kept = Kept(*offline, "17");
    QVERIFY(kept);
    QVERIFY(SameAsServiceGives(*kept, kMine));
}

void StoreFlowTest::newMemoIsMarkedSentBeforeItGoesOut_data() {
    QTest::addColumn<StoreReply>("reply");
    QTest::addColumn<End>("end");
    QTest::addColumn<bool>("sent");

    QTest::newRow("stored") << StoreReply::Accept << End::Stored << true;
    QTest::newRow("stored, then the connection reset") << StoreReply::CommitThenCut << End::KeptForLater << true;
    QTest::newRow("reset before it was stored") << StoreReply::CutBeforeCommit << End::KeptForLater << true;
    QTest::newRow("a gateway's 503") << StoreReply::GatewayDown << End::KeptForLater << true;
    // A refusal says it was not stored: nothing to look for next time.
    QTest::newRow("refused") << StoreReply::Refuse << End::Refused << false;
}

void StoreFlowTest::newMemoIsMarkedSentBeforeItGoesOut() {
    QFETCH(StoreReply, reply);
    QFETCH(End, end);
    QFETCH(bool, sent);

    m_desk->SetStoreReply(reply);
    int marks = 0;
    int outstandingAtMark = -1;
    std::size_t requestsAtMark = 99;
    StoreHooks hooks;
    hooks.markSent = [&] {
        ++marks;
        outstandingAtMark = m_link->Outstanding();
        requestsAtMark = m_fake->RequestCount();
    };
    auto ending = Start(NewMemo(false), std::move(hooks));
    QVERIFY(Ended(ending));
    QCOMPARE(ending->result.end, end);
    if (end != End::Stored)
        QCOMPARE(ending->result.sent, sent);
    QCOMPARE(marks, 1);
    QCOMPARE(outstandingAtMark, 0);
    QCOMPARE(requestsAtMark, std::size_t{0});
    QCOMPARE(tuvo::test::Steps(*m_fake), QStringList{"write"});
}

// The whole story of a new memo whose reply was lost after the service took it.
void StoreFlowTest::lostNewMemoIsFoundInsteadOfWrittenTwice() {
    m_desk->Put("12", kTheirs);
    m_desk->SetStoreReply(StoreReply::CommitThenCut);
    auto first = Start(NewMemo(false));
    QVERIFY(Ended(first));
    QCOMPARE(first->result.end, End::KeptForLater);
    QVERIFY(first->result.sent);
    const std::string stored = m_desk->Newest();
    QCOMPARE(m_desk->Count(), std::size_t{2});

    m_fake->ClearRequests();
    m_desk->SetStoreReply(StoreReply::Accept);
    const auto offline = OpenCopy();
    QVERIFY(offline);
    auto second = Start(NewMemo(first->result.sent), {}, offline.get());
    QVERIFY(Ended(second));
    QCOMPARE(second->result.end, End::Stored);
    QCOMPARE(second->result.key, stored);
    QCOMPARE(tuvo::test::Steps(*m_fake), QStringList({"list", QString::fromStdString("read " + stored)}));
    QCOMPARE(m_desk->Count(), std::size_t{2});
    const std::optional<MemoContent> kept = Kept(*offline, stored);
    QVERIFY(kept);
    QVERIFY(SameAsServiceGives(*kept, kMine));
}

void StoreFlowTest::sentNewMemoIsLookedForFirst_data() {
    QTest::addColumn<QStringList>("keys");    // the desk's memos, newest first
    QTest::addColumn<QList<int>>("contents"); // index into the contents below, per key
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("storedUnder"); // empty: written as a new memo

    // 0: mine as the earlier store left it, 1: another text of the same title, 2: another title.
    QTest::newRow("the earlier store went through")
        << QStringList{"100", "12"} << QList<int>{0, 1} << QStringList{"list", "read 100"} << "100";
    QTest::newRow("a newer memo of the same title is read and passed over")
        << QStringList{"101", "100", "12"} << QList<int>{1, 0, 1} << QStringList{"list", "read 101", "read 100"}
        << "100";
    QTest::newRow("the earlier store never arrived: written as new")
        << QStringList{"12", "5"} << QList<int>{1, 2} << QStringList{"list", "read 12", "write"} << "";
    QTest::newRow("no memo of the title: written as new")
        << QStringList{"5"} << QList<int>{2} << QStringList{"list", "write"} << "";
}

void StoreFlowTest::sentNewMemoIsLookedForFirst() {
    QFETCH(QStringList, keys);
    QFETCH(QList<int>, contents);
    QFETCH(QStringList, steps);
    QFETCH(QString, storedUnder);

    const MemoContent kinds[] = {kMine, kTheirs, kOther};
    for (qsizetype i = keys.size() - 1; i >= 0; --i)
        m_desk->Put(keys[i].toStdString(), kinds[contents[i]]);
    int marks = 0;
    StoreHooks hooks;
    hooks.markSent = [&marks] {
        ++marks;
    };
    auto ending = Start(NewMemo(true), std::move(hooks));
    QVERIFY(Ended(ending));
    QCOMPARE(ending->result.end, End::Stored);
    QCOMPARE(ending->result.key, storedUnder.toStdString());
    QCOMPARE(tuvo::test::Steps(*m_fake), steps);
    const std::size_t written = storedUnder.isEmpty() ? 1 : 0;
    QCOMPARE(m_desk->Count(), static_cast<std::size_t>(keys.size()) + written);
    if (written)
        QVERIFY(SameAsServiceGives(m_desk->Get(m_desk->Newest()).value(), kMine));
    // Every memo read stays as it was.
    for (qsizetype i = 0; i < keys.size(); ++i)
        QVERIFY(m_desk->Get(keys[i].toStdString()) == kinds[contents[i]]);
}

void StoreFlowTest::sentNewMemoKeepsItsMarkWhileUnreachable_data() {
    QTest::addColumn<bool>("listUnreachable");
    QTest::addColumn<QStringList>("steps");

    QTest::newRow("the list cannot be read") << true << QStringList{"list"};
    QTest::newRow("a candidate cannot be read") << false << QStringList{"list", "read 12"};
}

void StoreFlowTest::sentNewMemoKeepsItsMarkWhileUnreachable() {
    QFETCH(bool, listUnreachable);
    QFETCH(QStringList, steps);

    m_desk->Put("12", kMine);
    if (listUnreachable)
        m_fake->Push(FakeService::Status("HTTP/1.1 503 Service Unavailable", ""));
    else
        m_desk->SetReadsCut(true);
    auto ending = Start(NewMemo(true));
    QVERIFY(Ended(ending));
    QCOMPARE(ending->result.end, End::KeptForLater);
    QVERIFY(ending->result.sent);
    QCOMPARE(tuvo::test::Steps(*m_fake), steps);
}

// 덮어쓰기 writes over the version the member was shown, never one they have not seen: when the
// memo moved on again while the question was open, the member is asked again with the newest.
void StoreFlowTest::overwriteAsksAgainWhenTheMemoMovedOn() {
    const auto offline = OpenCopy();
    QVERIFY(offline);
    m_desk->Put("17", kTheirs);
    std::vector<Question> questions;
    StoreHooks hooks;
    hooks.ask = [&questions](const MemoContent& other, std::function<void(ConflictAnswer)> answer) {
        questions.push_back({other, std::move(answer)});
    };
    auto ending = Start(ChangeOf17(), std::move(hooks), offline.get());
    QTRY_COMPARE(questions.size(), std::size_t{1});
    QVERIFY(SameAsServiceGives(questions[0].other, kTheirs));

    m_desk->Change("17", kTheirsLater);
    questions[0].answer(ConflictAnswer::Overwrite);
    QTRY_COMPARE(questions.size(), std::size_t{2});
    QVERIFY(SameAsServiceGives(questions[1].other, kTheirsLater));
    QCOMPARE(tuvo::test::Steps(*m_fake), QStringList({"read 17", "read 17"}));
    QCOMPARE(ending->calls, 0);
    QVERIFY(m_desk->Get("17") == kTheirsLater);
    // The copy follows what was read.
    QVERIFY(SameAsServiceGives(Kept(*offline, "17").value_or(MemoContent{}), kTheirsLater));

    questions[1].answer(ConflictAnswer::Overwrite);
    QVERIFY(Ended(ending));
    QCOMPARE(ending->result.end, End::Stored);
    QCOMPARE(ending->result.key, std::string("17"));
    QCOMPARE(questions.size(), std::size_t{2});
    QCOMPARE(tuvo::test::Steps(*m_fake), QStringList({"read 17", "read 17", "read 17", "modify 17"}));
    QVERIFY(SameAsServiceGives(m_desk->Get("17").value(), kMine));
    QVERIFY(SameAsServiceGives(Kept(*offline, "17").value_or(MemoContent{}), kMine));
}

void StoreFlowTest::conflictAnswers_data() {
    QTest::addColumn<bool>("baseKnown");
    QTest::addColumn<bool>("canAsk");
    QTest::addColumn<ConflictAnswer>("answer");
    QTest::addColumn<bool>("deletedWhileAsked");
    QTest::addColumn<End>("end");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<bool>("theirsKept"); // memo 17 still holds the other version

    QTest::newRow("덮어쓰기 over the version shown")
        << true << true << ConflictAnswer::Overwrite << false << End::Stored
        << QStringList{"read 17", "read 17", "modify 17"} << false;
    QTest::newRow("덮어쓰기, but deleted while asked: stored as new")
        << true << true << ConflictAnswer::Overwrite << true << End::Stored
        << QStringList{"read 17", "read 17", "write"} << false;
    QTest::newRow("keep both") << true << true << ConflictAnswer::KeepBoth << false << End::Stored
                               << QStringList{"read 17", "write"} << true;
    QTest::newRow("back to the pad") << true << true << ConflictAnswer::BackToPad << false << End::BackToPad
                                     << QStringList{"read 17"} << true;
    QTest::newRow("nobody to ask: both kept") << true << false << ConflictAnswer::Overwrite << false << End::Stored
                                              << QStringList{"read 17", "write"} << true;
    QTest::newRow("base unknown, 덮어쓰기 over the version shown")
        << false << true << ConflictAnswer::Overwrite << false << End::Stored
        << QStringList{"read 17", "read 17", "modify 17"} << false;
    QTest::newRow("base unknown, nobody to ask: both kept") << false << false << ConflictAnswer::Overwrite << false
                                                            << End::Stored << QStringList{"read 17", "write"} << true;
}

void StoreFlowTest::conflictAnswers() {
    QFETCH(bool, baseKnown);
    QFETCH(bool, canAsk);
    QFETCH(ConflictAnswer, answer);
    QFETCH(bool, deletedWhileAsked);
    QFETCH(End, end);
    QFETCH(QStringList, steps);
    QFETCH(bool, theirsKept);

    m_desk->Put("17", kTheirs);
    StoreHooks hooks;
    std::optional<MemoContent> shown;
    if (canAsk) {
        hooks.ask = [&](const MemoContent& other, std::function<void(ConflictAnswer)> then) {
            shown = other;
            if (deletedWhileAsked)
                m_desk->Remove("17");
            then(answer);
        };
    }
    auto ending = Start(ChangeOf17(baseKnown ? std::optional<MemoContent>(kBase) : std::nullopt), std::move(hooks));
    QVERIFY(Ended(ending));
    QCOMPARE(ending->result.end, end);
    QCOMPARE(tuvo::test::Steps(*m_fake), steps);
    QCOMPARE(shown.has_value(), canAsk);
    if (end == End::BackToPad)
        QVERIFY(SameAsServiceGives(ending->result.other.value_or(MemoContent{}), kTheirs));
    if (theirsKept) {
        QVERIFY(m_desk->Get("17") == kTheirs);
        if (end == End::Stored)
            QVERIFY(SameAsServiceGives(m_desk->Get(m_desk->Newest()).value(), kMine));
    } else if (deletedWhileAsked) {
        QVERIFY(!m_desk->Get("17"));
        QVERIFY(SameAsServiceGives(m_desk->Get(m_desk->Newest()).value(), kMine));
    } else {
        QVERIFY(SameAsServiceGives(m_desk->Get("17").value(), kMine));
    }
}

void StoreFlowTest::goneMemoIsStoredAsNewAndLeavesTheCopy() {
    const auto offline = OpenCopy();
    QVERIFY(offline);
    offline->KeepMemo("17", {kBase.color, kBase.title, kBase.body});
    auto ending = Start(ChangeOf17(), {}, offline.get());
    QVERIFY(Ended(ending));
    QCOMPARE(ending->result.end, End::Stored);
    QCOMPARE(ending->result.key, std::string());
    QCOMPARE(tuvo::test::Steps(*m_fake), QStringList({"read 17", "write"}));
    QVERIFY(SameAsServiceGives(m_desk->Get(m_desk->Newest()).value(), kMine));
    QVERIFY(!Kept(*offline, "17"));
}

// Whole requests compared: the service's PHP pages fill their form fields only from a body labelled
// as a form.
void StoreFlowTest::everyStoreIsALabelledForm() {
    m_desk->Put("17", kBase);
    QVERIFY(Ended(Start(ChangeOf17())));
    QVERIFY(Ended(Start(NewMemo(false))));
    m_desk->Change("17", kTheirs);
    QVERIFY(Ended(Start(ChangeOf17()))); // nobody to ask: kept both, as a new memo

    std::vector<std::string> expected;
    const auto store = [&expected](std::string_view key) {
        expected.push_back(tuvo::BuildRequest(tuvo::HttpMethod::Post, "localhost", tuvo::StoreTarget(key),
                                              tuvo::kFormContentType,
                                              tuvo::StoreBody(kKim, key, kMine.color, kMine.title, kMine.body)));
    };
    store("17");
    store("0");
    store("0");
    std::vector<std::string> stores;
    for (const tuvo::test::SeenRequest& request : tuvo::test::Seen(*m_fake))
        if (request.post)
            stores.push_back(request.raw);
    QCOMPARE(stores, expected);
}

void StoreFlowTest::stopsBeforeTheNextRequest_data() {
    QTest::addColumn<QString>("store"); // "change", "new", "sent", "overwrite" or "keep both"
    QTest::addColumn<int>("stopAfter"); // requests answered before the member leaves
    QTest::addColumn<QStringList>("steps");

    QTest::newRow("change, before its check-read") << "change" << 0 << QStringList{};
    QTest::newRow("change, after its check-read") << "change" << 1 << QStringList{"read 17"};
    QTest::newRow("new memo, before its store") << "new" << 0 << QStringList{};
    QTest::newRow("sent new memo, before the list") << "sent" << 0 << QStringList{};
    QTest::newRow("sent new memo, after the list") << "sent" << 1 << QStringList{"list"};
    QTest::newRow("sent new memo, between candidates") << "sent" << 2 << QStringList{"list", "read 17"};
    QTest::newRow("sent new memo, before writing it again")
        << "sent" << 4 << QStringList{"list", "read 17", "read 13", "read 12"};
    QTest::newRow("덮어쓰기 answered after leaving") << "overwrite" << 1 << QStringList{"read 17"};
    QTest::newRow("keep both answered after leaving") << "keep both" << 1 << QStringList{"read 17"};
}

void StoreFlowTest::stopsBeforeTheNextRequest() {
    QFETCH(QString, store);
    QFETCH(int, stopAfter);
    QFETCH(QStringList, steps);

    const bool conflict = store == "overwrite" || store == "keep both";
    m_desk->Put("12", kTheirs);
    m_desk->Put("13", kTheirsLater);
    m_desk->Put("17", conflict ? kTheirs : kBase);
    std::atomic<int> answered{0};
    std::atomic<bool> left{stopAfter == 0};
    m_desk->OnRequest([&](const tuvo::test::SeenRequest&) {
        // Before the reply goes back, so the run learns of it with that reply.
        if (++answered >= stopAfter)
            left = true;
    });
    int marks = 0;
    StoreHooks hooks;
    hooks.mayGoOn = [&left] {
        return !left.load();
    };
    hooks.markSent = [&marks] {
        ++marks;
    };
    if (conflict) {
        const ConflictAnswer answer = store == "overwrite" ? ConflictAnswer::Overwrite : ConflictAnswer::KeepBoth;
        hooks.ask = [answer](const MemoContent&, std::function<void(ConflictAnswer)> then) {
            then(answer);
        };
    }
    const StoreJob job = store == "new" ? NewMemo(false) : store == "sent" ? NewMemo(true) : ChangeOf17();
    auto ending = Start(job, std::move(hooks));
    QVERIFY(Ended(ending));
    QCOMPARE(ending->result.end, End::Stopped);
    QVERIFY(!m_fake->WaitForRequests(static_cast<std::size_t>(steps.size()) + 1, std::chrono::milliseconds(200)));
    QCOMPARE(tuvo::test::Steps(*m_fake), steps);
    QCOMPARE(marks, 0);
}

// A pad closed while its store waits for the service: the reply finds nobody, and nothing runs.
void StoreFlowTest::runWhoseLinkIsGoneEndsInSilence() {
    m_desk->Put("17", kBase);
    m_desk->SetReadDelay(std::chrono::milliseconds(300));
    auto ending = Start(ChangeOf17());
    QVERIFY(m_fake->WaitForRequests(1));
    m_link.reset();
    QTest::qWait(500);
    QCOMPARE(ending->calls, 0);
    QCOMPARE(tuvo::test::Steps(*m_fake), QStringList{"read 17"});
}

QTEST_GUILESS_MAIN(StoreFlowTest)
#include "test_store_flow.moc"
