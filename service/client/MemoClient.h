#pragma once

#include "HttpClient.h"
#include "MemoProtocol.h"

#include <optional>
#include <string_view>

// The member's requests, blocking, over an HttpClient: for tests, tools and benchmarks. The windows
// build the same requests and cut the same replies, but send them through an ExchangeQueue.
namespace tuvo {

// The session the service grants; nullopt when it refuses the ID or password. Throws ServiceError
// when there is no verdict.
[[nodiscard]] std::optional<Session> Login(HttpClient& http, std::string_view typedId, std::string_view typedPassword);

// Gets the member's list and cuts it. Throws ServiceError before any record on a failed request.
void FetchMemoList(HttpClient& http, const Session& session, const MemoConsumer& consumer);

// Throws ServiceError.
[[nodiscard]] MemoContent ReadMemo(HttpClient& http, const Session& session, std::string_view memoKey);

// True when the service took the memo; false on any failure, on the refusal and on a reply without
// a verdict.
[[nodiscard]] bool StoreMemo(HttpClient& http, const Session& session, std::string_view memoKey,
                             std::string_view colorIndex, std::string_view title, std::string_view body);

// The reply is not read. Throws ServiceError.
void DeleteMemo(HttpClient& http, const Session& session, std::string_view memoKey);

} // namespace tuvo
