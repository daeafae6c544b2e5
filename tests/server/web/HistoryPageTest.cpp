// The history page (/login/history.php) over loopback HTTP against a real MemoServer: a memo
// deleted or changed through the protocol comes back through the page byte for byte; what another
// site, another session or no live session sends is refused and restores nothing; one member never
// reaches another's trash or versions; the page's wrong passwords count towards the protocol's
// throttle; texts are converted and escaped; cookie flags and headers; the purge at start.
#include "ServerTestSupport.h"

#include "HistoryHtml.h"
#include "HistoryPage.h"
#include "MemoProtocol.h"
#include "Options.h"
#include "Pages.h"
#include "Protocol.h"
#include "TextOps.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <set>

namespace tuvo::test {
namespace {

using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Made a std::string once, so that tests can append a query to it (kPage + "?MKEY=" + key) and
// compare it directly with a Location field.
const std::string kPage(server::kHistoryPath);

// --- A browser, as far as the page can tell ----------------------------------------------------

// The whole reply to a request sent over TLS; the certificate is the test's own and not checked.
RawReply TlsExchange(int port, std::string_view request) {
    // Nothing here asserts: a failed connection returns a default RawReply, and a failed handshake
    // leaves raw empty, so that the caller's own check of the status reports it.
    const int fd = ConnectLoopback(port);
    if (fd < 0)
        return {};
    std::string raw;
    // A client context does not verify the peer unless told to, which is what lets the self-signed
    // certificate through. TLS_client_method settles on a version both ends know.
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
        char buffer[16384];
        // Reads until SSL_read gives zero or less, the end of the connection. That works because
        // Browser::Send asks for Connection: close; on a connection kept open the loop would wait
        // for bytes that do not come.
        for (int n = 0; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;)
            raw.append(buffer, static_cast<std::size_t>(n));
    }
    // SSL_free does not close the descriptor, since SSL_set_fd wraps it without taking ownership;
    // the close below is therefore needed on this path.
    SSL_free(ssl);
    SSL_CTX_free(context);
    ::close(fd);
    auto replies = CutReplies(raw, true);
    return replies.empty() ? RawReply{} : std::move(replies.front());
}

// Joins the fields in the order given: {{"ID", "kim"}, {"PW", "x"}} becomes ID=kim&PW=x. Only the
// values are encoded, so a field name must be one that needs no encoding.
std::string FormBody(const Fields& form) {
    std::string body;
    for (const auto& [name, value] : form) {
        if (!body.empty())
            body += '&';
        body += name + "=" + EncodeQueryValue(value);
    }
    return body;
}

// Keeps the cookies it is given and sends them back; names the service in Host; posts forms with
// the Origin and Sec-Fetch-Site a form of the page's own has.
class Browser {
public:
    // The host carries the port, because an origin is scheme, host and port together: the refusal
    // table has a case that differs from the page in its port alone.
    explicit Browser(int port, bool tls = false)
        : m_port(port), m_tls(tls), m_host("127.0.0.1:" + std::to_string(port)) {}

    // A page the browser got over TLS, its own or a proxy's in front, has an https origin.
    [[nodiscard]] std::string Origin() const { return (m_tls || behindTls ? "https://" : "http://") + m_host; }
    // Worked out at each call, so that a behindTls set after the constructor still changes the
    // scheme of the next post's Origin.
    [[nodiscard]] Fields SameOrigin() const { return {{"Origin", Origin()}, {"Sec-Fetch-Site", "same-origin"}}; }

    // Sends no Origin and no Sec-Fetch-Site unless the caller gives them, unlike the one-argument
    // Post, which adds both.
    RawReply Get(std::string_view target, const Fields& fields = {}) { return Send("GET", target, {}, fields); }
    // fields (Origin, Sec-Fetch-Site) as given; none at all when empty.
    RawReply Post(const Fields& form, const Fields& fields) { return Send("POST", kPage, FormBody(form), fields); }
    RawReply Post(const Fields& form) { return Post(form, SameOrigin()); }

    // Keyed by name alone: Path, Secure and the other attributes are not kept, so a cookie goes
    // out with every target asked for. Public because tests erase a cookie, or put back one the
    // server has ended, to see how the server judges it.
    std::map<std::string, std::string> cookies;
    // A list of pairs and not a map, so that the same field name can be sent twice in a chosen
    // order, as the cases with two X-Forwarded-Proto lines need.
    Fields always; // sent with every request (X-Forwarded-Proto, say)
    // Changes the scheme in Origin() and nothing else; whether the connection itself uses TLS is
    // fixed by m_tls.
    bool behindTls = false;

private:
    // Writes the request by hand, sends it over a connection of its own, then applies the reply's
    // Set-Cookie lines to the jar. Redirects are not followed: a test reads the 303 itself and
    // asks for its Location.
    RawReply Send(std::string_view method, std::string_view target, const std::string& body, const Fields& fields) {
        std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + m_host +
                              "\r\nConnection: close\r\n";
        // Two cookies become "a=1; b=2" in the map's name order. With an empty jar the Cookie line
        // is left out altogether and not sent empty.
        std::string cookie;
        for (const auto& [name, value] : cookies)
            cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;
        if (!cookie.empty())
            request += "Cookie: " + cookie + "\r\n";
        // The fields sent with every request come before those of this call, and within a group
        // the order is kept; a name found in both is sent twice, not replaced.
        for (const auto& group : {always, fields})
            for (const auto& [name, value] : group)
                request += name + ": " + value + "\r\n";
        // The length is counted in bytes after encoding. A GET passes an empty body, so its
        // request ends with the blank line added below.
        if (method == "POST")
            request +=
                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n";
        request += "\r\n" + body;
        RawReply reply = m_tls ? TlsExchange(m_port, request) : RawExchange(m_port, request);
        // For "tuvo_history=abc; Path=/" eq is 12 and end is 16, so the value is the 3 characters
        // from 13. Without a semicolon end is npos, the count becomes huge and substr stops at the
        // end of the line.
        for (const auto& line : reply.cookies) {
            const auto eq = line.find('=');
            const auto end = line.find(';');
            const std::string name = line.substr(0, eq);
            // A server deletes a cookie by sending it again with Max-Age=0. Erasing it here, and
            // not storing an empty value, lets tests ask with contains() whether the browser still
            // has it.
            if (line.find("; Max-Age=0") != std::string::npos)
                cookies.erase(name);
            else
                cookies[name] = line.substr(eq + 1, end - eq - 1);
        }
        return reply;
    }

