#pragma once

#include "ServiceConfig.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace tuvo {

// The one failure kind of every request: connection failures, timeouts, non-2xx replies and
// replies carrying a Location header. what() is "404 Not Found" for a failing status, the socket
// error number and its text for a connection failure, curl's text for a refused certificate.
class ServiceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class HttpMethod { Get, Post };

// The exact bytes of a request as they go on the wire (RFC 7230 framing, CR LF line ends): GET is
// HTTP/1.1, POST is HTTP/1.0 with Content-Length counting the body line plus its final CR LF.
[[nodiscard]] std::string BuildRequest(HttpMethod method, std::string_view host, std::string_view target,
                                       std::string_view contentType, std::string_view bodyLine = {});

// A blocking HTTP client: one fresh connection per request, no redirects, no content decoding. With
// https the same request bytes go inside TLS.
class HttpClient {
public:
    // contentType is sent on every request when not empty (the pads' client), never otherwise.
    explicit HttpClient(std::string contentType = {}, ServiceConfig config = DefaultServiceConfig());

    // The whole reply body, byte for byte. Throws ServiceError.
    [[nodiscard]] std::string Get(std::string_view target);
    [[nodiscard]] std::string Post(std::string_view target, std::string_view bodyLine);

    [[nodiscard]] const ServiceConfig& config() const { return m_config; }

private:
    [[nodiscard]] std::string Exchange(HttpMethod method, std::string_view target, std::string_view bodyLine);

    std::string m_contentType;
    ServiceConfig m_config;
};

} // namespace tuvo
