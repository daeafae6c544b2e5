#pragma once

#include "ServiceError.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tuvo {

// What a good login gives, and every later request of the member carries.
struct Session {
    std::string id;
    std::string password;
    std::string idKey;
};

// The failure of a read whose reply holds no memo.
inline constexpr std::string_view kMsgNoMemoInReply = "서비스의 답에 메모가 없습니다";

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
// The whole reply of a store or delete the service refused, and its verdict ("실패" in code page
// 949) between the brackets.
inline constexpr std::string_view kStoreRefusedReply = "[\xBD\xC7\xC6\xD0]";
inline constexpr std::string_view kStoreRefused = kStoreRefusedReply.substr(1, kStoreRefusedReply.size() - 2);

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

    bool operator==(const MemoContent&) const = default;
};

using MemoConsumer = std::function<void(MemoRecord&& record)>;

// Request targets and bodies, exactly as they go on the wire. Query values are percent-encoded.
[[nodiscard]] std::string LoginTarget(std::string_view typedId, std::string_view typedPassword);
[[nodiscard]] std::string ListTarget(const Session& session);
[[nodiscard]] std::string ReadTarget(const Session& session, std::string_view memoKey);
[[nodiscard]] std::string DeleteTarget(const Session& session, std::string_view memoKey);
[[nodiscard]] std::string_view StoreTarget(std::string_view memoKey);
[[nodiscard]] std::string StoreBody(const Session& session, std::string_view memoKey, std::string_view colorIndex,
                                    std::string_view title, std::string_view body);

// The session a login reply grants (each field trimmed); nullopt when the service said no.
[[nodiscard]] std::optional<Session> CutLoginReply(std::string_view reply);

// Cuts a list reply into records, handing each to the consumer as soon as it is cut.
void CutMemoList(std::string_view reply, const MemoConsumer& consumer);

// The title, body and colour index of a read reply, each trimmed. Throws ServiceError when any of
// the three fields is missing (all three present and empty is an empty memo).
[[nodiscard]] MemoContent CutMemoReply(std::string_view reply);

// True when the service took the memo: the reply's first bracketed text is a verdict other than
// the refusal. False on the refusal and on a reply without a verdict.
[[nodiscard]] bool IsStoreAccepted(std::string_view reply);

} // namespace tuvo
