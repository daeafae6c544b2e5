// Requests the client never sends: each gets a clean 4xx or the refusal, the service stays up and
// nothing is stored.
#include "ServerTestSupport.h"

#include "MemoServer.h"

#include <cstdio>
#include <functional>
#include <ostream>

namespace tuvo::test {
namespace {

// One row of the table. The request is a function of the session because the ID, password and key
// it carries exist only once the test has joined the member.
struct BadInputCase {
    const char* name;
    // GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the
    // object's raw bytes.
    friend void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }
    // The raw request, given the logged-in member.
    std::function<std::string(const Session&)> request;
    // 0 stands for a connection that ends without any reply, as body_cut_short expects.
    int status;
    // Expected body (exact) when set.
    std::optional<std::string> body;
    // Handed to RawExchange. Being last and defaulted, it can be left out by rows that send a
    // whole request.
    bool halfClose = false;
};

// Serves as a query or as a form body. The values go in unescaped, so they must hold no '&' or
// '%'.
std::string Creds(const Session& m) {
    return "ID=" + m.id + "&PASS=" + m.password + "&IDKEY=" + m.idKey;
}

// The rest must bring its own leading '&'. Key, title and contents are left to the row so that it
// can omit or break one, and nothing is escaped: "a%ZZ" goes out exactly so.
std::string StoreLine(const Session& m, std::string_view rest) {
    return "ID=" + m.id + "&COL=1&IDKEY=" + m.idKey + "&PASS=" + m.password + std::string(rest);
}

// The length is text given by the caller, not taken from the body, so a row can announce 4000
// bytes and send fewer, or announce "12x".
std::string PostWithLength(std::string_view target, std::string_view length, std::string_view body) {
    return "POST " + std::string(target) + " HTTP/1.0\r\nContent-Length: " + std::string(length) + "\r\n\r\n" +
           std::string(body);
}

// As an expected body this demands an empty reply, whereas {} in a row gives nullopt and leaves
// the body unchecked.
const std::string kEmpty;

// Unknown paths and wrong methods expect 404, requests that cannot be parsed 400, oversized bodies
// 413. A well-formed request the service turns down still expects 200, with the refusal visible
// only in the body.
const BadInputCase kCases[] = {
    {"unknown_path", [](const Session&) { return RawGet("/tuvo/module-nothing.php"); }, 404, {}},
    {"root", [](const Session&) { return RawGet("/"); }, 404, {}},
    {"path_walking_up", [](const Session&) { return RawGet("/tuvo/../etc/passwd"); }, 404, {}},
    {"store_by_get", [](const Session& m) { return RawGet("/tuvo/module-write.php?" + Creds(m)); }, 404, {}},
    {"list_by_post", [](const Session& m) { return RawStore("/tuvo/module-list.php", Creds(m)); }, 404, {}},
    {"not_http", [](const Session&) { return std::string("HELLO\r\n\r\n"); }, 400, {}},
    {"request_line_without_version", [](const Session&) { return std::string("GET /tuvo/link.php\r\n\r\n"); }, 400, {}},
    {"broken_escape_in_query",
     [](const Session& m) { return RawGet("/tuvo/module-list.php?" + Creds(m) + "%G1"); },
     400,
     {}},
    {"truncated_escape_in_query",
     [](const Session& m) { return RawGet("/tuvo/module-read.php?MKEY=1&" + Creds(m) + "%4"); },
     400,
     {}},
    {"broken_escape_in_store_body",
     [](const Session& m) { return RawStore("/tuvo/module-write.php", StoreLine(m, "&MKEY=0&TITLE=a%ZZ&CONTENTS=b")); },
     400,
     {}},
    {"list_without_credentials", [](const Session&) { return RawGet("/tuvo/module-list.php"); }, 200, kEmpty},
    {"list_with_empty_values", [](const Session&) { return RawGet("/tuvo/module-list.php?ID=&PASS=&IDKEY="); }, 200,
     kEmpty},
    {"read_without_key", [](const Session& m) { return RawGet("/tuvo/module-read.php?" + Creds(m)); }, 200, kEmpty},
    {"read_key_not_a_number", [](const Session& m) { return RawGet("/tuvo/module-read.php?MKEY=1x&" + Creds(m)); }, 200,
     kEmpty},
    {"read_key_zero", [](const Session& m) { return RawGet("/tuvo/module-read.php?MKEY=0&" + Creds(m)); }, 200, kEmpty},
    {"read_key_negative", [](const Session& m) { return RawGet("/tuvo/module-read.php?MKEY=-1&" + Creds(m)); }, 200,
     kEmpty},
    {"read_key_huge",
     [](const Session& m) { return RawGet("/tuvo/module-read.php?MKEY=99999999999999999999999&" + Creds(m)); }, 200,
     kEmpty},
    {"login_without_password", [](const Session& m) { return RawGet("/tuvo/module-login.php?CHKID=" + m.id); }, 200,
     "AUTH[NO]"},
    {"delete_without_key", [](const Session& m) { return RawGet("/tuvo/module-delete.php?" + Creds(m)); }, 200,
     std::string(kRefused)},
    {"write_empty_body", [](const Session&) { return RawStore("/tuvo/module-write.php", ""); }, 200,
     std::string(kRefused)},
    {"write_without_contents",
     [](const Session& m) { return RawStore("/tuvo/module-write.php", StoreLine(m, "&MKEY=0&TITLE=a")); }, 200,
     std::string(kRefused)},
    {"write_without_title",
     [](const Session& m) { return RawStore("/tuvo/module-write.php", StoreLine(m, "&MKEY=0&CONTENTS=a")); }, 200,
     std::string(kRefused)},
    {"write_with_a_key",
     [](const Session& m) { return RawStore("/tuvo/module-write.php", StoreLine(m, "&MKEY=1&TITLE=a&CONTENTS=b")); },
     200, std::string(kRefused)},
    {"modify_new_key",
     [](const Session& m) { return RawStore("/tuvo/module-modify.php", StoreLine(m, "&MKEY=0&TITLE=a&CONTENTS=b")); },
     200, std::string(kRefused)},
    {"modify_without_key",
     [](const Session& m) { return RawStore("/tuvo/module-modify.php", StoreLine(m, "&TITLE=a&CONTENTS=b")); }, 200,
     std::string(kRefused)},
    {"modify_unknown_key",
     [](const Session& m) {
         // A well-formed number, unlike the keys above, so the refusal has to come from looking
         // the memo up.
         return RawStore("/tuvo/module-modify.php", StoreLine(m, "&MKEY=424242&TITLE=a&CONTENTS=b"));
     },
     200, std::string(kRefused)},
    {"body_over_one_mebibyte",
     [](const Session& m) {
         // The contents alone fill the limit, so the fields before them push the body over it
         // whatever the length of the credentials.
         return RawStore("/tuvo/module-write.php",
                         StoreLine(m, "&MKEY=0&TITLE=big&CONTENTS=" + std::string(server::kMaxBodyBytes, 'x')));
     },
     413,
     {}},
    {"length_over_one_mebibyte_announced",
     [](const Session&) { return PostWithLength("/tuvo/module-write.php", "1073741824", "ID="); },
     413,
     {}},
    {"length_not_a_number",
     [](const Session&) { return PostWithLength("/tuvo/module-write.php", "12x", "ID=kim&COL"); },
     400,
     {}},
    // The sender is gone before its body is complete: nobody to answer, nothing stored.
    {"body_cut_short",
     [](const Session& m) {
         return PostWithLength("/tuvo/module-write.php", "4000", StoreLine(m, "&MKEY=0&TITLE=cut&CONTENTS=par"));
     },
     0,
     {},
     true},
    {"chunked_body_over_one_mebibyte",
     [](const Session& m) {
         const std::string line = StoreLine(m, "&MKEY=0&TITLE=big&CONTENTS=" + std::string(server::kMaxBodyBytes, 'x'));
         char size[32];
         // Chunk sizes are written in hexadecimal: a line of 1048700 bytes gives "10007c". Even a
         // 64-bit size needs only 16 digits and the terminator, well within the buffer.
         std::snprintf(size, sizeof size, "%zx", line.size());
         // Chunked coding needs HTTP/1.1, which in turn requires Host. No length is announced, so
         // the excess shows only in the chunk itself.
         return "POST /tuvo/module-write.php HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                "Transfer-Encoding: chunked\r\n\r\n" +
                std::string(size) + "\r\n" + line + "\r\n0\r\n\r\n";
     },
     413,
     {}},
};

class BadInputTest : public ServerCaseTest<BadInputCase> {};

// Stores one good memo, sends the row's bad request, then reads the memos back. The kept memo
// makes a deletion or an overwrite show up as well as an addition.
TEST_P(BadInputTest, GetsACleanAnswerAndStoresNothing) {
    const auto& c = Case();
    const Session member = Join("kim");
    ASSERT_TRUE(Store("0", "2", "kept", "kept text"));

    const RawReply reply = RawExchange(m_port, c.request(member), c.halfClose);
    EXPECT_EQ(reply.status, c.status);
    if (c.body) {
        EXPECT_EQ(reply.body, *c.body);
    }
    // A bad request must not be answered with a redirect either.
    EXPECT_EQ(reply.headers.count("location"), 0u);

    // Still serving, and the member's memos are exactly as before.
    Use(member);
    const auto list = List();
    // Has to be an ASSERT, since list[0] is read next and an empty list would make that undefined.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].subject, "kept");
    auto pad = PadClient();
    // The subject alone would not reveal a changed body, so the memo itself is read too.
    EXPECT_EQ(ReadMemo(pad, m_session, list[0].key).body, "kept text");
}

TUVO_ON_ENGINES_WITH(BadInputTest, kCases);

} // namespace
} // namespace tuvo::test
