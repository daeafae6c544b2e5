#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tuvo {

// Version text sent to the notice and help pages and shown in window captions.
inline constexpr std::string_view kVersion = "0.9x";

// Https: every request goes over TLS, the certificate checked (host name included) against the
// trusted authorities; a refused certificate fails the request like any connection failure.
enum class Scheme { Http, Https };

// Where the service lives and how long a request may take. The scheme, host and port come from the
// build; connectTo lets tests open the TCP connection elsewhere ("127.0.0.1:PORT") while the Host
// line and the certificate check still name the configured host.
struct ServiceConfig {
    Scheme scheme = Scheme::Http;
    std::string host;
    int port = 80;
    std::string connectTo;
    // With https, a PEM file of the only authorities to trust (tests trust their own throwaway
    // authority this way); empty: the system's store. There is no way to skip the check.
    std::string caFile;
    std::chrono::milliseconds connectTimeout{10'000};
    // A request fails when no byte moves for this long (whole seconds).
    std::chrono::seconds stallTimeout{30};
    std::size_t maxBodyBytes = std::size_t{64} << 20;
};

// The build's scheme, host and port. The program reads its settings into a copy of this and hands
// that copy to whatever talks to the service: there is no configuration shared behind its back.
[[nodiscard]] ServiceConfig BuiltInServiceConfig();

// "http" or "https", as URLs spell it.
[[nodiscard]] std::string_view SchemeName(Scheme scheme);

// "http://" or "https://" + host (+ ":" + port unless the scheme's own, 80 or 443) + path, for
// pages opened in browsers and panes.
[[nodiscard]] std::string ServiceUrl(const ServiceConfig& config, std::string_view path);

// The host less its first label ("memo.example.com" -> "example.com"); a host without a dot, or
// an IPv4 address, whole.
[[nodiscard]] std::string BareDomain(std::string_view host);

} // namespace tuvo
