// The rules of storing a memo: what a check-read means for the store, how a store's reply is judged
// (its replies made by a loopback service, so a gateway's 503 or a cut reply is judged as it
// arrives), and which listed memos may be an earlier store of a new memo.

#include "EngineTestSupport.h"
#include "ExchangeQueue.h"
#include "FakeService.h"
#include "MemoProtocol.h"
#include "ServiceConfig.h"
#include "ServiceLink.h"
#include "SyncRules.h"

#include <QtTest>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using tuvo::MemoContent;
using tuvo::MemoRecord;
using tuvo::sync::CheckRead;
using tuvo::sync::StoreStep;
using tuvo::sync::StoreVerdict;
using tuvo::test::FakeService;
using OptionalMemo = std::optional<MemoContent>;
using Keys = std::vector<std::string>;
using Records = std::vector<MemoRecord>;

// QTest::addColumn and QFETCH pass row values through Qt's meta-type system, so the project types
// used as columns are declared to it. The macro specialises a Qt template and so has to stand at
// global scope, outside the unnamed namespace below.
Q_DECLARE_METATYPE(MemoContent)
Q_DECLARE_METATYPE(OptionalMemo)
Q_DECLARE_METATYPE(CheckRead::Kind)
Q_DECLARE_METATYPE(StoreStep)
Q_DECLARE_METATYPE(StoreVerdict)
Q_DECLARE_METATYPE(FakeService::Reply)
Q_DECLARE_METATYPE(Keys)
Q_DECLARE_METATYPE(Records)

namespace {

// "장보기" (shopping) and "우유" (milk) in code page 949.
const std::string kShopping = "\xC0\xE5\xBA\xB8\xB1\xE2";
const std::string kMilk = "\xBF\xEC\xC0\xAF";
// The service's refusal, "[실패]", written out byte by byte.
const std::string kRefusalReply = "[\xBD\xC7\xC6\xD0]";

// Three versions of one memo with the same title and colour. kMine and kTheirs each add a
// different line to the body of kBase, so a test that tells them apart does so by the body alone.
const MemoContent kBase{kShopping, kMilk, "1"};
const MemoContent kMine{kShopping, kMilk + "\r\nbread", "1"};
const MemoContent kTheirs{kShopping, kMilk + "\r\neggs", "1"};

// Builds a read reply as raw bytes: title, content and colour in that order, each closed by the
// same marker, with a line break between fields. The values go in unescaped and untrimmed, so
// blanks passed here reach the parser as they are.
std::string ReadReply(const std::string& title, const std::string& body, const std::string& color) {
    const std::string close = "]newxhs;zqeq";
    return "brenvash-20f-title[" + title + close + "\r\nbrenvash-20f-content[" + body + close +
           "\r\nbrenvash-20f-color[" + color + close;
}

// An exchange that brought a body: no error text, and not unreachable.
tuvo::ExchangeOutcome Answer(std::string body) {
    return {std::move(body), std::nullopt, false};
}

// A failed exchange with an empty body. The flag separates a service that never answered (true)
// from one that answered with an error (false), and the error text is chosen to match.
tuvo::ExchangeOutcome Failure(bool unreachable) {
    return {{}, std::string(unreachable ? "Connection refused" : "500 Internal Server Error"), unreachable};
}

} // namespace

// Table-driven tests: Qt Test runs each _data slot first, then the slot of the same name once per
// row. Three of the four pass hand-made values straight to the rule; judgeStoreReply needs a
// running exchange and an event loop.
class SyncRulesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void decideAfterCheck_data();
    void decideAfterCheck();
    void checkReadOf_data();
    void checkReadOf();
    void judgeStoreReply_data();
    void judgeStoreReply();
    void candidatesInList_data();
    void candidatesInList();
};

