#pragma once

#include "HistoryPage.h"
#include "HttpCore.h"
#include "MemoStore.h"

// The pages a browser opens: those of the client's panes and its help, sign-up, the profile's
// password change and the history page.
namespace tuvo::server {

class WebPages {
public:
    explicit WebPages(MemoStore& store) : m_store(store), m_history(store) {}

    // Puts every page's route on the core.
    void Route(HttpCore& http);

private:
    static void RoutePanePages(HttpCore& http);
    void RouteAccountPages(HttpCore& http);

    // Sign-up and password change: browser forms from our UTF-8 pages ('+' is a space there).
    [[nodiscard]] HttpReply Join(const HttpRequest& request);
    [[nodiscard]] static HttpReply ProfileForm(const HttpRequest& request);
    [[nodiscard]] HttpReply ChangePassword(const HttpRequest& request);

    MemoStore& m_store;
    HistoryPage m_history;
};

} // namespace tuvo::server
