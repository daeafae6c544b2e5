#pragma once

#include "MemoStore.h"

#include <string>
#include <string_view>
#include <vector>

// The HTML of the history page (/login/history.php), UTF-8: no script and no inline style, so its
// Content-Security-Policy can forbid both; everything it shows of a memo is converted from code
// page 949 and escaped here.
namespace tuvo::server {

inline constexpr std::string_view kHistoryPath = "/login/history.php";
inline constexpr std::string_view kHistoryStylePath = "/login/history.css";

inline constexpr std::string_view kMsgWrongLogin = "아이디 또는 비밀번호가 맞지 않습니다.";
inline constexpr std::string_view kMsgCrossSite = "다른 사이트에서 보낸 요청은 받지 않습니다.";
inline constexpr std::string_view kMsgFormExpired = "양식이 만료되었습니다. 페이지를 다시 여세요.";
inline constexpr std::string_view kMsgLoginOver = "로그인이 끝났습니다. 다시 로그인하세요.";

// A line above a page's content: what was just done, or what went wrong.
struct PageMessage {
    std::string_view text; // empty: none
    bool error = false;
};

// The login form: ID, PW, hidden ACTION=login and CSRF.
[[nodiscard]] std::string HistoryLoginHtml(std::string_view csrf, PageMessage message);
// The member's trash, each entry with its restore form, and the memos that have versions.
[[nodiscard]] std::string HistoryOverviewHtml(const WebSession& session, const std::vector<TrashEntry>& trash,
                                              const std::vector<VersionedMemo>& versioned, PageMessage message);
// One live memo as it is now and its versions, each with its revert form.
[[nodiscard]] std::string HistoryMemoHtml(const WebSession& session, long long key, const MemoHistory& history,
                                          PageMessage message);
// A message and a way back to the page.
[[nodiscard]] std::string HistoryMessageHtml(PageMessage message);
[[nodiscard]] std::string_view HistoryStyleSheet();

// Code page 949 text as HTML: converted to UTF-8, escaped, line breaks kept (the style sheet shows them).
[[nodiscard]] std::string MemoTextHtml(std::string_view cp949);
// A moment in microseconds since the epoch as local "YYYY-MM-DD HH:MM".
[[nodiscard]] std::string LocalMinuteText(long long micros);

} // namespace tuvo::server
