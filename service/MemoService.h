#pragma once

#include "HttpClient.h"

#include <functional>
#include <string>
#include <string_view>

namespace tuvo {

// Program-wide login data, filled from the login reply.
inline std::string MemberID;
inline std::string MemberPW;
inline std::string MemberIDKEY;
inline int LoginState = 0;

// What the requests need from the windows: one pass of pending window messages, and a modal
// message box (text in UTF-8; "\r" separates lines).
struct ServiceHooks {
    std::function<void()> processMessages;
    std::function<void(const std::string& message)> showMessage;
};

// Messages shown to the member (UTF-8).
inline constexpr std::string_view kMsgWrongPassword = "잘못된 비밀번호입니다";
inline constexpr std::string_view kMsgConnectionError = "연결에러입니다";
// The failure of a read whose reply holds no memo.
inline constexpr std::string_view kMsgNoMemoInReply = "서비스의 답에 메모가 없습니다";
inline constexpr std::string_view kMsgConnectionErrorRestart =
    "연결에러입니다\r프로그램 작동시 문제가 있을수 있스니다\r새로 프로그램을 실행하시는게 좋습니다.";

// Fixed paths of the service.
inline constexpr std::string_view kLoginPath = "/tuvo/module-login.php";
inline constexpr std::string_view kListPath = "/tuvo/module-list.php";
inline constexpr std::string_view kReadPath = "/tuvo/module-read.php";
inline constexpr std::string_view kWritePath = "/tuvo/module-write.php";
inline constexpr std::string_view kModifyPath = "/tuvo/module-modify.php";
inline constexpr std::string_view kDeletePath = "/tuvo/module-delete.php";
inline constexpr std::string_view kBannerPath = "/tuvo/ad.php";
inline constexpr std::string_view kNoticePath = "/tuvo/notice.php?VERSION=0.9x";
inline constexpr std::string_view kLinksPath = "/tuvo/link.php";
inline constexpr std::string_view kJoinPath = "/login/join.htm";
inline constexpr std::string_view kProfilePath = "/login/modify.php?ID="; // + MemberID
inline constexpr std::string_view kHelpPath = "/util/help_tuvo.php?VERSION=0.9x";

// The list record separator, and the tags around each field of a list record.
inline constexpr std::string_view kListSeparator = "==0058==forverlover==::";
inline constexpr std::string_view kSubjectOpen = ">z<[msubject!]";
inline constexpr std::string_view kSubjectClose = "[/msubject!]>z<";
inline constexpr std::string_view kDateOpen = ">z<[mdate!]";
inline constexpr std::string_view kDateClose = "[/mdate!]>z<";
inline constexpr std::string_view kKeyOpen = ">z<[mkey!]";
inline constexpr std::string_view kKeyClose = "[/mkey!]>z<";
inline constexpr std::string_view kColorOpen = ">z<[mcol!]";
inline constexpr std::string_view kColorClose = "[/mcol!]>z<";
// The tags of a read reply: each field opens with its own tag and closes with kReadClose.
inline constexpr std::string_view kReadTitle = "brenvash-20f-title[";
inline constexpr std::string_view kReadContent = "brenvash-20f-content[";
inline constexpr std::string_view kReadColor = "brenvash-20f-color[";
inline constexpr std::string_view kReadClose = "]newxhs;zqeq";
// The store verdict that means the service refused ("실패" in code page 949).
inline constexpr std::string_view kStoreRefused = "\xBD\xC7\xC6\xD0";

struct MemoRecord {
    std::string subject;
    std::string date;
    std::string key;
    std::string color;
};

struct MemoContent {
    std::string title;
    std::string body;
    std::string color;
};

using MemoConsumer = std::function<void(MemoRecord&& record)>;

// Request targets and bodies, exactly as they go on the wire. Query values are percent-encoded.
[[nodiscard]] std::string LoginTarget(std::string_view typedId, std::string_view typedPassword);
[[nodiscard]] std::string ListTarget();
[[nodiscard]] std::string ReadTarget(std::string_view memoKey);
[[nodiscard]] std::string DeleteTarget(std::string_view memoKey);
[[nodiscard]] std::string_view StoreTarget(std::string_view memoKey);
[[nodiscard]] std::string StoreBody(std::string_view memoKey, std::string_view colorIndex, std::string_view title,
                                    std::string_view body);

// Asks the service; LoginState tells the outcome. Shows the wrong-password or connection-error
// message on failure. postLogin runs after a good login; a failure in it counts as a failed login.
void Login(HttpClient& http, std::string_view typedId, std::string_view typedPassword, const ServiceHooks& hooks,
           const std::function<void()>& postLogin);
void Logout();

// Cuts a list reply into records, handing each to the consumer as soon as it is cut.
void CutMemoList(std::string_view reply, const MemoConsumer& consumer);
// Gets the member's list and cuts it. Throws ServiceError before any record on a failed request.
void FetchMemoList(HttpClient& http, const MemoConsumer& consumer);

// The title, body and colour index of a read reply, each trimmed. Throws ServiceError when any of
// the three fields is missing (all three present and empty is an empty memo).
[[nodiscard]] MemoContent CutMemoReply(std::string_view reply);
// Throws ServiceError.
[[nodiscard]] MemoContent ReadMemo(HttpClient& http, std::string_view memoKey);
// True when the service took the memo: the reply's first bracketed text is a verdict other than
// the refusal. False on any failure, on the refusal, and on a reply without a verdict.
[[nodiscard]] bool StoreMemo(HttpClient& http, std::string_view memoKey, std::string_view colorIndex,
                             std::string_view title, std::string_view body, const ServiceHooks& hooks);
[[nodiscard]] bool IsStoreAccepted(std::string_view reply);
// Shows the connection-error message on failure; the reply is not read.
void DeleteMemo(HttpClient& http, std::string_view memoKey, const ServiceHooks& hooks);

} // namespace tuvo
