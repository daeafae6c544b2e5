// Cutting the list reply into memo records, and fetching it from the fake.
#include "FakeService.h"
#include "MemoClient.h"
#include "ServiceTestSupport.h"
#include "TextOps.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tuvo {

// These tests check how a list reply is cut into MemoRecord values, first on plain strings and
// then through the loopback fake. Record and kSep assemble replies, Cut gathers what CutMemoList
// hands to its consumer, and one table feeds two suites: fixed expectations and a comparison with
// ExtractBetween. The last part runs FetchMemoList with a logged-in session and checks order,
// target and failures. Equality and printing of records stand in the type's own namespace, outside
// the unnamed one, so that GoogleTest finds them by argument-dependent lookup.
bool operator==(const MemoRecord& a, const MemoRecord& b) {
    return a.subject == b.subject && a.date == b.date && a.key == b.key && a.color == b.color;
}

// PrintToString quotes and escapes the strings, so blanks, line breaks and Hangul bytes stay
// visible in a failure message.
void PrintTo(const MemoRecord& r, std::ostream* os) {
    *os << "{subject=" << testing::PrintToString(r.subject) << " date=" << testing::PrintToString(r.date)
        << " key=" << testing::PrintToString(r.key) << " color=" << testing::PrintToString(r.color) << "}";
}

