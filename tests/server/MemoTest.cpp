// The memo requests, through the client's own functions where the client makes them.
#include "ServerTestSupport.h"

#include "TextOps.h"

#include <ctime>
#include <functional>
#include <ostream>

namespace tuvo::test {
namespace {

class MemoTest : public ServerTest {};

std::string Today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

// The read reply's content field as sent, before the client trims it.
std::string RawContent(HttpClient& http, const Session& session, std::string_view key) {
    return ExtractBetween(http.Get(ReadTarget(session, key)), "brenvash-20f-content[", "]newxhs;zqeq");
}

TEST_P(MemoTest, WriteListReadModifyDelete) {
    Join("kim");
    ASSERT_TRUE(Store("0", "3", "Shopping list", "milk\r\nbread"));
    auto list = List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].subject, "Shopping list");
    EXPECT_EQ(list[0].date, Today());
    EXPECT_EQ(list[0].color, "3");
    const std::string key = list[0].key;
    EXPECT_NE(key, "0");
    EXPECT_GT(std::stoll(key), 0);

    auto pad = PadClient();
    auto memo = ReadMemo(pad, m_session, key);
    EXPECT_EQ(memo.title, "Shopping list");
    EXPECT_EQ(memo.body, "milk\r\nbread");
    EXPECT_EQ(memo.color, "3");

    ASSERT_TRUE(Store(key, "5", "Shopping", "milk"));
    memo = ReadMemo(pad, m_session, key);
    EXPECT_EQ(memo.title, "Shopping");
    EXPECT_EQ(memo.body, "milk");
    EXPECT_EQ(memo.color, "5");
    EXPECT_EQ(List().size(), 1u);

    auto main = MainClient();
    EXPECT_EQ(main.Get(DeleteTarget(m_session, key)), "[OK]");
    EXPECT_TRUE(List().empty());
    EXPECT_EQ(pad.Get(ReadTarget(m_session, key)), "");
    EXPECT_EQ(main.Get(DeleteTarget(m_session, key)), kRefused);
    // A deleted memo's key is gone for good: a pad still holding it cannot bring it back.
    EXPECT_FALSE(Store(key, "1", "again", "x"));
    ASSERT_TRUE(Store("0", "1", "next", "x"));
    EXPECT_NE(KeyOf("next"), key);
}

TEST_P(MemoTest, ListsNewestStoreFirst) {
    Join("kim");
    for (const char* title : {"one", "two", "three"})
        ASSERT_TRUE(Store("0", "1", title, "x"));
    const auto subjects = [this] {
        std::vector<std::string> out;
        for (const auto& r : List())
            out.push_back(r.subject);
        return out;
    };
    EXPECT_EQ(subjects(), (std::vector<std::string>{"three", "two", "one"}));
    ASSERT_TRUE(Store(KeyOf("one"), "1", "one", "changed"));
    EXPECT_EQ(subjects(), (std::vector<std::string>{"one", "three", "two"}));
}

TEST_P(MemoTest, KoreanTextRoundTripsByteForByte) {
    Join("kim");
    // Code page 949: KS X 1001 syllables, extension-area syllables (second bytes in A-Z and a-z,
    // which a naive decoder takes for ASCII), and the escape set's own characters.
    const std::string title = "\xB0\xA1\xB3\xAA \xC6\x4E\x8C\x63\x81\x41 a+b=c&d%20 100% _(!)";
    const std::string body = "\xC3\xB9 \xC1\xD9\r\n\tTab\x81\x5A=\xFE\xA1&x+y\r\n\r\n\xB3\xA1 "
                             "\" ' < > [ ] { } ~ ; : , ? / \\ | ` @ # $ ^ *";
    ASSERT_TRUE(Store("0", "4", title, body));
    const auto list = List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].subject, title);
    auto pad = PadClient();
    const auto memo = ReadMemo(pad, m_session, list[0].key);
    EXPECT_EQ(memo.title, title);
    EXPECT_EQ(memo.body, body);
    EXPECT_EQ(memo.color, "4");
}

TEST_P(MemoTest, DropsExactlyTheClientsFinalLineBreak) {
    Join("kim");
    // The text itself ends with a line break: that one is the memo's own and stays.
    const std::string body = "line 1\r\nline 2\r\n";
    ASSERT_TRUE(Store("0", "1", "t", body));
    const std::string key = KeyOf("t");
    auto pad = PadClient();
    EXPECT_EQ(RawContent(pad, m_session, key), body);
    // Storing the same text again and again does not grow it.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(Store(key, "1", "t", body));
    EXPECT_EQ(RawContent(pad, m_session, key), body);
    // A body without the final CR LF (not the client, but harmless) loses nothing.
    const std::string line = "ID=" + m_session.id + "&COL=1&IDKEY=" + m_session.idKey + "&PASS=" + m_session.password +
                             "&MKEY=" + key + "&TITLE=t&CONTENTS=no%20break";
    const std::string request =
        "POST /tuvo/module-modify.php HTTP/1.0\r\nContent-Length: " + std::to_string(line.size()) + "\r\n\r\n" + line;
    EXPECT_EQ(RawExchange(m_port, request).body, "[OK]");
    EXPECT_EQ(RawContent(pad, m_session, key), "no break");
}

