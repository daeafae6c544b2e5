#pragma once

#include "CodePage949.h"
#include "MemoProtocol.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The memo protocol as the client speaks it: request parsing and reply building, bytes in and
// bytes out, no I/O. Texts are code page 949 bytes throughout.
namespace tuvo::server {

// Reply texts of the memo endpoints.
inline constexpr std::string_view kAuthRefused = "AUTH[NO]";
inline constexpr std::string_view kStoreAccepted = "[OK]";
using tuvo::kStoreRefusedReply;

using Params = std::map<std::string, std::string, std::less<>>;

// %XX decoding. '+' stays '+' unless plusIsSpace (browser forms send spaces as '+'; the memo
// client escapes every '+' and never sends a raw one). nullopt for a '%' not followed by two hex digits.
[[nodiscard]] std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace = false);

// "a=1&b=2" into decoded pairs; the first of repeated names wins; a pair without '=' has an empty
// value. nullopt when any escape is malformed.
[[nodiscard]] std::optional<Params> ParseParams(std::string_view text, bool plusIsSpace = false);

// The value of name; empty when absent.
[[nodiscard]] std::string_view Param(const Params& params, std::string_view name);

// The query part of a request target ("/p?x=1" gives "x=1").
[[nodiscard]] std::string_view QueryOf(std::string_view target);

// A store request body: the client's one line plus its final CR LF, which is dropped (exactly one
// pair, so a memo ending in a line break keeps it). Values are EncodeFormText escapes with raw CR,
// LF and '=' inside, so the body is split on '&' only and never read as a browser form.
[[nodiscard]] std::optional<Params> ParseStoreBody(std::string_view body);

// Member IDs travel raw in store bodies and between brackets in the login reply, so only bytes
// that need no escaping anywhere are allowed: [A-Za-z0-9_.-]{1,32}.
[[nodiscard]] bool IsValidMemberId(std::string_view id);

// Bytes a password may not hold: the client sends the login query as it stands, so a space, '%',
// '&', '#' or '+' in it would reach us as something else and the member could never log in.
inline constexpr std::string_view kPasswordForbiddenBytes = " %&#+";
[[nodiscard]] bool PasswordTravelsRaw(std::string_view password);

// "1".."6" exactly.
[[nodiscard]] std::optional<int> ParseColour(std::string_view text);

// A memo key as the client sends it: a positive decimal integer without sign or leading zero.
[[nodiscard]] std::optional<long long> ParseMemoKey(std::string_view text);

struct ListEntry {
    std::string subject;
    std::string date;
    long long key = 0;
    int colour = 1;
};

[[nodiscard]] std::string LoginReply(std::string_view id, std::string_view sessionSecret, std::string_view idKey);
[[nodiscard]] std::string ListReply(const std::vector<ListEntry>& entries);
// One entry of the list reply, appended to out: ListReply is these entries one after another.
void AppendListEntry(std::string& out, const ListEntry& entry);
[[nodiscard]] std::string ReadReply(std::string_view title, std::string_view body, int colour);

// True when the client, cutting our list and read replies with its marker rules, gets this title
// and body back unchanged (the read trims both ends, as the client always does). A memo that would
// come back different is refused at store time rather than stored and mangled later.
[[nodiscard]] bool ReadsBackIntact(std::string_view title, std::string_view body);

// UTF-8 (what browsers post from our UTF-8 pages) to code page 949 (what the client sends at
// login), and code page 949 (what memos hold) to UTF-8 for a page: the client's own codec.
using tuvo::Cp949ToUtf8;
using tuvo::Utf8ToCp949;

} // namespace tuvo::server
