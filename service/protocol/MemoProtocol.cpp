#include "MemoProtocol.h"

#include "TextOps.h"

#include <array>
#include <optional>

namespace tuvo {
namespace {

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

std::string ListTarget(const Session& session) {
    return Query(kListPath, {{"ID", session.id}, {"PASS", session.password}, {"IDKEY", session.idKey}});
}

std::string ReadTarget(const Session& session, std::string_view memoKey) {
    return Query(kReadPath,
                 {{"MKEY", memoKey}, {"ID", session.id}, {"IDKEY", session.idKey}, {"PASS", session.password}});
}

std::string DeleteTarget(const Session& session, std::string_view memoKey) {
    return Query(kDeletePath,
                 {{"ID", session.id}, {"PASS", session.password}, {"IDKEY", session.idKey}, {"MKEY", memoKey}});
}

std::string_view StoreTarget(std::string_view memoKey) {
    return memoKey == "0" ? kWritePath : kModifyPath;
}

std::string StoreBody(const Session& session, std::string_view memoKey, std::string_view colorIndex,
                      std::string_view title, std::string_view body) {
    std::string line;
    line.reserve(64 + session.id.size() + session.password.size() + session.idKey.size() + memoKey.size() +
                 title.size() * 3 + body.size() * 3);
    line.append("ID=").append(session.id);
    line.append("&COL=").append(colorIndex);
    line.append("&IDKEY=").append(session.idKey);
    line.append("&PASS=").append(session.password);
    line.append("&MKEY=").append(memoKey);
    line.append("&TITLE=").append(EncodeFormText(title));
    line.append("&CONTENTS=").append(EncodeFormText(body));
    return line;
}

std::optional<Session> CutLoginReply(std::string_view reply) {
    if (Trimmed(ExtractBetween(reply, "AUTH[", "]")) != "OK")
        return std::nullopt;
    return Session{TrimmedBetween(reply, "ID[", "]"), TrimmedBetween(reply, "PW[", "]"),
                   TrimmedBetween(reply, "IDKEY[", "]")};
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

bool IsStoreAccepted(std::string_view reply) {
    // Only a verdict counts: a page without one (maintenance, a portal) did not store anything.
    const std::optional<std::string_view> verdict = FindBetween(reply, "[", "]");
    return verdict && !verdict->empty() && *verdict != kStoreRefused;
}

} // namespace tuvo
