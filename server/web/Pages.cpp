/*
 * Builds small, complete HTML documents as strings, holding no state between calls. The page
 * functions write their own body markup and hand it to Page, which wraps it in the shared head and
 * base style. Page escapes the title but inserts style and body as they are, so a caller's value
 * has to go through HtmlEscape before it is joined into a body. WebPages sends the results as
 * replies.
 */
#include "Pages.h"

namespace tuvo::server {
namespace {

std::string Page(std::string_view title, std::string_view style, std::string_view body) {
    std::string out = "<!DOCTYPE html>\n<html lang=\"ko\"><head><meta charset=\"utf-8\"><title>";
    out.append(HtmlEscape(title));
    out.append("</title><style>body{font-family:\"GulimChe\",\"NanumGothicCoding\",sans-serif;font-size:13px;");
    // Lands inside the still open body{ rule, after its last semicolon, so style must be bare
    // declarations such as "margin:6px", with no selector or braces; the next append closes the
    // rule.
    out.append(style);
    out.append("}</style></head><body>\n");
    out.append(body);
    out.append("\n</body></html>\n");
    return out;
}

} // namespace

// One pass over the bytes, so an ampersand it writes is not escaped again: "<b>" becomes
// "&lt;b&gt;". Calling it twice on a value would show the entities as text. Both quote characters
// are replaced, so the result also fits in a quoted attribute. UTF-8 multi-byte characters pass
// unchanged, as their bytes are all 0x80 or above.
std::string HtmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string NoticePage(std::string_view version) {
    std::string body = "<p><b>투보 공지</b></p><p>투보 " + HtmlEscape(version) +
                       "을(를) 사용해 주셔서 감사합니다.</p>"
                       "<p>이 서비스는 투보 참조 메모 서비스입니다. 메모는 이 서버에만 저장됩니다.</p>";
    return Page("투보 공지", "margin:6px", body);
}

std::string LinksPage() {
    return Page("투보 링크", "margin:6px",
                "<p><b>링크</b></p><ul>"
                "<li><a href=\"/login/join.htm\" target=\"_blank\">신규가입</a></li>"
                "<li><a href=\"/util/help_tuvo.php?VERSION=0.9x\" target=\"_blank\">투보란?</a></li>"
                "</ul>");
}

std::string BannerPage() {
    // The line height equals the box height, which centres the single line of text vertically.
    return Page("투보", "margin:0;overflow:hidden;width:189px;height:38px",
                "<div style=\"width:189px;height:38px;line-height:38px;text-align:center;"
                "background:#ffff80;overflow:hidden\">투보 메모 서비스</div>");
}

std::string HelpPage(std::string_view version) {
    return Page("투보란?", "margin:12px;max-width:40em",
                "<h1>투보란?</h1><p>투보 " + HtmlEscape(version) +
                    "는 바탕화면에 붙이는 메모장입니다. 로그인하면 메모 목록이 보이고, "
                    "메모를 두 번 누르면 작은 메모지가 열립니다. 메모지를 닫으면 바뀐 내용이 저장됩니다.</p>"
                    "<p>새 메모는 메모 단추로 씁니다. 메모지의 색 칩을 누르면 색이 바뀝니다.</p>"
                    "<p><a href=\"/login/join.htm\">신규가입</a></p>");
}

// The pattern reaches the browser as \- and only helps while typing; SignUpFrom's result decides.
// The form posts UTF-8 because Join converts the passwords from it.
std::string JoinPage() {
    return Page("투보 신규가입", "margin:12px",
                "<h1>신규가입</h1>"
                "<form method=\"post\" action=\"/login/join.php\" accept-charset=\"utf-8\">"
                "<p><label>아이디 <input name=\"ID\" maxlength=\"32\" required "
                "pattern=\"[A-Za-z0-9_.\\-]{1,32}\"></label> (영문, 숫자, _ . - 로 32자까지)</p>"
                "<p><label>비밀번호 <input name=\"PW\" type=\"password\" required></label> "
                "(4자 이상, 빈칸과 % &amp; # + 는 쓸 수 없습니다)</p>"
                "<p><label>비밀번호 확인 <input name=\"PW2\" type=\"password\" required></label></p>"
                "<p><button type=\"submit\">가입하기</button></p></form>");
}

std::string ProfilePage(std::string_view id) {
    // Used twice below, as text and inside the quoted value of the hidden ID field.
    const std::string safe = HtmlEscape(id);
    return Page("투보 자기정보변경", "margin:12px",
                "<h1>자기정보변경</h1><p>아이디: " + safe +
                    "</p>"
                    "<form method=\"post\" action=\"/login/modify.php\" accept-charset=\"utf-8\">"
                    "<input type=\"hidden\" name=\"ID\" value=\"" +
                    safe +
                    "\">"
                    "<p><label>현재 비밀번호 <input name=\"PW\" type=\"password\" required></label></p>"
                    "<p><label>새 비밀번호 <input name=\"NEWPW\" type=\"password\" required></label> "
                    "(4자 이상, 빈칸과 % &amp; # + 는 쓸 수 없습니다)</p>"
                    "<p><label>새 비밀번호 확인 <input name=\"NEWPW2\" type=\"password\" required></label></p>"
                    "<p><label><input name=\"ENDSESSIONS\" type=\"checkbox\" value=\"1\"> "
                    "로그인된 모든 투보를 로그아웃시킵니다 (저장하지 않은 메모는 잃게 됩니다)</label></p>"
                    "<p><button type=\"submit\">변경하기</button></p></form>"
                    "<p><a href=\"/login/history.php\">지운 메모와 이전 판</a></p>");
}

// Takes plain text, not markup. The heading goes to Page unescaped because Page escapes titles
// itself.
std::string ResultPage(std::string_view heading, std::string_view message, std::string_view linkHref,
                       std::string_view linkText) {
    return Page(heading, "margin:12px",
                "<h1>" + HtmlEscape(heading) + "</h1><p>" + HtmlEscape(message) + "</p><p><a href=\"" +
                    HtmlEscape(linkHref) + "\">" + HtmlEscape(linkText) + "</a></p>");
}

} // namespace tuvo::server