// The rows pin an order of precedence. The kind of check-read decides first; for a found memo,
// equality with mine comes next, then equality with the base, and canAsk matters only when neither
// holds. Rows without a found memo pass an empty MemoContent as filler.
void SyncRulesTest::decideAfterCheck_data() {
    QTest::addColumn<MemoContent>("mine");
    QTest::addColumn<OptionalMemo>("base");
    QTest::addColumn<CheckRead::Kind>("kind");
    QTest::addColumn<MemoContent>("found");
    QTest::addColumn<bool>("canAsk");
    QTest::addColumn<StoreStep>("expected");

    using Kind = CheckRead::Kind;
    // Typed as the column is, because QTest checks each streamed value against its column's type;
    // a bare std::nullopt would not match. The same holds for the OptionalMemo(...) wrappers in
    // the rows.
    const OptionalMemo none;
    // The service trims what it hands back; a pad's text often ends in a line break.
    const MemoContent mineWithBlanks{" " + kShopping + "\r\n", "\r\n" + kMilk + "\r\nbread\r\n\r\n", "1 "};
    // Differs from kMine by one empty line between milk and bread, which trimming the ends of a
    // field cannot remove.
    const MemoContent theirsInnerBlank{kShopping, kMilk + "\r\n\r\nbread", "1"};
    // The title and body of kBase with colour 4 instead of 1, so colour is the sole difference
    // from the base.
    const MemoContent theirsRecoloured{kShopping, kMilk, "4"};

    QTest::newRow("unreachable keeps it for later")
        << kMine << OptionalMemo(kBase) << Kind::Unreachable << MemoContent{} << true << StoreStep::KeepForLater;
    QTest::newRow("unreachable, nobody to ask, keeps it for later")
        << kMine << none << Kind::Unreachable << MemoContent{} << false << StoreStep::KeepForLater;
    QTest::newRow("a failure of the service is a refusal")
        << kMine << OptionalMemo(kBase) << Kind::Refused << MemoContent{} << true << StoreStep::Refused;
    QTest::newRow("gone elsewhere: stored as a new memo")
        << kMine << OptionalMemo(kBase) << Kind::Gone << MemoContent{} << true << StoreStep::StoreNew;
    QTest::newRow("found exactly mine: already stored")
        << kMine << OptionalMemo(kBase) << Kind::Found << kMine << true << StoreStep::AlreadyStored;
    QTest::newRow("found mine as the service trims it: already stored")
        << mineWithBlanks << OptionalMemo(kBase) << Kind::Found << kMine << false << StoreStep::AlreadyStored;
    QTest::newRow("found mine, base unknown: already stored")
        << kMine << none << Kind::Found << kMine << false << StoreStep::AlreadyStored;
    QTest::newRow("found the base: stored over")
        << kMine << OptionalMemo(kBase) << Kind::Found << kBase << true << StoreStep::StoreOver;
    QTest::newRow("found the base, nobody to ask: stored over")
        << kMine << OptionalMemo(kBase) << Kind::Found << kBase << false << StoreStep::StoreOver;
    // Here the base carries the blanks and the found memo does not, so the comparison with the
    // base must trim as well as the one with mine.
    QTest::newRow("found the base as the service trims it: stored over")
        << kMine << OptionalMemo(MemoContent{kShopping + " ", kMilk + "\r\n", "1"}) << Kind::Found << kBase << true
        << StoreStep::StoreOver;
    QTest::newRow("found another text, can ask: ask")
        << kMine << OptionalMemo(kBase) << Kind::Found << kTheirs << true << StoreStep::Ask;
    QTest::newRow("found another text, nobody to ask: keep both")
        << kMine << OptionalMemo(kBase) << Kind::Found << kTheirs << false << StoreStep::KeepBoth;
    QTest::newRow("found another colour: ask")
        << kMine << OptionalMemo(kBase) << Kind::Found << theirsRecoloured << true << StoreStep::Ask;
    QTest::newRow("blanks inside the text count: ask")
        << kMine << OptionalMemo(kBase) << Kind::Found << theirsInnerBlank << true << StoreStep::Ask;
    // The found text is kBase, but the base column is empty, so nothing shows that this is the
    // version the member started from.
    QTest::newRow("no base, found differs, can ask: ask, never stored over blind")
        << kMine << none << Kind::Found << kBase << true << StoreStep::Ask;
    QTest::newRow("no base, found differs, nobody to ask: keep both")
        << kMine << none << Kind::Found << kBase << false << StoreStep::KeepBoth;
    // An empty memo that was found is still somebody's version; it is not treated like a memo that
    // is gone.
    QTest::newRow("no base, found empty memo, nobody to ask: keep both")
        << kMine << none << Kind::Found << MemoContent{} << false << StoreStep::KeepBoth;
    // Mine equals the base here, yet the found memo differs from both. Storing over it would undo
    // the other change, so having edited nothing is no shortcut.
    QTest::newRow("unchanged pad, memo changed elsewhere: ask")
        << kBase << OptionalMemo(kBase) << Kind::Found << kTheirs << true << StoreStep::Ask;
}

void SyncRulesTest::decideAfterCheck() {
    QFETCH(MemoContent, mine);
    QFETCH(OptionalMemo, base);
    QFETCH(CheckRead::Kind, kind);
    QFETCH(MemoContent, found);
    QFETCH(bool, canAsk);
    QFETCH(StoreStep, expected);
    QCOMPARE(tuvo::sync::DecideAfterCheck(mine, base, CheckRead{kind, found}, canAsk), expected);
}

