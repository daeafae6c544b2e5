// Reading, storing and deleting one memo against the loopback fake.
#include "FakeService.h"
#include "MemoClient.h"
#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tuvo {
namespace {

using test::FakeService;
using test::kPadContentType;
using test::kTestHost;
using Then = FakeService::Reply::Then;

// These tests drive ReadMemo, StoreMemo and DeleteMemo against one loopback fake, with the session
// logged in before each test. A test queues a reply, makes the call, then checks the result or the
// bytes the fake received. The three calls report trouble differently: reading and deleting throw
// ServiceError, while storing returns false. Reading also fails on a reply without a complete
// memo, storing needs a favourable verdict in brackets, and deleting ignores the body of a good
// reply.
const std::string kRefused = "\xBD\xC7\xC6\xD0"; // "실패" in code page 949

class MemoTest : public test::SessionTest {
protected:
    // The parameterised suites below inherit this, so no test logs in by itself; the expected
    // requests depend on these three values.
    void SetUp() override { LogInAs("kim", "x1", "k9"); }

    FakeService fake;
    // Reading and storing go through this client, which sends the content type even on a GET.
    // Deleting uses the other client, which has none. Both reach the same fake, so replies and
    // recorded requests are shared.
    HttpClient pad{kPadContentType, test::FakeConfig(fake)};
    HttpClient mainForm{{}, test::FakeConfig(fake)};
};

// --- ReadMemo -----------------------------------------------------------------------------------

struct ReadCase {
    const char* name;
    friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
    std::string reply;
    std::string title;
    std::string body;
    std::string color;
};

// Rows here are replies that do contain a memo; incomplete ones belong to the suite for replies
// without one.
class ReadMemoTest : public MemoTest, public testing::WithParamInterface<ReadCase> {};

TEST_P(ReadMemoTest, Fields) {
    const auto& c = GetParam();
    fake.Push(FakeService::Ok(c.reply));
    const MemoContent memo = ReadMemo(pad, session, "17");
    EXPECT_EQ(memo.title, c.title);
    EXPECT_EQ(memo.body, c.body);
    EXPECT_EQ(memo.color, c.color);
}

// Blanks and line breaks are trimmed at the ends of a value, but the one inside "milk\r\nbread"
// stays. A field ends at the whole "]newxhs;zqeq", not at the first bracket, so "a]b[c" survives
// as a body. Three empty fields are still a memo, because the tags are present.
const ReadCase kReadCases[] = {
    {"AllFields",
     "brenvash-20f-title[Shopping]newxhs;zqeqbrenvash-20f-content[milk\r\nbread]newxhs;zqeq"
     "brenvash-20f-color[3]newxhs;zqeq",
     "Shopping", "milk\r\nbread", "3"},
    {"FieldsTrimmed",
     "brenvash-20f-title[ Shopping \r\n]newxhs;zqeq\r\nbrenvash-20f-content[\r\n  milk\r\nbread\r\n\r\n]newxhs;zqeq"
     "brenvash-20f-color[ 3 ]newxhs;zqeq",
     "Shopping", "milk\r\nbread", "3"},
    {"HangulAndBracketsInBody",
     "brenvash-20f-title[\xB8\xDE\xB8\xF0]newxhs;zqeqbrenvash-20f-content[a]b[c]newxhs;zqeq"
     "brenvash-20f-color[6]newxhs;zqeq",
     "\xB8\xDE\xB8\xF0", "a]b[c", "6"},
    {"FieldsInAnyOrder",
     "brenvash-20f-color[2]newxhs;zqeqbrenvash-20f-content[b]newxhs;zqeqbrenvash-20f-title[t]newxhs;zqeq", "t", "b",
     "2"},
    {"AllFieldsEmpty",
     "brenvash-20f-title[]newxhs;zqeqbrenvash-20f-content[]newxhs;zqeqbrenvash-20f-color[]newxhs;zqeq", "", "", ""},
};
INSTANTIATE_TEST_SUITE_P(Table, ReadMemoTest, testing::ValuesIn(kReadCases), test::CaseName());

// A reply that lacks a field is no memo: taken as an empty one, a store would overwrite the memo.
struct NoMemoCase {
    const char* name;
    friend void PrintTo(const NoMemoCase& c, std::ostream* os) { *os << c.name; }
    std::string reply;
};

class ReadWithoutMemoTest : public MemoTest, public testing::WithParamInterface<NoMemoCase> {};

TEST_P(ReadWithoutMemoTest, FailsAsReadFailure) {
    fake.Push(FakeService::Ok(GetParam().reply));
    // Written out instead of EXPECT_THROW because the message is checked too.
    try {
        static_cast<void>(ReadMemo(pad, session, "17"));
        // Reached only if ReadMemo returned normally. It records a failure without throwing, so
        // the handler below does not run.
        ADD_FAILURE() << "no ServiceError";
    } catch (const ServiceError& e) {
        // The message tells this case apart from a bad status, which reports the status text
        // instead.
        EXPECT_EQ(e.what(), kMsgNoMemoInReply);
    }
}

// Each field is left out once, and any single gap is enough to reject the reply. An opening tag
// without its end counts as a gap too; it stands last in its row because the end of a later field
// would otherwise close it.
const NoMemoCase kNoMemoCases[] = {
    {"EmptyReply", ""},
    {"PortalPage", "<html><body>Welcome [login]</body></html>"},
    {"MissingColorTag", "brenvash-20f-title[t]newxhs;zqeqbrenvash-20f-content[b]newxhs;zqeq"},
    {"MissingTitleTag", "brenvash-20f-content[b]newxhs;zqeqbrenvash-20f-color[3]newxhs;zqeq"},
    {"MissingContentTag", "brenvash-20f-title[t]newxhs;zqeqbrenvash-20f-color[3]newxhs;zqeq"},
    {"BodyNeverClosed", "brenvash-20f-title[t]newxhs;zqeqbrenvash-20f-color[3]newxhs;zqeqbrenvash-20f-content[b"},
};
INSTANTIATE_TEST_SUITE_P(Table, ReadWithoutMemoTest, testing::ValuesIn(kNoMemoCases), test::CaseName());

TEST_F(MemoTest, ReadSendsPadRequest) {
    // The values may be empty, but all three tags have to be there, or ReadMemo would throw before
    // the request is compared.
    fake.Push(FakeService::Ok(
        "brenvash-20f-title[]newxhs;zqeqbrenvash-20f-content[]newxhs;zqeqbrenvash-20f-color[]newxhs;zqeq"));
    static_cast<void>(ReadMemo(pad, session, "17"));
    ASSERT_EQ(fake.RequestCount(), 1u);
    // The memo key comes first and IDKEY precedes PASS, unlike in the delete request.
    EXPECT_EQ(fake.Requests()[0],
              BuildRequest(HttpMethod::Get, kTestHost, "/tuvo/module-read.php?MKEY=17&ID=kim&IDKEY=k9&PASS=x1",
                           kPadContentType));
}

TEST_F(MemoTest, ReadFailurePropagates) {
    // The status decides first: the body lacks two fields, yet the error must name the 404 and not
    // the missing memo.
    fake.Push(FakeService::Status("HTTP/1.1 404 Not Found", "brenvash-20f-title[t]newxhs;zqeq"));
    try {
        static_cast<void>(ReadMemo(pad, session, "17"));
        ADD_FAILURE() << "no ServiceError";
    } catch (const ServiceError& e) {
        // The text is the status line without its HTTP version.
        EXPECT_STREQ(e.what(), "404 Not Found");
    }
}

// --- StoreMemo ----------------------------------------------------------------------------------

struct VerdictCase {
    const char* name;
    friend void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }
    std::string reply;
    bool stored;
};

