#pragma once

#include <string>
#include <string_view>

// The service's own HTML pages, UTF-8. Every value that comes from a request is escaped.
namespace tuvo::server {

[[nodiscard]] std::string HtmlEscape(std::string_view text);

[[nodiscard]] std::string NoticePage(std::string_view version);
[[nodiscard]] std::string LinksPage();
// The 189 x 38 banner pane shows no scroll bars: the page must fit it exactly.
[[nodiscard]] std::string BannerPage();
[[nodiscard]] std::string HelpPage(std::string_view version);

// Sign-up form posting ID, PW and PW2 to /login/join.php.
[[nodiscard]] std::string JoinPage();
// Password change form for one member, posting ID, PW, NEWPW, NEWPW2 and ENDSESSIONS to
// /login/modify.php.
[[nodiscard]] std::string ProfilePage(std::string_view id);
// A short page with a heading, a message and a link (all escaped here).
[[nodiscard]] std::string ResultPage(std::string_view heading, std::string_view message, std::string_view linkHref,
                                     std::string_view linkText);

} // namespace tuvo::server