// When failed is set, the body column is ignored and unreachable picks the kind of failure;
// otherwise the body alone decides between Found and Gone.
void SyncRulesTest::checkReadOf_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("failed");
    QTest::addColumn<bool>("unreachable");
    QTest::addColumn<CheckRead::Kind>("expected");
    QTest::addColumn<MemoContent>("found");

    // Carries the code page 949 bytes unchanged, with their length given explicitly, so no text
    // decoding comes between the row and the parser.
    const auto bytes = [](const std::string& text) {
        return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
    };
    using Kind = CheckRead::Kind;
    // Each field has blanks at its ends: " 1" becomes "1", and the body loses its leading line
    // break and the blanks after bread, which leaves exactly kMine.
    QTest::newRow("a memo, its fields trimmed")
        << bytes(ReadReply(" " + kShopping + "\r\n", "\r\n" + kMilk + "\r\nbread \r\n", " 1")) << false << false
        << Kind::Found << kMine;
    // All three fields are present though empty, which sets this apart from the empty answer in
    // the next row.
    QTest::newRow("an empty memo is a memo")
        << bytes(ReadReply("", "", "")) << false << false << Kind::Found << MemoContent{};
    QTest::newRow("empty answer: gone") << QByteArray() << false << false << Kind::Gone << MemoContent{};
    QTest::newRow("answer without the colour: gone")
        << bytes("brenvash-20f-title[a]newxhs;zqeqbrenvash-20f-content[b]newxhs;zqeq") << false << false << Kind::Gone
        << MemoContent{};
    QTest::newRow("no answer: unreachable") << QByteArray() << true << true << Kind::Unreachable << MemoContent{};
    QTest::newRow("an answered failure: refused") << QByteArray() << true << false << Kind::Refused << MemoContent{};
}

void SyncRulesTest::checkReadOf() {
    QFETCH(QByteArray, body);
    QFETCH(bool, failed);
    QFETCH(bool, unreachable);
    QFETCH(CheckRead::Kind, expected);
    QFETCH(MemoContent, found);
    const tuvo::ExchangeOutcome outcome = failed ? Failure(unreachable) : Answer(body.toStdString());
    const CheckRead check = tuvo::sync::CheckReadOf(outcome);
    QCOMPARE(check.kind, expected);
    // An exact comparison, so the trimming must already have happened in CheckReadOf. It also
    // requires found to stay empty for the kinds that are not Found.
    QVERIFY(check.found == found);
}

// Refused means an answer came that does not confirm the store; Lost means the outcome is unknown,
// so the memo may have been stored. The 404, 302 and 502 rows carry "[OK]" in the body to show
// that the status outranks it.
void SyncRulesTest::judgeStoreReply_data() {
    QTest::addColumn<FakeService::Reply>("reply");
    QTest::addColumn<StoreVerdict>("expected");

    using Then = FakeService::Reply::Then;
    // Takes the reply as raw bytes, status line and headers included, so a row can break off at
    // any point before the connection is closed or reset.
    const auto cut = [](std::string bytes, Then then) {
        FakeService::Reply reply;
        reply.bytes = std::move(bytes);
        reply.then = then;
        return reply;
    };
    QTest::newRow("[OK]: stored") << FakeService::Ok("[OK]") << StoreVerdict::Stored;
    QTest::newRow("[OK] after blanks: stored") << FakeService::Ok("\r\n [OK]\r\n") << StoreVerdict::Stored;
    QTest::newRow("[실패] in code page 949: refused") << FakeService::Ok(kRefusalReply) << StoreVerdict::Refused;
    QTest::newRow("no verdict (a maintenance page): refused")
        << FakeService::Ok("<html>maintenance</html>") << StoreVerdict::Refused;
    QTest::newRow("empty verdict: refused") << FakeService::Ok("[]") << StoreVerdict::Refused;
    QTest::newRow("empty answer: refused") << FakeService::Ok("") << StoreVerdict::Refused;
    QTest::newRow("500: refused") << FakeService::Status("HTTP/1.1 500 Internal Server Error", "")
                                  << StoreVerdict::Refused;
    QTest::newRow("404: refused") << FakeService::Status("HTTP/1.1 404 Not Found", "[OK]") << StoreVerdict::Refused;
    QTest::newRow("302 to a portal: refused")
        << FakeService::Status("HTTP/1.1 302 Found", "[OK]", "Location: http://portal.example/\r\n")
        << StoreVerdict::Refused;
    QTest::newRow("502 from a gateway: lost")
        << FakeService::Status("HTTP/1.1 502 Bad Gateway", "[OK]") << StoreVerdict::Lost;
    QTest::newRow("503 from a gateway: lost")
        << FakeService::Status("HTTP/1.1 503 Service Unavailable", "") << StoreVerdict::Lost;
    QTest::newRow("504 from a gateway: lost")
        << FakeService::Status("HTTP/1.1 504 Gateway Timeout", "") << StoreVerdict::Lost;
    QTest::newRow("reset before any answer: lost") << cut("", Then::Reset) << StoreVerdict::Lost;
    QTest::newRow("closed before any answer: lost") << cut("", Then::Close) << StoreVerdict::Lost;
    // The empty line that ends the header never arrives.
    QTest::newRow("closed inside the header: lost")
        << cut("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n", Then::Close) << StoreVerdict::Lost;
    // The header promises 40 bytes and 4 arrive. The "[OK]" is readable, but an incomplete body
    // must not count as a verdict.
    QTest::newRow("closed inside the body: lost")
        << cut("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n[OK]", Then::Close) << StoreVerdict::Lost;
    QTest::newRow("reset inside the body: lost")
        << cut("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n[OK]", Then::Reset) << StoreVerdict::Lost;
}

