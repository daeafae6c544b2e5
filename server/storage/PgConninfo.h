#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Where a libpq connection string (a postgresql:// URI or key=value pairs) spells out a secret,
// read by libpq's own rules, so that what is printed of the string (MaskPassword), or of an error
// that quotes it, can leave the secret out.
namespace tuvo::server {

// The text of one secret value as it stands in a connection string: a URI's percent-encoded
// password, a key=value pair's value with its quotes and backslashes.
struct SecretSpan {
    std::size_t at = 0;
    std::size_t size = 0;
    // In single quotes: what stands in its place must be quoted too, or a pair right after the
    // closing quote would run on into it.
    bool quoted = false;
    // A URI's password holding a raw '@': libpq took only what stands before the first '@' as the
    // password and read the rest as other parts of the string.
    bool rawAt = false;
};

// Every value libpq takes as a secret (the options PQconninfoParse marks for hiding: password,
// sslpassword) from the user information of a URI, its query parameters (by their decoded names),
// or key=value pairs; in the order they stand. libpq ends a URI's password at the first '@'; since
// no host name holds one, everything up to the URI's last '@' counts as password too.
// A string libpq would refuse gives what can be told of it.
[[nodiscard]] std::vector<SecretSpan> SecretSpans(std::string_view conninfo);

// True when libpq reads conninfo as key=value pairs (a URI is not). A path holds no '=' or is not
// pairs libpq knows, so no SQLite file name is taken for one; an empty string is neither.
[[nodiscard]] bool IsKeywordConninfo(std::string_view conninfo);

// True when conninfo names more than one server (host or hostaddr a comma list, as a formation's
// URI does: libpq tries them in turn). PGHOST is not looked at: the string alone says it.
[[nodiscard]] bool IsMultiHost(std::string_view conninfo);

// text with every secret of conninfo in it written "***": as spelled in conninfo, and as libpq
// decodes it. For messages that may quote the string or its values.
[[nodiscard]] std::string WithoutSecretsOf(std::string text, std::string_view conninfo);

} // namespace tuvo::server
