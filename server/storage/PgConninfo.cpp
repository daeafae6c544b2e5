#include "PgConninfo.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <set>
#include <utility>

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

// The secret parameters of a URI's query, its hosts read from `p` on:
// [host[:port][,...]][/dbname][?name=value[&...]] as libpq reads it.
void QuerySecrets(std::string_view uri, std::size_t p, std::vector<SecretSpan>& spans) {
    // Hosts and ports up to the database name or the query; a bracketed IPv6 address may hold a '?'.
    for (;;) {
        if (p < uri.size() && uri[p] == '[') {
            p = uri.find(']', p);
            if (p == std::string_view::npos)
                return;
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
}

// scheme://[user[:password]@][host[:port][,...]][/dbname][?name=value[&...]] as libpq reads it.
std::vector<SecretSpan> UriSecrets(std::string_view uri, std::size_t start) {
    std::vector<SecretSpan> spans;
    const auto designator = uri.find_first_of("@/", start);
    if (designator == std::string_view::npos || uri[designator] != '@') {
        QuerySecrets(uri, start, spans);
        return spans;
    }
    // libpq ends the password at the first '@', but a member who wrote one raw meant it as part of
    // the password, and what follows it may be anything the password holds (a ':', '/', '?' or
    // ',' above all), which libpq then reads as host, port, database or parameters and quotes in
    // its errors. No host name holds an '@', so everything up to the string's last '@' counts as
    // the password: an '@' in a database name or a parameter hides more than it must, never less.
    const auto colon = uri.find(':', start);
    const auto lastAt = uri.rfind('@');
    QuerySecrets(uri, designator + 1, spans);
    if (colon < designator && colon + 1 < designator) {
        spans.push_back({colon + 1, lastAt - colon - 1, false, lastAt != designator});
        // Parameters read either way count: from the first '@', as libpq reads them, and from the
        // last, as the member meant them. Where they overlap the user part's password (a secret
        // parameter holding the last '@'), the two are one span.
        if (lastAt != designator)
            QuerySecrets(uri, lastAt + 1, spans);
    }
    std::sort(spans.begin(), spans.end(), [](const SecretSpan& a, const SecretSpan& b) { return a.at < b.at; });
    std::vector<SecretSpan> merged;
    for (const SecretSpan& span : spans) {
        if (!merged.empty() && span.at <= merged.back().at + merged.back().size) {
            auto& last = merged.back();
            last.size = std::max(last.at + last.size, span.at + span.size) - last.at;
            last.rawAt = last.rawAt || span.rawAt;
            continue;
        }
        merged.push_back(span);
    }
    return merged;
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

bool IsKeywordConninfo(std::string_view conninfo) {
    if (UriPrefixLength(conninfo) != 0 || conninfo.find('=') == std::string_view::npos ||
        conninfo.find('\0') != std::string_view::npos)
        return false;
    return Parse(std::string(conninfo)) != nullptr;
}

bool IsMultiHost(std::string_view conninfo) {
    if (conninfo.find('\0') != std::string_view::npos)
        return false;
    const Options options = Parse(std::string(conninfo));
    for (const PQconninfoOption* o = options.get(); o != nullptr && o->keyword != nullptr; ++o) {
        const std::string_view keyword = o->keyword;
        if ((keyword == "host" || keyword == "hostaddr") && o->val != nullptr &&
            std::string_view(o->val).find(',') != std::string_view::npos)
            return true;
    }
    return false;
}

std::string WithoutSecretsOf(std::string text, std::string_view conninfo) {
    // Secrets, and whether they count only where they stand as a word of their own.
    std::vector<std::pair<std::string, bool>> secrets;
    for (const SecretSpan& span : SecretSpans(conninfo)) {
        const std::string_view secret = conninfo.substr(span.at, span.size);
        secrets.emplace_back(secret, false);
        if (!span.rawAt)
            continue;
        // libpq read what follows the password's first '@' as host, port, database or parameters
        // and quotes them in its errors, as written or decoded. Their pieces, split where libpq
        // ends each part, may be short ("ss" of "pa@ss:w0rd"), so a piece counts only where it
        // stands between bytes that are not letters or digits, as libpq's quotes put it.
        for (std::size_t at = secret.find('@'); at != std::string_view::npos;) {
            const std::size_t end = std::min(secret.find_first_of("@:/?,&=", at + 1), secret.size());
            if (end > at + 1) {
                const std::string_view piece = secret.substr(at + 1, end - at - 1);
                secrets.emplace_back(piece, true);
                if (const auto decoded = UriDecoded(piece))
                    secrets.emplace_back(*decoded, true);
            }
            at = end == secret.size() ? std::string_view::npos : end;
        }
    }
    const std::string whole(conninfo.substr(0, conninfo.find('\0')));
    if (const Options options = Parse(whole))
        for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o)
            if (o->val != nullptr && IsSecret(o->keyword))
                secrets.emplace_back(o->val, false);
    const auto isWordByte = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    for (const auto& [secret, wordOnly] : secrets) {
        if (secret.empty())
            continue;
        for (auto at = text.find(secret); at != std::string::npos;) {
            const std::size_t after = at + secret.size();
            if (wordOnly &&
                ((at > 0 && isWordByte(text[at - 1])) || (after < text.size() && isWordByte(text[after])))) {
                at = text.find(secret, at + 1);
                continue;
            }
            text.replace(at, secret.size(), "***");
            at = text.find(secret, at + 3);
        }
    }
    return text;
}

} // namespace tuvo::server
