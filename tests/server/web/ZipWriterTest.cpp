// The export's ZIP writer past ZIP's 32-bit fields, read back by readers that are not ours
// (Python's zipfile and unzip): an entry over 4 GiB, and an entry that starts past 4 GiB.
#include "ServerTestSupport.h"
#include "ZipArchive.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tuvo::test {
namespace {

// Runs a shell command; its standard output.
std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

TEST(ZipWriterTest, AnEntryPastFourGibibytesAndOneStartingPastThemReadBack) {
    TempDir dir;
    const std::string path = dir.path() + "/big.zip";
    std::ofstream file(path, std::ios::binary);
    server::ZipWriter zip(1'780'000'000);
    std::string out;

    // 4 GiB and 3 bytes of zeros, its CRC worked out first as the export does. The zeros are not
    // written: the file is sparse there, and the readers seek past them.
    const std::string block(std::size_t{1} << 20, '\0');
    const std::uint64_t bigSize = (std::uint64_t{4} << 30) + 3;
    const auto part = [&](std::uint64_t at) {
        return std::string_view(block).substr(0, std::min<std::uint64_t>(block.size(), bigSize - at));
    };
    std::uint32_t crc = 0;
    for (std::uint64_t at = 0; at < bigSize; at += block.size())
        crc = server::Crc32(part(at), crc);
    zip.Begin("big/파일.bin", bigSize, crc, out);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    out.clear();
    for (std::uint64_t at = 0; at < bigSize; at += block.size()) {
        zip.Add(part(at), out);
        file.seekp(static_cast<std::streamoff>(out.size()), std::ios::cur);
        out.clear();
    }
    zip.End();
    const std::string after = "past the 32-bit offsets\r\n";
    zip.Begin("after.txt", after.size(), server::Crc32(after), out);
    zip.Add(after, out);
    zip.End();
    zip.Finish(out);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    file.close();
    ASSERT_TRUE(file.good());

    const std::string seen = Output("/usr/bin/python3 -c '"
                                    "import sys, zipfile\n"
                                    "z = zipfile.ZipFile(sys.argv[1])\n"
                                    "for i in z.infolist(): print(i.filename, i.file_size, i.header_offset > 2**32)\n"
                                    "print(repr(z.read(\"after.txt\")))\n"
                                    "' " +
                                    path + " 2>&1");
    EXPECT_EQ(seen, "big/파일.bin 4294967299 False\n"
                    "after.txt 25 True\n"
                    "b'past the 32-bit offsets\\r\\n'\n");
    // unzip checks the small entry's CRC where the ZIP64 offset says it is.
    EXPECT_EQ(Output("unzip -p " + path + " after.txt 2>&1"), after);
    EXPECT_EQ(std::system(("unzip -tqq " + path + " after.txt >/dev/null 2>&1").c_str()), 0);
}

TEST(ZipWriterTest, DataThatDiffersFromItsHeaderIsRefused) {
    server::ZipWriter zip(0);
    std::string out;
    zip.Begin("a.txt", 3, server::Crc32("abc"), out);
    EXPECT_THROW(zip.Add("abcd", out), server::ZipEntryMismatch) << "past the size";
    zip.Add("abd", out);
    EXPECT_THROW(zip.End(), server::ZipEntryMismatch) << "another CRC";
    zip.Begin("b.txt", 3, server::Crc32("abc"), out);
    zip.Add("ab", out);
    EXPECT_THROW(zip.End(), server::ZipEntryMismatch) << "short of the size";
}

} // namespace
} // namespace tuvo::test
