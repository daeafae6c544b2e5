#include "ExportArchive.h"

#include "Protocol.h"
#include "ZipArchive.h"

#include <cstdio>

namespace tuvo::server {
namespace {

constexpr std::size_t kTitleBytesInName = 80;

// One memo as a JSON object; extra is appended inside it (", \"name\": value").
std::string JsonMemo(const MemberExport::Memo& m, const std::string& title, const std::string& text,
                     const std::string& extra) {
    return "{\"key\": " + std::to_string(m.key) + ", \"title\": \"" + JsonEscape(title) + "\", \"text\": \"" +
           JsonEscape(text) + "\", \"colour\": " + std::to_string(m.memo.colour) + ", \"date\": \"" +
           JsonEscape(m.date) + "\"" + extra + "}";
}

// A folder's .txt files and its JSON array.
void AddFolder(std::vector<ZipEntry>& entries, const std::string& folder, const std::string& jsonName,
               const std::vector<MemberExport::Memo>& memos, const char* momentName) {
    std::string json = "[";
    for (std::size_t i = 0; i < memos.size(); ++i) {
        const auto& m = memos[i];
        const std::string title = Cp949ToUtf8(m.memo.title);
        const std::string text = Cp949ToUtf8(m.memo.body);
        std::string extra = std::string(", \"") + momentName + "\": " + std::to_string(m.when);
        std::string name = ExportFileName(m.key, title);
        if (m.version != 0) {
            extra += ", \"version\": " + std::to_string(m.version);
            name = std::to_string(m.key) + "-v" + std::to_string(m.version) + name.substr(std::to_string(m.key).size());
        }
        json += (i == 0 ? "\n  " : ",\n  ") + JsonMemo(m, title, text, extra);
        entries.push_back({folder + name + ".txt", text});
    }
    json += memos.empty() ? "]\n" : "\n]\n";
    entries.push_back({jsonName, std::move(json)});
}

} // namespace

std::string JsonEscape(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (const char c : utf8) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", b);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

std::string ExportFileName(long long key, std::string_view utf8Title) {
    std::string title;
    for (const char c : utf8Title) {
        const auto b = static_cast<unsigned char>(c);
        const bool unsafe = b < 0x20 || b == 0x7F || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos;
        title += unsafe ? '_' : c;
    }
    if (title.size() > kTitleBytesInName) {
        std::size_t cut = kTitleBytesInName;
        while (cut > 0 && (static_cast<unsigned char>(title[cut]) & 0xC0) == 0x80)
            --cut; // back to the start of the character it would split
        title.resize(cut);
    }
    while (!title.empty() && (title.back() == ' ' || title.back() == '.'))
        title.pop_back();
    return std::to_string(key) + (title.empty() ? std::string() : " " + title);
}

std::string ExportArchive(const MemberExport& all, long long now) {
    std::vector<ZipEntry> entries;
    AddFolder(entries, "memos/", "memos.json", all.memos, "stored");
    AddFolder(entries, "trash/", "trash/trash.json", all.trash, "deleted");
    AddFolder(entries, "versions/", "versions/versions.json", all.versions, "stored");
    return ZipArchive(entries, now / 1'000'000);
}

} // namespace tuvo::server