    int m_port;
    bool m_tls;
    std::string m_host;
};

// A field of a reply's head; empty when absent.
std::string FieldOf(const RawReply& reply, const std::string& name) {
    // Looked up with find, since the reply is const and operator[] would need to insert. The
    // callers pass the names in lower case.
    const auto it = reply.headers.find(name);
    return it == reply.headers.end() ? std::string() : it->second;
}

// The value of the first hidden CSRF field of a page.
std::string CsrfIn(std::string_view page) {
    // Relies on the page writing name directly before value. A page with several forms gives the
    // token of the first one, and the tests use it for whichever action they post.
    return ExtractBetween(page, "name=\"CSRF\" value=\"", "\"");
}

// The element with this id, from its start tag to its end tag (elements of the same tag inside it
// counted).
std::string Element(std::string_view page, std::string_view tag, std::string_view id) {
    // The blank in front and the closing quote make the whole id match: looking for trash-1 does
    // not find trash-12.
    const auto idAt = page.find(" id=\"" + std::string(id) + "\"");
    const std::string open = "<" + std::string(tag);
    const std::string close = "</" + std::string(tag) + ">";
    // The id stands inside the start tag, so the last opening of the tag before it is where the
    // element begins. When the id is missing, npos is passed on and the result is empty, which the
    // tests read as "no such row".
    const auto at = idAt == std::string_view::npos ? idAt : page.rfind(open, idAt);
    if (at == std::string_view::npos)
        return {};
    // The scan starts on the element's own start tag, so depth is 1 before the first end tag is
    // met. For a div holding one div it goes 1, 2, 1, 0 and stops at the outer end tag.
    int depth = 0;
    for (auto next = at; next < page.size();) {
        const auto opens = page.find(open, next);
        const auto closes = page.find(close, next);
        if (closes == std::string_view::npos)
            break;
        // When no further start tag exists, opens is npos and so larger than closes, and the end
        // tag is handled. The decrement in the else-if runs for every end tag, whether or not it
        // turns out to be the last.
        if (opens < closes) {
            ++depth;
            next = opens + open.size();
        } else if (--depth == 0) {
            return std::string(page.substr(at, closes + close.size() - at));
        } else {
            next = closes + close.size();
        }
    }
    // Reached when the end tags run out before depth is back to 0: the rest of the page is
    // returned, so that a failing test still has something to print.
    return std::string(page.substr(at));
}

// The numbers N of id="PREFIXN" in page order.
std::vector<std::string> IdsOf(std::string_view page, std::string_view prefix) {
    std::vector<std::string> ids;
    // The closing quote of the attribute ends the number: with the prefix "version-",
    // id="version-12" yields 12. A page without such ids yields an empty list, so tests check the
    // size before they index.
    const std::string marker = "id=\"" + std::string(prefix);
    for (auto at = page.find(marker); at != std::string_view::npos; at = page.find(marker, at + 1))
        ids.emplace_back(page.substr(at + marker.size(), page.find('"', at + marker.size()) - at - marker.size()));
    return ids;
}

// The attributes of a Set-Cookie value, its name=value left out.
std::set<std::string> Attributes(std::string_view cookie) {
    // "tuvo_login=x; Path=/p; HttpOnly" gives Path=/p and HttpOnly. As a set it compares without
    // regard to order, while an attribute too many still makes it differ. For the last attribute
    // find returns npos and substr takes what is left.
    std::set<std::string> out;
    for (auto at = cookie.find("; "); at != std::string_view::npos; at = cookie.find("; ", at + 2))
        out.emplace(cookie.substr(at + 2, cookie.find("; ", at + 2) - at - 2));
    return out;
}

// --- Fixtures ----------------------------------------------------------------------------------

// The store's clock, which the test moves.
class TestClock {
public:
    // The function returned reads m_now through this at each call, so one Advance is seen at once
    // by every server holding the clock. The TestClock has to be alive for as long as one of them
    // may ask the time.
    [[nodiscard]] server::StoreClock Clock() {
        return [this] {
            return std::chrono::system_clock::time_point(std::chrono::microseconds(m_now.load()));
        };
    }
    // Time stands still between calls, whatever the machine's speed, which is why tests can check
    // a limit to the second. Minutes, seconds and days convert to microseconds without loss.
    void Advance(std::chrono::microseconds by) { m_now += by.count(); }

private:
    // Atomic because the server's threads read it while the test's thread moves it.
    std::atomic<long long> m_now{1'780'000'000'000'000}; // 2026-05-28
};

// What the tests do through the memo protocol and the page.
class HistoryPageFixture : public ServerFixture {
protected:
    // An override in a derived fixture has to call this one, as HistoryPageCookieTest does;
    // otherwise its server is not given the test's clock and Advance has no effect on it.
    void Configure(server::ServerOptions& options) override { options.clock = m_clock.Clock(); }

    // A new memo stored through the protocol; its key.
    std::string StoreAs(const Session& member, std::string_view colour, const std::string& title,
                        std::string_view body) {
        // KeyOf takes a title but no member, so the member is chosen first. The store's reply is
        // just [OK], hence the look-up by title and the distinct titles the tests give their
        // memos.
        Use(member);
        // Key 0, in the target and in the body alike, asks for a new memo; ChangeAs puts the
        // memo's own key in both places. The check is EXPECT because ASSERT cannot be used in a
        // function that returns a value.
        EXPECT_EQ(RawExchange(m_port, RawStore(StoreTarget("0"), StoreBody(member, "0", colour, title, body))).body,
                  "[OK]");
        return KeyOf(title);
    }
    void ChangeAs(const Session& member, const std::string& key, std::string_view colour, std::string_view title,
                  std::string_view body) {
        EXPECT_EQ(RawExchange(m_port, RawStore(StoreTarget(key), StoreBody(member, key, colour, title, body))).body,
                  "[OK]");
    }
    void DeleteAs(const Session& member, const std::string& key) {
        EXPECT_EQ(RawExchange(m_port, RawGet(DeleteTarget(member, key))).body, "[OK]");
    }
    // The protocol's read reply, as the client gets it.
    std::string ReadAs(const Session& member, const std::string& key) {
        // Tests compare this with server::ReadReply(title, body, colour), so a single comparison
        // covers the text and the colour.
        return RawExchange(m_port, RawGet(ReadTarget(member, key))).body;
    }
    bool ListedFor(const Session& member, const std::string& key) {
        // Asks through the protocol and not the page, so that a restore or a refusal is confirmed
        // by what the member's own client would see.
        Use(member);
        const auto list = List();
        return std::any_of(list.begin(), list.end(), [&](const MemoRecord& r) { return r.key == key; });
    }

    // Through the login form, as a browser fills it in; the reply to the form.
    static RawReply LogIn(Browser& browser, std::string_view id, std::string_view password) {
        // The form has to be fetched first: it brings the tuvo_login cookie into the jar and the
        // token that goes with it, and a post without that pair is refused before the password
        // matters. Every call fetches a new form, so repeated attempts differ in nothing but the
        // password.
        const RawReply page = browser.Get(kPage);
        return browser.Post(
            {{"ACTION", "login"}, {"ID", std::string(id)}, {"PW", std::string(password)}, {"CSRF", CsrfIn(page.body)}});
    }
    // A browser logged in as the member, on the overview.
    Browser LoggedIn(const std::string& id, const std::string& password = "secret-pw") {
        // The default password is the one the tests' members have after Join. Because the browser
        // is returned by value, a second call gives a separate jar and a separate session of the
        // same member.
        Browser browser(m_port);
        EXPECT_EQ(LogIn(browser, id, password).status, 303);
        return browser;
    }

