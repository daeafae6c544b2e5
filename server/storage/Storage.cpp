/*
 * Picks the storage engine from the connection string's form, and masks the passwords in such a
 * string so it can be shown.
 */
#include "Storage.h"

#include "PgConninfo.h"
#include "PgStorage.h"
#include "SqliteStorage.h"

namespace tuvo::server {

bool IsPostgres(std::string_view where) {
    return where.starts_with("postgresql://") || where.starts_with("postgres://") || IsKeywordConninfo(where);
}

std::string MaskPassword(std::string_view uri) {
    std::string out(uri);
    const std::vector<SecretSpan> spans = SecretSpans(uri);
    // Goes from the last span to the first: a mask rarely has its password's length, so replacing
    // an earlier one first would shift the offsets of those after it.
    for (auto span = spans.rbegin(); span != spans.rend(); ++span)
        out.replace(span->at, span->size, span->quoted ? "'***'" : "***");
    return out;
}

std::unique_ptr<Storage> OpenStorage(const std::string& where, std::size_t connections, SyncStandby syncStandby) {
    if (IsPostgres(where)) {
        const bool required =
            syncStandby == SyncStandby::Required || (syncStandby == SyncStandby::Auto && IsMultiHost(where));
        return std::make_unique<PgStorage>(where, connections, required);
    }
    return std::make_unique<SqliteStorage>(where, connections);
}

} // namespace tuvo::server
