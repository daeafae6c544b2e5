/*
 * Turns pages of rows into one ZIP, handed out a piece at a time by repeated calls to Next. For
 * each part, the Files phase writes one .txt entry per row and folds that row's JSON into a
 * running CRC and size; the Json phase then reads the rows again and writes that JSON out. The
 * steps open entries and leave their bytes in m_pending, which Next drains through Emit before it
 * takes another step. Both passes must build the same JSON bytes from the same helpers, or the
 * header given to the JSON entry no longer holds.
 */
#include "ExportArchive.h"

#include "Protocol.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace tuvo::server {
namespace {

constexpr std::size_t kTitleBytesInName = 80;
// A piece of the reply: what the core holds while a slow reader takes it.
constexpr std::size_t kPieceBytes = 64 * 1024;
// A text goes out this many of its bytes at a time (escaped for JSON: up to six times as many).
constexpr std::size_t kSliceBytes = 16 * 1024;
// Rows read at a time, and their titles and texts at most (and one row more): a page stays small
// however long the memos, and the database is never held while a reader is slow.
constexpr std::size_t kPageRows = 64;
constexpr std::size_t kPageTextBytes = 256 * 1024;

struct PartNames {
    ExportPart part;
    const char* folder;
    const char* json;
    const char* moment; // the JSON name of ExportRow::when
};
// m_part indexes this table, so its order is the order of the folders in the ZIP.
constexpr PartNames kParts[] = {
    {ExportPart::Memos, "memos/", "memos.json", "stored"},
    {ExportPart::Trash, "trash/", "trash/trash.json", "deleted"},
    {ExportPart::Versions, "versions/", "versions/versions.json", "stored"},
};
constexpr std::size_t kPartCount = sizeof kParts / sizeof kParts[0];

constexpr std::string_view kJsonOpen = "[";
// With no rows the file is "[" and "]\n", 3 bytes; with rows the bracket closes on a line of its
// own.
std::string_view JsonClose(std::uint64_t rows) {
    return rows == 0 ? "]\n" : "\n]\n";
}

// A memo's JSON object, {key, title, text, colour, date, moment[, version]}, around its text.
std::string JsonHead(const ExportRow& row, std::string_view utf8Title, bool first) {
    // The comma goes before a row and not after it, so no row needs to know whether it is the
    // last.
    return std::string(first ? "\n  " : ",\n  ") + "{\"key\": " + std::to_string(row.key) + ", \"title\": \"" +
           JsonEscape(utf8Title) + "\", \"text\": \"";
}
std::string JsonTail(const ExportRow& row, const char* moment) {
    std::string tail = "\", \"colour\": " + std::to_string(row.memo.colour) + ", \"date\": \"" + JsonEscape(row.date) +
                       "\", \"" + moment + "\": " + std::to_string(row.when);
    // Version 0 marks a row that is no earlier version, and the member is left out.
    if (row.version != 0)
        tail += ", \"version\": " + std::to_string(row.version);
    return tail + "}";
}

std::string FileName(const ExportRow& row, const char* folder, std::string_view utf8Title) {
    std::string name = ExportFileName(row.key, utf8Title);
    if (row.version != 0) {
        const std::string key = std::to_string(row.key);
        // Puts the version behind the key: key 12, version 3 turns "12 Title" into "12-v3 Title".
        // Without it, versions of one memo with the same title would share a name.
        name = key + "-v" + std::to_string(row.version) + name.substr(key.size());
    }
    return folder + name + ".txt";
}

} // namespace

std::string JsonEscape(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (const char c : utf8) {
        // Where char is signed, the bytes of a Korean character are negative and would pass the
        // test for control characters.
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
        // 27 Hangul syllables are 81 bytes: the cut steps from 80 back to 78, where the last
        // syllable starts, and 26 whole ones stay.
        std::size_t cut = kTitleBytesInName;
        while (cut > 0 && (static_cast<unsigned char>(title[cut]) & 0xC0) == 0x80)
            --cut; // back to the start of the character it would split
        title.resize(cut);
    }
    // Comes after the cut, which can leave a space or dot at the end. A title of dots alone
    // becomes empty, and the name is then just the key.
    while (!title.empty() && (title.back() == ' ' || title.back() == '.'))
        title.pop_back();
    return std::to_string(key) + (title.empty() ? std::string() : " " + title);
}

ExportArchive::ExportArchive(ExportPages pages, long long now)
    : m_pages(std::move(pages)), m_zip(now / 1'000'000), m_jsonCrc(Crc32(kJsonOpen)), m_jsonSize(kJsonOpen.size()) {}

bool ExportArchive::Next(std::string& out) {
    const std::size_t start = out.size();
    // Only what this call appended counts, so out may already hold bytes. A piece can end above
    // the limit, because Emit tests it before a slice and not after.
    while (out.size() - start < kPieceBytes) {
        if (m_hasPending) {
            if (Emit(out, start + kPieceBytes)) {
                m_hasPending = false;
                if (m_pending.endsEntry) {
                    m_zip.End();
                    // In the Json phase only EndJson sets endsEntry, so the part is complete here.
                    // In the Files phase just one .txt file has ended.
                    if (m_phase == Phase::Json)
                        NextPart();
                }
            }
            continue;
        }
        switch (m_phase) {
        case Phase::Files:
            // A part without rows comes straight here and still gets its JSON file, an empty
            // array.
            if (m_page.empty() && !ReadPage()) {
                StartJson(out);
                break;
            }
            StartFile(m_page.front(), out);
            m_page.pop_front();
            break;
        case Phase::Json:
            if (m_page.empty() && !ReadPage()) {
                EndJson();
                break;
            }
            StartJsonRow(m_page.front());
            m_page.pop_front();
            break;
        case Phase::Finish:
            // This last call appends bytes and returns false, so the caller must send out in that
            // case too.
            m_zip.Finish(out);
            m_phase = Phase::Done;
            return false;
        case Phase::Done:
            return false;
        }
    }
    return true;
}

