#pragma once

// What the history page harnesses expect of a browser request, said once: which requests count
// as sent by another site, and what a cookie the page sets may look like.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace tuvo::fuzz {

[[nodiscard]] inline std::string Lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return out;
}

// Another site had the browser send it: Sec-Fetch-Site says so, or the Origin is not what the
// page's own URL serializes to. An origin is scheme "://" host [":" port] (RFC 6454 section 6.2),
// its scheme ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) (RFC 3986 section 3.1), and the page's
// own names the connection's scheme (https when secure, else http) and the host[:port] of its Host
// field; "null" and anything else come from elsewhere.
[[nodiscard]] inline bool FromAnotherSite(std::string_view origin, std::string_view host, std::string_view secFetchSite,
                                          bool secure) {
    if (Lowered(secFetchSite) == "cross-site")
        return true;
    if (origin.empty())
        return false;
    const auto colon = origin.find(':');
    const std::string_view scheme = origin.substr(0, colon);
    const auto isAlpha = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    const bool schemeWellFormed =
        !scheme.empty() && isAlpha(scheme[0]) && std::all_of(scheme.begin(), scheme.end(), [&](char c) {
            return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        });
    if (colon == std::string_view::npos || !schemeWellFormed || !origin.substr(colon + 1).starts_with("//"))
        return true;
    if (Lowered(scheme) != (secure ? "https" : "http"))
        return true;
    return host.empty() || Lowered(origin.substr(colon + 3)) != Lowered(host);
}

// name=VALUE; Path=/login/history.php[; Max-Age=0]; HttpOnly; SameSite=Strict[; Secure], VALUE
// letters and digits only: nothing of a request ends up in a cookie.
[[nodiscard]] inline bool IsPageCookie(std::string_view line, bool secure) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos)
        return false;
    const std::string_view name = line.substr(0, eq);
    if (name != "tuvo_login" && name != "tuvo_history")
        return false;
    std::string_view rest = line.substr(eq + 1);
    const auto end =
        std::find_if(rest.begin(), rest.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
    rest.remove_prefix(static_cast<std::size_t>(end - rest.begin()));
    if (rest.starts_with("; Path=/login/history.php; Max-Age=0"))
        rest.remove_prefix(36);
    else if (rest.starts_with("; Path=/login/history.php"))
        rest.remove_prefix(25);
    else
        return false;
    return rest == (secure ? "; HttpOnly; SameSite=Strict; Secure" : "; HttpOnly; SameSite=Strict");
}

} // namespace tuvo::fuzz
