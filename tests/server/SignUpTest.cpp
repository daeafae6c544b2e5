// Sign-ups that cost nothing to refuse: limits per address and in all, an instance-wide room
// check, and forms another site's page posts refused.
#include "Pages.h"
#include "StoreFixture.h"

#include "HistoryHtml.h"
#include "MemoServer.h"
#include "Options.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace tuvo::test {
namespace {

using namespace std::chrono_literals;
using server::SignUpResult;

// Drives the sign-up limits from two sides. The store tests call a MemoStore directly on a clock
// they move by hand, choosing limits by reopening the store on the same database, so limits must
// be set before results are taken from m_store. The page tests post real HTTP forms to a running
// server, then ask its store whether the reply matches what was kept. The last test needs neither:
// it checks how command-line flags become these limits.
class SignUpLimitTest : public StoreTest {
protected:
    // Replaces m_store by one on the same database with just these two limits changed. Passing 0
    // turns a limit off, so each test can watch one without the other interfering.
    void Limit(std::size_t perAddress, std::size_t perHour) {
        server::StoreLimits limits;
        limits.signUpsPerAddress = perAddress;
        limits.signUpsPerHour = perHour;
        Open(limits);
    }
};

TEST_P(SignUpLimitTest, AnAddressSignsUpAFewAnHourCountedByIts64) {
    // Three per address, no common limit. The addresses ending in ::1 to ::3 share their first 64
    // bits, 2001:db8:1:1, and so fill one count; ::99 falls into the same count and is refused,
    // while 2001:db8:1:2::1 starts another.
    Limit(3, 0);
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(m_store->SignUpFrom("a" + std::to_string(i), "password1", "2001:db8:1:1::" + std::to_string(i)),
                  SignUpResult::Created);
    EXPECT_EQ(m_store->SignUpFrom("a4", "password1", "2001:db8:1:1::99"), SignUpResult::Throttled);
    EXPECT_EQ(m_store->SignUpFrom("b1", "password1", "2001:db8:1:2::1"), SignUpResult::Created);
    // Taken IDs are refused before they are counted: they cost a read.
    EXPECT_EQ(m_store->SignUpFrom("A1", "password1", "2001:db8:1:2::1"), SignUpResult::Taken);
    EXPECT_EQ(m_store->SignUpFrom("A1", "password1", "2001:db8:1:2::1"), SignUpResult::Taken);
    // b1 is the one sign-up counted here so far. Had the two refusals of A1 counted as well, the
    // limit of 3 would be reached and b2 throttled. A1 is refused at all because a1 is the same ID
    // in another letter case.
    EXPECT_EQ(m_store->SignUpFrom("b2", "password1", "2001:db8:1:2::1"), SignUpResult::Created);
    // The administrator is never counted nor held back.
    EXPECT_EQ(m_store->SignUp("admin1", "password1"), SignUpResult::Created);
    // The clock has stood still since the first sign-up, so at 59:59 all three still count. One
    // second later they are exactly an hour old and no longer do.
    Advance(1h - 1s);
    EXPECT_EQ(m_store->SignUpFrom("a4", "password1", "2001:db8:1:1::5"), SignUpResult::Throttled);
    Advance(1s);
    EXPECT_EQ(m_store->SignUpFrom("a4", "password1", "2001:db8:1:1::5"), SignUpResult::Created);
    // a1 to a3, b1, b2, admin1 and finally a4: no refused attempt left a member behind.
    EXPECT_EQ(m_store->Members().size(), 7u);
}

TEST_P(SignUpLimitTest, EveryAddressTogetherSignsUpAtMostTheHourlyRate) {
    Limit(0, 4);
    // Four different addresses with the per-address limit off, so the refusal of a fifth can come
    // only from the common count.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(m_store->SignUpFrom("m" + std::to_string(i), "password1", "127.0.30." + std::to_string(i)),
                  SignUpResult::Created);
    EXPECT_EQ(m_store->SignUpFrom("m9", "password1", "127.0.31.1"), SignUpResult::Throttled);
    Advance(1h);
    EXPECT_EQ(m_store->SignUpFrom("m9", "password1", "127.0.31.1"), SignUpResult::Created);
}

// Many sign-ups from one address at once, as a flood sends them: the limit holds.
TEST_P(SignUpLimitTest, SignUpsArrivingTogetherStillMeetTheLimit) {
    // Checking the count and adding to it must be one step in the store: if two threads could both
    // read 4, both would get in and leave 6 members. Which five IDs win depends on scheduling, so
    // the results are dropped and only the total is checked.
    Limit(5, 0);
    std::vector<std::thread> flood;
    for (int i = 0; i < 24; ++i)
        flood.emplace_back(
            [this, i] { (void)m_store->SignUpFrom("f" + std::to_string(i), "password1", "127.0.32.1"); });
    for (auto& t : flood)
        t.join();
    EXPECT_EQ(m_store->Members().size(), 5u);
}