namespace {

using test::FakeService;

// Ends a record rather than merely standing between two, so the last record needs it as well. It
// is defined ahead of the tables because their initialisers use it, and objects in one source file
// are initialised in order of definition.
const std::string kSep = "==0058==forverlover==::";

// One record as the service writes it, fields in the usual order.
std::string Record(const std::string& subject, const std::string& date, const std::string& key,
                   const std::string& color) {
    // Each field has its own ">z<" on both sides, so neighbouring fields meet as ">z<>z<". The
    // tests rely on this when they look for a field by its full opening and closing text.
    return ">z<[msubject!]" + subject + "[/msubject!]>z<>z<[mdate!]" + date + "[/mdate!]>z<>z<[mkey!]" + key +
           "[/mkey!]>z<>z<[mcol!]" + color + "[/mcol!]>z<";
}

// Moves each record out of the consumer's argument; the test on what the consumer keeps compares
// this with copying.
std::vector<MemoRecord> Cut(std::string_view reply) {
    std::vector<MemoRecord> records;
    CutMemoList(reply, [&records](MemoRecord&& r) { records.push_back(std::move(r)); });
    return records;
}

struct Case {
    const char* name;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
    std::string input;
    std::vector<MemoRecord> expected;
};

class CutMemoListTest : public testing::TestWithParam<Case> {};

TEST_P(CutMemoListTest, Records) {
    EXPECT_EQ(Cut(GetParam().input), GetParam().expected);
}

// The fields as the plain reading gives them: ExtractBetween once per field on each record text.
TEST_P(CutMemoListTest, FieldsAsExtractBetweenGivesThem) {
    const std::vector<MemoRecord> records = Cut(GetParam().input);
    std::size_t i = 0;
    std::string_view rest = GetParam().input;
    // The step expression searches again after the body has shortened rest, and the skip for blank
    // pieces also passes through it. Text after the last separator never enters the loop, which
    // matches the dropped tail.
    for (auto at = rest.find(kSep); at != std::string_view::npos; at = rest.find(kSep)) {
        const std::string_view text = rest.substr(0, at);
        rest.remove_prefix(at + kSep.size());
        // Blank pieces yield no record, so i must not advance for them.
        if (Trimmed(text).empty())
            continue;
        // Stops the test before records[i] could be read past its end.
        ASSERT_LT(i, records.size());
        EXPECT_EQ(records[i++], (MemoRecord{ExtractBetween(text, ">z<[msubject!]", "[/msubject!]>z<"),
                                            ExtractBetween(text, ">z<[mdate!]", "[/mdate!]>z<"),
                                            ExtractBetween(text, ">z<[mkey!]", "[/mkey!]>z<"),
                                            ExtractBetween(text, ">z<[mcol!]", "[/mcol!]>z<")}));
    }
    // Catches surplus records that the loop had no piece for.
    EXPECT_EQ(i, records.size());
}

const MemoRecord kFirst{"Shopping", "2004-05-12", "17", "3"};
const MemoRecord kSecond{"\xB8\xDE\xB8\xF0", "2004-05-13", "18", "6"};

// Blank pieces are skipped, but "junk" is a record with four empty fields. Values keep their
// blanks. A field starts at the first occurrence of its opening text, even inside another field:
// with a key tag holding 5 in the subject, the key is 5 and not 17. Its closing text is sought
// after that point, so an earlier one is ignored. SeparatorCutShort keeps 22 of the 23 separator
// bytes and so gives nothing, while "==" before a full separator must not hide its start.
const Case kCases[] = {
    {"Empty", "", {}},
    {"BlanksAndLineBreaksOnly", " \r\n\t \r\n", {}},
    {"OneRecord", Record("Shopping", "2004-05-12", "17", "3") + kSep, {kFirst}},
    {"TwoRecordsInOrder",
     Record("Shopping", "2004-05-12", "17", "3") + kSep + Record("\xB8\xDE\xB8\xF0", "2004-05-13", "18", "6") + kSep,
     {kFirst, kSecond}},
    {"LineBreaksBetweenRecords",
     "\r\n" + Record("Shopping", "2004-05-12", "17", "3") + kSep + "\r\n" +
         Record("\xB8\xDE\xB8\xF0", "2004-05-13", "18", "6") + kSep + "\r\n",
     {kFirst, kSecond}},
    {"TailWithoutSeparatorDropped",
     Record("Shopping", "2004-05-12", "17", "3") + kSep + Record("\xB8\xDE\xB8\xF0", "2004-05-13", "18", "6"),
     {kFirst}},
    {"CrLfOnlyRecordSkipped",
     Record("Shopping", "2004-05-12", "17", "3") + kSep + "\r\n" + kSep +
         Record("\xB8\xDE\xB8\xF0", "2004-05-13", "18", "6") + kSep,
     {kFirst, kSecond}},
    {"EmptyRecordsSkipped", kSep + kSep + Record("Shopping", "2004-05-12", "17", "3") + kSep + kSep, {kFirst}},
    {"MissingColorTag",
     ">z<[msubject!]s[/msubject!]>z<>z<[mdate!]d[/mdate!]>z<>z<[mkey!]5[/mkey!]>z<" + kSep,
     {{"s", "d", "5", ""}}},
    {"FieldsInAnyOrder",
     ">z<[mcol!]2[/mcol!]>z<>z<[mkey!]9[/mkey!]>z<>z<[msubject!]s[/msubject!]>z<>z<[mdate!]d[/mdate!]>z<" + kSep,
     {{"s", "d", "9", "2"}}},
    {"BytesOutsideTagsIgnored", "<tr>" + Record("s", "d", "1", "4") + "</tr>\r\n" + kSep, {{"s", "d", "1", "4"}}},
    {"ValuesUntrimmed", Record(" s \r\n", " d", "1 ", "") + kSep, {{" s \r\n", " d", "1 ", ""}}},
    {"RecordWithoutTagsGivesEmptyFields", "junk" + kSep, {{"", "", "", ""}}},
    // Each field is taken from the first occurrence of its opening tag, wherever that stands.
    {"TagTextInsideSubject",
     Record(">z<[mkey!]5[/mkey!]>z<", "d", "17", "3") + kSep,
     {{">z<[mkey!]5[/mkey!]>z<", "d", "5", "3"}}},
    {"OpeningTagRepeated", ">z<[mcol!]1[/mcol!]>z<>z<[mcol!]2[/mcol!]>z<" + kSep, {{"", "", "", "1"}}},
    {"UnclosedFieldIsEmpty", ">z<[msubject!]open>z<[mkey!]4[/mkey!]>z<" + kSep, {{"", "", "4", ""}}},
    {"CloseTagBeforeOpenIgnored", "[/mdate!]>z<>z<[mdate!]d[/mdate!]>z<" + kSep, {{"", "d", "", ""}}},
    {"TagPrefixWithoutFieldName", ">z<[m>z<[mx!]>z<[mdate!]d[/mdate!]>z<" + kSep, {{"", "d", "", ""}}},
    {"TagsOverlappingOtherTags",
     ">z<[mkey!]>z<[mcol!]6[/mcol!]>z<[/mkey!]>z<" + kSep,
     {{"", "", ">z<[mcol!]6[/mcol!]>z<", "6"}}},
    {"NoSeparatorAtAll", Record("Shopping", "2004-05-12", "17", "3") + Record("x", "y", "z", "1"), {}},
    {"SeparatorCutShort", Record("Shopping", "2004-05-12", "17", "3") + kSep.substr(0, 22), {}},
    {"EqualsSignsBeforeSeparator", Record("a", "b", "c", "1") + "==" + kSep, {{"a", "b", "c", "1"}}},
};
INSTANTIATE_TEST_SUITE_P(Table, CutMemoListTest, testing::ValuesIn(kCases), test::CaseName());

// A consumer that takes the record's strings, and one that leaves them, see the same records.
TEST(CutMemoList, RecordsIndependentOfWhatConsumerKeeps) {
    // The long subject needs heap storage, where moving a string out differs most from copying it.
    // The shorter records that follow would expose leftovers if the cutter reused its strings.
    const std::string reply = Record("long subject text past any small buffer", "2004-05-12 13:22", "17", "3") + kSep +
                              Record("b", "", "", "") + kSep + "junk" + kSep;
    std::vector<MemoRecord> copied;
    // Copies and leaves the argument intact, whereas Cut empties it by moving.
    CutMemoList(reply, [&copied](MemoRecord&& r) { copied.push_back(r); });
    EXPECT_EQ(Cut(reply), copied);
    ASSERT_EQ(copied.size(), 3u);
    // Date "2004-05-12 13:22", key "17" and colour "3" of the first record must not show up here.
    EXPECT_EQ(copied[1], (MemoRecord{"b", "", "", ""}));
    EXPECT_EQ(copied[2], (MemoRecord{"", "", "", ""}));
}

// Records reach the consumer one by one as they are cut: a consumer that gives up stops the cutting.
TEST(CutMemoList, ConsumerSeesRecordsAsTheyAreCut) {
    const std::string reply = Record("a", "", "1", "") + kSep + Record("b", "", "2", "") + kSep;
    std::vector<std::string> keys;
    // The exception has to pass through CutMemoList unchanged.
    EXPECT_THROW(CutMemoList(reply,
                             [&keys](MemoRecord&& r) {
                                 keys.push_back(r.key);
                                 throw std::runtime_error("stop");
                             }),
                 std::runtime_error);
    // Only "1" was seen: the second record was never handed over after the throw.
    EXPECT_EQ(keys, std::vector<std::string>{"1"});
}

// --- Over the wire ------------------------------------------------------------------------------

class FetchMemoListTest : public test::SessionTest {
protected:
    FakeService fake;
    // No content type, as the list request goes out in the main form's style.
    HttpClient http{{}, test::FakeConfig(fake)};
};

TEST_F(FetchMemoListTest, RecordsInReplyOrder) {
    // The target is built from the session, so the login values must be set before fetching.
    LogInAs("kim", "x1", "k9");
    fake.Push(FakeService::Ok(Record("Shopping", "2004-05-12", "17", "3") + kSep +
                              Record("\xB8\xDE\xB8\xF0", "2004-05-13", "18", "6") + kSep));
    std::vector<MemoRecord> records;
    FetchMemoList(http, session, [&records](MemoRecord&& r) { records.push_back(std::move(r)); });
    EXPECT_EQ(records, (std::vector<MemoRecord>{kFirst, kSecond}));
    ASSERT_EQ(fake.RequestCount(), 1u);
    EXPECT_EQ(FakeService::TargetOf(fake.Requests()[0]), "/tuvo/module-list.php?ID=kim&PASS=x1&IDKEY=k9");
}

// A body cut short by the server never yields the records it did deliver.
TEST_F(FetchMemoListTest, FailureThrowsBeforeAnyRecord) {
    LogInAs("kim", "x1", "k9");
    // Both records are complete, so nothing but the failed exchange can keep them from the
    // consumer.
    const std::string twoRecords = Record("a", "", "1", "") + kSep + Record("b", "", "2", "") + kSep;
    // One reply has a bad status with a full body; the other two announce 9999 bytes and deliver
    // far fewer. The same client serves all three, so a failure must leave it usable.
    for (const FakeService::Reply& reply : {
             FakeService::Status("HTTP/1.1 500 Internal Server Error", twoRecords),
             FakeService::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 9999\r\n\r\n" + twoRecords},
             FakeService::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 9999\r\n\r\n" + twoRecords,
                                FakeService::Reply::Then::Reset},
         }) {
        fake.Push(reply);
        int records = 0;
        EXPECT_THROW(FetchMemoList(http, session, [&records](MemoRecord&&) { ++records; }), ServiceError);
        // CutMemoList itself hands over records as it goes, so FetchMemoList has to have the whole
        // body before it starts cutting.
        EXPECT_EQ(records, 0);
    }
}

} // namespace
} // namespace tuvo
