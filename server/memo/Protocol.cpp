/*
 * Turns request bytes into checked values and builds the bracketed reply texts, with no I/O and no
 * state kept between calls. Request text is split on its separators first and percent-decoded
 * piece by piece, so an escaped separator stays data. Malformed input comes back as nullopt or
 * false rather than as an exception. The reply builders paste their fields in without escaping, so
 * what goes into them has to be checked beforehand; for memo texts that check builds real replies
 * and cuts them again with the client's parser.
 */
#include "Protocol.h"

#include "MemoProtocol.h"
#include "TextOps.h"

#include <array>
#include <cerrno>
#include <charconv>

namespace tuvo::server {
namespace {

// -1 marks a non-digit, which callers must test before doing arithmetic with the result.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%4" has size 2, so at i = 0 the test 2 >= 2
            // refuses it, while "%41" passes and gives 4 * 16 + 1 = 65, 'A'.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int hi = HexValue(text[i + 1]);
            const int lo = HexValue(text[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The result points into params, so it must not outlive the map or the entry. A name with an empty
// value looks the same as an absent one.
std::string_view Param(const Params& params, std::string_view name) {
    const auto it = params.find(name);
    return it == params.end() ? std::string_view{} : std::string_view(it->second);
}

std::optional<Params> ParseParams(std::string_view text, bool plusIsSpace) {
    Params params;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        // Stray separators are harmless: "a=1&&b=2" gives two pairs.
        if (pair.empty())
            continue;
        // Only the first '=' splits, so "t=a=b" gives t the value "a=b". Without one, eq is npos
        // and substr takes the whole piece as the name.
        const auto eq = pair.find('=');
        auto name = PercentDecode(pair.substr(0, eq), plusIsSpace);
        auto value =
            PercentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), plusIsSpace);
        if (!name || !value)
            return std::nullopt;
        params.try_emplace(std::move(*name), std::move(*value));
    }
    return params;
}

std::string_view QueryOf(std::string_view target) {
    const auto q = target.find('?');
    return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

std::optional<Params> ParseStoreBody(std::string_view body) {
    if (body.ends_with("\r\n"))
        body.remove_suffix(2);
    return ParseParams(body);
}

bool IsValidMemberId(std::string_view id) {
    if (id.empty() || id.size() > 32)
        return false;
    for (const char c : id) {
        // Spelled-out ranges do not depend on the locale, and bytes above 0x7F fail them whether
        // char is signed or not.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

bool PasswordTravelsRaw(std::string_view password) {
    return password.find_first_of(kPasswordForbiddenBytes) == std::string_view::npos;
}

std::optional<int> ParseColour(std::string_view text) {
    if (text.size() != 1 || text[0] < '1' || text[0] > '6')
        return std::nullopt;
    return text[0] - '0';
}

std::optional<long long> ParseMemoKey(std::string_view text) {
    // Eighteen digits at most, so the largest key, 999999999999999999, fits a long long and cannot
    // overflow.
    if (text.empty() || text.size() > 18 || text[0] < '1' || text[0] > '9')
        return std::nullopt;
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first non-digit: "12a" yields 12 with end at the 'a', so the
    // end must be compared too.
    if (ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string LoginReply(std::string_view id, std::string_view sessionSecret, std::string_view idKey) {
    std::string out = "AUTH[OK]ID[";
    out.append(id).append("]PW[").append(sessionSecret).append("]IDKEY[").append(idKey).append("]");
    return out;
}

// The separator follows every entry, the last included, so entries can be appended one at a time
// without knowing which is last.
void AppendListEntry(std::string& out, const ListEntry& entry) {
    out.append(kSubjectOpen).append(entry.subject).append(kSubjectClose);
    out.append(kDateOpen).append(entry.date).append(kDateClose);
    out.append(kKeyOpen).append(std::to_string(entry.key)).append(kKeyClose);
    out.append(kColorOpen).append(std::to_string(entry.colour)).append(kColorClose);
    out.append(kListSeparator);
}

std::string ListReply(const std::vector<ListEntry>& entries) {
    std::string out;
    for (const auto& e : entries)
        AppendListEntry(out, e);
    return out;
}

std::string ReadReply(std::string_view title, std::string_view body, int colour) {
    std::string out;
    // The extra 100 is only spare capacity for markers and colour; a longer reply still grows.
    out.reserve(title.size() + body.size() + 100);
    out.append(kReadTitle).append(title).append(kReadClose);
    out.append(kReadContent).append(body).append(kReadClose);
    out.append(kReadColor).append(std::to_string(colour)).append(kReadClose);
    return out;
}

bool ReadsBackIntact(std::string_view title, std::string_view body) {
    // No marker of either reply inside a text: the client takes the first occurrence of each, so a
    // copy inside a title would stand in for the real field whatever its value.
    for (const auto marker : {kSubjectOpen, kSubjectClose, kDateOpen, kDateClose, kKeyOpen, kKeyClose, kColorOpen,
                              kColorClose, kListSeparator, kReadTitle, kReadContent, kReadColor, kReadClose}) {
        if (title.find(marker) != std::string_view::npos)
            return false;
    }
    // The body only travels in the read reply.
    for (const auto marker : {kReadTitle, kReadContent, kReadColor, kReadClose}) {
        if (body.find(marker) != std::string_view::npos)
            return false;
    }
    // And none made up across a field's edge: cut the replies with the client's own code and compare.
    // Two records in a row: a title may only misbehave at a record boundary.
    const ListEntry probe{std::string(title), "2000-01-01", 123456789, 6};
    int records = 0;
    bool same = true;
    CutMemoList(ListReply({probe, probe}), [&](MemoRecord&& r) {
        ++records;
        same = same && r.subject == title && r.date == probe.date && r.key == "123456789" && r.color == "6";
    });
    // The count catches records lost, merged or split, which the field comparison alone would
    // miss: with no records at all, same stays true.
    if (records != 2 || !same)
        return false;
    const MemoContent read = CutMemoReply(ReadReply(title, body, 6));
    return read.title == Trimmed(title) && read.body == Trimmed(body) && read.color == "6";
}

} // namespace tuvo::server
