#pragma once

#include "MemoStore.h"
#include "ZipArchive.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

// A member's export, "모든 메모 내려받기" on the history page: one ZIP with memos.json (UTF-8, an
// array of {key, title, text, colour, date, stored}) and a .txt per memo in memos/, the trash in
// trash/ (with trash.json, each entry's deleted moment), earlier versions in versions/ (with
// versions.json, each one's version id). Texts are converted from code page 949 to UTF-8 here;
// line breaks stay as stored (CR LF).
//
// The archive is written as it is read, a piece at a time, so an export holds a page of rows and
// one memo's text whatever the member stored. Each folder's rows are read twice: the first reading
// writes the .txt files and works out the JSON file's size and CRC, the second writes the JSON
// file. Should the rows change between the two (the member stored or deleted meanwhile), the JSON
// file would not match what its header gave: the archive is then cut off with ZipEntryMismatch,
// so the download fails instead of holding a .txt file and a JSON entry that disagree.
namespace tuvo::server {

// One page of a part of the member's export (MemoStore::ExportPage with the member bound).
using ExportPages = std::function<std::size_t(ExportPart part, const ExportCursor& after, std::size_t limit,
                                              std::size_t textBytes, const std::function<bool(ExportRow&& row)>& row)>;

class ExportArchive {
public:
    // now: microseconds since the epoch, the entries' time.
    ExportArchive(ExportPages pages, long long now);

    // Appends the next piece of the archive (about 64 KiB) to out; false once that was the last.
    // Throws what reading throws, and ZipEntryMismatch when the rows changed between readings.
    bool Next(std::string& out);

private:
    enum class Phase { Files, Json, Finish, Done };

    // What goes into the current entry after what went already: a head, a text (JSON-escaped or
    // as it is) a slice at a time, a tail.
    struct Pending {
        std::string head;
        std::string text;
        std::size_t at = 0;
        bool escape = false;
        std::string tail;
        bool endsEntry = false;
    };

    [[nodiscard]] bool ReadPage();
    void StartFile(ExportRow& row, std::string& out);
    void StartJsonRow(ExportRow& row);
    void StartJson(std::string& out);
    void EndJson();
    // Writes what is pending until out reaches `full` bytes; true when nothing is left pending.
    [[nodiscard]] bool Emit(std::string& out, std::size_t full);
    void NextPart();

    ExportPages m_pages;
    ZipWriter m_zip;
    std::size_t m_part = 0;
    Phase m_phase = Phase::Files;
    ExportCursor m_cursor;
    std::deque<ExportRow> m_page;
    bool m_pageMore = true;
    Pending m_pending;
    bool m_hasPending = false;
    // The JSON file of the part, as worked out while its .txt files went out.
    std::uint32_t m_jsonCrc = 0;
    std::uint64_t m_jsonSize = 0;
    std::uint64_t m_rows = 0; // of the part, in the reading under way
};

// JSON string contents (RFC 8259 section 7) of UTF-8 text: quote, backslash and control
// characters escaped, everything else as it is.
[[nodiscard]] std::string JsonEscape(std::string_view utf8);

// A file name for a memo: its key, then its title with what no file system takes ('/', '\', ':',
// '*', '?', '"', '<', '>', '|', control characters) as '_', at most 80 bytes of it, never cut inside
// a character.
[[nodiscard]] std::string ExportFileName(long long key, std::string_view utf8Title);

} // namespace tuvo::server
