#include "ZipArchive.h"

#include <algorithm>
#include <ctime>

#include <zlib.h>

namespace tuvo::server {
namespace {

void Put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, std::uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}
void Put64(std::string& out, std::uint64_t v) {
    Put32(out, static_cast<std::uint32_t>(v & 0xFFFFFFFFU));
    Put32(out, static_cast<std::uint32_t>(v >> 32));
}

constexpr std::uint32_t kVersion = 20;        // 2.0: stored entries in folders
constexpr std::uint32_t kVersionZip64 = 45;   // 4.5: ZIP64 records
constexpr std::uint32_t kUtf8Names = 1 << 11; // general purpose flag: names are UTF-8
constexpr std::uint32_t kZip64Extra = 0x0001; // the ZIP64 extended information extra field's tag
// A 32-bit field at this value says "in the ZIP64 record" (APPNOTE 4.4.8, 4.4.16); so does 0xFFFF
// for the 16-bit entry counts.
constexpr std::uint64_t kMax32 = 0xFFFFFFFFU;
constexpr std::uint64_t kMax16 = 0xFFFFU;

std::uint32_t Field32(std::uint64_t v) {
    return v >= kMax32 ? static_cast<std::uint32_t>(kMax32) : static_cast<std::uint32_t>(v);
}

std::uint32_t NameLength(std::string_view name) {
    if (name.size() > kMax16)
        throw std::length_error("a ZIP entry's name holds at most 65535 bytes");
    return static_cast<std::uint32_t>(name.size());
}

} // namespace

std::uint32_t Crc32(std::string_view data, std::uint32_t previous) {
    // zlib's: several times the speed of a byte-at-a-time table, and an export runs each text
    // through it twice.
    return static_cast<std::uint32_t>(
        crc32_z(previous, reinterpret_cast<const Bytef*>(data.data()), static_cast<z_size_t>(data.size())));
}

ZipWriter::ZipWriter(long long modified) {
    const auto seconds = static_cast<std::time_t>(modified);
    std::tm local{};
    localtime_r(&seconds, &local);
    const int year = local.tm_year + 1900 < 1980 ? 0 : local.tm_year + 1900 - 1980;
    m_dosTime = static_cast<std::uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    m_dosDate = static_cast<std::uint32_t>((year << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
}

void ZipWriter::Begin(std::string_view name, std::uint64_t size, std::uint32_t crc, std::string& out) {
    if (m_entry.open)
        throw std::logic_error("a ZIP entry begun before the one before it ended");
    const std::uint32_t nameLength = NameLength(name);
    const std::uint64_t offset = m_written;
    const bool bigSize = size >= kMax32;
    const bool bigOffset = offset >= kMax32;
    const std::size_t before = out.size();

    // Local file header (APPNOTE 4.3.7), method 0: stored. A size past 32 bits goes in a ZIP64
    // extra field, which then holds both sizes (4.5.3).
    Put32(out, 0x04034B50);
    Put16(out, bigSize ? kVersionZip64 : kVersion);
    Put16(out, kUtf8Names);
    Put16(out, 0);
    Put16(out, m_dosTime);
    Put16(out, m_dosDate);
    Put32(out, crc);
    Put32(out, Field32(size));
    Put32(out, Field32(size));
    Put16(out, nameLength);
    Put16(out, bigSize ? 20 : 0);
    out += name;
    if (bigSize) {
        Put16(out, kZip64Extra);
        Put16(out, 16);
        Put64(out, size);
        Put64(out, size);
    }
    m_written += out.size() - before;

    // Central directory header (APPNOTE 4.3.12): its ZIP64 field holds, in this order, only the
    // values whose 32-bit fields overflowed.
    std::string extra;
    if (bigSize) {
        Put64(extra, size);
        Put64(extra, size);
    }
    if (bigOffset)
        Put64(extra, offset);
    const bool zip64 = !extra.empty();
    const std::uint32_t version = zip64 ? kVersionZip64 : kVersion;
    Put32(m_directory, 0x02014B50);
    Put16(m_directory, (3U << 8) | version); // made by: UNIX
    Put16(m_directory, version);
    Put16(m_directory, kUtf8Names);
    Put16(m_directory, 0);
    Put16(m_directory, m_dosTime);
    Put16(m_directory, m_dosDate);
    Put32(m_directory, crc);
    Put32(m_directory, Field32(size));
    Put32(m_directory, Field32(size));
    Put16(m_directory, nameLength);
    Put16(m_directory, zip64 ? static_cast<std::uint32_t>(extra.size() + 4) : 0);
    Put16(m_directory, 0);              // comment
    Put16(m_directory, 0);              // disk
    Put16(m_directory, 0);              // internal attributes
    Put32(m_directory, 0100644U << 16); // external: a regular file, rw-r--r--
    Put32(m_directory, Field32(offset));
    m_directory += name;
    if (zip64) {
        Put16(m_directory, kZip64Extra);
        Put16(m_directory, static_cast<std::uint32_t>(extra.size()));
        m_directory += extra;
    }
    ++m_entries;
    m_entry = {size, crc, 0, 0, true};
}

void ZipWriter::Add(std::string_view data, std::string& out) {
    if (!m_entry.open)
        throw std::logic_error("ZIP data outside an entry");
    if (data.size() > m_entry.size - m_entry.added)
        throw ZipEntryMismatch("a ZIP entry runs past the size its header gave");
    m_entry.added += data.size();
    m_entry.addedCrc = Crc32(data, m_entry.addedCrc);
    out += data;
    m_written += data.size();
}

void ZipWriter::End() {
    const Entry entry = m_entry;
    m_entry.open = false;
    if (entry.added != entry.size || entry.addedCrc != entry.crc)
        throw ZipEntryMismatch("a ZIP entry's data differs from what its header gave");
}

void ZipWriter::Finish(std::string& out) {
    if (m_entry.open)
        throw std::logic_error("a ZIP archive finished inside an entry");
    const std::uint64_t directoryAt = m_written;
    const std::uint64_t directorySize = m_directory.size();
    const std::size_t before = out.size();
    out += m_directory;
    m_directory.clear();
    m_directory.shrink_to_fit();
    if (m_entries >= kMax16 || directorySize >= kMax32 || directoryAt >= kMax32) {
        const std::uint64_t recordAt = directoryAt + directorySize;
        // ZIP64 end of central directory record (APPNOTE 4.3.14), then its locator (4.3.15).
        Put32(out, 0x06064B50);
        Put64(out, 44); // the record's size after this field
        Put16(out, (3U << 8) | kVersionZip64);
        Put16(out, kVersionZip64);
        Put32(out, 0);
        Put32(out, 0);
        Put64(out, m_entries);
        Put64(out, m_entries);
        Put64(out, directorySize);
        Put64(out, directoryAt);
        Put32(out, 0x07064B50);
        Put32(out, 0);
        Put64(out, recordAt);
        Put32(out, 1);
    }
    // End of central directory record (APPNOTE 4.3.16).
    const auto count = static_cast<std::uint32_t>(std::min(m_entries, kMax16));
    Put32(out, 0x06054B50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, count);
    Put16(out, count);
    Put32(out, Field32(directorySize));
    Put32(out, Field32(directoryAt));
    Put16(out, 0);
    m_written += out.size() - before;
}

} // namespace tuvo::server