TUVO_ON_ENGINES(SignUpLimitTest);

class RoomTest : public StoreTest {};

TEST_P(RoomTest, PastTheTotalCapGrowthAndSignUpsStopWhileStoredMemosStayReadable) {
    server::StoreLimits limits;
    limits.maxTotalBytes = 100;
    Open(limits);
    const long long kim = Join("kim");
    // Five bytes of title and 95 of body come to the cap of 100; this first write is still let
    // through.
    const auto first = m_store->Write(kim, {"title", std::string(95, 'x'), 1});
    ASSERT_TRUE(first);
    // The store looks at its room only every so often, so it learns that the write filled it at
    // the next look, which this brings about.
    Advance(server::kRoomCheckEvery);
    EXPECT_FALSE(m_store->Write(kim, {"t", "more", 2}));
    // One byte longer than the stored body: a change that grows a memo is refused like a new one,
    // while the shorter body further down is accepted.
    EXPECT_FALSE(m_store->Modify(kim, *first, {"title", std::string(96, 'x'), 1}));
    EXPECT_EQ(m_store->SignUpFrom("lee", "password1", "127.0.0.40"), SignUpResult::NoRoom);
    // A taken ID is reported as such even when there is no room, so that check comes before the
    // one for room.
    EXPECT_EQ(m_store->SignUpFrom("kim", "password1", "127.0.0.40"), SignUpResult::Taken);
    // What is stored is read, and may shrink.
    ASSERT_TRUE(m_store->Read(kim, *first));
    EXPECT_EQ(m_store->Read(kim, *first)->body, std::string(95, 'x'));
    EXPECT_TRUE(m_store->Modify(kim, *first, {"title", "short", 1}));
    const auto lines = LogLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("--max-total-bytes") != std::string::npos;
    }));
    // Room again once a later look finds it.
    server::StoreLimits more = limits;
    more.maxTotalBytes = 1 << 20;
    // The same database under a cap of 1 MiB (1 << 20). The row id in kim stays valid, since
    // reopening keeps the members.
    Open(more);
    EXPECT_TRUE(m_store->Write(kim, {"t", "more", 2}));
}

TEST_P(RoomTest, BelowTheFreeDiskFloorGrowthAndSignUpsStop) {
    server::StoreLimits limits;
    // 2^60 bytes, more than an ordinary disk has free, so the floor is missed wherever the test
    // runs.
    limits.minFreeDisk = std::size_t{1} << 60;
    limits.diskPath = m_dir.path();
    Open(limits);
    // SignUp creates a member in spite of the missing room, whereas SignUpFrom below gets NoRoom.
    // Logging in is not held back either. A failed login yields 0 as the id.
    const long long kim = [this] {
        EXPECT_EQ(m_store->SignUp("kim", "password1"), SignUpResult::Created);
        const auto keys = m_store->Login("kim", "password1", kHomePeer);
        return keys ? m_store->Authenticate(keys->id, keys->pw, keys->idKey).value_or(0) : 0;
    }();
    // No Advance is needed here: the disk is short from the start, so the store's first look
    // already finds it.
    EXPECT_FALSE(m_store->Write(kim, {"t", "text", 1}));
    EXPECT_EQ(m_store->SignUpFrom("lee", "password1", "127.0.0.41"), SignUpResult::NoRoom);
    const auto lines = LogLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("--min-free-disk") != std::string::npos; }));
}

TUVO_ON_ENGINES(RoomTest);

// --- Through the pages ---------------------------------------------------------------------------

