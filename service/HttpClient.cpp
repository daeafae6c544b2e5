#include "HttpClient.h"

#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace tuvo {
namespace {

constexpr std::string_view kAccept = "text/html, */*";
constexpr std::string_view kUserAgent = "Mozilla/3.0 (compatible; Indy Library)";

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const auto a = static_cast<unsigned char>(text[i]);
        const auto b = static_cast<unsigned char>(prefix[i]);
        if (std::tolower(a) != std::tolower(b))
            return false;
    }
    return true;
}

// The value of a header line "Name: value\r\n", without the blanks around it.
std::string_view HeaderValue(std::string_view line, std::size_t nameLength) {
    std::string_view value = line.substr(nameLength);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() &&
           (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    return value;
}

// RFC 7230 3.3.2: Content-Length = 1*DIGIT.
void NoteContentLength(Reply& reply, std::string_view value) {
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() ||
        (reply.contentLength && *reply.contentLength != length)) {
        reply.badLength = true;
        return;
    }
    reply.contentLength = length;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* reply = static_cast<Reply*>(user);
    reply->lastActivity = Clock::now();
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response begins (a 1xx may precede the final one): start over.
        reply->statusLine = std::string(line.substr(0, line.find_first_of("\r\n")));
        reply->hasLocation = false;
        reply->headersComplete = false;
        reply->contentLength.reset();
        reply->badLength = false;
        reply->chunked = false;
    } else if (line == "\r\n" || line == "\n") {
        reply->headersComplete = true;
    } else if (StartsWithNoCase(line, "location:")) {
        reply->hasLocation = true;
    } else if (StartsWithNoCase(line, "content-length:")) {
        NoteContentLength(*reply, HeaderValue(line, std::string_view("content-length:").size()));
    } else if (StartsWithNoCase(line, "transfer-encoding:")) {
        reply->chunked = true;
    }
    return size * count;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* reply = static_cast<Reply*>(user);
    const std::size_t n = size * count;
    if (reply->body.size() + n > reply->maxBody) {
        reply->tooLarge = true;
        return 0; // makes curl fail the transfer
    }
    reply->body.append(data, n);
    return n;
}

// curl's own low-speed check averages over a window of several seconds, so a stall after a burst
// is noticed late and a slow but steady trickle is cut off; a stall here means no byte at all.
// Header lines count too: curl's counters hold body bytes only.
int OnProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* reply = static_cast<Reply*>(user);
    const auto now = Clock::now();
    if (downloaded + uploaded != reply->movedSoFar) {
        reply->movedSoFar = downloaded + uploaded;
        reply->lastActivity = now;
    } else if (reply->stallLimit.count() > 0 && now - reply->lastActivity >= reply->stallLimit) {
        reply->stalled = true;
        return 1; // makes curl fail the transfer
    }
    return 0;
}

// "404 Not Found" from "HTTP/1.1 404 Not Found".
std::string StatusLessVersion(std::string_view statusLine) {
    const auto space = statusLine.find(' ');
    return std::string(space == std::string_view::npos ? statusLine : statusLine.substr(space + 1));
}

std::string ConnectionFailureText(CURL* curl, CURLcode code, const char* detail) {
    long osErrno = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
    if (osErrno != 0)
        return "Socket Error # " + std::to_string(osErrno) + "\r" + std::strerror(static_cast<int>(osErrno)) + ".";
    return *detail ? std::string(detail) : std::string(curl_easy_strerror(code));
}

void Check(CURLcode code) {
    if (code != CURLE_OK)
        throw ServiceError(curl_easy_strerror(code));
}

} // namespace

std::string BuildRequest(HttpMethod method, std::string_view host, std::string_view target,
                         std::string_view contentType, std::string_view bodyLine) {
    const bool post = method == HttpMethod::Post;
    std::string out;
    out.reserve(256 + target.size() + bodyLine.size());
    out += post ? "POST " : "GET ";
    out += target;
    out += post ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
    out += "Host: ";
    out += host;
    out += "\r\nAccept: ";
    out += kAccept;
    out += "\r\nUser-Agent: ";
    out += kUserAgent;
    out += "\r\n";
    if (!contentType.empty()) {
        out += "Content-Type: ";
        out += contentType;
        out += "\r\n";
    }
    if (post) {
        out += "Content-Length: " + std::to_string(bodyLine.size() + 2) + "\r\n";
    }
    out += "\r\n";
    if (post) {
        out += bodyLine;
        out += "\r\n";
    }
    return out;
}

