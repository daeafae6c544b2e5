/*
 * Builds the history pages as complete HTML strings. Each page function puts together a body, and
 * Document wraps it with the head, the heading and an optional message. Text from the member goes
 * through HtmlEscape, directly or by way of MemoTextHtml, before it joins the markup, and a new
 * field has to do the same. Logout, export, restore and revert are POST forms from ActionForm that
 * carry the session's CSRF token, while plain links only lead from page to page. The functions
 * share no state: what a page shows comes from its arguments.
 */
#include "HistoryHtml.h"

#include "Pages.h"
#include "Protocol.h"

#include <ctime>

namespace tuvo::server {
namespace {

constexpr std::string_view kTitle = "투보 메모 되살리기";

// titleSuffix tells the login page from the member's pages in a window's title.
std::string Document(PageMessage message, std::string_view body, std::string_view titleSuffix = {}) {
    std::string out = "<!DOCTYPE html>\n<html lang=\"ko\"><head><meta charset=\"utf-8\">"
                      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>";
    // titleSuffix goes in without escaping, so it has to be fixed text like the one the login page
    // passes.
    out.append(kTitle).append(titleSuffix).append("</title><link rel=\"stylesheet\" href=\"");
    out.append(kHistoryStylePath).append("\"></head>\n<body>\n<h1>").append(kTitle).append("</h1>\n");
    // The message is plain text and is escaped here; its error flag picks the class that the style
    // sheet colours. An empty text leaves the paragraph out.
    if (!message.text.empty())
        out.append("<p id=\"message\" class=\"")
            .append(message.error ? "error" : "notice")
            .append("\">")
            .append(HtmlEscape(message.text))
            .append("</p>\n");
    // The body is markup already and goes in unchanged, so callers escape their data while they
    // build it.
    out.append(body);
    out.append("\n</body></html>\n");
    return out;
}

// Only the value is escaped. The name goes in as it is, and callers pass literals for it.
void AppendHidden(std::string& out, std::string_view name, std::string_view value) {
    out.append("<input type=\"hidden\" name=\"")
        .append(name)
        .append("\" value=\"")
        .append(HtmlEscape(value))
        .append("\">");
}

// A form posting ACTION and the session's CSRF token (plus fields) to the page, with one button.
std::string ActionForm(std::string_view action, std::string_view csrf,
                       std::initializer_list<std::pair<std::string_view, std::string>> fields, std::string_view button,
                       std::string_view id = {}) {
    std::string out = "<form method=\"post\" action=\"";
    out.append(kHistoryPath).append("\" accept-charset=\"utf-8\"");
    // An id must be unique in a page. Logout and export occur once and pass one; the restore and
    // revert forms repeat for each entry and leave it out.
    if (!id.empty())
        out.append(" id=\"").append(id).append("\"");
    out.append(">");
    AppendHidden(out, "ACTION", action);
    for (const auto& [name, value] : fields)
        AppendHidden(out, name, value);
    AppendHidden(out, "CSRF", csrf);
    out.append("<button type=\"submit\">").append(button).append("</button></form>");
    return out;
}

// Needs a session, so it stands on the overview and memo pages but not on the login and message
// pages.
std::string Account(const WebSession& session) {
    return "<div id=\"account\"><p>아이디 <b id=\"member\">" + HtmlEscape(session.login) + "</b></p>" +
           ActionForm("logout", session.csrf, {}, "로그아웃", "logout") + "</div>\n";
}

// The fixed label also gives an untitled memo's link in the overview some text to click.
std::string TitleHtml(std::string_view cp949) {
    return cp949.empty() ? std::string("(제목 없음)") : MemoTextHtml(cp949);
}

// Code 1 and codes outside 2 to 6 are all named white, which agrees with the fallback to 1 in
// ColourClass.
std::string_view ColourName(int colour) {
    switch (colour) {
    case 2:
        return "노랑";
    case 3:
        return "초록";
    case 4:
        return "하늘";
    case 5:
        return "분홍";
    case 6:
        return "빨강";
    default:
        return "흰색";
    }
}

// Keeps the class among those the style sheet defines: 4 gives colour-4, while 0 and 9 both give
// colour-1.
std::string ColourClass(int colour) {
    return "colour-" + std::to_string(colour >= 1 && colour <= 6 ? colour : 1);
}

} // namespace

// Converts before escaping, so the result is in UTF-8, the charset Document declares. Text that is
// UTF-8 already must go to HtmlEscape directly, as the login name does, or it would be converted
// twice.
std::string MemoTextHtml(std::string_view cp949) {
    return HtmlEscape(Cp949ToUtf8(cp949));
}

std::string LocalMinuteText(long long micros) {
    // The division drops the fraction of a second, and the format drops the seconds: 90,000,000
    // becomes 90 seconds and shows as 00:01 in UTC.
    const auto seconds = static_cast<std::time_t>(micros / 1'000'000);
    std::tm local{};
    // Gives the time in the server's zone, not the reader's. It fills the caller's struct, where
    // localtime would use a buffer shared between calls.
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

std::string HistoryLoginHtml(std::string_view csrf, PageMessage message) {
    // Written out by hand because ActionForm makes only hidden fields and a button, and this form
    // needs inputs to type in. It takes the token by itself, as no WebSession is passed in.
    std::string body = "<form method=\"post\" action=\"";
    body.append(kHistoryPath).append("\" accept-charset=\"utf-8\" id=\"login\">");
    AppendHidden(body, "ACTION", "login");
    AppendHidden(body, "CSRF", csrf);
    // Neither input is given a value, so a login page shown again with an error comes back with
    // both empty. The length limit and the required marks act in the browser and do not bind what
    // a POST can carry.
    body.append("<p><label>아이디 <input name=\"ID\" maxlength=\"32\" required autocomplete=\"username\"></label></p>"
                "<p><label>비밀번호 <input name=\"PW\" type=\"password\" required "
                "autocomplete=\"current-password\"></label></p>"
                "<p><button type=\"submit\">로그인</button></p></form>\n"
                "<p class=\"hint\">투보의 아이디와 비밀번호로 로그인하면 지운 메모와 바뀌기 전의 메모를 "
                "되살릴 수 있습니다.</p>");
    return Document(message, body, ": 로그인");
}

std::string HistoryOverviewHtml(const WebSession& session, const std::vector<TrashEntry>& trash,
                                const std::vector<VersionedMemo>& versioned, PageMessage message) {
    std::string body = Account(session);
    // A form and not a link, so the download request carries the CSRF token as the other actions
    // do.
    body.append("<div id=\"export-all\">")
        .append(ActionForm("export", session.csrf, {}, "모든 메모 내려받기", "export"))
        .append("<p class=\"hint\">메모, 휴지통과 이전 판을 모두 ZIP 파일 하나로 받습니다: memos.json과 메모마다 "
                "텍스트 파일(UTF-8).</p></div>\n");
    body.append("<h2>휴지통</h2>\n");
    if (trash.empty()) {
        body.append("<p id=\"trash-empty\">휴지통이 비어 있습니다.</p>\n");
    } else {
        body.append("<table id=\"trash\"><thead><tr><th>제목</th><th>첫 줄</th><th>지운 때</th><th></th></tr>"
                    "</thead><tbody>\n");
        // Rows keep the order of the vector; nothing is sorted here. The key, say 12, makes the
        // row's id trash-12 and goes back as MKEY when the restore button is pressed.
        for (const auto& entry : trash) {
            const std::string key = std::to_string(entry.key);
            body.append("<tr id=\"trash-" + key + "\"><td class=\"title\">")
                .append(TitleHtml(entry.title))
                .append("</td><td class=\"text\">")
                .append(MemoTextHtml(entry.firstLine))
                .append("</td><td class=\"when\">")
                .append(LocalMinuteText(entry.deleted))
                .append("</td><td>")
                .append(ActionForm("restore", session.csrf, {{"MKEY", key}}, "복원"))
                .append("</td></tr>\n");
        }
        body.append("</tbody></table>\n");
    }
    body.append("<h2>이전 판</h2>\n");
    if (versioned.empty()) {
        body.append("<p id=\"versioned-empty\">이전 판이 남은 메모가 없습니다.</p>");
    } else {
        body.append("<ul id=\"versioned\">\n");
        // Versions are only counted here. The link carries the memo's key in the query, and as a
        // number it needs no escaping in the address or in the id.
        for (const auto& memo : versioned) {
            const std::string key = std::to_string(memo.key);
            body.append("<li id=\"memo-" + key + "\"><a href=\"")
                .append(kHistoryPath)
                .append("?MKEY=" + key + "\">")
                .append(TitleHtml(memo.title))
                .append("</a> <span class=\"count\">이전 판 " + std::to_string(memo.versions) + "개</span> ")
                .append("<span class=\"when\">마지막 변경 " + LocalMinuteText(memo.lastReplaced) + "</span></li>\n");
        }
        body.append("</ul>");
    }
    return Document(message, body);
}

std::string HistoryMemoHtml(const WebSession& session, long long key, const MemoHistory& history, PageMessage message) {
    const std::string mkey = std::to_string(key);
    std::string body = Account(session);
    body.append("<p><a href=\"").append(kHistoryPath).append("\">휴지통과 이전 판 목록으로</a></p>\n");
    // The current memo is shown without a form, since only the earlier versions below can be
    // reverted to.
    body.append("<h2>지금 메모</h2>\n<div id=\"current\" class=\"memo " + ColourClass(history.current.colour) +
                "\"><h3 class=\"title\">")
        .append(TitleHtml(history.current.title))
        .append("</h3><div class=\"text\">")
        .append(MemoTextHtml(history.current.body))
        .append("</div></div>\n<h2>이전 판</h2>\n");
    if (history.versions.empty())
        body.append("<p id=\"versions-empty\">이전 판이 없습니다.</p>");
    // With no versions the loop does not run, so the note above stands alone. The body holds the
    // full text of each version, so the page grows with their number and length.
    for (const auto& version : history.versions) {
        const std::string id = std::to_string(version.id);
        // The background shows the colour through the class, and a line below also names it in
        // words. The form has to send both MKEY and VERSION, to name the memo and which of its
        // versions is meant.
        body.append("<div id=\"version-" + id + "\" class=\"memo " + ColourClass(version.colour) + "\">")
            .append("<p class=\"when\">" + LocalMinuteText(version.stored) + "에 저장, " +
                    LocalMinuteText(version.replaced) + "에 바뀜</p><h3 class=\"title\">")
            .append(TitleHtml(version.title))
            .append("</h3><p class=\"colour\">색: ")
            .append(ColourName(version.colour))
            .append("</p><div class=\"text\">")
            .append(MemoTextHtml(version.body))
            .append("</div>")
            .append(ActionForm("revert", session.csrf, {{"MKEY", mkey}, {"VERSION", id}}, "이 판으로 되돌리기"))
            .append("</div>\n");
    }
    return Document(message, body);
}

std::string HistoryMessageHtml(PageMessage message) {
    // The joined string is a temporary, but it lives until Document has returned, and Document
    // copies the body into its result.
    return Document(message, "<p><a href=\"" + std::string(kHistoryPath) + "\">메모 되살리기 처음으로</a></p>");
}

// The view points at a string literal, which lasts as long as the program, so a caller may keep it
// without a copy.
std::string_view HistoryStyleSheet() {
    // The pre-wrap rule keeps the line breaks and runs of spaces in titles and texts, which a
    // browser would otherwise fold into one space. A further colour needs a rule here, a name in
    // ColourName and a higher bound in ColourClass.
    return "body{font-family:\"GulimChe\",\"NanumGothicCoding\",sans-serif;font-size:14px;margin:12px;"
           "max-width:60em;color:#000;background:#fff}\n"
           "h1{font-size:20px}\n"
           "h2{font-size:16px;margin-top:1.5em;border-bottom:1px solid #999}\n"
           "h3{font-size:14px;margin:0 0 .3em}\n"
           "#message{padding:.5em}\n"
           "#message.notice{background:#e0f0ff}\n"
           "#message.error{background:#ffe0e0}\n"
           "#account{display:flex;gap:1em;align-items:center}\n"
           "#account p,form{margin:0}\n"
           "table{border-collapse:collapse;width:100%}\n"
           "th,td{border:1px solid #ccc;padding:.3em .5em;text-align:left;vertical-align:top}\n"
           ".title,.text{white-space:pre-wrap;overflow-wrap:anywhere}\n"
           ".when{white-space:nowrap;color:#555}\n"
           ".hint{color:#555}\n"
           ".memo{border:1px solid #999;padding:.5em;margin:.5em 0}\n"
           ".colour-1{background:#fff}\n"
           ".colour-2{background:#ffff80}\n"
           ".colour-3{background:#80ff80}\n"
           ".colour-4{background:#80ffff}\n"
           ".colour-5{background:#ff80ff}\n"
           ".colour-6{background:#ff8080}\n";
}

} // namespace tuvo::server
