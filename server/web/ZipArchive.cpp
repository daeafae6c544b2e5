#include "ZipArchive.h"

#include <array>
#include <ctime>
#include <limits>
#include <stdexcept>

namespace tuvo::server {
namespace {

constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}();

void Put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, std::uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

std::uint32_t Size32(std::size_t n) {
    if (n >= std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("a ZIP archive without ZIP64 holds less than 4 GiB");
    return static_cast<std::uint32_t>(n);
}

constexpr std::uint32_t kVersion = 20;        // 2.0: stored entries in folders
constexpr std::uint32_t kUtf8Names = 1 << 11; // general purpose flag: names are UTF-8

} // namespace

std::uint32_t Crc32(std::string_view data) {
    std::uint32_t c = 0xFFFFFFFFU;
    for (const char ch : data)
        c = kCrcTable[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFU;
}

std::string ZipArchive(const std::vector<ZipEntry>& entries, long long modified) {
    const auto seconds = static_cast<std::time_t>(modified);
    std::tm local{};
    localtime_r(&seconds, &local);
    const int year = local.tm_year + 1900 < 1980 ? 0 : local.tm_year + 1900 - 1980;
    const auto dosTime = static_cast<std::uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    const auto dosDate = static_cast<std::uint32_t>((year << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);

    if (entries.size() > 0xFFFF)
        throw std::length_error("a ZIP archive without ZIP64 holds at most 65535 entries");
    std::string out;
    std::string directory;
    for (const ZipEntry& e : entries) {
        const std::uint32_t crc = Crc32(e.data);
        const std::uint32_t size = Size32(e.data.size());
        const std::uint32_t offset = Size32(out.size());
        // Local file header (APPNOTE 4.3.7), method 0: stored.
        Put32(out, 0x04034B50);
        Put16(out, kVersion);
        Put16(out, kUtf8Names);
        Put16(out, 0);
        Put16(out, dosTime);
        Put16(out, dosDate);
        Put32(out, crc);
        Put32(out, size);
        Put32(out, size);
        Put16(out, Size32(e.name.size()));
        Put16(out, 0);
        out += e.name;
        out += e.data;
        // Central directory header (APPNOTE 4.3.12).
        Put32(directory, 0x02014B50);
        Put16(directory, (3U << 8) | kVersion); // made by: UNIX
        Put16(directory, kVersion);
        Put16(directory, kUtf8Names);
        Put16(directory, 0);
        Put16(directory, dosTime);
        Put16(directory, dosDate);
        Put32(directory, crc);
        Put32(directory, size);
        Put32(directory, size);
        Put16(directory, Size32(e.name.size()));
        Put16(directory, 0);              // extra
        Put16(directory, 0);              // comment
        Put16(directory, 0);              // disk
        Put16(directory, 0);              // internal attributes
        Put32(directory, 0100644U << 16); // external: a regular file, rw-r--r--
        Put32(directory, offset);
        directory += e.name;
    }
    const std::uint32_t directoryAt = Size32(out.size());
    out += directory;
    // End of central directory record (APPNOTE 4.3.16).
    Put32(out, 0x06054B50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, Size32(entries.size()) & 0xFFFF);
    Put16(out, Size32(entries.size()) & 0xFFFF);
    Put32(out, Size32(directory.size()));
    Put32(out, directoryAt);
    Put16(out, 0);
    Size32(out.size());
    return out;
}

} // namespace tuvo::server
