#pragma once

#include "HttpCore.h"
#include "MemoStore.h"
#include "Protocol.h"

// The client's memo endpoints, /tuvo/module-*.php. A request the client could have sent gets a
// protocol answer (refusals included) with status 200; only bytes the client never produces (a
// broken %-escape, a multipart body) get 4xx.
namespace tuvo::server {

class MemoEndpoints {
public:
    explicit MemoEndpoints(MemoStore& store) : m_store(store) {}

    // Puts the endpoints' routes on the core.
    void Route(HttpCore& http);

private:
    [[nodiscard]] HttpReply Login(const HttpRequest& request);
    [[nodiscard]] HttpReply List(const HttpRequest& request);
    [[nodiscard]] HttpReply Read(const HttpRequest& request);
    // module-write.php (isNew) and module-modify.php.
    [[nodiscard]] HttpReply Store(const HttpRequest& request, bool isNew);
    [[nodiscard]] bool StoreMemo(const Params& body, bool isNew);
    [[nodiscard]] HttpReply Delete(const HttpRequest& request);

    MemoStore& m_store;
};

} // namespace tuvo::server
