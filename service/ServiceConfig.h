#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tuvo {

// Version text sent to the notice and help pages and shown in window captions.
inline constexpr std::string_view kVersion = "0.9x";

// Where the service lives and how long a request may take. The host and port come from the build;
// connectTo lets tests open the TCP connection elsewhere ("127.0.0.1:PORT") while the Host line
// still names the configured host.
struct ServiceConfig {
    std::string host;
    int port = 80;
    std::string connectTo;
    std::chrono::milliseconds connectTimeout{10'000};
    // A request fails when no byte moves for this long (whole seconds).
    std::chrono::seconds stallTimeout{30};
    std::size_t maxBodyBytes = std::size_t{64} << 20;
};

// The configuration every new HttpClient copies: the build's host and port.
[[nodiscard]] ServiceConfig& DefaultServiceConfig();

// "http://" + host (+ ":" + port unless 80) + path, for pages opened in browsers.
[[nodiscard]] std::string ServiceUrl(const ServiceConfig& config, std::string_view path);

// The host less its first label ("memo.example.com" -> "example.com"); a host without a dot whole.
[[nodiscard]] std::string BareDomain(std::string_view host);

} // namespace tuvo
