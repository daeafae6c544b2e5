/*
 * Supplies one mutable configuration shared by the whole process and derives browser URLs and
 * shortened host names from host text.
 */
#include "ServiceConfig.h"

namespace tuvo {

ServiceConfig& DefaultServiceConfig() {
    // Built once, on the first call; callers all get this same object, so a change made through
    // the reference shows everywhere.
    static ServiceConfig config = [] {
        ServiceConfig built;
        built.host = TUVO_SERVICE_HOST;
        built.port = TUVO_SERVICE_PORT;
        return built;
    }();
    return config;
}

std::string ServiceUrl(const ServiceConfig& config, std::string_view path) {
    std::string url = "http://" + config.host;
    if (config.port != 80) {
        url += ':';
        url += std::to_string(config.port);
    }
    url += path;
    return url;
}

std::string BareDomain(std::string_view host) {
    const auto dot = host.find('.');
    return std::string(dot == std::string_view::npos ? host : host.substr(dot + 1));
}

} // namespace tuvo
