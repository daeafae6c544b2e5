#pragma once

#include <string>
#include <string_view>

// The service's own HTML pages, UTF-8. Every value that comes from a request is escaped.
namespace tuvo::server {

// Why a password was refused at sign-up or change (see kPasswordForbiddenBytes).
inline constexpr std::string_view kMsgPasswordCharacters =
    "비밀번호에는 빈칸과 % & # + 를 쓸 수 없습니다. 투보는 로그인할 때 이 글자들을 그대로 보내므로 "
    "서비스에 다른 글자로 닿아 로그인할 수 없게 됩니다.";
// A password change refused unchecked because of too many wrong passwords lately.
inline constexpr std::string_view kMsgTooManyAttempts =
    "틀린 비밀번호가 너무 많이 들어왔습니다. 잠시 뒤에 다시 하세요.";

[[nodiscard]] std::string HtmlEscape(std::string_view text);

[[nodiscard]] std::string NoticePage(std::string_view version);
[[nodiscard]] std::string LinksPage();
// The 189 x 38 banner pane shows no scroll bars: the page must fit it exactly.
[[nodiscard]] std::string BannerPage();
[[nodiscard]] std::string HelpPage(std::string_view version);

// Sign-up form posting ID, PW and PW2 to /login/join.php.
[[nodiscard]] std::string JoinPage();
// Password change form for one member, posting ID, PW, NEWPW, NEWPW2 and ENDSESSIONS to
// /login/modify.php, and a link to the history page.
[[nodiscard]] std::string ProfilePage(std::string_view id);
// A short page with a heading, a message and a link (all escaped here).
[[nodiscard]] std::string ResultPage(std::string_view heading, std::string_view message, std::string_view linkHref,
                                     std::string_view linkText);

} // namespace tuvo::server
