// Wrong passwords slow down guessing per member ID from one address, per peer address, and per
// bare ID as a ceiling against many addresses, before any hashing.
#include "StoreFixture.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace tuvo::test {
namespace {

using namespace std::chrono_literals;

class ThrottleTest : public StoreTest {};

// Processor time a thread of this process has used so far.
std::chrono::milliseconds ThreadCpu(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
        return std::chrono::milliseconds(0);
    // The fields after the command's closing parenthesis: state is the 3rd, utime the 14th and
    // stime the 15th of the whole line.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14)
            ticks += std::stoll(field);
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

TEST_P(ThrottleTest, FiveWrongPasswordsShutTheIdEvenToTheRightOneUntilTheDelayPassed) {
    Join("kim", "password1");
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(LogsIn("kim", "guess" + std::to_string(i)));
    EXPECT_FALSE(LogsIn("kim", "password1"));
    Advance(1s - 1us);
    EXPECT_FALSE(LogsIn("KIM", "password1")); // any spelling of the ID is the same member
    Advance(1us);
    EXPECT_TRUE(LogsIn("kim", "password1"));

    // Exactly one line for the throttle, naming the ID and never a password.
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 2u); // the ID from that address and the address reached five together
    EXPECT_NE(lines[0].find("pair:kim@127.0.0.1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("peer:127.0.0.1"), std::string::npos) << lines[1];
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("guess"), std::string::npos) << line;
        EXPECT_EQ(line.find("password1"), std::string::npos) << line;
    }

    // The right password reset the ID's count from there: four more wrong ones do not shut it.
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(LogsIn("kim", "again", "127.0.0.2"));
    EXPECT_TRUE(LogsIn("kim", "password1", "127.0.0.2"));
}

// A stranger who knows the ID guesses from one address without end, as fast as the throttle lets
// him: the member logs in from any other address whenever she likes.
TEST_P(ThrottleTest, StrangersWrongPasswordsNeverShutTheMemberOutElsewhere) {
    Join("kim", "password1");
    for (int minute = 0; minute < 24 * 60; ++minute) {
        EXPECT_FALSE(LogsIn("kim", "guess", "203.0.113.9"));
        if (minute % 97 == 0) {
            EXPECT_TRUE(LogsIn("KIM", "password1", "198.51.100.4")) << "minute " << minute;
        }
        Advance(1min);
    }
    // The stranger's own address is held back, the right password from it too.
    EXPECT_FALSE(LogsIn("kim", "password1", "203.0.113.9"));
}

// Guesses spread over many addresses meet the ID's ceiling: an address adds only its first five,
// and the tenth address's fifth shuts the ID from everywhere for a minute.
TEST_P(ThrottleTest, GuessesFromManyAddressesMeetTheIdsCeiling) {
    Join("kim", "password1");
    for (int address = 0; address < 9; ++address)
        for (int i = 0; i < (address == 0 ? 11 : 5); ++i) {
            if (i >= 5)
                Advance(1min); // past the address's own delay
            EXPECT_FALSE(LogsIn("kim", "guess", "127.0.11." + std::to_string(address)));
        }
    EXPECT_TRUE(LogsIn("kim", "password1", "127.0.12.1")) << "eleven from one address count as five";
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(LogsIn("kim", "guess", "127.0.11.9"));
    EXPECT_FALSE(LogsIn("kim", "password1", "127.0.12.2"));
    Advance(1min);
    EXPECT_TRUE(LogsIn("kim", "password1", "127.0.12.2"));
    const auto lines = LogLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("id:kim after 50") != std::string::npos; }));
}

struct DelayCase {
    const char* name;
    friend void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.name; }
    int failures;
    std::chrono::seconds wait; // after the last wrong password
};

class ThrottleDelayTest : public StoreCaseTest<DelayCase> {};

// Wrong passwords from one address, each once the previous delay passed.
TEST_P(ThrottleDelayTest, RightPasswordIsLookedAtOnlyOnceTheDelayPassed) {
    const auto& c = Case();
    Join("kim", "password1");
    for (int i = 0; i < c.failures; ++i) {
        if (i >= 5)
            Advance(15min);
        EXPECT_FALSE(LogsIn("kim", "wrong", "127.0.1.1"));
    }
    if (c.wait > 0s) {
        Advance(c.wait - 1us);
        EXPECT_FALSE(LogsIn("kim", "password1", "127.0.1.1"));
        Advance(1us);
    }
    EXPECT_TRUE(LogsIn("kim", "password1", "127.0.1.1"));
}

const DelayCase kDelayCases[] = {
    {"four_wrong_no_wait", 4, 0s},
    {"five_wrong_one_second", 5, 1s},
    {"six_wrong_two_seconds", 6, 2s},
    {"seven_wrong_four_seconds", 7, 4s},
    {"fourteen_wrong_512_seconds", 14, 512s},
    {"fifteen_wrong_capped_at_15_minutes", 15, 900s},
    {"thirty_wrong_still_15_minutes", 30, 900s},
};

