/*
 * Carries out the member's operations as blocking requests, pairing each request builder with the
 * function that cuts or judges its reply. The caller keeps the session from Login and passes it to
 * the later calls.
 */
#include "MemoClient.h"

#include <exception>

namespace tuvo {

std::optional<Session> Login(HttpClient& http, std::string_view typedId, std::string_view typedPassword) {
    return CutLoginReply(http.Get(LoginTarget(typedId, typedPassword)));
}

void FetchMemoList(HttpClient& http, const Session& session, const MemoConsumer& consumer) {
    CutMemoList(http.Get(ListTarget(session)), consumer);
}

MemoContent ReadMemo(HttpClient& http, const Session& session, std::string_view memoKey) {
    return CutMemoReply(http.Get(ReadTarget(session, memoKey)));
}

bool StoreMemo(HttpClient& http, const Session& session, std::string_view memoKey, std::string_view colorIndex,
               std::string_view title, std::string_view body) {
    // Any standard exception becomes false, so false does not prove the memo went unstored: the
    // reply may have been lost after the service took it.
    try {
        return IsStoreAccepted(http.Post(StoreTarget(memoKey), StoreBody(session, memoKey, colorIndex, title, body)));
    } catch (const std::exception&) {
        return false;
    }
}

void DeleteMemo(HttpClient& http, const Session& session, std::string_view memoKey) {
    static_cast<void>(http.Get(DeleteTarget(session, memoKey)));
}

} // namespace tuvo