    TestClock m_clock;
};

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second
// ::testing::Test beside the one ServerFixture already has.
class HistoryPageTest : public HistoryPageFixture, public ::testing::WithParamInterface<Engine> {
public:
    [[nodiscard]] Engine engine() const override { return GetParam(); }
};

// For tests that run a table of cases: the parameter is a pair of engine and row, the engine going
// to the fixture through engine() and the row to the test through Case().
template <class C>
class HistoryPageCaseTest : public HistoryPageFixture, public ::testing::WithParamInterface<std::tuple<Engine, C>> {
public:
    // The this-> is needed: the base depends on C, so a plain GetParam would not be looked up in
    // it.
    [[nodiscard]] Engine engine() const override { return std::get<0>(this->GetParam()); }
    [[nodiscard]] const C& Case() const { return std::get<1>(this->GetParam()); }
};

// "장보기 & 메모", and a text of three lines with an extension-area syllable ("똠") in its first.
const std::string kTitle = "\xC0\xE5\xBA\xB8\xB1\xE2 & \xB8\xDE\xB8\xF0";
// The title as the page shows it: converted from CP949 to UTF-8 and with its ampersand escaped.
const std::string kTitleUtf8 = "장보기 &amp; 메모";
const std::string kBody = "\x8C\x63 \xBF\xEC\xC0\xAF \xB5\xCE \xB0\xB3\r\n"
                          "\xBB\xA7 (\xB5\xD1\xC2\xB0 \xC1\xD9)\r\n\xB3\xA1";
const std::string kFirstLineUtf8 = "똠 우유 두 개";
const std::string kSecondLineUtf8 = "빵 (둘째 줄)";

// --- The whole road ------------------------------------------------------------------------------

TEST_P(HistoryPageTest, DeletedMemoAndEarlierVersionComeBackByteForByte) {
    const Session kim = Join("kim");
    const std::string key = StoreAs(kim, "3", kTitle, kBody);
    ASSERT_FALSE(key.empty());
    // Read before the deletion and compared again after the restore and after the revert. The
    // check against ReadReply makes sure that the reference is itself right, so that two equally
    // damaged replies cannot pass as equal.
    const std::string original = ReadAs(kim, key);
    ASSERT_EQ(original, server::ReadReply(kTitle, kBody, 3));
    DeleteAs(kim, key);
    ASSERT_FALSE(ListedFor(kim, key));

    // The profile page leads here; logged out, the page is the login form.
    EXPECT_NE(RawExchange(m_port, RawGet("/login/modify.php?ID=kim")).body.find("href=\"/login/history.php\""),
              std::string::npos);
    Browser browser(m_port);
    const RawReply login = browser.Get(kPage);
    ASSERT_EQ(login.status, 200);
    const std::string form = Element(login.body, "form", "login");
    for (const char* part :
         {"method=\"post\" action=\"/login/history.php\"", "<input name=\"ID\"", "<input name=\"PW\" type=\"password\"",
          "name=\"ACTION\" value=\"login\"", "<button type=\"submit\">로그인</button>"})
        EXPECT_NE(form.find(part), std::string::npos) << part << " in " << form;
    ASSERT_TRUE(browser.cookies.contains("tuvo_login"));
    // The token follows from the cookie's value, so the two are good only as a pair; the throttle
    // test posts one without the other and is refused.
    EXPECT_EQ(CsrfIn(form), server::MemoStore::CsrfToken(browser.cookies["tuvo_login"]));

    const RawReply loggedIn =
        browser.Post({{"ACTION", "login"}, {"ID", "kim"}, {"PW", "secret-pw"}, {"CSRF", CsrfIn(login.body)}});
    ASSERT_EQ(loggedIn.status, 303) << loggedIn.body;
    EXPECT_EQ(FieldOf(loggedIn, "location"), kPage);
    ASSERT_TRUE(browser.cookies.contains("tuvo_history"));

    // The trash row: the title and the first line in UTF-8, nothing of the lines after it.
    RawReply overview = browser.Get(kPage);
    ASSERT_EQ(overview.status, 200);
    EXPECT_NE(overview.body.find("<title>투보 메모 되살리기</title>"), std::string::npos);
    EXPECT_NE(overview.body.find("id=\"member\">kim<"), std::string::npos);
    const std::string row = Element(overview.body, "tr", "trash-" + key);
    ASSERT_FALSE(row.empty()) << overview.body;
    EXPECT_NE(row.find(kTitleUtf8), std::string::npos) << row;
    EXPECT_NE(row.find(kFirstLineUtf8), std::string::npos) << row;
    EXPECT_EQ(row.find(kSecondLineUtf8), std::string::npos) << row;
    EXPECT_NE(row.find("<button type=\"submit\">복원</button>"), std::string::npos) << row;
    // The memo was deleted but not changed, so it belongs in the trash and adds nothing to the
    // list of memos with earlier versions.
    EXPECT_NE(overview.body.find("<p id=\"versioned-empty\">"), std::string::npos);

    const RawReply restored = browser.Post({{"ACTION", "restore"}, {"MKEY", key}, {"CSRF", CsrfIn(overview.body)}});
    ASSERT_EQ(restored.status, 303) << restored.body;
    // The outcome travels in the query of the redirect; the page fetched from that address shows
    // the notice.
    EXPECT_EQ(FieldOf(restored, "location"), kPage + "?done=restored");
    overview = browser.Get(FieldOf(restored, "location"));
    EXPECT_NE(overview.body.find("<p id=\"message\" class=\"notice\">"), std::string::npos);
    EXPECT_TRUE(Element(overview.body, "tr", "trash-" + key).empty());
    EXPECT_NE(overview.body.find("휴지통이 비어 있습니다."), std::string::npos);
    // The memo returns under the key it had before, so a client that still knows the key can read
    // it again.
    EXPECT_TRUE(ListedFor(kim, key));
    EXPECT_EQ(ReadAs(kim, key), original);

    // A change through the protocol keeps the text it replaced; reverting brings it back.
    const std::string newTitle = "changed";
    const std::string newBody = "new text\r\n<second>";
    // Replaces title, text and colour together (3 becomes 5), so the comparison with original
    // after the revert shows that the colour comes back as well.
    ChangeAs(kim, key, "5", newTitle, newBody);
    overview = browser.Get(kPage);
    const std::string versioned = Element(overview.body, "li", "memo-" + key);
    EXPECT_NE(versioned.find("<a href=\"/login/history.php?MKEY=" + key + "\">changed</a>"), std::string::npos)
        << versioned;
    RawReply memo = browser.Get(kPage + "?MKEY=" + key);
    ASSERT_EQ(memo.status, 200);
    // The line break stays a CR LF in the markup while the angle brackets are escaped.
    EXPECT_NE(Element(memo.body, "div", "current").find("new text\r\n&lt;second&gt;"), std::string::npos) << memo.body;
    const auto versions = IdsOf(memo.body, "version-");
    ASSERT_EQ(versions.size(), 1u) << memo.body;
    const std::string version = Element(memo.body, "div", "version-" + versions[0]);
    // Unlike the trash row, a version shows all its lines, down to the third.
    EXPECT_NE(version.find(kFirstLineUtf8 + "\r\n" + kSecondLineUtf8 + "\r\n끝"), std::string::npos) << version;
    EXPECT_NE(version.find("<button type=\"submit\">이 판으로 되돌리기</button>"), std::string::npos);

    const RawReply reverted =
        browser.Post({{"ACTION", "revert"}, {"MKEY", key}, {"VERSION", versions[0]}, {"CSRF", CsrfIn(memo.body)}});
    ASSERT_EQ(reverted.status, 303) << reverted.body;
    EXPECT_EQ(FieldOf(reverted, "location"), kPage + "?MKEY=" + key + "&done=reverted");
    EXPECT_EQ(ReadAs(kim, key), original);
    // The text the revert replaced is a version now.
    memo = browser.Get(FieldOf(reverted, "location"));
    // Still one: the version that was brought back has left the list and the text it replaced has
    // entered it. A count of 2 would mean that the revert kept the version it used.
    const auto after = IdsOf(memo.body, "version-");
    ASSERT_EQ(after.size(), 1u) << memo.body;
    EXPECT_NE(Element(memo.body, "div", "version-" + after[0]).find("new text\r\n&lt;second&gt;"), std::string::npos);
}

// --- Refusals ------------------------------------------------------------------------------------

enum class Token { Own, Missing, Wrong, OtherSession };
// The test branches on None and LoggedOut. Idle merely labels a row; what makes the session old is
// the row's idle time.
enum class SessionState { Live, None, Idle, LoggedOut };

struct RefusalCase {
    const char* name;
    // Without this, GoogleTest prints a failing parameter as raw bytes. As a friend defined in the
    // class it is found through the argument's type.
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
    Token csrf;
    SessionState session;
    std::chrono::seconds idle; // how long the session was left before the restore
    const char* origin;        // nullptr: the page's own; "": none sent; "SCHEME://=": the page's host
                               // under another scheme
    const char* fetchSite;     // "": none sent
    int status;
    // Kept unescaped, as the server defines it; the test escapes it before searching the page.
    // Whether it is empty also decides if the memo has to be listed afterwards.
    std::string_view message; // empty: the restore goes through
};

class HistoryPageRefusalTest : public HistoryPageCaseTest<RefusalCase> {};

TEST_P(HistoryPageRefusalTest, RestoresOnlyWithALiveSessionItsTokenAndNoOtherSite) {
    const auto& c = Case();
    const Session kim = Join("kim");
    const std::string key = StoreAs(kim, "2", "deleted", "text");
    DeleteAs(kim, key);
    Browser browser = LoggedIn("kim");
    // Taken while the session is live. In the rows where the session has ended the token is still
    // its own, so the 401 cannot come from a bad token.
    const std::string csrf = CsrfIn(browser.Get(kPage).body);
    ASSERT_FALSE(csrf.empty());

    // Wrong turns the first character into 0 or 1, whichever it is not, so the token surely
    // differs and keeps its length. OtherSession takes the token of a second login by the same
    // member, which shows that a token belongs to a session and not to a member.
    std::string token = csrf;
    if (c.csrf == Token::Missing)
        token.clear();
    else if (c.csrf == Token::Wrong)
        token[0] = token[0] == '0' ? '1' : '0';
    else if (c.csrf == Token::OtherSession)
        token = CsrfIn(LoggedIn("kim").Get(kPage).body);
    if (c.session == SessionState::None)
        browser.cookies.erase("tuvo_history");
    if (c.session == SessionState::LoggedOut) {
        // Saved before the logout, because the reply to it makes the browser drop the cookie.
        // Sending the old value again shows that the server itself has ended the session.
        const std::string cookie = browser.cookies["tuvo_history"];
        const RawReply out = browser.Post({{"ACTION", "logout"}, {"CSRF", csrf}});
        ASSERT_EQ(out.status, 303);
        EXPECT_EQ(FieldOf(out, "location"), kPage + "?done=loggedout");
        EXPECT_FALSE(browser.cookies.contains("tuvo_history"));
        browser.cookies["tuvo_history"] = cookie; // kept by whoever took it
    }
    // The session was last used by the request that fetched the token, so the idle time counts
    // from there: 29 minutes are accepted, 30 minutes and a second are not.
    m_clock.Advance(c.idle);

    Fields fields;
    const std::string own = browser.Origin();
    std::string origin = c.origin == nullptr ? own : c.origin;
    if (origin.ends_with("://="))
        origin = origin.substr(0, origin.size() - 1) + own.substr(own.find("://") + 3);
    if (!origin.empty())
        fields.emplace_back("Origin", origin);
    if (*c.fetchSite != '\0')
        fields.emplace_back("Sec-Fetch-Site", c.fetchSite);
    // For Missing the field is left out altogether and not sent with an empty value.
    const Fields form = token.empty() ? Fields{{"ACTION", "restore"}, {"MKEY", key}}
                                      : Fields{{"ACTION", "restore"}, {"MKEY", key}, {"CSRF", token}};
    const RawReply reply = browser.Post(form, fields);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.message.empty()) {
        EXPECT_EQ(FieldOf(reply, "location"), kPage + "?done=restored");
    } else {
        EXPECT_NE(reply.body.find(server::HtmlEscape(c.message)), std::string::npos) << reply.body;
    }
    // Checked after refusals too: a right status would not help if the memo had been restored all
    // the same.
    EXPECT_EQ(ListedFor(kim, key), c.message.empty());
}

// A refused row changes one thing against the first. The foreign origins come without
// Sec-Fetch-Site, and the cross-site fetch comes with the page's own Origin, so that each field is
// seen to be enough for a refusal by itself. A request with neither is accepted on its token.
const RefusalCase kRefusalCases[] = {
    {"accepted_from_the_page", Token::Own, SessionState::Live, 0s, nullptr, "same-origin", 303, {}},
    {"accepted_without_origin_fields", Token::Own, SessionState::Live, 0s, "", "", 303, {}},
    {"accepted_after_29_idle_minutes", Token::Own, SessionState::Idle, 29min, nullptr, "same-origin", 303, {}},
    {"csrf_missing", Token::Missing, SessionState::Live, 0s, nullptr, "same-origin", 403, server::kMsgFormExpired},
    {"csrf_wrong", Token::Wrong, SessionState::Live, 0s, nullptr, "same-origin", 403, server::kMsgFormExpired},
    {"csrf_of_another_session", Token::OtherSession, SessionState::Live, 0s, nullptr, "same-origin", 403,
     server::kMsgFormExpired},
    {"foreign_origin", Token::Own, SessionState::Live, 0s, "http://evil.example", "", 403, server::kMsgCrossSite},
    {"origin_on_another_port", Token::Own, SessionState::Live, 0s, "http://127.0.0.1:1", "", 403,
     server::kMsgCrossSite},
    {"origin_null", Token::Own, SessionState::Live, 0s, "null", "", 403, server::kMsgCrossSite},
    {"origin_https_on_a_plain_page", Token::Own, SessionState::Live, 0s, "https://=", "", 403, server::kMsgCrossSite},
    {"origin_of_another_scheme", Token::Own, SessionState::Live, 0s, "ftp://=", "", 403, server::kMsgCrossSite},
    {"cross_site_fetch", Token::Own, SessionState::Live, 0s, nullptr, "cross-site", 403, server::kMsgCrossSite},
    {"no_session", Token::Own, SessionState::None, 0s, nullptr, "same-origin", 401, server::kMsgLoginOver},
    {"idle_past_30_minutes", Token::Own, SessionState::Idle, 30min + 1s, nullptr, "same-origin", 401,
     server::kMsgLoginOver},
    {"after_logout", Token::Own, SessionState::LoggedOut, 0s, nullptr, "same-origin", 401, server::kMsgLoginOver},
};

TUVO_ON_ENGINES_WITH(HistoryPageRefusalTest, kRefusalCases);

// Whoever logged in here with a stolen password loses the page once the member changes it, on the
// profile page (ending the client's sessions or not) or by the administrator's command.
struct PasswordChangeCase {
    const char* name;
    friend void PrintTo(const PasswordChangeCase& c, std::ostream* os) { *os << c.name; }
    bool byAdministrator;
    // Concerns the sessions of the memo client alone; those of the history page have to end with
    // either value.
    bool endSessions;
};

class HistoryPagePasswordTest : public HistoryPageCaseTest<PasswordChangeCase> {};

TEST_P(HistoryPagePasswordTest, APasswordChangeEndsEveryHistoryPageSession) {
    const auto& c = Case();
    const Session kim = Join("kim");
    Browser thief = LoggedIn("kim");
    // The logout control is part of the page of a live session, so the tests take its presence or
    // absence as the sign of being logged in.
    ASSERT_NE(thief.Get(kPage).body.find("id=\"logout\""), std::string::npos);
    if (c.byAdministrator) {
        ASSERT_EQ(m_server->store().ResetPassword("kim", "new-secret", c.endSessions), server::AdminResult::Done);
    } else {
        // Sent without a Browser, as this page takes the current password in the form itself. When
        // the client's sessions are to stay, ENDSESSIONS goes out empty.
        const std::string body = FormBody({{"ID", "kim"},
                                           {"PW", "secret-pw"},
                                           {"NEWPW", "new-secret"},
                                           {"NEWPW2", "new-secret"},
                                           {"ENDSESSIONS", c.endSessions ? "1" : ""}});
        const RawReply changed =
            RawExchange(m_port, "POST /login/modify.php HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) +
                                    "\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                    "Content-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
        ASSERT_EQ(changed.status, 200) << changed.body;
    }
    // The jar still holds the tuvo_history cookie, so it is the server that has to reject it.
    const RawReply after = thief.Get(kPage);
    EXPECT_NE(after.body.find("id=\"login\""), std::string::npos) << after.body;
    EXPECT_EQ(after.body.find("id=\"logout\""), std::string::npos);
    // The client's session goes only when asked.
    EXPECT_EQ(m_server->store().Authenticate(kim.id, kim.password, kim.idKey).has_value(), !c.endSessions);
}

const PasswordChangeCase kPasswordChangeCases[] = {
    {"profile_page_keeping_client_sessions", false, false},
    {"profile_page_ending_every_session", false, true},
    {"member_passwd", true, false},
    {"member_passwd_end_sessions", true, true},
};

TUVO_ON_ENGINES_WITH(HistoryPagePasswordTest, kPasswordChangeCases);

TEST_P(HistoryPageTest, ASessionInUseStillEndsTwelveHoursAfterItsLogin) {
    Join("kim");
    Browser browser = LoggedIn("kim");
    // 12 * 60 / 20 - 1 is 35 requests, the last one 700 minutes after the login. The pauses of 20
    // minutes stay below the idle limit of 30, so the idle limit cannot be what ends the session.
    for (int i = 0; i < 12 * 60 / 20 - 1; ++i) {
        m_clock.Advance(20min);
        ASSERT_NE(browser.Get(kPage).body.find("id=\"logout\""), std::string::npos)
            << "after " << (i + 1) * 20 << " min";
    }
    // 700 minutes plus 20 minutes and a second is 12 hours and one second after the login, just
    // past the limit.
    m_clock.Advance(20min + 1s);
    const RawReply over = browser.Get(kPage);
    EXPECT_NE(over.body.find(server::HtmlEscape(server::kMsgLoginOver)), std::string::npos) << over.body;
}

TEST_P(HistoryPageTest, ALinkFromAnotherSiteOpensTheLoginFormAndAnotherSitesScriptReadsNothing) {
    Join("kim");
    Browser browser(m_port);
    ASSERT_EQ(LogIn(browser, "kim", "secret-pw").status, 303);
    // A followed link: the browser says cross-site and, the cookie being SameSite=Strict, sends
    // none; here it is sent anyway, and the page still shows only the login form.
    const RawReply linked = browser.Get(kPage, {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}});
    EXPECT_EQ(linked.status, 200);
    EXPECT_NE(linked.body.find("id=\"login\""), std::string::npos);
    EXPECT_EQ(linked.body.find("id=\"trash"), std::string::npos);
    // The same cookie without the cross-site field still opens the overview: the earlier request
    // was shown the login form but did not cost the member the session.
    EXPECT_EQ(browser.Get(kPage).status, 200);
    EXPECT_NE(browser.Get(kPage).body.find("id=\"trash"), std::string::npos) << "the session was ended";
    // With an Origin field the request looks like a script's fetch and not a followed link, and is
    // answered with 403 where the link got the login form.
    const RawReply read = browser.Get(kPage, {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}});
    EXPECT_EQ(read.status, 403);
    EXPECT_EQ(read.body.find("id=\"trash"), std::string::npos);
}

