#include "Transfer.h"

#include "ServiceError.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>

namespace tuvo::detail {
namespace {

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

void InitCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Transfer::Transfer(const ServiceConfig& config, const WireRequest& request) : m_curl(curl_easy_init()) {
    const bool post = request.method == HttpMethod::Post;
    if (!m_curl)
        throw ServiceError("cannot start a request");
    CURL* h = m_curl.get();

    // Every header in the order it goes out; these replace curl's own Host and Accept lines, and
    // the empty Content-Type and Expect lines keep curl from adding its own.
    const auto add = [this](const std::string& line) {
        curl_slist* grown = curl_slist_append(m_headers.get(), line.c_str());
        if (!grown)
            throw ServiceError("out of memory");
        static_cast<void>(m_headers.release());
        m_headers.reset(grown);
    };
    add("Host: " + config.host);
    add("Accept: " + std::string(kAccept));
    add("User-Agent: " + std::string(kUserAgent));
    add(request.contentType.empty() ? std::string("Content-Type:") : "Content-Type: " + request.contentType);
    if (post) {
        m_payload.reserve(request.bodyLine.size() + 2);
        m_payload.append(request.bodyLine).append("\r\n");
        add("Content-Length: " + std::to_string(m_payload.size()));
    }
    add("Expect:");

    const bool tls = config.scheme == Scheme::Https;
    m_scheme = std::string(SchemeName(config.scheme));
    m_url = m_scheme + "://" + config.host + ":" + std::to_string(config.port) + "/";
    m_target = request.target;
    if (!config.connectTo.empty()) {
        const std::string connectTo = config.host + ":" + std::to_string(config.port) + ":" + config.connectTo;
        m_connectTo.reset(curl_slist_append(nullptr, connectTo.c_str()));
    }
    m_reply.maxBody = config.maxBodyBytes;
    m_reply.stallLimit = config.stallTimeout;
    m_caFile = config.caFile;

    Check(curl_easy_setopt(h, CURLOPT_URL, m_url.c_str()));
    Check(curl_easy_setopt(h, CURLOPT_REQUEST_TARGET, m_target.c_str()));
    Check(curl_easy_setopt(h, CURLOPT_HTTPHEADER, m_headers.get()));
    Check(curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                           static_cast<long>(post ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1)));
    Check(curl_easy_setopt(h, CURLOPT_PROXY, ""));
    Check(curl_easy_setopt(h, CURLOPT_NOPROXY, "*"));
    Check(curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L));
    Check(curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L));
    Check(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
    Check(curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L));
    Check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    Check(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connectTimeout.count())));
    // No byte for stallTimeout ends the request.
    Check(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
    Check(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress));
    Check(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &m_reply));
    Check(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, m_errorText));
    Check(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader));
    Check(curl_easy_setopt(h, CURLOPT_HEADERDATA, &m_reply));
    Check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody));
    Check(curl_easy_setopt(h, CURLOPT_WRITEDATA, &m_reply));
    if (m_connectTo)
        Check(curl_easy_setopt(h, CURLOPT_CONNECT_TO, m_connectTo.get()));
    // The one protocol of the build, so an https client never speaks plain http.
    Check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, m_scheme.c_str()));
    if (tls) {
        // curl's defaults, stated so they stay: no request leaves before the certificate chain
        // and the host name (the configured one, also with connectTo) are accepted.
        Check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
        Check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
        if (!m_caFile.empty()) {
            Check(curl_easy_setopt(h, CURLOPT_CAINFO, m_caFile.c_str()));
            Check(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
        }
    }
    if (post) {
        Check(curl_easy_setopt(h, CURLOPT_POST, 1L));
        Check(curl_easy_setopt(h, CURLOPT_POSTFIELDS, m_payload.data()));
        Check(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_payload.size())));
    }
    m_reply.lastActivity = Clock::now();
}

std::string Transfer::Finish(CURLcode code) {
    CURL* h = m_curl.get();
    Reply& reply = m_reply;
    m_answered = false;
    if (reply.tooLarge)
        throw ServiceError("reply too large");
    if (reply.stalled)
        throw ServiceError("Read timed out.");
    if (code != CURLE_OK)
        throw ServiceError(ConnectionFailureText(h, code, m_errorText));
    if (!reply.headersComplete)
        throw ServiceError("connection closed inside the reply's header");
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299 || reply.hasLocation) {
        m_answered = status != 502 && status != 503 && status != 504;
        throw ServiceError(StatusLessVersion(reply.statusLine));
    }
    // RFC 7230 3.3.3: with Transfer-Encoding the length is the chunks'; otherwise a bad length
    // leaves the end of the body unknown, and a good one must be met exactly.
    if (!reply.chunked && status != 204 &&
        (reply.badLength || (reply.contentLength && *reply.contentLength != reply.body.size())))
        throw ServiceError("reply body does not match its Content-Length");
    return std::move(reply.body);
}

} // namespace tuvo::detail
