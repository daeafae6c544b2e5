#include "PgConninfo.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <set>

namespace tuvo::server {
namespace {

using Options = std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)>;

Options Parse(const std::string& conninfo) {
    char* error = nullptr;
    Options options(PQconninfoParse(conninfo.c_str(), &error), &PQconninfoFree);
    PQfreemem(error);
    return options;
}

// The options libpq itself hides ("*" in their display flags): password and sslpassword.
const std::set<std::string, std::less<>>& SecretKeywords() {
    static const std::set<std::string, std::less<>> keywords = [] {
        std::set<std::string, std::less<>> found;
        const Options options = Parse("");
        for (const PQconninfoOption* o = options.get(); o != nullptr && o->keyword != nullptr; ++o)
            if (o->dispchar != nullptr && std::string_view(o->dispchar).find('*') != std::string_view::npos)
                found.emplace(o->keyword);
        return found;
    }();
    return keywords;
}

bool IsSecret(std::string_view keyword) {
    return SecretKeywords().contains(keyword);
}

// isspace in the C locale, as libpq tests it.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// %XX decoding as libpq does it for URIs; nullopt where libpq refuses the text (%00 included).
std::optional<std::string> UriDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        unsigned value = 0;
        const char* const hex = text.data() + i + 1;
        if (i + 2 >= text.size() || std::from_chars(hex, hex + 2, value, 16).ptr != hex + 2 || value == 0)
            return std::nullopt;
        out += static_cast<char>(value);
        i += 2;
    }
    return out;
}

constexpr std::string_view kUriPrefixes[] = {"postgresql://", "postgres://"};

std::size_t UriPrefixLength(std::string_view conninfo) {
    for (const std::string_view prefix : kUriPrefixes)
        if (conninfo.starts_with(prefix))
            return prefix.size();
    return 0;
}

// scheme://[user[:password]@][host[:port][,...]][/dbname][?name=value[&...]] as libpq reads it.
std::vector<SecretSpan> UriSecrets(std::string_view uri, std::size_t start) {
    std::vector<SecretSpan> spans;
    std::size_t p = start;
    if (const auto designator = uri.find_first_of("@/", start);
        designator != std::string_view::npos && uri[designator] == '@') {
        const auto colon = uri.find(':', start);
        if (colon < designator && colon + 1 < designator) {
            // A host name never holds '@', so the last one in the first host ends what the member
            // meant as the password (libpq reads the host up to a ':', '/', '?' or ',').
            const auto hostEnd = std::min(uri.find_first_of(":/?,", designator + 1), uri.size());
            auto lastAt = uri.substr(0, hostEnd).rfind('@');
            // Not in a bracketed IPv6 address, and not where what is left would start one: libpq
            // reads either otherwise.
            const auto starts = [&](std::size_t at) {
                return at + 1 < uri.size() && uri[at + 1] == '[';
            };
            if (starts(designator) || starts(lastAt))
                lastAt = designator;
            spans.push_back({colon + 1, lastAt - colon - 1, false});
        }
        p = designator + 1;
    }
    // Hosts and ports up to the database name or the query; a bracketed IPv6 address may hold a '?'.
    for (;;) {
        if (p < uri.size() && uri[p] == '[') {
            p = uri.find(']', p);
            if (p == std::string_view::npos)
                return spans;
            ++p;
        }
        p = std::min(uri.find_first_of(",/?", p), uri.size());
        if (p == uri.size() || uri[p] != ',')
            break;
        ++p;
    }
    if (p < uri.size() && uri[p] == '/')
        p = std::min(uri.find('?', p), uri.size());
    // name=value pairs split at '&'; names are percent-decoded before libpq looks them up.
    for (std::size_t at = p + 1; at < uri.size();) {
        const std::size_t end = std::min(uri.find('&', at), uri.size());
        const std::string_view pair = uri.substr(at, end - at);
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos) {
            const auto name = UriDecoded(pair.substr(0, eq));
            if (name && IsSecret(*name))
                spans.push_back({at + eq + 1, pair.size() - eq - 1, false});
        }
        at = end + 1;
    }
    return spans;
}

// name = value pairs apart by blanks; a value in single quotes may hold blanks, and a backslash
// takes the next byte as it is, in quotes or not.
std::vector<SecretSpan> KeywordSecrets(std::string_view text) {
    std::vector<SecretSpan> spans;
    std::size_t p = 0;
    while (p < text.size()) {
        if (IsSpace(text[p])) {
            ++p;
            continue;
        }
        const std::size_t nameStart = p;
        while (p < text.size() && text[p] != '=' && !IsSpace(text[p]))
            ++p;
        const std::string_view name = text.substr(nameStart, p - nameStart);
        while (p < text.size() && IsSpace(text[p]))
            ++p;
        if (p == text.size() || text[p] != '=')
            return spans; // libpq refuses the rest
        ++p;
        while (p < text.size() && IsSpace(text[p]))
            ++p;
        const std::size_t valueStart = p;
        const bool quoted = p < text.size() && text[p] == '\'';
        if (quoted)
            ++p;
        while (p < text.size()) {
            if (text[p] == '\\') {
                p = std::min(p + 2, text.size());
                continue;
            }
            if (quoted ? text[p] == '\'' : IsSpace(text[p]))
                break;
            ++p;
        }
        if (quoted && p < text.size())
            ++p; // the closing quote
        if (IsSecret(name))
            spans.push_back({valueStart, p - valueStart, quoted});
    }
    return spans;
}

} // namespace

std::vector<SecretSpan> SecretSpans(std::string_view conninfo) {
    // libpq reads a C string: nothing after a NUL.
    conninfo = conninfo.substr(0, conninfo.find('\0'));
    if (const std::size_t prefix = UriPrefixLength(conninfo); prefix != 0)
        return UriSecrets(conninfo, prefix);
    return KeywordSecrets(conninfo);
}

std::string WithoutSecretsOf(std::string text, std::string_view conninfo) {
    std::vector<std::string> secrets;
    for (const SecretSpan& span : SecretSpans(conninfo))
        secrets.emplace_back(conninfo.substr(span.at, span.size));
    const std::string whole(conninfo.substr(0, conninfo.find('\0')));
    if (const Options options = Parse(whole))
        for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o)
            if (o->val != nullptr && IsSecret(o->keyword))
                secrets.emplace_back(o->val);
    for (const std::string& secret : secrets) {
        if (secret.empty())
            continue;
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
            text.replace(at, secret.size(), "***");
    }
    return text;
}

} // namespace tuvo::server