TEST_P(HistoryPageTest, LoginFormNeedsItsOwnCookieAndCountsTowardsTheProtocolsThrottle) {
    Join("kim");
    // The form's token without the cookie it was made from (a form another site copied).
    Browser stranger(m_port);
    // The token and the password are both right here; what is missing is the cookie alone, so the
    // 403 can have no other cause.
    const std::string csrf = CsrfIn(stranger.Get(kPage).body);
    stranger.cookies.erase("tuvo_login");
    const RawReply forged = stranger.Post({{"ACTION", "login"}, {"ID", "kim"}, {"PW", "secret-pw"}, {"CSRF", csrf}});
    EXPECT_EQ(forged.status, 403);
    EXPECT_NE(forged.body.find(server::HtmlEscape(server::kMsgFormExpired)), std::string::npos);
    EXPECT_FALSE(stranger.cookies.contains("tuvo_history"));

    Browser browser(m_port);
    // Each wrong guess is still answered as a wrong login with 403; the 429 comes after the fifth,
    // even though the password is then the right one.
    for (int i = 0; i < 5; ++i) {
        const RawReply wrong = LogIn(browser, "kim", "guess-" + std::to_string(i));
        EXPECT_EQ(wrong.status, 403) << i;
        EXPECT_NE(wrong.body.find(server::kMsgWrongLogin), std::string::npos) << i;
    }
    // Five wrong passwords on the page: the client's login with the right one is refused too.
    EXPECT_EQ(RawExchange(m_port, RawGet(LoginTarget("kim", "secret-pw"))).body, "AUTH[NO]");
    const RawReply throttled = LogIn(browser, "kim", "secret-pw");
    EXPECT_EQ(throttled.status, 429);
    EXPECT_NE(throttled.body.find(server::HtmlEscape(server::kMsgTooManyAttempts)), std::string::npos);
    EXPECT_FALSE(browser.cookies.contains("tuvo_history"));
}

