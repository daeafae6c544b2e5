#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

// A ZIP archive (PKWARE APPNOTE 6.3.x) of stored, uncompressed entries, written front to back as
// its entries come: what a member's export needs and nothing more. Names are UTF-8 (general
// purpose flag bit 11). Each entry's size and CRC-32 are known before its data (the caller reads
// its rows twice where it must), so every local header carries them and no entry needs a data
// descriptor, which streaming readers refuse for stored entries. ZIP64 records (APPNOTE 4.5.3,
// 4.3.14, 4.3.15) appear only where a size, an offset or the entry count needs them.
namespace tuvo::server {

// CRC-32 as ZIP and gzip compute it (reflected polynomial 0xEDB88320); previous is the CRC of the
// bytes before data, so a long text is checked a part at a time.
[[nodiscard]] std::uint32_t Crc32(std::string_view data, std::uint32_t previous = 0);

// What went into an entry is not what its header announced: the rows changed between the reading
// that announced it and the one that wrote it.
class ZipEntryMismatch : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ZipWriter {
public:
    // modified: the entries' time as seconds since the epoch (stored as MS-DOS local date and time).
    explicit ZipWriter(long long modified);

    // Appends the local header of an entry of size bytes whose CRC-32 is crc. The entry before
    // must have been ended.
    void Begin(std::string_view name, std::uint64_t size, std::uint32_t crc, std::string& out);
    // Appends a part of the entry's data; throws ZipEntryMismatch past the announced size.
    void Add(std::string_view data, std::string& out);
    // Throws ZipEntryMismatch unless the data added had the announced size and CRC.
    void End();
    // Appends the central directory and the end records; nothing may be added after.
    void Finish(std::string& out);

    // Bytes appended so far.
    [[nodiscard]] std::uint64_t written() const { return m_written; }

private:
    struct Entry {
        std::uint64_t size = 0;
        std::uint32_t crc = 0;
        std::uint64_t added = 0;
        std::uint32_t addedCrc = 0;
        bool open = false;
    };

    std::uint32_t m_dosTime = 0;
    std::uint32_t m_dosDate = 0;
    std::uint64_t m_written = 0;
    std::uint64_t m_entries = 0;
    Entry m_entry;
    // The central directory grows by one record (about 50 bytes and the name) per entry: the only
    // part of the archive held until its end.
    std::string m_directory;
};

} // namespace tuvo::server
