#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A ZIP archive (PKWARE APPNOTE 6.3.x) of stored, uncompressed entries, built in memory: what a
// member's export needs and nothing more. Names are UTF-8 (general purpose flag bit 11); no
// ZIP64, so the whole archive stays under 4 GiB (an export is bounded by the quotas far below).
namespace tuvo::server {

struct ZipEntry {
    std::string name; // UTF-8, '/' between folders
    std::string data;
};

// CRC-32 as ZIP and gzip compute it (reflected polynomial 0xEDB88320).
[[nodiscard]] std::uint32_t Crc32(std::string_view data);

// The archive's bytes; modified is the entries' time as seconds since the epoch (stored as
// MS-DOS local date and time). Throws std::length_error past ZIP's 32-bit sizes.
[[nodiscard]] std::string ZipArchive(const std::vector<ZipEntry>& entries, long long modified);

} // namespace tuvo::server