// --- One member, another's history ---------------------------------------------------------------

TEST_P(HistoryPageTest, AMemberNeverSeesOrTakesBackAnothersTrashOrVersions) {
    const Session kim = Join("kim");
    const Session lee = Join("lee");
    const std::string trashed = StoreAs(kim, "1", "kim deleted", "kim's secret");
    DeleteAs(kim, trashed);
    const std::string changed = StoreAs(kim, "1", "kim changed", "kim's first text");
    ChangeAs(kim, changed, "1", "kim changed", "kim's second text");
    const std::string own = StoreAs(lee, "1", "lee's", "lee's first");
    ChangeAs(lee, own, "1", "lee's", "lee's second");

    // Kim's own page supplies a version id that really exists, so the 404s below come from
    // ownership and not from an id that leads nowhere.
    Browser kimsBrowser = LoggedIn("kim");
    const std::string kimsMemo = kimsBrowser.Get(kPage + "?MKEY=" + changed).body;
    const auto kimsVersions = IdsOf(kimsMemo, "version-");
    ASSERT_EQ(kimsVersions.size(), 1u) << kimsMemo;

    Browser browser = LoggedIn("lee");
    const std::string overview = browser.Get(kPage).body;
    // A valid token of lee's own session: without it the posts would fail with 403 before the
    // question of whose memo it is came up.
    const std::string csrf = CsrfIn(overview);
    EXPECT_NE(overview.find("휴지통이 비어 있습니다."), std::string::npos) << overview;
    // Nothing of lee's contains the letters "kim", so finding them anywhere in the page would mean
    // that a title or text of the other member had got in.
    EXPECT_EQ(overview.find("kim"), std::string::npos) << overview;
    EXPECT_EQ(IdsOf(overview, "memo-"), std::vector<std::string>{own});
    EXPECT_EQ(browser.Get(kPage + "?MKEY=" + changed).status, 404);

    EXPECT_EQ(browser.Post({{"ACTION", "restore"}, {"MKEY", trashed}, {"CSRF", csrf}}).status, 404);
    EXPECT_EQ(
        browser.Post({{"ACTION", "revert"}, {"MKEY", changed}, {"VERSION", kimsVersions[0]}, {"CSRF", csrf}}).status,
        404);
    // kim's version id on lee's own memo is no version of it.
    EXPECT_EQ(browser.Post({{"ACTION", "revert"}, {"MKEY", own}, {"VERSION", kimsVersions[0]}, {"CSRF", csrf}}).status,
              404);

    // From here on the refused posts are shown to have changed nothing: the deleted memo is still
    // in kim's trash, both current texts stand and kim's list of versions is the same.
    EXPECT_FALSE(ListedFor(kim, trashed));
    EXPECT_EQ(ReadAs(kim, changed), server::ReadReply("kim changed", "kim's second text", 1));
    EXPECT_EQ(ReadAs(lee, own), server::ReadReply("lee's", "lee's second", 1));
    const std::string kimsOverview = kimsBrowser.Get(kPage).body;
    EXPECT_FALSE(Element(kimsOverview, "tr", "trash-" + trashed).empty());
    EXPECT_EQ(IdsOf(kimsBrowser.Get(kPage + "?MKEY=" + changed).body, "version-"), kimsVersions);
}

