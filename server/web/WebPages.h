#pragma once

#include "HistoryPage.h"
#include "HttpCore.h"
#include "MemoStore.h"

#include <string>
#include <utility>

// The pages a browser opens: those of the client's panes and its help, sign-up, the profile's
// password change and the history page.
namespace tuvo::server {

// Whether anybody who reaches the join page may create an account. Closed, the page says so and
// whom to ask (contact, the operator's words; empty: the service's operator), and the form's POST
// creates nobody; members are then added with `tuvo-service member add`.
struct SignUpPolicy {
    bool open = true;
    std::string contact;
};

class WebPages {
public:
    explicit WebPages(MemoStore& store, SignUpPolicy signUp = {})
        : m_store(store), m_signUp(std::move(signUp)), m_history(store) {}

    // Puts every page's route on the core.
    void Route(HttpCore& http);

private:
    static void RoutePanePages(HttpCore& http);
    void RouteAccountPages(HttpCore& http);

    // Sign-up and password change: browser forms from our UTF-8 pages ('+' is a space there).
    [[nodiscard]] HttpReply Join(const HttpRequest& request);
    // What the join page and its POST answer while sign-up is closed.
    [[nodiscard]] HttpReply SignUpClosed(int status) const;
    [[nodiscard]] static HttpReply ProfileForm(const HttpRequest& request);
    [[nodiscard]] HttpReply ChangePassword(const HttpRequest& request);

    MemoStore& m_store;
    SignUpPolicy m_signUp;
    HistoryPage m_history;
};

} // namespace tuvo::server
