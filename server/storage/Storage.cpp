#include "Storage.h"

#include "PgStorage.h"
#include "SqliteStorage.h"

namespace tuvo::server {

bool IsPostgresUri(std::string_view where) {
    return where.starts_with("postgresql://") || where.starts_with("postgres://");
}

std::string MaskPassword(std::string_view uri) {
    std::string out(uri);
    const auto scheme = out.find("://");
    if (scheme == std::string::npos)
        return out;
    const std::size_t authority = scheme + 3;
    const std::size_t authorityEnd = std::min(out.find_first_of("/?#", authority), out.size());
    // user:password@host: the last '@' of the authority ends the user part.
    const auto at = out.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at != std::string::npos && at >= authority) {
        const auto colon = out.find(':', authority);
        if (colon != std::string::npos && colon < at)
            out.replace(colon + 1, at - colon - 1, "***");
    }
    // ...?password=secret&host=...: the parameter libpq also takes.
    const auto query = out.find('?');
    if (query == std::string::npos)
        return out;
    for (std::size_t at2 = query + 1; at2 < out.size();) {
        const std::size_t end = std::min(out.find('&', at2), out.size());
        constexpr std::string_view kName = "password=";
        if (std::string_view(out).substr(at2, end - at2).starts_with(kName)) {
            out.replace(at2 + kName.size(), end - at2 - kName.size(), "***");
            at2 = at2 + kName.size() + 4;
        } else {
            at2 = end + 1;
        }
    }
    return out;
}

std::unique_ptr<Storage> OpenStorage(const std::string& where, std::size_t connections) {
    if (IsPostgresUri(where))
        return std::make_unique<PgStorage>(where, connections);
    return std::make_unique<SqliteStorage>(where, connections);
}

} // namespace tuvo::server