class StoreVerdictTest : public MemoTest, public testing::WithParamInterface<VerdictCase> {};

// Every row is a complete 200 reply, so the bracketed text alone decides the result.
TEST_P(StoreVerdictTest, Verdict) {
    fake.Push(FakeService::Ok(GetParam().reply));
    EXPECT_EQ(StoreMemo(pad, session, "17", "3", "t", "b"), GetParam().stored);
}

// The first closed pair of brackets decides. It means stored if its text is not empty and differs
// from kRefused. The comparison is by exact bytes, without trimming or converting: blanks around
// the refusal, or its UTF-8 spelling, make it a different text. No brackets, empty ones or an
// unclosed one mean not stored.
const VerdictCase kVerdictCases[] = {
    {"Ok", "[OK]", true},
    // Without a verdict nothing says the memo was stored (a maintenance or portal page).
    {"NoBrackets", "stored", false},
    {"EmptyReply", "", false},
    {"EmptyBrackets", "<html>[]</html>", false},
    {"Refused", "[" + kRefused + "]", false},
    {"RefusedAmidText", "<html>result: [" + kRefused + "] sorry</html>", false},
    {"FirstBracketDecides", "[OK][" + kRefused + "]", true},
    {"RefusalWithBlanksIsNotRefusal", "[ " + kRefused + " ]", true},
    {"RefusalInUtf8IsNotRefusal", "[\xEC\x8B\xA4\xED\x8C\xA8]", true},
    {"UnclosedBracket", "[" + kRefused, false},
    {"UnclosedThenVerdict", "[OK", false},
};
INSTANTIATE_TEST_SUITE_P(Table, StoreVerdictTest, testing::ValuesIn(kVerdictCases), test::CaseName());

struct StoreTargetCase {
    const char* name;
    friend void PrintTo(const StoreTargetCase& c, std::ostream* os) { *os << c.name; }
    std::string key;
    std::string path;
};

class StoreRequestTest : public MemoTest, public testing::WithParamInterface<StoreTargetCase> {};

