// What the history page makes of a memo's code page 949 bytes (Cp949ToUtf8, MemoTextHtml and the
// pages around them). The text is valid UTF-8 and the same as decoding one character at a time,
// so no bad byte takes a good one with it; text code page 949 can hold comes back from
// Utf8ToCp949 and Cp949ToUtf8 as it was; escaped text reads back as that text; and a page holding
// any memo has the markup of the same page holding harmless text.
#include "FuzzCheck.h"
#include "HistoryHtml.h"
#include "Protocol.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using tuvo::fuzz::IsUtf8;
using namespace tuvo::server;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// UTF-8 of one code page 949 character on its own; nullopt when the bytes make none.
std::optional<std::string> OneCharacter(std::string_view bytes) {
    static iconv_t cd = iconv_open("UTF-8", "CP949");
    std::string in(bytes);
    char out[16];
    char* src = in.data();
    std::size_t srcLeft = in.size();
    char* dst = out;
    std::size_t dstLeft = sizeof out;
    if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<std::size_t>(-1) || srcLeft != 0)
        return std::nullopt;
    return std::string(out, static_cast<std::size_t>(dst - out));
}

// The model: ASCII stands for itself; a lead byte and the byte after it are one character or one
// U+FFFD, and then only a non-ASCII byte after a lead is taken with it; any other byte is U+FFFD.
std::string OneAtATime(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out += bytes[i++];
        } else if (b >= 0x81 && b <= 0xFE && i + 1 < bytes.size()) {
            const auto character = OneCharacter(bytes.substr(i, 2));
            out += character.value_or(std::string(kReplacement));
            i += character || static_cast<unsigned char>(bytes[i + 1]) >= 0x80 ? 2 : 1;
        } else {
            out += kReplacement;
            ++i;
        }
    }
    return out;
}

void CheckBytes(std::string_view bytes) {
    const std::string text = Cp949ToUtf8(bytes);
    TUVO_FUZZ_CHECK(IsUtf8(text));
    TUVO_FUZZ_CHECK(text == OneAtATime(bytes));
    // Bytes that decode cleanly go back as they came.
    if (text.find(kReplacement) == std::string::npos)
        TUVO_FUZZ_CHECK(Utf8ToCp949(text) == std::string(bytes));
}

void CheckText(std::string_view utf8) {
    const auto cp949 = Utf8ToCp949(utf8);
    TUVO_FUZZ_CHECK(!cp949 || IsUtf8(utf8));
    if (cp949)
        TUVO_FUZZ_CHECK(Cp949ToUtf8(*cp949) == utf8);
}

// HTML text back to what it says: the five entities HtmlEscape writes, nothing else.
std::string Unescaped(std::string_view html) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
    std::string out;
    for (std::size_t i = 0; i < html.size();) {
        bool entity = false;
        for (const auto& [name, c] : kEntities) {
            if (html.substr(i).starts_with(name)) {
                out += c;
                i += name.size();
                entity = true;
                break;
            }
        }
        if (!entity)
            out += html[i++];
    }
    return out;
}

// Every tag of a page, in order: what a browser builds the page from.
std::vector<std::string_view> Tags(std::string_view html) {
    std::vector<std::string_view> tags;
    for (std::size_t open = html.find('<'); open != std::string_view::npos; open = html.find('<', open + 1)) {
        const auto close = html.find('>', open);
        if (close == std::string_view::npos)
            break;
        tags.push_back(html.substr(open, close - open + 1));
    }
    return tags;
}

// One memo's texts as the fuzzer gives them, and the harmless stand-in for each.
struct Texts {
    std::vector<std::string> given;
    std::vector<std::string> harmless;
    const std::string& Take(FuzzedDataProvider& input, bool harmlessOnes) {
        given.push_back(input.ConsumeRandomLengthString(96));
        harmless.push_back(given.back().empty() ? "" : "x");
        return harmlessOnes ? harmless.back() : given.back();
    }
};

// The overview and one memo's page, every text from the fuzzer or, for harmless, plain letters.
std::string Pages(const std::vector<std::uint8_t>& seed, bool harmless, Texts& texts) {
    FuzzedDataProvider input(seed.data(), seed.size());
    const WebSession session{1, "kim", MemoStore::CsrfToken("token")};
    std::vector<TrashEntry> trash;
    std::vector<VersionedMemo> versioned;
    MemoHistory history;
    for (int i = input.ConsumeIntegralInRange(0, 3); i > 0; --i) {
        TrashEntry entry{input.ConsumeIntegral<long long>(), {}, {}, input.ConsumeIntegral<long long>()};
        entry.title = texts.Take(input, harmless);
        entry.firstLine = texts.Take(input, harmless);
        trash.push_back(entry);
    }
    for (int i = input.ConsumeIntegralInRange(0, 2); i > 0; --i) {
        VersionedMemo memo;
        memo.key = input.ConsumeIntegral<long long>();
        memo.versions = input.ConsumeIntegral<long long>();
        memo.lastReplaced = input.ConsumeIntegral<long long>();
        memo.title = texts.Take(input, harmless);
        versioned.push_back(memo);
    }
    history.current.colour = input.ConsumeIntegral<int>();
    history.current.title = texts.Take(input, harmless);
    history.current.body = texts.Take(input, harmless);
    for (int i = input.ConsumeIntegralInRange(0, 2); i > 0; --i) {
        VersionRow version;
        version.id = input.ConsumeIntegral<long long>();
        version.colour = input.ConsumeIntegral<int>();
        version.stored = input.ConsumeIntegral<long long>();
        version.replaced = input.ConsumeIntegral<long long>();
        version.title = texts.Take(input, harmless);
        version.body = texts.Take(input, harmless);
        history.versions.push_back(version);
    }
    return HistoryOverviewHtml(session, trash, versioned, {}) +
           HistoryMemoHtml(session, input.ConsumeIntegral<long long>(), history, {});
}

void CheckPages(const std::vector<std::uint8_t>& seed) {
    Texts texts;
    const std::string page = Pages(seed, false, texts);
    Texts same;
    const std::string plain = Pages(seed, true, same);
    TUVO_FUZZ_CHECK(IsUtf8(page));
    TUVO_FUZZ_CHECK(Tags(page) == Tags(plain));
    for (const std::string& text : texts.given) {
        const std::string html = MemoTextHtml(text);
        TUVO_FUZZ_CHECK(html.find_first_of("<>\"'") == std::string::npos);
        TUVO_FUZZ_CHECK(Unescaped(html) == Cp949ToUtf8(text));
        TUVO_FUZZ_CHECK(page.find(html) != std::string::npos);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    switch (input.ConsumeIntegralInRange(0, 2)) {
    case 0:
        CheckBytes(input.ConsumeRemainingBytesAsString());
        break;
    case 1:
        CheckText(input.ConsumeRemainingBytesAsString());
        break;
    default:
        CheckPages(input.ConsumeRemainingBytes<std::uint8_t>());
        break;
    }
    return 0;
}