// --- Texts ---------------------------------------------------------------------------------------

TEST_P(HistoryPageTest, TextsAreEscapedAndBytesOfNoCharacterShowAsReplacements) {
    const Session kim = Join("kim");
    const std::string hostile = "<script>alert(\"x\")</script> & 'y'";
    const std::string trashed = StoreAs(kim, "1", hostile, "<b>bold</b> &amp; <img src=x onerror=alert(1)>\r\nmore");
    DeleteAs(kim, trashed);
    // Bytes that form no CP949 character: FF and 80 begin none, B8 at the end lacks its second
    // byte, and FD before 41 makes no pair. Changing the memo next turns this text into a version,
    // which is where it is looked at.
    const std::string broken = StoreAs(kim, "1", "\xFF\x80 x \xB8", "a\xFD\x41 b");
    ChangeAs(kim, broken, "1", "<style>", "<script>");

    Browser browser = LoggedIn("kim");
    const std::string overview = browser.Get(kPage).body;
    const std::string row = Element(overview, "tr", "trash-" + trashed);
    EXPECT_NE(row.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;y&#39;"), std::string::npos)
        << row;
    // An "&amp;" the member typed comes out as "&amp;amp;", so the browser shows the very
    // characters that were typed and does not turn them into a bare ampersand.
    EXPECT_NE(row.find("&lt;b&gt;bold&lt;/b&gt; &amp;amp; &lt;img src=x onerror=alert(1)&gt;"), std::string::npos)
        << row;
    const std::string memo = browser.Get(kPage + "?MKEY=" + broken).body;
    // at(0) throws when the page lists no version, which fails the test; an index out of range
    // would be undefined.
    const std::string version = Element(memo, "div", "version-" + IdsOf(memo, "version-").at(0));
    EXPECT_NE(version.find("\xEF\xBF\xBD\xEF\xBF\xBD x \xEF\xBF\xBD"), std::string::npos) << version;
    // The literal is cut before the A because a hex escape takes in all hex digits after it: \xBDA
    // would be read as one escape.
    EXPECT_NE(version.find("a\xEF\xBF\xBD"
                           "A b"),
              std::string::npos)
        << version;
    EXPECT_NE(Element(memo, "div", "current").find("&lt;style&gt;"), std::string::npos);
    // No script and no inline style anywhere: the policy forbids both, so the page needs neither.
    for (const std::string& page : {overview, memo}) {
        EXPECT_EQ(page.find("<script"), std::string::npos);
        EXPECT_EQ(page.find("<style"), std::string::npos);
        EXPECT_EQ(page.find(" style="), std::string::npos);
        EXPECT_EQ(page.find("<img"), std::string::npos);
        EXPECT_NE(page.find("<link rel=\"stylesheet\" href=\"/login/history.css\">"), std::string::npos);
    }
    const RawReply css = browser.Get("/login/history.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(FieldOf(css, "content-type"), "text/css; charset=utf-8");
    // The texts stand in the page with plain CR LF breaks and not with markup for them; this rule
    // of the style sheet is what makes the browser show them as separate lines.
    EXPECT_NE(css.body.find("white-space:pre-wrap"), std::string::npos);
}

struct ConversionCase {
    const char* name;
    friend void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }
    // Both texts are std::string and not const char*, because one row contains a NUL byte, at
    // which a C string would end.
    std::string cp949;
    std::string utf8;
};

class Cp949ToUtf8Test : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(Cp949ToUtf8Test, Converts) {
    EXPECT_EQ(server::Cp949ToUtf8(GetParam().cp949), GetParam().utf8);
}

// The rows fix how much a bad byte takes with it. A lead byte before an ASCII byte it makes no
// pair with gives one U+FFFD and the ASCII byte stays (FD 41 z becomes U+FFFD A z), so a quote or
// bracket is not swallowed; with a non-ASCII second byte both go into a single U+FFFD (FE FF z
// becomes U+FFFD z).
const ConversionCase kConversionCases[] = {
    {"ascii_and_line_breaks", "memo 1\r\nend\t", "memo 1\r\nend\t"},
    {"hangul", "\xB8\xDE\xB8\xF0", "메모"},
    {"extension_syllables", "\x8C\x63\x81\x41", "똠갂"},
    {"nul_kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    {"lone_lead_at_the_end", "a\xB8", "a\xEF\xBF\xBD"},
    {"lead_before_ascii_keeps_the_ascii", "\xFD\x41z",
     "\xEF\xBF\xBD"
     "Az"},
    {"no_pair_with_a_non_ascii_trail", "\xFE\xFFz", "\xEF\xBF\xBDz"},
    {"bytes_that_lead_nothing", "\x80 \xFF", "\xEF\xBF\xBD \xEF\xBF\xBD"},
    // glibc takes in the bad pair A2 E8 before it fails: only the bytes after it are left, and
    // none of them may go with it.
    {"bad_pair_taken_in_at_the_end", "ab\x9A\x92\xA2\xE8", "ab\xEC\x89\xBE\xEF\xBF\xBD"},
    {"bad_pair_taken_in_before_ascii", "\xA2\xE8\"x", "\xEF\xBF\xBD\"x"},
    {"bad_pair_taken_in_before_a_pair", "\xA2\xE8\xB8\xDE", "\xEF\xBF\xBD메"},
    {"bad_pair_taken_in_before_an_ascii_trail", "\xA2\xE8\x81\x41", "\xEF\xBF\xBD갂"},
    {"bad_pair_taken_in_in_the_middle", "\xB8\xDE\xA2\xE8\xB8\xF0", "메\xEF\xBF\xBD모"},
    {"bad_pair_taken_in_twice", "\xA2\xE8\xA2\xE8", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"bad_pair_taken_in_before_a_bad_byte", "\xA2\xE8\xFFz", "\xEF\xBF\xBD\xEF\xBF\xBDz"},
    {"bad_pair_taken_in_before_a_lone_lead", "\xA2\xE8\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"long_text_across_buffers", std::string(5000, 'x') + "\xB8\xDE\xB8", std::string(5000, 'x') + "메\xEF\xBF\xBD"},
    {"bad_pair_taken_in_after_a_full_buffer", std::string(5000, 'x') + "\xA2\xE8\xB8\xDE",
     std::string(5000, 'x') + "\xEF\xBF\xBD메"},
};

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique, so
// a new row has to be named accordingly.
INSTANTIATE_TEST_SUITE_P(Cases, Cp949ToUtf8Test, ::testing::ValuesIn(kConversionCases),
                         [](const ::testing::TestParamInfo<ConversionCase>& p) { return std::string(p.param.name); });

// --- Cookies and headers -------------------------------------------------------------------------

struct TransportCase {
    const char* name;
    friend void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.name; }
    bool tls;
    const char* trustedProxy;                // nullptr: none
    std::vector<const char*> forwardedProto; // X-Forwarded-Proto lines, in order (none: not sent)
    // The expected result: it decides whether the Secure attribute must be there, and also which
    // scheme the browser puts into its Origin.
    bool secure;
};

class HistoryPageCookieTest : public HistoryPageCaseTest<TransportCase> {
protected:
    void Configure(server::ServerOptions& options) override {
        // Sets the clock first; the lines after it add only what the row asks for.
        HistoryPageFixture::Configure(options);
        const auto& c = Case();
        if (c.trustedProxy != nullptr)
            options.http.trustedProxies = {c.trustedProxy};
        if (c.tls) {
            const std::string dir = m_dir->path();
            // Needs the openssl program on the PATH. -nodes leaves the key unencrypted, as there
            // is nobody to type a passphrase, and the files go into the test's own directory. If
            // the command fails, the ASSERT leaves Configure before the TLS files are set.
            const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                        "-days 1 -subj /CN=localhost -keyout '" +
                                        dir + "/key.pem' -out '" + dir + "/cert.pem' >/dev/null 2>&1";
            ASSERT_EQ(std::system(command.c_str()), 0);
            options.http.tlsCertFile = dir + "/cert.pem";
            options.http.tlsKeyFile = dir + "/key.pem";
        }
    }
};

TEST_P(HistoryPageCookieTest, CookiesAreHttpOnlyStrictToThePageAndSecureOnlyOverTls) {
    const auto& c = Case();
    // The member is made straight in the store, which works the same way whether the server speaks
    // TLS or plain HTTP.
    m_server->store().SetPassword("kim", "secret-pw");
    Browser browser(m_port, c.tls);
    for (const char* line : c.forwardedProto)
        browser.always.emplace_back("X-Forwarded-Proto", line);
    // The browser's Origin has to agree with the scheme the server takes the page to have; an
    // https origin on a page held to be plain HTTP is refused as cross-site, and the login below
    // would fail.
    browser.behindTls = c.secure;
    std::set<std::string> flags = {"Path=/login/history.php", "HttpOnly", "SameSite=Strict"};
    if (c.secure)
        flags.insert("Secure");
    // Used on the page, the redirect after the login and a refusal alike, so the headers have to
    // be set for all of these and not just for a page with status 200.
    const auto expectPageHeaders = [](RawReply& reply) {
        EXPECT_EQ(FieldOf(reply, "content-security-policy"),
                  "default-src 'none'; style-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
        EXPECT_EQ(FieldOf(reply, "x-frame-options"), "DENY");
        EXPECT_EQ(FieldOf(reply, "x-content-type-options"), "nosniff");
        EXPECT_EQ(FieldOf(reply, "referrer-policy"), "same-origin");
        EXPECT_EQ(FieldOf(reply, "cache-control"), "no-store");
        EXPECT_EQ(FieldOf(reply, "content-type"), "text/html; charset=utf-8");
    };

    RawReply page = browser.Get(kPage);
    ASSERT_EQ(page.status, 200) << "no reply over " << c.name;
    expectPageHeaders(page);
    // Exactly one cookie: a visitor who is not logged in gets the login form's cookie and no
    // session yet.
    ASSERT_EQ(page.cookies.size(), 1u);
    EXPECT_TRUE(page.cookies[0].starts_with("tuvo_login="));
    EXPECT_EQ(Attributes(page.cookies[0]), flags) << page.cookies[0];

    RawReply login =
        browser.Post({{"ACTION", "login"}, {"ID", "kim"}, {"PW", "secret-pw"}, {"CSRF", CsrfIn(page.body)}});
    ASSERT_EQ(login.status, 303);
    expectPageHeaders(login);
    ASSERT_EQ(login.cookies.size(), 1u);
    EXPECT_TRUE(login.cookies[0].starts_with("tuvo_history="));
    EXPECT_EQ(Attributes(login.cookies[0]), flags) << login.cookies[0];

    page = browser.Get(kPage);
    ASSERT_EQ(page.status, 200);
    expectPageHeaders(page);
    EXPECT_NE(page.body.find("id=\"logout\""), std::string::npos);
    // No memo 1 was stored here, yet the answer is 403 and not 404: the token is judged before the
    // memo is looked for.
    RawReply refused = browser.Post({{"ACTION", "restore"}, {"MKEY", "1"}, {"CSRF", "forged"}});
    EXPECT_EQ(refused.status, 403);
    expectPageHeaders(refused);

    RawReply out = browser.Post({{"ACTION", "logout"}, {"CSRF", CsrfIn(page.body)}});
    ASSERT_EQ(out.status, 303);
    ASSERT_EQ(out.cookies.size(), 1u);
    EXPECT_TRUE(out.cookies[0].starts_with("tuvo_history=;"));
    // The other attributes must still be there: a browser replaces a cookie only when name, domain
    // and path agree, so a deletion with another Path would leave the session cookie in place.
    flags.insert("Max-Age=0");
    EXPECT_EQ(Attributes(out.cookies[0]), flags) << out.cookies[0];
    EXPECT_NE(browser.Get(kPage).body.find("id=\"login\""), std::string::npos);
}

const TransportCase kTransportCases[] = {
    {"plain_http", false, nullptr, {}, false},
    {"own_tls", true, nullptr, {}, true},
    {"trusted_proxy_over_https", false, "127.0.0.1", {"https"}, true},
    {"trusted_proxy_over_http", false, "127.0.0.1", {"http"}, false},
    {"untrusted_peer_claiming_https", false, "192.0.2.1", {"https"}, false},
    // The proxy appends its line after the client's: the last line is the proxy's say.
    {"client_line_claiming_https_before_the_proxys", false, "127.0.0.1", {"https", "http"}, false},
    {"proxy_line_https_after_the_clients", false, "127.0.0.1", {"http", "https"}, true},
};

TUVO_ON_ENGINES_WITH(HistoryPageCookieTest, kTransportCases);

// --- Keeping and purging -------------------------------------------------------------------------

TEST_P(HistoryPageTest, ExpiredHistoryIsPurgedWhenTheServiceStarts) {
    const Session kim = Join("kim");
    const std::string trashed = StoreAs(kim, "1", "old deleted", "x");
    DeleteAs(kim, trashed);
    const std::string changed = StoreAs(kim, "1", "old changed", "first");
    ChangeAs(kim, changed, "1", "old changed", "second");
    // The storage calls below want the member's number and not the name. 0 stands for a failed
    // look-up, and the next line stops the test on it.
    const long long member = m_server->store().Authenticate(kim.id, kim.password, kim.idKey).value_or(0);
    ASSERT_NE(member, 0);
    EXPECT_EQ(LogText().find("history purge"), std::string::npos) << "nothing had expired at the first start";

    // A month and a day later another instance starts on the database.
    m_clock.Advance(std::chrono::days(31));
    // The log function is called from the other server's threads while this thread searches the
    // text, so both take the mutex.
    std::mutex mutex;
    std::string logged;
    server::ServerOptions options;
    // Both instances work on the same database and share the test's clock, so the later one finds
    // the history 31 days old, one day past the default of 30.
    options.dbPath = m_database->where();
    options.cost = server::MinimumCost();
    options.clock = m_clock.Clock();
    options.log = [&](std::string_view line) {
        std::lock_guard lock(mutex);
        logged.append(line).append("\n");
    };
    server::MemoServer later(options);
    // Port 0 lets the system pick a free one, and the real port is returned. The ASSERT stands
    // before the thread is started: leaving the test with a thread not yet joined would end the
    // whole program.
    ASSERT_GT(later.Bind("127.0.0.1", 0), 0);
    std::thread serving([&later] { later.Serve(); });
    const auto purged = [&] {
        std::lock_guard lock(mutex);
        // One deleted memo and one replaced text make 2. The blank after it keeps a count such as
        // 20 from matching.
        return logged.find("history purge: 2 ") != std::string::npos;
    };
    // Waits at most 500 times 20 ms, ten seconds, and stops as soon as the line appears. The
    // result is checked after the join, so a purge that did not come fails the test without
    // leaving the thread running.
    for (int i = 0; i < 500 && !purged(); ++i)
        std::this_thread::sleep_for(20ms);
    later.Stop();
    serving.join(); // the purge thread waits for its next round no longer than that
    EXPECT_TRUE(purged()) << logged;
    EXPECT_TRUE(later.storage().Trash(member, 10, 100).empty());
    EXPECT_TRUE(later.storage().Versions(member, std::stoll(changed)).empty());
    // The memo that was changed is still live: its old version goes, but the current text has to
    // survive the purge, however old it is.
    const auto kept = later.store().Read(member, std::stoll(changed));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->body, "second");
}

TUVO_ON_ENGINES(HistoryPageTest);

// Has no fixture with a server inside, as its test starts the program as a child process with
// flags of its own.
class HistoryPageFlagsTest : public ::testing::TestWithParam<Engine> {};

TEST(HistoryPageOptionsTest, FlagsAndTheirDefaults) {
    const auto defaults = server::ParseCommandLine({});
    EXPECT_EQ(defaults.historyDays, std::chrono::days(30));
    // The default is 0, yet "--max-history-bytes 0" is among the refused command lines below; for
    // --history-days, 0 is an accepted value.
    EXPECT_EQ(defaults.maxHistoryBytes, 0u);
    const auto set = server::ParseCommandLine({"--history-days", "0", "--max-history-bytes", "4096"});
    EXPECT_EQ(set.historyDays, std::chrono::days(0));
    EXPECT_EQ(set.maxHistoryBytes, 4096u);
    // Out of range, negative, zero, with a unit, and with the value missing: each has to throw and
    // not fall back to the default.
    const std::vector<std::vector<std::string>> bad = {
        {"--history-days", "36501"},  {"--history-days", "-1"},         {"--history-days"},
        {"--max-history-bytes", "0"}, {"--max-history-bytes", "1 MiB"}, {"--max-history-bytes"},
    };
    for (const auto& args : bad)
        EXPECT_THROW((void)server::ParseCommandLine(args), std::invalid_argument) << args[0];
}

// The real binary: --history-days 0 keeps nothing, so a deleted memo never reaches the page.
TEST_P(HistoryPageFlagsTest, NoHistoryDaysKeepsNoTrash) {
    TUVO_SKIP_WITHOUT_CLUSTER(GetParam());
    // The order of these three matters at the end: they are destroyed in reverse, so the service
    // goes before its database and the directory goes last.
    TempDir dir;
    const TestDatabase database(GetParam(), dir.path());
    ServiceChild service(dir.path(), {"--history-days", "0"}, database.where());
    const Session kim = JoinOver(service.port(), "kim");
    const auto stored = RawExchange(service.port(), RawStore(StoreTarget("0"), StoreBody(kim, "0", "1", "gone", "x")));
    ASSERT_EQ(stored.body, "[OK]");
    const std::string list = RawExchange(service.port(), RawGet(ListTarget(kim))).body;
    // Cuts the key out of the raw list reply, which works without a title because the member has
    // just this one memo.
    const std::string key = ExtractBetween(list, kKeyOpen, kKeyClose);
    ASSERT_EQ(RawExchange(service.port(), RawGet(DeleteTarget(kim, key))).body, "[OK]");

    // The login is spelled out because LogIn belongs to HistoryPageFixture, from which this class
    // does not derive.
    Browser browser(service.port());
    const RawReply login = browser.Get(kPage);
    ASSERT_EQ(
        browser.Post({{"ACTION", "login"}, {"ID", "kim"}, {"PW", "secret-pw"}, {"CSRF", CsrfIn(login.body)}}).status,
        303);
    const std::string overview = browser.Get(kPage).body;
    EXPECT_NE(overview.find("<p id=\"trash-empty\">"), std::string::npos) << overview;
}

TUVO_ON_ENGINES(HistoryPageFlagsTest);

} // namespace
} // namespace tuvo::test