HttpClient::HttpClient(std::string contentType, ServiceConfig config)
    : m_contentType(std::move(contentType)), m_config(std::move(config)) {
    GlobalInit();
}

std::string HttpClient::Get(std::string_view target) {
    return Exchange(HttpMethod::Get, target, {});
}

std::string HttpClient::Post(std::string_view target, std::string_view bodyLine) {
    return Exchange(HttpMethod::Post, target, bodyLine);
}

std::string HttpClient::Exchange(HttpMethod method, std::string_view target, std::string_view bodyLine) {
    const bool post = method == HttpMethod::Post;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        throw ServiceError("cannot start a request");
    CURL* h = curl.get();

    // Every header in the order it goes out; these replace curl's own Host and Accept lines, and
    // the empty Content-Type and Expect lines keep curl from adding its own.
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    const auto add = [&headers](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown)
            throw ServiceError("out of memory");
        static_cast<void>(headers.release());
        headers.reset(grown);
    };
    add("Host: " + m_config.host);
    add("Accept: " + std::string(kAccept));
    add("User-Agent: " + std::string(kUserAgent));
    add(m_contentType.empty() ? std::string("Content-Type:") : "Content-Type: " + m_contentType);
    std::string payload;
    if (post) {
        payload.reserve(bodyLine.size() + 2);
        payload.append(bodyLine).append("\r\n");
        add("Content-Length: " + std::to_string(payload.size()));
    }
    add("Expect:");

    const bool tls = m_config.scheme == Scheme::Https;
    const std::string scheme(SchemeName(m_config.scheme));
    const std::string url = scheme + "://" + m_config.host + ":" + std::to_string(m_config.port) + "/";
    const std::string requestTarget(target);
    std::string connectTo;
    std::unique_ptr<curl_slist, SlistDeleter> connectList;
    if (!m_config.connectTo.empty()) {
        connectTo = m_config.host + ":" + std::to_string(m_config.port) + ":" + m_config.connectTo;
        connectList.reset(curl_slist_append(nullptr, connectTo.c_str()));
    }

    Reply reply;
    reply.maxBody = m_config.maxBodyBytes;
    reply.stallLimit = m_config.stallTimeout;
    char errorText[CURL_ERROR_SIZE] = {};

    Check(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
    Check(curl_easy_setopt(h, CURLOPT_REQUEST_TARGET, requestTarget.c_str()));
    Check(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
    Check(curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                           static_cast<long>(post ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1)));
    Check(curl_easy_setopt(h, CURLOPT_PROXY, ""));
    Check(curl_easy_setopt(h, CURLOPT_NOPROXY, "*"));
    Check(curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L));
    Check(curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L));
    Check(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
    Check(curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L));
    Check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    Check(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_config.connectTimeout.count())));
    // No byte for stallTimeout ends the request.
    Check(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
    Check(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress));
    Check(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &reply));
    Check(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText));
    Check(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader));
    Check(curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply));
    Check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody));
    Check(curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply));
    if (connectList)
        Check(curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectList.get()));
    // The one protocol of the build, so an https client never speaks plain http.
    Check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, scheme.c_str()));
    if (tls) {
        // curl's defaults, stated so they stay: no request leaves before the certificate chain
        // and the host name (the configured one, also with connectTo) are accepted.
        Check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
        Check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
        if (!m_config.caFile.empty()) {
            Check(curl_easy_setopt(h, CURLOPT_CAINFO, m_config.caFile.c_str()));
            Check(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
        }
    }
    if (post) {
        Check(curl_easy_setopt(h, CURLOPT_POST, 1L));
        Check(curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data()));
        Check(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size())));
    }

    reply.lastActivity = Clock::now();
    const CURLcode code = curl_easy_perform(h);
    if (reply.tooLarge)
        throw ServiceError("reply too large");
    if (reply.stalled)
        throw ServiceError("Read timed out.");
    if (code != CURLE_OK)
        throw ServiceError(ConnectionFailureText(h, code, errorText));
    if (!reply.headersComplete)
        throw ServiceError("connection closed inside the reply's header");
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299 || reply.hasLocation)
        throw ServiceError(StatusLessVersion(reply.statusLine));
    // RFC 7230 3.3.3: with Transfer-Encoding the length is the chunks'; otherwise a bad length
    // leaves the end of the body unknown, and a good one must be met exactly.
    if (!reply.chunked && status != 204 &&
        (reply.badLength || (reply.contentLength && *reply.contentLength != reply.body.size())))
        throw ServiceError("reply body does not match its Content-Length");
    return std::move(reply.body);
}

} // namespace tuvo
