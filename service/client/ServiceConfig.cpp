/*
 * Turns the build's scheme, host and port into a fresh configuration returned by value, and
 * derives URLs and shortened host names.
 */
#include "ServiceConfig.h"

namespace tuvo {
namespace {

constexpr std::string_view kBuildScheme = TUVO_SERVICE_SCHEME;
// Stops the build on any other scheme, which the choice in BuiltInServiceConfig would otherwise
// silently treat as Http.
static_assert(kBuildScheme == "http" || kBuildScheme == "https", "TUVO_SERVICE_SCHEME is http or https");

} // namespace

ServiceConfig BuiltInServiceConfig() {
    ServiceConfig built;
    built.scheme = kBuildScheme == "https" ? Scheme::Https : Scheme::Http;
    built.host = TUVO_SERVICE_HOST;
    built.port = TUVO_SERVICE_PORT;
    return built;
}

std::string_view SchemeName(Scheme scheme) {
    return scheme == Scheme::Https ? "https" : "http";
}

std::string ServiceUrl(const ServiceConfig& config, std::string_view path) {
    std::string url(SchemeName(config.scheme));
    url += "://";
    url += config.host;
    // The default depends on the scheme: https with port 443 adds nothing, while https with port
    // 80 adds ":80".
    if (config.port != (config.scheme == Scheme::Https ? 443 : 80)) {
        url += ':';
        url += std::to_string(config.port);
    }
    url += path;
    return url;
}

std::string BareDomain(std::string_view host) {
    // An address has no labels to drop: "127.0.0.1" less its first part is another address.
    if (!host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos)
        return std::string(host);
    const auto dot = host.find('.');
    return std::string(dot == std::string_view::npos ? host : host.substr(dot + 1));
}

} // namespace tuvo
