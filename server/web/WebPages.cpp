#include "WebPages.h"

#include "HistoryHtml.h"
#include "HttpReplies.h"
#include "Pages.h"
#include "Protocol.h"

#include <string>
#include <string_view>
#include <utility>

namespace tuvo::server {
namespace {

constexpr std::string_view kMsgUnreadable = "보낸 내용을 읽을 수 없습니다.";
constexpr std::string_view kMsgUnwritablePassword = "비밀번호에 쓸 수 없는 글자가 있습니다.";

HttpReply Html(int status, std::string page) {
    HttpReply reply;
    reply.status = status;
    // No other site may frame a page (clickjacking of the join and password forms), and nothing
    // is sniffed as another type.
    reply.headers = {{"Cache-Control", "no-store"},
                     {"Content-Security-Policy",
                      "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'"},
                     {"Content-Type", "text/html; charset=utf-8"},
                     {"X-Content-Type-Options", "nosniff"},
                     {"X-Frame-Options", "DENY"}};
    reply.body = std::move(page);
    return reply;
}

// What a form's answer page says besides its link back.
struct Outcome {
    int status;
    std::string_view heading;
    std::string_view message;
};

// A refused sign-up; Created has a page of its own.
Outcome SignUpOutcome(SignUpResult result) {
    switch (result) {
    case SignUpResult::Created:
        break;
    case SignUpResult::Taken:
        return {409, "가입 실패", "이미 쓰이고 있는 아이디입니다."};
    case SignUpResult::BadId:
        return {400, "가입 실패", "아이디는 영문, 숫자, _ . - 로 1자에서 32자까지입니다."};
    case SignUpResult::BadPassword:
        return {400, "가입 실패", "비밀번호는 4자에서 128바이트까지입니다."};
    case SignUpResult::BadCharacters:
        return {400, "가입 실패", kMsgPasswordCharacters};
    case SignUpResult::Throttled:
        return {429, "가입 실패", "가입 신청이 너무 많이 들어왔습니다. 한 시간쯤 뒤에 다시 하세요."};
    case SignUpResult::NoRoom:
        return {507, "가입 실패",
                "이 서비스의 저장 공간이 모자라 지금은 가입을 받지 않습니다. 운영하는 분에게 알려 주세요."};
    }
    return {400, "가입 실패", kMsgUnreadable};
}

Outcome ChangeOutcome(ChangeResult result) {
    switch (result) {
    case ChangeResult::Changed:
        return {200, "변경 완료", "비밀번호가 바뀌었습니다."};
    case ChangeResult::Refused:
        return {403, "변경 실패", "아이디 또는 현재 비밀번호가 맞지 않습니다."};
    case ChangeResult::BadPassword:
        return {400, "변경 실패", "새 비밀번호는 4자에서 128바이트까지입니다."};
    case ChangeResult::BadCharacters:
        return {400, "변경 실패", kMsgPasswordCharacters};
    case ChangeResult::Throttled:
        return {429, "변경 실패", kMsgTooManyAttempts};
    }
    return {400, "변경 실패", kMsgUnreadable};
}

HttpReply JoinResult(const Outcome& outcome) {
    return Html(outcome.status,
                ResultPage(outcome.heading, outcome.message, "/login/join.htm", "신규가입으로 돌아가기"));
}

HttpReply JoinRefused(std::string_view message) {
    return JoinResult({400, "가입 실패", message});
}

// A form another site's page made the browser post: refused before anything of it is read, so no
// page elsewhere signs somebody up or changes a password with guesses from a visitor's browser.
bool FromAnotherSite(const HttpRequest& request) {
    return !SameOriginRequest(request.origin, request.host, request.secFetchSite, request.secure);
}

} // namespace

void WebPages::Route(HttpCore& http) {
    RoutePanePages(http);
    RouteAccountPages(http);
}

// Pages of the panes and the external browser: no database, answered on the I/O thread.
void WebPages::RoutePanePages(HttpCore& http) {
    // Each depends on its target alone: the core keeps the replies it gave, ready to send.
    http.HandlePage("/tuvo/notice.php", [](const HttpRequest& req) {
        const auto q = ParseParams(QueryOf(req.target));
        return Html(200, NoticePage(q ? Param(*q, "VERSION") : std::string_view{}));
    });
    http.HandlePage(std::string(kLinksPath), [](const HttpRequest&) { return Html(200, LinksPage()); });
    http.HandlePage(std::string(kBannerPath), [](const HttpRequest&) { return Html(200, BannerPage()); });
    http.HandlePage("/util/help_tuvo.php", [](const HttpRequest& req) {
        const auto q = ParseParams(QueryOf(req.target));
        return Html(200, HelpPage(q ? Param(*q, "VERSION") : std::string_view{}));
    });
}

void WebPages::RouteAccountPages(HttpCore& http) {
    http.Handle("GET", "/login/join.htm", Pool::Io,
                [this](const HttpRequest&) { return m_signUp.open ? Html(200, JoinPage()) : SignUpClosed(200); });
    http.Handle("POST", "/login/join.php", Pool::Hashing, [this](const HttpRequest& req) { return Join(req); });
    // Closed: refused on the head, before a byte of the form is read.
    http.RefuseBeforeBody("POST", "/login/join.php", [this](const HttpRequest&) -> std::optional<HttpReply> {
        if (m_signUp.open)
            return std::nullopt;
        return SignUpClosed(403);
    });
    http.Handle("GET", "/login/modify.php", Pool::Io, &WebPages::ProfileForm);
    http.Handle("POST", "/login/modify.php", Pool::Hashing,
                [this](const HttpRequest& req) { return ChangePassword(req); });

    // Deleted memos and earlier versions, for a member logged in with a browser. A login hashes;
    // the other actions are short database work the hashing pool's spare threads take at once.
    http.Handle("GET", std::string(kHistoryPath), Pool::Worker,
                [this](const HttpRequest& req) { return m_history.Get(req); });
    http.Handle("POST", std::string(kHistoryPath), Pool::Hashing,
                [this](const HttpRequest& req) { return m_history.Post(req); });
    http.Handle("GET", std::string(kHistoryStylePath), Pool::Io,
                [](const HttpRequest&) { return HistoryPage::StyleSheet(); });
}

HttpReply WebPages::SignUpClosed(int status) const {
    const std::string whom = m_signUp.contact.empty() ? std::string("이 서비스를 운영하는 분") : m_signUp.contact;
    return Html(status, ResultPage("신규가입 안 함",
                                   "이 서비스는 지금 신규가입을 받지 않습니다. 가입하려면 " + whom + "에게 문의하세요.",
                                   "/util/help_tuvo.php?VERSION=0.9x", "투보란?"));
}

HttpReply WebPages::Join(const HttpRequest& request) {
    // Closed: refused before the body is even looked at, so no form of any shape creates a member.
    if (!m_signUp.open)
        return SignUpClosed(403);
    if (FromAnotherSite(request))
        return JoinResult({403, "가입 실패", kMsgCrossSite});
    if (IsMultipart(request.contentType))
        return UnsupportedMediaReply();
    const auto form = ParseParams(request.body, true);
    if (!form)
        return JoinRefused(kMsgUnreadable);
    const std::string_view id = Param(*form, "ID");
    const auto pw = Utf8ToCp949(Param(*form, "PW"));
    const auto pw2 = Utf8ToCp949(Param(*form, "PW2"));
    if (!pw || !pw2)
        return JoinRefused(kMsgUnwritablePassword);
    if (*pw != *pw2)
        return JoinRefused("비밀번호와 비밀번호 확인이 서로 다릅니다.");
    const SignUpResult result = m_store.SignUpFrom(id, *pw, request.peer);
    if (result != SignUpResult::Created)
        return JoinResult(SignUpOutcome(result));
    return Html(200, ResultPage("가입 완료", "가입되었습니다. 투보에서 아이디 " + std::string(id) + " 로 로그인하세요.",
                                "/util/help_tuvo.php?VERSION=0.9x", "투보란?"));
}

HttpReply WebPages::ProfileForm(const HttpRequest& request) {
    const auto q = ParseParams(QueryOf(request.target));
    const std::string_view id = q ? Param(*q, "ID") : std::string_view{};
    if (id.empty())
        return Html(400, ResultPage("자기정보변경", "아이디가 없습니다. 투보에서 로그인한 뒤 다시 여세요.",
                                    "/login/join.htm", "신규가입"));
    return Html(200, ProfilePage(id));
}

HttpReply WebPages::ChangePassword(const HttpRequest& request) {
    if (FromAnotherSite(request))
        return Html(403, ResultPage("변경 실패", kMsgCrossSite, "/login/join.htm", "신규가입"));
    if (IsMultipart(request.contentType))
        return UnsupportedMediaReply();
    const auto form = ParseParams(request.body, true);
    const std::string id = form ? std::string(Param(*form, "ID")) : std::string();
    // Back to the member's form; an ID that is none goes nowhere near the link.
    const std::string back = "/login/modify.php?ID=" + (IsValidMemberId(id) ? id : std::string());
    const auto page = [&back](const Outcome& outcome) {
        return Html(outcome.status, ResultPage(outcome.heading, outcome.message, back, "자기정보변경으로 돌아가기"));
    };
    if (!form)
        return page({400, "변경 실패", kMsgUnreadable});
    const auto current = Utf8ToCp949(Param(*form, "PW"));
    const auto next = Utf8ToCp949(Param(*form, "NEWPW"));
    const auto next2 = Utf8ToCp949(Param(*form, "NEWPW2"));
    if (!current || !next || !next2)
        return page({400, "변경 실패", kMsgUnwritablePassword});
    if (*next != *next2)
        return page({400, "변경 실패", "새 비밀번호와 확인이 서로 다릅니다."});
    const bool endSessions = !Param(*form, "ENDSESSIONS").empty();
    return page(ChangeOutcome(m_store.ChangePassword(id, *current, *next, endSessions, request.peer)));
}

} // namespace tuvo::server