std::string PostWith(int port, std::string_view target, std::string_view body, std::string_view fields) {
    // The fields must be whole header lines, each ended by CRLF, or nothing at all, because
    // Content-Length follows them directly. Host carries the port, and this is what an Origin has
    // to agree with.
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n" + std::string(fields) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

struct FormOriginCase {
    const char* name;
    // GoogleTest finds this friend through the argument's type and prints the case's name instead
    // of its raw bytes.
    friend void PrintTo(const FormOriginCase& c, std::ostream* os) { *os << c.name; }
    const char* fields; // "%s": the page's own host[:port]
    // Whether both forms accept the post: 200 if so, 403 if not.
    bool taken;
};

class FormOriginTest : public ServerCaseTest<FormOriginCase> {};

// Another site's page cannot make a visitor's browser sign somebody up or change a password.
TEST_P(FormOriginTest, JoinAndPasswordFormsTakeOnlyTheirOwnSitesPosts) {
    const auto& c = Case();
    // kim must exist with this very password, so that the origin alone decides whether the change
    // goes through.
    Join("kim", "password1");
    std::string fields = c.fields;
    // The port is known only once the server runs, so the table holds a placeholder that is filled
    // in here, at its first occurrence.
    if (const auto at = fields.find("%s"); at != std::string::npos)
        fields.replace(at, 2, "127.0.0.1:" + std::to_string(m_port));

    const RawReply joined =
        RawExchange(m_port, PostWith(m_port, "/login/join.php", "ID=lee&PW=pw123&PW2=pw123", fields));
    const RawReply changed = RawExchange(
        m_port, PostWith(m_port, "/login/modify.php", "ID=kim&PW=password1&NEWPW=changed1&NEWPW2=changed1", fields));
    EXPECT_EQ(joined.status, c.taken ? 200 : 403) << joined.body;
    EXPECT_EQ(changed.status, c.taken ? 200 : 403) << changed.body;
    if (!c.taken) {
        EXPECT_NE(joined.body.find(server::HtmlEscape(server::kMsgCrossSite)), std::string::npos);
        EXPECT_NE(changed.body.find(server::HtmlEscape(server::kMsgCrossSite)), std::string::npos);
    }
    // The status alone would not show a form that was refused but carried out anyway, so the store
    // is asked too: lee may log in, and kim with the new password, only where the post was taken.
    EXPECT_EQ(m_server->store().Login("lee", "pw123", "127.0.0.50").has_value(), c.taken);
    EXPECT_EQ(m_server->store().Login("kim", "changed1", "127.0.0.50").has_value(), c.taken);
}

// A post with neither Origin nor Sec-Fetch-Site is accepted, so clients that are not browsers keep
// working. The scheme counts as well as the host: https on the page's own host and port is refused
// on a plain connection. Browsers send "null" for an origin they will not name.
const FormOriginCase kFormOriginCases[] = {
    {"own_page", "Origin: http://%s\r\nSec-Fetch-Site: same-origin\r\n", true},
    {"no_browser_fields", "", true},
    {"another_site", "Origin: http://evil.example\r\n", false},
    {"another_site_by_fetch_metadata", "Sec-Fetch-Site: cross-site\r\n", false},
    {"https_origin_on_a_plain_connection", "Origin: https://%s\r\n", false},
    {"ftp_origin", "Origin: ftp://%s\r\n", false},
    {"null_origin", "Origin: null\r\n", false},
};

TUVO_ON_ENGINES_WITH(FormOriginTest, kFormOriginCases);

class JoinLimitPageTest : public ServerTest {
protected:
    // Two sign-ups per address and no common limit; the test's requests all come from this
    // machine, so they share one count.
    void Configure(server::ServerOptions& options) override {
        options.limits.signUpsPerAddress = 2;
        options.limits.signUpsPerHour = 0;
    }
};

TEST_P(JoinLimitPageTest, TheJoinPageSaysWhenAnAddressSignedUpTooMany) {
    EXPECT_EQ(SignUp("one", "password1"), 200);
    EXPECT_EQ(SignUp("two", "password1"), 200);
    // The limit is already full, yet a taken ID gets 409 and not 429: the ID is looked at first.
    EXPECT_EQ(SignUp("one", "password1"), 409);
    const RawReply refused =
        RawExchange(m_port, PostWith(m_port, "/login/join.php", "ID=three&PW=pw123&PW2=pw123", ""));
    EXPECT_EQ(refused.status, 429);
    EXPECT_NE(refused.body.find("가입 신청이 너무 많이 들어왔습니다."), std::string::npos) << refused.body;
    EXPECT_FALSE(m_server->store().Login("three", "pw123", "127.0.0.50").has_value());
}

TUVO_ON_ENGINES(JoinLimitPageTest);

TEST(SignUpOptionsTest, FlagsAndTheirDefaults) {
    const auto defaults = server::ParseCommandLine({});
    EXPECT_EQ(defaults.signUpsPerAddress, 5u);
    EXPECT_EQ(defaults.signUpsPerHour, 100u);
    EXPECT_EQ(defaults.maxTotalBytes, 0u);
    // 256 MiB, or 268,435,456 bytes.
    EXPECT_EQ(defaults.minFreeDisk, std::size_t{256} << 20);
    const auto set = server::ParseCommandLine({"--signups-per-address", "0", "--signups-per-hour", "7",
                                               "--max-total-bytes", "1000000", "--min-free-disk", "0"});
    // Zero is a valid value and must survive parsing, not fall back to the default of 5.
    EXPECT_EQ(set.signUpsPerAddress, 0u);
    EXPECT_EQ(set.signUpsPerHour, 7u);
    EXPECT_EQ(set.maxTotalBytes, 1'000'000u);
    EXPECT_EQ(set.minFreeDisk, 0u);
    // A negative number, a word, a rate out of range, a size with a unit (sizes are plain bytes)
    // and a flag with its value missing.
    const std::vector<std::vector<std::string>> bad = {
        {"--signups-per-address", "-1"}, {"--signups-per-hour", "x"}, {"--signups-per-hour", "1000001"},
        {"--max-total-bytes", "1GiB"},   {"--min-free-disk"},
    };
    for (const auto& args : bad)
        EXPECT_THROW((void)server::ParseCommandLine(args), std::invalid_argument) << args[0];
}

} // namespace
} // namespace tuvo::test
