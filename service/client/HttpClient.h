#pragma once

#include "ServiceConfig.h"
#include "ServiceError.h"
#include "WireRequest.h"

#include <string>
#include <string_view>

namespace tuvo {

// A blocking HTTP client: one fresh connection per request, no redirects, no content decoding. With
// https the same request bytes go inside TLS. For tests, tools and worker threads: the windows
// send through an ExchangeQueue.
class HttpClient {
public:
    // contentType is sent on every request when not empty (the pads' client), never otherwise.
    HttpClient(std::string contentType, ServiceConfig config);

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
