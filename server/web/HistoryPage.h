#pragma once

#include "HttpCore.h"
#include "MemoStore.h"

#include <string>
#include <string_view>

// /login/history.php: a member logs in with a browser and takes back deleted memos and earlier
// versions. Browser-facing, so it guards itself the way a page with a session must: a session
// cookie that scripts cannot read and other sites cannot make a browser send (SameSite=Strict),
// a CSRF token in every form, requests another site made a browser send refused outright, and a
// policy that lets the page run no script at all.
namespace tuvo::server {

// The session's cookie (the token LoginWeb handed out) and the login form's double-submit cookie.
inline constexpr std::string_view kSessionCookie = "tuvo_history";
inline constexpr std::string_view kLoginCookie = "tuvo_login";

// The value of a cookie in a Cookie field ("a=1; b=2"); empty when absent. The first one wins.
[[nodiscard]] std::string_view CookieValue(std::string_view cookieField, std::string_view name);

// False for a request another site had a browser send: an Origin that is "null", names another
// scheme than the connection's (https when secure, else http) or another host[:port] than the Host
// field, or Sec-Fetch-Site: cross-site. Requests without either field (not from a browser, or an
// older one) pass; the history page's forms still need the CSRF token.
[[nodiscard]] bool SameOriginRequest(std::string_view origin, std::string_view host, std::string_view secFetchSite,
                                     bool secure);

class HistoryPage {
public:
    explicit HistoryPage(MemoStore& store) : m_store(store) {}

    // The login page, the overview of trash and versioned memos, or one memo's versions (?MKEY=).
    [[nodiscard]] HttpReply Get(const HttpRequest& request);
    // ACTION login, logout, restore (MKEY) or revert (MKEY, VERSION); each but login needs a live
    // session and its CSRF token. Success answers 303 to the page.
    [[nodiscard]] HttpReply Post(const HttpRequest& request);
    [[nodiscard]] static HttpReply StyleSheet();

private:
    [[nodiscard]] HttpReply LoginPage(const HttpRequest& request, int status, std::string_view message, bool error,
                                      bool endSessionCookie);

    MemoStore& m_store;
};

} // namespace tuvo::server
