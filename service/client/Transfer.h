#pragma once

#include "ServiceConfig.h"
#include "WireRequest.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// Inside the client library only: one request's curl handle and everything curl reads or writes
// while it runs. The blocking client performs it at once; the exchange queue runs many at a time.
namespace tuvo::detail {

// Once per process, before the first handle.
void InitCurl();

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using Clock = std::chrono::steady_clock;

// What the callbacks gather while a reply comes in.
struct Reply {
    std::string body;
    std::string statusLine; // of the final (non-1xx) response, without CR LF
    bool hasLocation = false;
    // The blank line that ends the header block arrived; a reply cut off before it is no reply.
    bool headersComplete = false;
    // Content-Length as announced; badLength when it is not one plain decimal number (curl reads
    // "0x10" as 0 and "2abc" as 2) or when two lines disagree.
    std::optional<std::uint64_t> contentLength;
    bool badLength = false;
    bool chunked = false;
    bool tooLarge = false;
    bool stalled = false;
    std::size_t maxBody = 0;
    // When a byte last moved either way, and how long without one ends the request.
    Clock::time_point lastActivity = Clock::now();
    Clock::duration stallLimit{};
    curl_off_t movedSoFar = 0;
};

// Set up in full by the constructor; curl holds pointers into it, so it never moves.
class Transfer {
public:
    // Throws ServiceError when curl cannot take the request.
    Transfer(const ServiceConfig& config, const WireRequest& request);
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    [[nodiscard]] CURL* handle() const { return m_curl.get(); }

    // The reply body once curl is done with code. Throws ServiceError for every reply that was
    // not received whole and good.
    [[nodiscard]] std::string Finish(CURLcode code);

    // After a failed Finish: true when the service answered with a whole, final status of its own
    // (a refusal such as 404), false when no such answer came (no connection, a timeout, a reply
    // cut short, or a gateway's 502, 503 or 504 saying the service is not there).
    [[nodiscard]] bool Answered() const { return m_answered; }

private:
    std::unique_ptr<CURL, CurlDeleter> m_curl;
    std::unique_ptr<curl_slist, SlistDeleter> m_headers;
    std::unique_ptr<curl_slist, SlistDeleter> m_connectTo;
    std::string m_url;
    std::string m_target;
    std::string m_scheme;
    std::string m_caFile;
    std::string m_payload;
    Reply m_reply;
    char m_errorText[CURL_ERROR_SIZE] = {};
    bool m_answered = false;
};

} // namespace tuvo::detail
