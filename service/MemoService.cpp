#include "MemoService.h"

#include "TextOps.h"

#include <array>
#include <optional>

namespace tuvo {
namespace {

void Pump(const ServiceHooks& hooks) {
    if (hooks.processMessages)
        hooks.processMessages();
}

void Tell(const ServiceHooks& hooks, std::string_view message) {
    if (hooks.showMessage)
        hooks.showMessage(std::string(message));
}

std::string TrimmedBetween(std::string_view data, std::string_view open, std::string_view close) {
    return std::string(Trimmed(ExtractBetween(data, open, close)));
}

// Builds "path?name=value&name=value..." with every value percent-encoded.
std::string Query(std::string_view path, std::initializer_list<std::array<std::string_view, 2>> params) {
    std::string out(path);
    char joint = '?';
    for (const auto& [name, value] : params) {
        out += joint;
        out += name;
        out += '=';
        out += EncodeQueryValue(value);
        joint = '&';
    }
    return out;
}

// The four list fields. Every opening tag starts with kTagPrefix, so one pass over the prefix's
// occurrences finds the first occurrence of each, as ExtractBetween would one search apiece.
constexpr std::string_view kTagPrefix = ">z<[m";
struct ListField {
    std::string_view open;
    std::string_view close;
    std::string MemoRecord::*member;
};
constexpr std::array<ListField, 4> kListFields{{
    {kSubjectOpen, kSubjectClose, &MemoRecord::subject},
    {kDateOpen, kDateClose, &MemoRecord::date},
    {kKeyOpen, kKeyClose, &MemoRecord::key},
    {kColorOpen, kColorClose, &MemoRecord::color},
}};

// Each field is ExtractBetween (record text, its opening tag, its closing tag).
void CutRecord(std::string_view text, MemoRecord& record) {
    std::array<std::size_t, kListFields.size()> valueAt;
    valueAt.fill(std::string_view::npos);
    std::size_t missing = kListFields.size();
    for (auto at = text.find(kTagPrefix); at != std::string_view::npos && missing > 0;
         at = text.find(kTagPrefix, at + 1)) {
        const std::string_view here = text.substr(at);
        for (std::size_t f = 0; f < kListFields.size(); ++f) {
            if (valueAt[f] == std::string_view::npos && here.starts_with(kListFields[f].open)) {
                valueAt[f] = at + kListFields[f].open.size();
                --missing;
                break;
            }
        }
    }
    for (std::size_t f = 0; f < kListFields.size(); ++f) {
        std::string& value = record.*kListFields[f].member;
        value.clear();
        if (valueAt[f] == std::string_view::npos)
            continue;
        const std::string_view rest = text.substr(valueAt[f]);
        const auto close = rest.find(kListFields[f].close);
        if (close != std::string_view::npos)
            value.assign(rest.substr(0, close));
    }
}

} // namespace

std::string LoginTarget(std::string_view typedId, std::string_view typedPassword) {
    return Query(kLoginPath, {{"CHKID", typedId}, {"CHKPASS", typedPassword}});
}

std::string ListTarget() {
    return Query(kListPath, {{"ID", MemberID}, {"PASS", MemberPW}, {"IDKEY", MemberIDKEY}});
}

std::string ReadTarget(std::string_view memoKey) {
    return Query(kReadPath, {{"MKEY", memoKey}, {"ID", MemberID}, {"IDKEY", MemberIDKEY}, {"PASS", MemberPW}});
}

std::string DeleteTarget(std::string_view memoKey) {
    return Query(kDeletePath, {{"ID", MemberID}, {"PASS", MemberPW}, {"IDKEY", MemberIDKEY}, {"MKEY", memoKey}});
}

std::string_view StoreTarget(std::string_view memoKey) {
    return memoKey == "0" ? kWritePath : kModifyPath;
}

std::string StoreBody(std::string_view memoKey, std::string_view colorIndex, std::string_view title,
                      std::string_view body) {
    std::string line;
    line.reserve(64 + MemberID.size() + MemberPW.size() + MemberIDKEY.size() + memoKey.size() + title.size() * 3 +
                 body.size() * 3);
    line.append("ID=").append(MemberID);
    line.append("&COL=").append(colorIndex);
    line.append("&IDKEY=").append(MemberIDKEY);
    line.append("&PASS=").append(MemberPW);
    line.append("&MKEY=").append(memoKey);
    line.append("&TITLE=").append(EncodeFormText(title));
    line.append("&CONTENTS=").append(EncodeFormText(body));
    return line;
}

void Login(HttpClient& http, std::string_view typedId, std::string_view typedPassword, const ServiceHooks& hooks,
           const std::function<void()>& postLogin) {
    Pump(hooks);
    try {
        const std::string reply = http.Get(LoginTarget(typedId, typedPassword));
        if (Trimmed(ExtractBetween(reply, "AUTH[", "]")) != "OK") {
            Tell(hooks, kMsgWrongPassword);
            LoginState = 0;
            return;
        }
        MemberID = TrimmedBetween(reply, "ID[", "]");
        MemberPW = TrimmedBetween(reply, "PW[", "]");
        MemberIDKEY = TrimmedBetween(reply, "IDKEY[", "]");
        LoginState = 1;
        if (postLogin)
            postLogin();
    } catch (const std::exception&) {
        Tell(hooks, kMsgConnectionError);
        LoginState = 0;
    }
}

void Logout() {
    MemberID.clear();
    MemberPW.clear();
    MemberIDKEY.clear();
    LoginState = 0;
}

void CutMemoList(std::string_view reply, const MemoConsumer& consumer) {
    // The loop runs while the rest holds a byte above 0x20; that is while the rest still reaches
    // the last such byte of the reply.
    std::size_t end = reply.size();
    while (end > 0 && static_cast<unsigned char>(reply[end - 1]) <= 0x20)
        --end;
    // One record object for the whole reply: its strings keep their buffers from record to record
    // unless the consumer takes them.
    MemoRecord record;
    std::size_t pos = 0;
    while (pos < end) {
        const std::string_view rest = reply.substr(pos);
        const auto separator = rest.find(kListSeparator);
        // Without a separator no later record can be complete either: the rest is done.
        if (separator == std::string_view::npos)
            break;
        const std::string_view text = rest.substr(0, separator);
        pos += separator + kListSeparator.size();
        if (Trimmed(text).empty())
            continue;
        CutRecord(text, record);
        consumer(std::move(record));
    }
}

void FetchMemoList(HttpClient& http, const MemoConsumer& consumer) {
    CutMemoList(http.Get(ListTarget()), consumer);
}

MemoContent CutMemoReply(std::string_view reply) {
    // A reply without all three fields is not a memo: a stale session, a deleted memo or a page
    // from something in between. Taken as an empty memo, whatever the member typed into it would
    // then be stored over the real one.
    const auto field = [reply](std::string_view open) {
        const std::optional<std::string_view> value = FindBetween(reply, open, kReadClose);
        if (!value)
            throw ServiceError(std::string(kMsgNoMemoInReply));
        return std::string(Trimmed(*value));
    };
    MemoContent memo;
    memo.title = field(kReadTitle);
    memo.body = field(kReadContent);
    memo.color = field(kReadColor);
    return memo;
}

MemoContent ReadMemo(HttpClient& http, std::string_view memoKey) {
    return CutMemoReply(http.Get(ReadTarget(memoKey)));
}

bool StoreMemo(HttpClient& http, std::string_view memoKey, std::string_view colorIndex, std::string_view title,
               std::string_view body, const ServiceHooks& hooks) {
    const std::string line = StoreBody(memoKey, colorIndex, title, body);
    std::string reply;
    try {
        Pump(hooks);
        reply = http.Post(StoreTarget(memoKey), line);
    } catch (const std::exception&) {
        return false;
    }
    return IsStoreAccepted(reply);
}

bool IsStoreAccepted(std::string_view reply) {
    // Only a verdict counts: a page without one (maintenance, a portal) did not store anything.
    const std::optional<std::string_view> verdict = FindBetween(reply, "[", "]");
    return verdict && !verdict->empty() && *verdict != kStoreRefused;
}

void DeleteMemo(HttpClient& http, std::string_view memoKey, const ServiceHooks& hooks) {
    Pump(hooks);
    try {
        static_cast<void>(http.Get(DeleteTarget(memoKey)));
    } catch (const std::exception&) {
        Tell(hooks, kMsgConnectionErrorRestart);
    }
}

} // namespace tuvo