TUVO_ON_ENGINES_WITH(ThrottleDelayTest, kDelayCases);

struct WindowCase {
    const char* name;
    friend void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }
    std::vector<std::chrono::seconds> failures; // when each wrong password came, from the first
    bool throttled;
};

class ThrottleWindowTest : public StoreCaseTest<WindowCase> {};

TEST_P(ThrottleWindowTest, OnlyFiveWithinFifteenMinutesStartAThrottle) {
    const auto& c = Case();
    Join("kim", "password1");
    std::chrono::seconds at{0};
    for (const auto when : c.failures) {
        Advance(when - at);
        at = when;
        EXPECT_FALSE(LogsIn("kim", "wrong"));
    }
    EXPECT_EQ(LogsIn("kim", "password1"), !c.throttled);
}

const WindowCase kWindowCases[] = {
    {"five_at_once", {0s, 0s, 0s, 0s, 0s}, true},
    {"five_within_the_window", {0s, 200s, 400s, 600s, 899s}, true},
    {"fifth_after_the_window", {0s, 1s, 2s, 3s, 900s}, false},
    {"window_starts_over_at_the_fifth", {0s, 1s, 2s, 3s, 900s, 901s, 902s, 903s}, false},
    {"five_in_the_second_window", {0s, 1s, 2s, 3s, 900s, 901s, 902s, 903s, 904s}, true},
};

TUVO_ON_ENGINES_WITH(ThrottleWindowTest, kWindowCases);

TEST_P(ThrottleTest, AddressAndIdAreThrottledApart) {
    Join("kim", "password1");
    Join("lee", "password2");

    // One address guessing at five IDs (one of them nobody's): that address is shut for everyone...
    for (const char* id : {"a1", "a2", "a3", "kim", "nobody"})
        EXPECT_FALSE(LogsIn(id, "wrong", "127.0.0.66"));
    EXPECT_FALSE(LogsIn("lee", "password2", "127.0.0.66"));
    // ...while those IDs and every other address go on.
    EXPECT_TRUE(LogsIn("lee", "password2", "127.0.0.7"));
    EXPECT_TRUE(LogsIn("kim", "password1", "127.0.0.7"));

    // Five addresses guessing at one ID once each: nothing is shut.
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(LogsIn("kim", "wrong", "127.0.3." + std::to_string(i)));
    EXPECT_TRUE(LogsIn("kim", "password1", "127.0.0.8"));
    // One address guessing at one ID: that ID from that address, and that address, are shut.
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(LogsIn("lee", "wrong", "2001:db8:5:5::" + std::to_string(i + 1)));
    EXPECT_FALSE(LogsIn("lee", "password2", "2001:db8:5:5::99")); // the same /64
    EXPECT_TRUE(LogsIn("lee", "password2", "2001:db8:5:6::1"));
}

TEST_P(ThrottleTest, UnknownIdsAreThrottledLikeMembers) {
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(LogsIn("ghost", "wrong", "127.0.0.9"));
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("pair:ghost@127.0.0.9"), std::string::npos) << lines[0];
    // Signing the ID up now does not open it before the delay passed.
    EXPECT_EQ(m_store->SignUp("ghost", "password1"), server::SignUpResult::Created);
    EXPECT_FALSE(LogsIn("ghost", "password1", "127.0.0.9"));
    Advance(1s);
    EXPECT_TRUE(LogsIn("ghost", "password1", "127.0.0.9"));
}

// Made-up IDs, each wrong once from an address of its own, leave at most the bound of records
// behind: the ones with the oldest wrong password go first.
TEST_P(ThrottleTest, FailureRecordsAreBoundedOldestFirst) {
    server::StoreLimits limits;
    limits.maxFailureRecords = 6;
    Open(limits);
    std::vector<std::string> subjects;
    for (int i = 0; i < 20; ++i) {
        Advance(1s);
        EXPECT_FALSE(LogsIn("made-up" + std::to_string(i), "wrong", "127.0.7." + std::to_string(i)));
        subjects.push_back("id:made-up" + std::to_string(i));
        subjects.push_back("pair:made-up" + std::to_string(i) + "@127.0.7." + std::to_string(i));
        subjects.push_back("peer:127.0.7." + std::to_string(i));
    }
    const auto records = m_storage->Failures(subjects);
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(records[i].has_value(), i >= records.size() - 6) << subjects[i];
}