// Each reply comes from the loopback fake through the exchange the program uses, so the verdict is
// the one the real reply gets, not the one a hand-made outcome would.
void SyncRulesTest::judgeStoreReply() {
    QFETCH(FakeService::Reply, reply);
    QFETCH(StoreVerdict, expected);

    FakeService fake;
    // Queued before the request is posted, so the fake has this reply ready when the request
    // arrives.
    fake.Push(reply);
    tuvo::sync::ServiceLink link(std::make_shared<tuvo::ExchangeQueue>(tuvo::test::FakeServiceConfig(fake)));
    std::optional<tuvo::ExchangeOutcome> outcome;
    link.Post(std::string(tuvo::kWritePath), "ID=kim&COL=1&IDKEY=k&PASS=p&MKEY=0&TITLE=a&CONTENTS=b",
              [&outcome](tuvo::ExchangeOutcome&& arrived) { outcome = std::move(arrived); });
    // Runs the event loop while waiting, so that the callback can be delivered. On timeout the
    // macro leaves the test, so the empty outcome is never dereferenced below.
    QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 10000);
    QCOMPARE(tuvo::sync::JudgeStoreReply(*outcome), expected);
}

void SyncRulesTest::candidatesInList_data() {
    QTest::addColumn<Records>("list");
    QTest::addColumn<MemoContent>("mine");
    QTest::addColumn<Keys>("expected");

    // Only subject and key vary between records; the date and the last field are fixed filler.
    const auto record = [](std::string subject, std::string key) {
        return MemoRecord{std::move(subject), "2024-06-01", std::move(key), "1"};
    };
    QTest::newRow("same title, in list order (newest first)")
        << Records{record(kShopping, "40"), record("other", "35"), record(kShopping, "31"), record(kShopping, "12")}
        << kMine << Keys{"40", "31", "12"};
    QTest::newRow("titles compared trimmed, both ways")
        << Records{record(" " + kShopping + "\r\n", "40"), record(kShopping, "31")}
        << MemoContent{kShopping + "\r\n", "x", "1"} << Keys{"40", "31"};
    // Whole titles are compared: neither a longer title that starts with mine nor one that ends
    // with it matches.
    QTest::newRow("a title differing inside is no candidate")
        << Records{record(kShopping + " 2", "40"), record("x" + kShopping, "31"), record(kMilk, "12")} << kMine
        << Keys{};
    // "0" is also the MKEY sent for a new memo in judgeStoreReply, so it does not identify a
    // stored one.
    QTest::newRow("a record without a key of its own is no candidate")
        << Records{record(kShopping, "0"), record(kShopping, "31")} << kMine << Keys{"31"};
    QTest::newRow("empty list") << Records{} << kMine << Keys{};
    // The title " " trims to empty, so key 12 matches along with 40, while 31 has a real title and
    // drops out.
    QTest::newRow("empty title matches empty titles only")
        << Records{record("", "40"), record(kShopping, "31"), record(" ", "12")} << MemoContent{"", "x", "1"}
        << Keys{"40", "12"};
}

void SyncRulesTest::candidatesInList() {
    QFETCH(Records, list);
    QFETCH(MemoContent, mine);
    QFETCH(Keys, expected);
    QCOMPARE(tuvo::sync::CandidatesInList(list, mine), expected);
}

// Supplies a main with a QCoreApplication and no GUI, enough for the event loop judgeStoreReply
// waits on. The moc include after it is needed because the Q_OBJECT class is defined in a source
// file.
QTEST_GUILESS_MAIN(SyncRulesTest)
#include "test_sync_rules.moc"