// A long memo, mostly Hangul: every syllable goes out as six escape bytes, so 100 KiB of text is a
// body of about 300 KiB.
TEST_P(MemoTest, LongMemoIsStoredWhole) {
    Join("kim");
    std::string body;
    for (int line = 0; body.size() < 100 * 1024; ++line)
        body += std::to_string(line) + " \xB0\xA1\xB3\xAA\xB4\xD9\xB6\xF3 \xC6\x4E+%&=\r\n";
    body += "end";
    ASSERT_TRUE(Store("0", "6", "long", body));
    auto pad = PadClient();
    EXPECT_EQ(ReadMemo(pad, m_session, KeyOf("long")).body, body);
    ASSERT_TRUE(Store(KeyOf("long"), "6", "long", body + "!"));
    EXPECT_EQ(ReadMemo(pad, m_session, KeyOf("long")).body, body + "!");
}

TEST_P(MemoTest, EmptyTitleAndTextAreStored) {
    Join("kim");
    ASSERT_TRUE(Store("0", "2", "", "only text"));
    ASSERT_TRUE(Store("0", "2", "only title", ""));
    EXPECT_EQ(List().size(), 2u);
    auto pad = PadClient();
    EXPECT_EQ(ReadMemo(pad, m_session, KeyOf("only title")).body, "");
}

struct RefusedStoreCase {
    const char* name;
    friend void PrintTo(const RefusedStoreCase& c, std::ostream* os) { *os << c.name; }
    std::string colour;
    std::string title;
    std::string body;
};

class RefusedStoreTest : public ServerCaseTest<RefusedStoreCase> {};

// Texts the client would cut wrongly, and colours outside the table: refused as new memos and as
// changes, and the stored memo is left as it was.
TEST_P(RefusedStoreTest, RefusesAndKeepsTheOldMemo) {
    const auto& c = Case();
    Join("kim");
    ASSERT_TRUE(Store("0", "2", "kept", "kept text"));
    const std::string key = KeyOf("kept");
    EXPECT_FALSE(Store("0", c.colour, c.title, c.body));
    EXPECT_FALSE(Store(key, c.colour, c.title, c.body));
    const auto list = List();
    ASSERT_EQ(list.size(), 1u);
    auto pad = PadClient();
    const auto memo = ReadMemo(pad, m_session, key);
    EXPECT_EQ(memo.title, "kept");
    EXPECT_EQ(memo.body, "kept text");
    EXPECT_EQ(memo.color, "2");
}

const RefusedStoreCase kRefusedStores[] = {
    {"colour_0", "0", "t", "b"},
    {"colour_7", "7", "t", "b"},
    {"colour_empty", "", "t", "b"},
    {"colour_two_digits", "01", "t", "b"},
    {"colour_not_a_number", "x", "t", "b"},
    {"title_holds_subject_end_tag", "1", "a[/msubject!]>z<b", "b"},
    {"title_holds_date_tag", "1", "a>z<[mdate!]1999", "b"},
    {"title_holds_list_separator", "1", "a==0058==forverlover==::b", "b"},
    {"title_holds_read_end_tag", "1", "a]newxhs;zqeq", "b"},
    {"title_holds_content_tag", "1", "brenvash-20f-content[x", "b"},
    {"body_holds_read_end_tag", "1", "t", "a]newxhs;zqeq b"},
    {"body_holds_color_tag", "1", "t", "brenvash-20f-color[3"},
};

TUVO_ON_ENGINES_WITH(RefusedStoreTest, kRefusedStores);

// Credentials a memo request can carry, built from two members' login values.
struct CredentialCase {
    const char* name;
    friend void PrintTo(const CredentialCase& c, std::ostream* os) { *os << c.name; }
    std::function<Session(const Session& mine, const Session& other)> build;
    bool good;
};

class CredentialTest : public ServerCaseTest<CredentialCase> {};