TEST_P(ThrottleTest, ThrottleOutlivesARestartAndIsForgottenAfterADay) {
    Join("kim", "password1");
    for (int i = 0; i < 15; ++i) {
        if (i >= 5)
            Advance(15min);
        EXPECT_FALSE(LogsIn("kim", "wrong", "127.0.0.10"));
    }
    Open();
    Advance(15min - 1us);
    EXPECT_FALSE(LogsIn("kim", "password1", "127.0.0.10"));
    // A day without a wrong password: the ID starts over with five free attempts.
    Advance(24h);
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(LogsIn("kim", "wrong", "127.0.0.10"));
    EXPECT_TRUE(LogsIn("kim", "password1", "127.0.0.10"));
}

TEST_P(ThrottleTest, PasswordChangeCountsAndHonoursTheSameThrottle) {
    Join("kim", "password1");
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(m_store->ChangePassword("kim", "wrong", "password2", false, "127.0.0.11"),
                  server::ChangeResult::Refused);
    EXPECT_FALSE(LogsIn("kim", "password1", "127.0.0.11"));
    EXPECT_EQ(m_store->ChangePassword("kim", "password1", "password2", false, "127.0.0.11"),
              server::ChangeResult::Throttled);
    Advance(1s);
    EXPECT_EQ(m_store->ChangePassword("kim", "password1", "password2", false, "127.0.0.11"),
              server::ChangeResult::Changed);
    EXPECT_TRUE(LogsIn("kim", "password2", "127.0.0.11"));
}

TEST_P(ThrottleTest, AttemptsArrivingTogetherAreHashedNoMoreThanTheFreeCount) {
    Join("kim", "password1");
    // Twenty wrong passwords from one address at the same instant: were they all hashed and
    // counted, the ID would wait the longest delay there. Each is looked at again once it holds a
    // hashing permit, so only the free five get hashed, and one more at most that held the other
    // permit meanwhile.
    std::vector<std::thread> guessers;
    for (int i = 0; i < 20; ++i)
        guessers.emplace_back([this] { EXPECT_FALSE(LogsIn("kim", "wrong", "127.0.0.13")); });
    for (auto& t : guessers)
        t.join();
    Advance(2s);
    EXPECT_TRUE(LogsIn("kim", "password1", "127.0.0.13"));
}

TEST_P(ThrottleTest, ThrottledAttemptsNeverQueueBehindHashing) {
    Join("kim", "password1");
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(LogsIn("kim", "wrong", "127.0.0.14"));
    // A member whose stored hash takes about a second to check: two logins to it hold both
    // hashing permits meanwhile.
    Join("slow", "password1");
    m_storage->PutMember("slow",
                         "$argon2id$v=19$m=8,t=750000,p=1$AAAAAAAAAAAAAAAAAAAAAA$"
                         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                         m_now.load());
    std::atomic<int> slowDone{0};
    std::atomic<pid_t> tids[2] = {0, 0};
    std::vector<std::thread> slow;
    for (int i = 0; i < 2; ++i)
        slow.emplace_back([this, i, &slowDone, &tids] {
            tids[i] = static_cast<pid_t>(::syscall(SYS_gettid));
            EXPECT_FALSE(LogsIn("slow", "password1", "127.0.10." + std::to_string(i)));
            ++slowDone;
        });
    // Both are hashing once each thread has spent 100 ms of processor time: nothing before the
    // hash takes that much, and the hash takes about a second of it.
    const auto hashing = [&](int i) {
        return tids[i] != 0 && ThreadCpu(tids[i]) >= 100ms;
    };
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         !(hashing(0) && hashing(1)) && slowDone == 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(hashing(0) && hashing(1) && slowDone == 0) << "the two slow logins were never seen hashing together";
    // Answered while both permits are still taken.
    EXPECT_FALSE(LogsIn("kim", "password1", "127.0.0.14"));
    EXPECT_EQ(slowDone.load(), 0);
    for (auto& t : slow)
        t.join();
}

TUVO_ON_ENGINES(ThrottleTest);

struct PeerCase {
    const char* name;
    friend void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }
    std::string peer;
    std::string key;
};

class PeerKeyTest : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerKeyTest, NamesTheAddressAGuesserCannotEasilyChange) {
    EXPECT_EQ(server::PeerThrottleKey(GetParam().peer), GetParam().key);
}

const PeerCase kPeerCases[] = {
    {"ipv4", "127.0.0.1", "127.0.0.1"},
    {"ipv6_loopback", "::1", "::/64"},
    {"ipv6_by_its_64", "2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
    {"ipv6_same_64_other_host", "2001:db8:1:2::9", "2001:db8:1:2::/64"},
    {"ipv6_written_long", "2001:0db8:0001:0002:0000:0000:0000:0009", "2001:db8:1:2::/64"},
    {"ipv4_mapped", "::ffff:127.0.0.5", "127.0.0.5"},
    {"ipv6_with_zone", "fe80::1%eth0", "fe80::/64"},
    {"empty", "", ""},
    {"not_an_address", "unix\x01sock", "unix?sock"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PeerKeyTest, ::testing::ValuesIn(kPeerCases),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace tuvo::test