// The whole POST as it arrives.
TEST_P(StoreRequestTest, PostsWholeRequest) {
    const auto& c = GetParam();
    fake.Push(FakeService::Ok("[OK]"));
    EXPECT_TRUE(StoreMemo(pad, session, c.key, "3", "Shopping list", "milk\r\nbread"));
    ASSERT_EQ(fake.RequestCount(), 1u);
    // The 80 counts everything in the body but the memo key, including the final line break: 35
    // bytes up to "MKEY=", 22 for the title part, 21 for the contents part and 2 for the line
    // break. Key "17" therefore gives 82. The blank in the title is escaped, while the line break
    // in the contents travels raw.
    EXPECT_EQ(fake.Requests()[0], "POST " + c.path +
                                      " HTTP/1.0\r\n"
                                      "Host: memo.example.com\r\n"
                                      "Accept: text/html, */*\r\n"
                                      "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
                                      "Content-Type: application/x-www-form-urlencoded\r\n"
                                      "Content-Length: " +
                                      std::to_string(80 + c.key.size()) +
                                      "\r\n"
                                      "\r\n"
                                      "ID=kim&COL=3&IDKEY=k9&PASS=x1&MKEY=" +
                                      c.key + "&TITLE=Shopping%20list&CONTENTS=milk\r\nbread\r\n");
}

// The key is compared as text: "00" equals zero as a number but still goes to the modify script.
const StoreTargetCase kStoreTargetCases[] = {
    {"NewMemoWrites", "0", "/tuvo/module-write.php"},
    {"DoubleZeroModifies", "00", "/tuvo/module-modify.php"},
    {"StoredMemoModifies", "17", "/tuvo/module-modify.php"},
};
INSTANTIATE_TEST_SUITE_P(Table, StoreRequestTest, testing::ValuesIn(kStoreTargetCases), test::CaseName());

struct FailureCase {
    const char* name;
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
    FakeService::Reply reply;
};

class StoreFailureTest : public MemoTest, public testing::WithParamInterface<FailureCase> {};

// StoreMemo turns the failure into false, so no exception may escape to the caller.
TEST_P(StoreFailureTest, False) {
    fake.Push(GetParam().reply);
    EXPECT_FALSE(StoreMemo(pad, session, "17", "3", "t", "b"));
}

// Rows with "[OK]" show that a favourable verdict cannot outweigh a bad status or a broken
// transfer. DeleteFailureTest runs the same rows, and DeleteMemo ignores the body, so a row added
// here has to fail as an exchange and not merely lack a verdict.
const FailureCase kStoreFailures[] = {
    {"ServerError", FakeService::Status("HTTP/1.1 500 Internal Server Error", "[OK]")},
    {"Redirect", FakeService::Status("HTTP/1.1 302 Found", "[OK]", "Location: /\r\n")},
    {"ResetMidHeaders", {"HTTP/1.1 200 OK\r\nCont", Then::Reset}},
    {"Stalled", {"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n[OK]", Then::Stall}},
    {"GarbageStatusLine", {"garbage\r\n\r\n[OK]"}},
    {"ClosedAfterStatusLine", {"HTTP/1.1 200 OK\r\n"}},
    {"BodyShorterThanLenientLength", {"HTTP/1.1 200 OK\r\nContent-Length: 2abc\r\n\r\n[O"}},
};
INSTANTIATE_TEST_SUITE_P(Table, StoreFailureTest, testing::ValuesIn(kStoreFailures), test::CaseName());

// Key "0" takes the path of a new memo; a failed connection ends in the same false as a bad reply.
TEST_F(MemoTest, StoreRefusedConnectionIsFalse) {
    test::RefusingPort refusing;
    HttpClient refused(kPadContentType, refusing.config());
    EXPECT_FALSE(StoreMemo(refused, session, "0", "1", "t", "b"));
}

// --- DeleteMemo ---------------------------------------------------------------------------------

// Whatever the service answers with a good status is no failure.
TEST_F(MemoTest, DeleteIgnoresReplyBody) {
    // Nothing, a refusal and a stray byte: a store would return false for each of these, but here
    // returning without an exception is the whole expectation.
    for (const std::string& body : {std::string(), "[" + kRefused + "]", std::string("garbage\xFF")}) {
        fake.Push(FakeService::Ok(body));
        DeleteMemo(mainForm, session, "17");
    }
    // One request per call; the calls have equal arguments, so comparing the first is enough.
    ASSERT_EQ(fake.RequestCount(), 3u);
    EXPECT_EQ(fake.Requests()[0],
              BuildRequest(HttpMethod::Get, kTestHost, "/tuvo/module-delete.php?ID=kim&PASS=x1&IDKEY=k9&MKEY=17", {}));
}

class DeleteFailureTest : public MemoTest, public testing::WithParamInterface<FailureCase> {};

// The replies that make StoreMemo return false must raise ServiceError here.
TEST_P(DeleteFailureTest, Throws) {
    fake.Push(GetParam().reply);
    EXPECT_THROW(DeleteMemo(mainForm, session, "17"), ServiceError);
}

INSTANTIATE_TEST_SUITE_P(Table, DeleteFailureTest, testing::ValuesIn(kStoreFailures), test::CaseName());

// Unlike the store test for a refused connection, this one expects the exception to reach the
// caller.
TEST_F(MemoTest, DeleteRefusedConnectionThrows) {
    test::RefusingPort refusing;
    HttpClient refused({}, refusing.config());
    EXPECT_THROW(DeleteMemo(refused, session, "17"), ServiceError);
}

} // namespace
} // namespace tuvo
