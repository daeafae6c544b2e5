#include "HistoryPage.h"

#include "ExportArchive.h"
#include "HistoryHtml.h"
#include "Pages.h"
#include "Protocol.h"
#include "Secrets.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>

namespace tuvo::server {
namespace {

// Nothing but the page's own style sheet and forms posting back to the page: no script, no inline
// style, no framing by other pages.
constexpr const char* kPolicy =
    "default-src 'none'; style-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// Cookie tokens are RandomToken letters and digits; anything else is never looked up.
constexpr std::size_t kMaxTokenBytes = 128;

bool IsToken(std::string_view text) {
    return !text.empty() && text.size() <= kMaxTokenBytes &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Compares every byte whatever the first difference, so the time taken tells nothing of a token.
bool SameSecret(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.empty())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), RFC 3986 section 3.1.
bool IsScheme(std::string_view text) {
    const auto letter = [](char c) {
        return std::isalpha(static_cast<unsigned char>(c)) != 0;
    };
    return !text.empty() && letter(text.front()) && std::all_of(text.begin(), text.end(), [&](char c) {
        return letter(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

HttpReply Page(int status, std::string html) {
    HttpReply reply;
    reply.status = status;
    reply.headers = {{"Cache-Control", "no-store"},
                     {"Content-Security-Policy", kPolicy},
                     {"Content-Type", "text/html; charset=utf-8"},
                     // Not no-referrer: under it browsers send "Origin: null" with the page's own
                     // forms, which the origin check must refuse.
                     {"Referrer-Policy", "same-origin"},
                     {"X-Content-Type-Options", "nosniff"},
                     {"X-Frame-Options", "DENY"}};
    reply.body = std::move(html);
    return reply;
}

HttpReply Message(int status, std::string_view text) {
    return Page(status, HistoryMessageHtml({text, true}));
}

// After a POST: the browser asks for the page again with a GET (RFC 9110 section 15.4.4), so
// reloading it never repeats the action.
HttpReply SeeOther(std::string location) {
    HttpReply reply = Page(303, {});
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

// Scripts cannot read it (HttpOnly), no other site can make a browser send it (SameSite=Strict),
// and it goes nowhere but this page.
std::string CookieLine(std::string_view name, std::string_view value, bool secure, bool expire) {
    std::string line(name);
    line.append("=").append(value).append("; Path=").append(kHistoryPath);
    if (expire)
        line.append("; Max-Age=0");
    line.append("; HttpOnly; SameSite=Strict");
    if (secure)
        line.append("; Secure");
    return line;
}

void SetCookie(HttpReply& reply, std::string line) {
    reply.headers.emplace_back("Set-Cookie", std::move(line));
}

std::string_view DoneText(std::string_view done) {
    if (done == "restored")
        return "메모를 되살렸습니다.";
    if (done == "reverted")
        return "메모를 그 판으로 되돌렸습니다.";
    if (done == "loggedout")
        return "로그아웃했습니다.";
    return {};
}

} // namespace

std::string_view CookieValue(std::string_view cookieField, std::string_view name) {
    while (!cookieField.empty()) {
        const auto end = cookieField.find(';');
        std::string_view pair = cookieField.substr(0, end);
        cookieField = end == std::string_view::npos ? std::string_view{} : cookieField.substr(end + 1);
        while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t'))
            pair.remove_prefix(1);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos || pair.substr(0, eq) != name)
            continue;
        std::string_view value = pair.substr(eq + 1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        return value;
    }
    return {};
}

bool SameOriginRequest(std::string_view origin, std::string_view host, std::string_view secFetchSite, bool secure) {
    if (SameText(secFetchSite, "cross-site"))
        return false;
    if (origin.empty())
        return true;
    // An origin is scheme://host[:port] (RFC 6454 section 6.1); "null" comes from a sandboxed
    // frame, a data: URL or a redirect across sites. No browser sends one without a scheme. A page
    // of this host under the other scheme is another origin: a plain-HTTP page anybody on the path
    // can write into must not post to the TLS one.
    const auto scheme = origin.find("://");
    return scheme != std::string_view::npos && IsScheme(origin.substr(0, scheme)) &&
           SameText(origin.substr(0, scheme), secure ? "https" : "http") && !host.empty() &&
           SameText(origin.substr(scheme + 3), host);
}

HttpReply HistoryPage::LoginPage(const HttpRequest& request, int status, std::string_view message, bool error,
                                 bool endSessionCookie) {
    // The login form's CSRF token is a double submit: the form carries the token of a cookie
    // that only this site's pages can have set. A cookie already there is kept, so two open tabs
    // both stay good.
    std::string loginToken(CookieValue(request.cookie, kLoginCookie));
    if (!IsToken(loginToken))
        loginToken = RandomToken(32);
    HttpReply reply = Page(status, HistoryLoginHtml(MemoStore::CsrfToken(loginToken), {message, error}));
    SetCookie(reply, CookieLine(kLoginCookie, loginToken, request.secure, false));
    if (endSessionCookie)
        SetCookie(reply, CookieLine(kSessionCookie, "", request.secure, true));
    return reply;
}

HttpReply HistoryPage::Get(const HttpRequest& request) {
    // A link from another site may open the page, and always gets the login form (browsers send
    // no SameSite=Strict cookie then anyway); a read from another site's script gets nothing.
    if (!SameOriginRequest(request.origin, request.host, {}, request.secure))
        return Message(403, kMsgCrossSite);
    const Params query = ParseParams(QueryOf(request.target), true).value_or(Params{});
    const std::string_view done = DoneText(Param(query, "done"));
    if (!SameOriginRequest({}, request.host, request.secFetchSite, request.secure))
        return LoginPage(request, 200, {}, false, false);
    const std::string_view token = CookieValue(request.cookie, kSessionCookie);
    const auto session = IsToken(token) ? m_store.AuthenticateWeb(token) : std::nullopt;
    if (!session) {
        if (!token.empty())
            return LoginPage(request, 200, kMsgLoginOver, true, true);
        return LoginPage(request, 200, done, false, false);
    }
    if (query.contains("MKEY")) {
        const auto key = ParseMemoKey(Param(query, "MKEY"));
        const auto history = key ? m_store.History(session->member, *key) : std::nullopt;
        if (!history)
            return Message(404, "찾는 메모가 없습니다. 지웠다면 휴지통에 있습니다.");
        return Page(200, HistoryMemoHtml(*session, *key, *history, {done, false}));
    }
    return Page(200, HistoryOverviewHtml(*session, m_store.Trash(session->member),
                                         m_store.VersionedMemos(session->member), {done, false}));
}

HttpReply HistoryPage::Post(const HttpRequest& request) {
    if (!SameOriginRequest(request.origin, request.host, request.secFetchSite, request.secure))
        return Message(403, kMsgCrossSite);
    const auto form = ParseParams(request.body, true);
    if (!form)
        return Message(400, "보낸 내용을 읽을 수 없습니다.");
    const std::string_view action = Param(*form, "ACTION");
    const std::string_view csrf = Param(*form, "CSRF");

    if (action == "login") {
        const std::string_view loginToken = CookieValue(request.cookie, kLoginCookie);
        if (!IsToken(loginToken) || !SameSecret(csrf, MemoStore::CsrfToken(loginToken)))
            return LoginPage(request, 403, kMsgFormExpired, true, false);
        const auto password = Utf8ToCp949(Param(*form, "PW"));
        if (!password)
            return LoginPage(request, 400, "비밀번호에 쓸 수 없는 글자가 있습니다.", true, false);
        const WebLogin login = m_store.LoginWeb(Param(*form, "ID"), *password, request.peer);
        switch (login.result) {
        case WebLoginResult::LoggedIn: {
            HttpReply reply = SeeOther(std::string(kHistoryPath));
            SetCookie(reply, CookieLine(kSessionCookie, login.token, request.secure, false));
            return reply;
        }
        case WebLoginResult::Refused:
            return LoginPage(request, 403, kMsgWrongLogin, true, false);
        case WebLoginResult::Throttled:
            return LoginPage(request, 429, kMsgTooManyAttempts, true, false);
        }
        return LoginPage(request, 403, kMsgWrongLogin, true, false);
    }

    const std::string_view token = CookieValue(request.cookie, kSessionCookie);
    const auto session = IsToken(token) ? m_store.AuthenticateWeb(token) : std::nullopt;
    if (!session)
        return LoginPage(request, 401, kMsgLoginOver, true, !token.empty());
    if (!SameSecret(csrf, session->csrf))
        return Message(403, kMsgFormExpired);

    const auto key = ParseMemoKey(Param(*form, "MKEY"));
    if (action == "logout") {
        m_store.LogoutWeb(token);
        HttpReply reply = SeeOther(std::string(kHistoryPath) + "?done=loggedout");
        SetCookie(reply, CookieLine(kSessionCookie, "", request.secure, true));
        return reply;
    }
    if (action == "export") {
        // Everything the member has, as one download; a no-store page that saves a file. The ZIP
        // is written as it is read, a piece each time the last one went out, on the worker pool
        // (never here, on the hashing pool's threads), and counts among the member's long replies.
        const long long now =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        const long long member = session->member;
        auto archive = std::make_shared<ExportArchive>(
            [&store = m_store, member](ExportPart part, const ExportCursor& after, std::size_t limit,
                                       std::size_t textBytes, const auto& row) {
                return store.ExportPage(member, part, after, limit, textBytes, row);
            },
            now);
        HttpReply reply = Page(200, {});
        reply.stream = [archive](std::string& out) {
            return archive->Next(out);
        };
        reply.streamOwner = "member " + std::to_string(member);
        for (auto& [name, value] : reply.headers)
            if (name == "Content-Type")
                value = "application/zip";
        // The ID is [A-Za-z0-9_.-]: safe in a quoted file name as it stands.
        reply.headers.emplace_back("Content-Disposition",
                                   "attachment; filename=\"tuvo-" + session->login + "-" + TodayText() + ".zip\"");
        return reply;
    }
    if (action == "restore") {
        switch (key ? m_store.RestoreFromTrash(session->member, *key) : RestoreResult::NotFound) {
        case RestoreResult::Restored:
            return SeeOther(std::string(kHistoryPath) + "?done=restored");
        case RestoreResult::OverQuota:
            return Message(409, "메모 수나 바이트 한도를 넘게 되어 되살릴 수 없습니다. 다른 메모를 지운 뒤 "
                                "다시 하세요.");
        case RestoreResult::NotFound:
            break;
        }
        return Message(404, "휴지통에 그 메모가 없습니다.");
    }
    if (action == "revert") {
        const auto version = ParseMemoKey(Param(*form, "VERSION"));
        switch (key && version ? m_store.RestoreVersion(session->member, *key, *version) : RestoreResult::NotFound) {
        case RestoreResult::Restored:
            return SeeOther(std::string(kHistoryPath) + "?MKEY=" + std::to_string(*key) + "&done=reverted");
        case RestoreResult::OverQuota:
            return Message(409, "바이트 한도를 넘게 되어 그 판으로 되돌릴 수 없습니다.");
        case RestoreResult::NotFound:
            break;
        }
        return Message(404, "그 메모나 판이 없습니다.");
    }
    return Message(400, "알 수 없는 요청입니다.");
}

HttpReply HistoryPage::StyleSheet() {
    HttpReply reply = Page(200, std::string(HistoryStyleSheet()));
    for (auto& [name, value] : reply.headers) {
        if (name == "Content-Type")
            value = "text/css; charset=utf-8";
        else if (name == "Cache-Control")
            value = "no-cache";
    }
    return reply;
}

} // namespace tuvo::server