// Every memo request with the given credentials, against a memo of the first member.
TEST_P(CredentialTest, EveryRequestNeedsOneLiveSessionOfTheMember) {
    const auto& c = Case();
    const Session other = Join("lee");
    const Session mine = Join("kim");
    ASSERT_TRUE(Store("0", "3", "mine", "my text"));
    const std::string key = KeyOf("mine");

    Use(c.build(mine, other));
    auto main = MainClient();
    auto pad = PadClient();
    const auto list = List();
    const auto read = pad.Get(ReadTarget(m_session, key));
    const bool wrote = Store("0", "1", "new", "x");
    const bool modified = Store(key, "6", "changed", "changed text");
    const std::string deleteReply = main.Get(DeleteTarget(m_session, key));

    if (c.good) {
        EXPECT_EQ(list.size(), 1u);
        EXPECT_NE(read, "");
        EXPECT_TRUE(wrote);
        EXPECT_TRUE(modified);
        EXPECT_EQ(deleteReply, "[OK]");
        return;
    }
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(read, "");
    EXPECT_FALSE(wrote);
    EXPECT_FALSE(modified);
    EXPECT_EQ(deleteReply, kRefused);
    // Nothing changed for either member.
    Use(mine);
    const auto after = List();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].subject, "mine");
    EXPECT_EQ(after[0].color, "3");
    EXPECT_EQ(ReadMemo(pad, m_session, key).body, "my text");
    Use(other);
    EXPECT_TRUE(List().empty());
}

const CredentialCase kCredentials[] = {
    {"good", [](const Session& m, const Session&) { return m; }, true},
    {"wrong_pass",
     [](const Session& m, const Session&) {
         return Session{m.id, m.password + "x", m.idKey};
     },
     false},
    {"wrong_idkey",
     [](const Session& m, const Session&) {
         // One letter changed (a key may start with 'x' itself).
         return Session{m.id, m.password, (m.idKey[0] == 'x' ? "y" : "x") + m.idKey.substr(1)};
     },
     false},
    {"pass_and_idkey_swapped",
     [](const Session& m, const Session&) {
         return Session{m.id, m.idKey, m.password};
     },
     false},
    {"empty_pass",
     [](const Session& m, const Session&) {
         return Session{m.id, "", m.idKey};
     },
     false},
    {"empty_idkey",
     [](const Session& m, const Session&) {
         return Session{m.id, m.password, ""};
     },
     false},
    {"empty_id",
     [](const Session& m, const Session&) {
         return Session{"", m.password, m.idKey};
     },
     false},
    {"id_in_other_case",
     [](const Session& m, const Session&) {
         return Session{"KIM", m.password, m.idKey};
     },
     false},
    {"unknown_id",
     [](const Session& m, const Session&) {
         return Session{"nobody", m.password, m.idKey};
     },
     false},
    {"pass_instead_of_session",
     [](const Session& m, const Session&) {
         return Session{m.id, "secret-pw", m.idKey};
     },
     false},
    {"keys_of_the_other_member",
     [](const Session& m, const Session& o) {
         return Session{m.id, o.password, o.idKey};
     },
     false},
    {"id_of_the_other_member",
     [](const Session& m, const Session& o) {
         return Session{o.id, m.password, m.idKey};
     },
     false},
    {"pass_mixed_from_both",
     [](const Session& m, const Session& o) {
         return Session{m.id, o.password, m.idKey};
     },
     false},
};

TUVO_ON_ENGINES_WITH(CredentialTest, kCredentials);

// A member logged in properly reaches none of another member's memos by their keys.
TEST_P(MemoTest, MembersNeverReachEachOthersMemos) {
    const Session kim = Join("kim");
    ASSERT_TRUE(Store("0", "2", "kim's", "kim's text"));
    const std::string kimKey = KeyOf("kim's");
    const Session lee = Join("lee");
    ASSERT_TRUE(Store("0", "4", "lee's", "lee's text"));
    const std::string leeKey = KeyOf("lee's");

    auto pad = PadClient();
    auto main = MainClient();
    Use(lee);
    ASSERT_EQ(List().size(), 1u);
    EXPECT_EQ(List()[0].subject, "lee's");
    EXPECT_EQ(pad.Get(ReadTarget(m_session, kimKey)), "");
    EXPECT_FALSE(Store(kimKey, "6", "taken over", "x"));
    EXPECT_EQ(main.Get(DeleteTarget(m_session, kimKey)), kRefused);

    Use(kim);
    const auto memo = ReadMemo(pad, m_session, kimKey);
    EXPECT_EQ(memo.title, "kim's");
    EXPECT_EQ(memo.body, "kim's text");
    EXPECT_EQ(memo.color, "2");
    EXPECT_EQ(pad.Get(ReadTarget(m_session, leeKey)), "");
    EXPECT_EQ(List().size(), 1u);
}

TUVO_ON_ENGINES(MemoTest);

} // namespace
} // namespace tuvo::test