bool ExportArchive::ReadPage() {
    if (!m_pageMore)
        return false;
    std::size_t bytes = 0;
    const std::size_t got = m_pages(kParts[m_part].part, m_cursor, kPageRows, kPageTextBytes, [&](ExportRow&& row) {
        // The cursor follows each row taken, so the next page goes on after the last one.
        m_cursor = row.at;
        bytes += row.memo.title.size() + row.memo.body.size();
        m_page.push_back(std::move(row));
        return true;
    });
    // 64 rows, or 10 rows with 300 KiB, may have stopped at a limit, so there may be more; 10 rows
    // with 5 KiB are the end. If exactly 64 were left, the next read finds none and ends the part.
    m_pageMore = got == kPageRows || (got > 0 && bytes >= kPageTextBytes);
    return !m_page.empty();
}

void ExportArchive::StartFile(ExportRow& row, std::string& out) {
    const PartNames& names = kParts[m_part];
    const std::string title = Cp949ToUtf8(row.memo.title);
    std::string text = Cp949ToUtf8(row.memo.body);

    // The row's object in the JSON file, counted and not kept: the JSON file goes out after the
    // .txt files with its size and CRC in its header.
    const auto count = [this](std::string_view bytes) {
        m_jsonCrc = Crc32(bytes, m_jsonCrc);
        m_jsonSize += bytes.size();
    };
    count(JsonHead(row, title, m_rows++ == 0));
    // JsonEscape looks at single bytes, so a slice that ends inside a character still gives the
    // same output as the whole text.
    for (std::size_t at = 0; at < text.size(); at += kSliceBytes)
        count(JsonEscape(std::string_view(text).substr(at, kSliceBytes)));
    count(JsonTail(row, names.moment));

    // Must come before the next statement, which moves text away.
    m_zip.Begin(FileName(row, names.folder, title), text.size(), Crc32(text), out);
    m_pending = {{}, std::move(text), 0, false, {}, true};
    m_hasPending = true;
}

void ExportArchive::StartJson(std::string& out) {
    // Uses the row count of the first reading, so it has to run before m_rows is reset below.
    m_jsonCrc = Crc32(JsonClose(m_rows), m_jsonCrc);
    m_jsonSize += JsonClose(m_rows).size();
    m_zip.Begin(kParts[m_part].json, m_jsonSize, m_jsonCrc, out);
    // The same rows once more, from the start.
    m_phase = Phase::Json;
    m_cursor = {};
    m_pageMore = true;
    m_rows = 0;
    // The opening bracket was counted when m_jsonCrc and m_jsonSize were set up, so it is only
    // written here.
    m_pending = {std::string(kJsonOpen), {}, 0, false, {}, false};
    m_hasPending = true;
}

void ExportArchive::StartJsonRow(ExportRow& row) {
    const std::string title = Cp949ToUtf8(row.memo.title);
    std::string text = Cp949ToUtf8(row.memo.body);
    m_pending = {
        JsonHead(row, title, m_rows++ == 0), std::move(text), 0, true, JsonTail(row, kParts[m_part].moment), false};
    m_hasPending = true;
}

void ExportArchive::EndJson() {
    m_pending = {std::string(JsonClose(m_rows)), {}, 0, false, {}, true};
    m_hasPending = true;
}

void ExportArchive::NextPart() {
    // After the last part m_part equals kPartCount; the phases that follow do not index kParts.
    ++m_part;
    m_phase = m_part < kPartCount ? Phase::Files : Phase::Finish;
    m_cursor = {};
    m_pageMore = true;
    m_rows = 0;
    m_jsonCrc = Crc32(kJsonOpen);
    m_jsonSize = kJsonOpen.size();
}

bool ExportArchive::Emit(std::string& out, std::size_t full) {
    // Head and tail are cleared once written and at moves with the text, so a later call resumes
    // where this one stopped. A 40 KiB text goes out as slices of 16, 16 and 8 KiB.
    if (!m_pending.head.empty()) {
        m_zip.Add(m_pending.head, out);
        m_pending.head.clear();
    }
    while (m_pending.at < m_pending.text.size()) {
        if (out.size() >= full)
            return false;
        const std::string_view slice = std::string_view(m_pending.text).substr(m_pending.at, kSliceBytes);
        if (m_pending.escape)
            m_zip.Add(JsonEscape(slice), out);
        else
            m_zip.Add(slice, out);
        m_pending.at += slice.size();
    }
    if (!m_pending.tail.empty()) {
        m_zip.Add(m_pending.tail, out);
        m_pending.tail.clear();
    }
    m_pending.text.clear();
    // clear() alone would keep the memory of a long memo.
    m_pending.text.shrink_to_fit();
    return true;
}

} // namespace tuvo::server
