// The draft file format and the draft folder: what the reader accepts and refuses, the member's
// folder name, and what a scan at login makes of a folder with good, broken and foreign files.

#include "DraftFiles.h"
#include "DraftFormat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

// Lets a QVariant hold a Draft, which addColumn and QFETCH need for the test tables. The macro has
// to stand outside any namespace.
Q_DECLARE_METATYPE(tuvo::Draft)

namespace {

using tuvo::Draft;

// Takes the length from the QByteArray, so a nul inside a test row does not end the string early.
std::string Bytes(const QByteArray& bytes) {
    return bytes.toStdString();
}

// A draft whose fields hold what a naive line format would trip on.
Draft Awkward() {
    // The lengths 5 and 20 are given because a plain literal would stop at its first nul. The body
    // carries a complete end line with eight digits, so a reader that searched for "end " instead
    // of counting bytes would finish too soon.
    return {"0", "3", std::string("a\nb\0c", 5), std::string("\xC7\xD1\xB1\xDB\r\nend 00000000\n\0", 20)};
}

// Works on its own copy, so one good draft can serve many rows. The position is not checked and
// must lie inside the string.
std::string WithByte(std::string bytes, std::size_t at, char value) {
    bytes[at] = value;
    return bytes;
}

// Puts bytes straight into a file, past WriteDraftFile, so that a test can lay down broken drafts
// and leftover temporary files. An existing file is emptied first; a failed open or a short write
// gives false.
bool WriteRaw(const QString& path, const std::string& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) &&
           file.write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size());
}

// The mask 07777 drops the file type and keeps the permission bits with setuid, setgid and sticky.
// A failed stat gives -1, which equals no mode, so a missing path fails the comparison.
int Mode(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data is not a test itself: it fills
// the table for the slot of the same name, which then runs once per row. A new test has to be
// declared here to run at all.
class DraftFilesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void goodDraftsReadBack_data();
    void goodDraftsReadBack();
    void exactBytesOfOneDraft();
    void brokenFilesRefused_data();
    void brokenFilesRefused();
    void everyCutIsRefused();
    void memberFolderName_data();
    void memberFolderName();
    void folderFollowsXdgStateHome();
    void writtenFileAndFolderModes();
    void scanKeepsWhatItCannotRead();
    void scanPrefersWholeTemporaryFile();
};

void DraftFilesTest::goodDraftsReadBack_data() {
    // The column name must be the variable name that QFETCH uses in the test.
    QTest::addColumn<Draft>("draft");
    QTest::newRow("all empty") << Draft{};
    QTest::newRow("new memo in hangul") << Draft{"0", "1", "\xC0\xE5\xBA\xB8\xB1\xE2", "\xBF\xEC\xC0\xAF\r\n\xBB\xA7"};
    QTest::newRow("stored memo") << Draft{"1234", "6", "t", "b"};
    QTest::newRow("nul, line ends and an end line inside fields") << Awkward();
    QTest::newRow("32000 bytes of text") << Draft{"17", "2", "title", std::string(32000, '\xB0')};
    // 256 bytes holding nul, CR, LF and the digits too, so no byte value is left over that could
    // serve as a delimiter. The counter is an int because a char could not reach 256 and end the
    // loop.
    std::string every;
    for (int c = 0; c < 256; ++c)
        every += static_cast<char>(c);
    QTest::newRow("every byte value") << Draft{every, every, every, every};
    // The last three rows keep apart a draft without a base (nullopt) and one whose base exists
    // with empty fields. Both have three empty base fields, so the difference has to survive the
    // round trip by other means.
    QTest::newRow("waiting, never read") << Draft{"0", "3", "t", "b", true, std::nullopt};
    QTest::newRow("open, read with empty fields") << Draft{"12", "1", "t", "b", false, tuvo::DraftBase{}};
    QTest::newRow("waiting, read") << Draft{"12", "1", "t", "b", true, tuvo::DraftBase{"4", every, "old\r\ntext"}};
}

void DraftFilesTest::goodDraftsReadBack() {
    QFETCH(Draft, draft);
    // Shown if decoding fails without giving a reason, which tells that case from a real message.
    std::string why = "untouched";
    const std::optional<Draft> back = tuvo::DecodeDraft(tuvo::EncodeDraft(draft), &why);
    QVERIFY2(back.has_value(), why.c_str());
    QVERIFY(*back == draft);
}

// The layout other programs (and people with a hex viewer) will meet; the checksum is the one
// zlib.crc32 gives for the bytes before "end". A draft an earlier version wrote still reads.
void DraftFilesTest::exactBytesOfOneDraft() {
    // After the magic line each field is its length in decimal, a line end, the bytes and another
    // line end: the body "b\r\nc" is written as 4 and its four bytes. After the body come the
    // state, a mark for the base, the base's three fields and the sent mark; here the last five
    // are empty, each a 0 and two line ends.
    QCOMPARE(tuvo::EncodeDraft({"0", "1", "t", "b\r\nc"}),
             std::string("tuvo-draft 3\n1\n0\n1\n1\n1\nt\n4\nb\r\nc\n4\nopen\n0\n\n0\n\n0\n\n0\n\n0\n\nend ") +
                 "78d2aad4\n");
    Draft sent{"0", "1", "t", "b", true};
    sent.sent = true;
    QCOMPARE(tuvo::EncodeDraft(sent),
             std::string("tuvo-draft 3\n1\n0\n1\n1\n1\nt\n1\nb\n7\nwaiting\n0\n\n0\n\n0\n\n0\n\n4\nsent\nend ") +
                 "d4e75a1b\n");
    // Version 2 has the state and the base but stops before the sent mark. Here the mark "read"
    // announces the base "3", "old", "x".
    const std::optional<Draft> second = tuvo::DecodeDraft(
        std::string("tuvo-draft 2\n2\n12\n1\n1\n1\nt\n1\nb\n7\nwaiting\n4\nread\n1\n3\n3\nold\n1\nx\nend ") +
        "b1bd54e7\n");
    QVERIFY(second.has_value());
    QVERIFY(*second == (Draft{"12", "1", "t", "b", true, tuvo::DraftBase{"3", "old", "x"}}));
    // Version 1 stops after the body, so state and base must come back as a plain four-field Draft
    // has them.
    const std::optional<Draft> earlier =
        tuvo::DecodeDraft(std::string("tuvo-draft 1\n1\n0\n1\n1\n1\nt\n4\nb\r\nc\nend ") + "d9cbe27c\n");
    QVERIFY(earlier.has_value());
    QVERIFY(*earlier == (Draft{"0", "1", "t", "b\r\nc"}));
    // The published check value of CRC-32 for these nine digits. It pins the algorithm apart from
    // the layout, so a failure here alone points at the checksum code.
    QCOMPARE(tuvo::DraftChecksum("123456789"), std::uint32_t{0xCBF43926});
}

void DraftFilesTest::brokenFilesRefused_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("why");
    // Most broken rows are cut from or patched into this one draft, so they follow the encoder
    // when its layout changes.
    const std::string good = tuvo::EncodeDraft({"0", "1", "title", "body"});
    const auto row = [](const char* name, const std::string& bytes, const char* why) {
        QTest::newRow(name) << QByteArray::fromStdString(bytes) << QString::fromLatin1(why);
    };
    row("empty file", "", "empty file");
    row("cut in the magic line", good.substr(0, 5), "cut short in the magic line");
    row("cut after the version", good.substr(0, 13), "cut short before the memo key");
    row("cut in the body", good.substr(0, good.find("body") + 2), "cut short in the body");
    row("cut before the end line", good.substr(0, good.find("end ")), "cut short before the end line");
    row("cut in the checksum", good.substr(0, good.size() - 4), "cut short in the end line");
    row("end line without its line end", good.substr(0, good.size() - 1), "cut short in the end line");
    // "tuvo-draft " fills bytes 0 to 10, so byte 11 is the version digit, byte 12 its line end,
    // and substr(13) starts at the memo key's length. The checksum no longer fits after the
    // change, yet the version must be the reason given: it is judged first.
    row("version 4", WithByte(good, 11, '4'), "format version 4, this program reads 1 to 3");
    row("version 0", WithByte(good, 11, '0'), "format version 0, this program reads 1 to 3");
    row("version 10", "tuvo-draft 10\n" + good.substr(13), "format version 10, this program reads 1 to 3");
    row("cut before the state", good.substr(0, good.find("body") + 5), "cut short before the state");
    row("unknown state", "tuvo-draft 2\n1\n0\n1\n1\n1\nt\n1\nb\n6\nclosed\n0\n\n0\n\n0\n\n0\n\nend d3a0eca3\n",
        "unknown state \"closed\"");
    row("unknown sent mark",
        "tuvo-draft 3\n1\n0\n1\n1\n1\nt\n1\nb\n4\nopen\n0\n\n0\n\n0\n\n0\n\n3\nyes\nend ee7147bf\n",
        "unknown sent mark");
    row("another program's file", "PK\x03\x04zipped", "not a draft (no magic line)");
    row("byte order mark first", "\xEF\xBB\xBF" + good, "not a draft (no magic line)");
    // The length stays right and the layout intact, so nothing but the checksum can notice this
    // change.
    row("flipped byte in the body", WithByte(good, good.find("body"), 'B'), "checksum does not match");
    // The byte before the final line end is the last checksum digit. It is swapped for another
    // valid digit, so the row meets the comparison and not the check for bad digits.
    row("flipped byte in the checksum", WithByte(good, good.size() - 2, good[good.size() - 2] == '0' ? '1' : '0'),
        "checksum does not match");
    row("upper-case checksum", "tuvo-draft 1\n0\n\n0\n\n0\n\n0\n\nend 9F2D9345\n", "bad checksum digits");
    // A length of 99 with two bytes left must be reported as a cut, not read past the end.
    row("length longer than the file", "tuvo-draft 1\n99\n0\n", "cut short in the memo key");
    // A length has one accepted spelling. This row and the next three hold it to plain digits,
    // without sign or leading zero, and to a number that fits: twenty nines exceed 64 bits.
    row("length with a leading zero", "tuvo-draft 1\n01\n0\n", "bad length of the memo key");
    row("length with a sign", "tuvo-draft 1\n+1\n0\n", "bad length of the memo key");
    row("length too long to be one", "tuvo-draft 1\n99999999999999999999\n", "bad length of the memo key");
    row("nul in a length", std::string("tuvo-draft 1\n1\0\n0\n", 18), "bad length of the memo key");
    // The x replaces the line end after the title. The checksum is wrong as well, but the layout
    // fault is found before it.
    row("field not followed by its line end", WithByte(good, good.find("title") + 5, 'x'),
        "no line end after the title");
    row("lines ended CR LF by an editor", "tuvo-draft 1\r\n1\r\n0\r\n", "no format version");
    row("bytes after the end line", good + "x", "bytes after the end line");
    row("two drafts in one file", good + good, "bytes after the end line");
}

void DraftFilesTest::brokenFilesRefused() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, why);
    std::string said;
    QVERIFY(!tuvo::DecodeDraft(Bytes(bytes), &said));
    // Compares the whole text, so a reworded message in the reader needs the same change in the
    // table.
    QCOMPARE(QString::fromStdString(said), why);
    QVERIFY(!tuvo::DecodeDraft(Bytes(bytes))); // and without asking why
}

void DraftFilesTest::everyCutIsRefused() {
    const std::string good = tuvo::EncodeDraft(Awkward());
    // Stops one short of the full size, because the whole draft is valid. One of these cuts falls
    // right after the false end line in the body, where the bytes look finished but the body's
    // length says otherwise.
    for (std::size_t size = 0; size < good.size(); ++size) {
        std::string why;
        QVERIFY2(!tuvo::DecodeDraft(std::string_view(good).substr(0, size), &why),
                 qPrintable(QStringLiteral("cut at %1").arg(size)));
        QVERIFY(!why.empty());
    }
}

void DraftFilesTest::memberFolderName_data() {
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<QString>("folder");
    QTest::newRow("plain") << QByteArray("kim.lee_7-x") << "kim.lee_7-x";
    // The service takes "Kim" and "kim" for one member.
    QTest::newRow("letters of either case") << QByteArray("Kim.LEE_7-X") << "kim.lee_7-x";
    // 0xB1 0xE8 is one two-byte character, so the K after it is a letter of its own and is
    // lowered.
    QTest::newRow("letter after hangul") << QByteArray("\xB1\xE8K") << "%B1%E8k";
    // Here 0x41 and 0x61 are second bytes. Lowering the first would turn 0x81 0x41 into 0x81 0x61,
    // a different character, and two members would share a folder.
    QTest::newRow("second byte of hangul with a letter's value") << QByteArray("\x81\x41\x81\x61") << "%81A%81a";
    // 0x80 does not begin a two-byte character, so the K is a plain letter again.
    QTest::newRow("letter after a lone byte of 0x80") << QByteArray("\x80K") << "%80k";
    QTest::newRow("slash and parent") << QByteArray("../etc/x") << "..%2Fetc%2Fx";
    // "." and ".." would name the drafts folder itself or its parent, so their dots are escaped.
    // Three dots are an ordinary name and stay.
    QTest::newRow("dot") << QByteArray(".") << "%2E";
    QTest::newRow("dot dot") << QByteArray("..") << "%2E%2E";
    QTest::newRow("three dots") << QByteArray("...") << "...";
    // The percent becomes %25 and the E is lowered. Left as it stood, this ID would land in the
    // folder of the member ".".
    QTest::newRow("percent stays apart from its code") << QByteArray("%2E") << "%252e";
    QTest::newRow("hangul in code page 949") << QByteArray("\xB1\xE8") << "%B1%E8";
    QTest::newRow("space, nul and newline") << QByteArray(" \0\n", 3) << "%20%00%0A";
    // A lone percent gives the empty ID a name that no other row can produce, since there each
    // percent is followed by two hex digits.
    QTest::newRow("empty") << QByteArray() << "%";
}

void DraftFilesTest::memberFolderName() {
    QFETCH(QByteArray, id);
    QFETCH(QString, folder);
    QCOMPARE(QString::fromStdString(tuvo::MemberFolderName(Bytes(id))), folder);
}

void DraftFilesTest::folderFollowsXdgStateHome() {
    // The environment belongs to the whole process, so both variables are kept and put back at the
    // end for the tests that run later.
    const QByteArray savedState = qgetenv("XDG_STATE_HOME");
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("XDG_STATE_HOME", "/s/state/");
    qputenv("HOME", "/h/me");
    // The trailing slash of the variable must not be doubled in the path.
    QCOMPARE(tuvo::DraftFolder("kim"), std::string("/s/state/tuvo/drafts/kim"));
    // Relative or empty: not a usable XDG_STATE_HOME.
    qputenv("XDG_STATE_HOME", "state");
    QCOMPARE(tuvo::DraftFolder("kim"), std::string("/h/me/.local/state/tuvo/drafts/kim"));
    qunsetenv("XDG_STATE_HOME");
    // The ID passes through the folder name rules here too, so ".." cannot climb out of drafts.
    QCOMPARE(tuvo::DraftFolder(".."), std::string("/h/me/.local/state/tuvo/drafts/%2E%2E"));
    qunsetenv("HOME");
    // With neither variable to build on, the empty string says that there is no folder.
    QCOMPARE(tuvo::DraftFolder("kim"), std::string());
    qputenv("XDG_STATE_HOME", savedState);
    qputenv("HOME", savedHome);
}

void DraftFilesTest::writtenFileAndFolderModes() {
    QTemporaryDir dir;
    const std::string folder = dir.filePath(QStringLiteral("state/tuvo/drafts/kim")).toStdString();
    const std::string path = tuvo::NewDraftPath(folder);
    // Two calls differ although no file has been created in between, so uniqueness cannot come
    // from looking into the folder.
    QVERIFY(path != tuvo::NewDraftPath(folder));
    std::string error;
    QVERIFY2(tuvo::WriteDraftFile(path, tuvo::EncodeDraft(Awkward()), &error), error.c_str());
    QCOMPARE(Mode(path), 0600);
    // None of these four levels existed before the write, so each must have been created with mode
    // 0700, not just the last.
    for (const char* made : {"state", "state/tuvo", "state/tuvo/drafts", "state/tuvo/drafts/kim"})
        QCOMPARE(Mode(dir.filePath(QString::fromLatin1(made)).toStdString()), 0700);
    // Written over: the new bytes, no temporary file left.
    QVERIFY(tuvo::WriteDraftFile(path, tuvo::EncodeDraft({"0", "1", "", "x"})));
    // QDir::Hidden is needed because temporary files begin with a dot; without it a leftover would
    // go uncounted.
    QCOMPARE(QDir(QString::fromStdString(folder)).entryList(QDir::Files | QDir::Hidden).size(), 1);
    QCOMPARE(tuvo::ScanDrafts(folder).drafts.at(0).draft.body, std::string("x"));
    QVERIFY(tuvo::RemoveDraftFile(path));
    QVERIFY(!QFileInfo::exists(QString::fromStdString(path)));
    QVERIFY(tuvo::RemoveDraftFile(path)); // nothing left is fine
}

void DraftFilesTest::scanKeepsWhatItCannotRead() {
    QTemporaryDir dir;
    const QString folder = dir.path();
    const std::string first = tuvo::EncodeDraft({"0", "1", "first", "a"});
    const std::string second = tuvo::EncodeDraft({"17", "4", "second", "b"});
    QVERIFY(WriteRaw(folder + "/1-1-1.draft", first));
    QVERIFY(WriteRaw(folder + "/2-1-1.draft", second));
    // Drops the final line end and the last two checksum digits.
    QVERIFY(WriteRaw(folder + "/1-5-1.draft", second.substr(0, second.size() - 3)));
    QVERIFY(WriteRaw(folder + "/notes.txt", "hello"));
    QVERIFY(WriteRaw(folder + "/3-1-1.draft", WithByte(first, 11, '9')));
    QVERIFY(QDir(folder).mkdir(QStringLiteral("sub")));

    const tuvo::DraftScan scan = tuvo::ScanDrafts(folder.toStdString());
    // Drafts come back in the order of their file names, and one unreadable neighbour does not
    // stop the scan.
    QCOMPARE(scan.drafts.size(), std::size_t{2});
    QCOMPARE(scan.drafts[0].draft.title, std::string("first"));
    QCOMPARE(scan.drafts[0].path, (folder + "/1-1-1.draft").toStdString());
    QCOMPARE(scan.drafts[1].draft.memoKey, std::string("17"));
    QStringList skipped;
    for (const tuvo::SkippedFile& file : scan.skipped)
        skipped << QFileInfo(QString::fromStdString(file.path)).fileName() + ": " + QString::fromStdString(file.why);
    // Also in name order, not the order of creation: notes.txt was written before 3-1-1.draft. The
    // folder is reported as well, not entered or passed over.
    QCOMPARE(skipped, QStringList({"1-5-1.draft: cut short in the end line",
                                   "3-1-1.draft: format version 9, this program reads 1 to 3",
                                   "notes.txt: not a draft (no magic line)", "sub: not a regular file"}));
    // Nothing was removed or changed.
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(), 6);
    // A second scan reports the same four, so skipping a file does not hide it from later logins.
    QCOMPARE(tuvo::ScanDrafts(folder.toStdString()).skipped.size(), std::size_t{4});
}

// A write cut off between its fsync and its rename leaves the newest state in the temporary file.
void DraftFilesTest::scanPrefersWholeTemporaryFile() {
    // The temporary file of N.draft is .N.draft.tmp in the same folder. The three pairs below are
    // a draft with a whole one, a whole one alone, and a draft with a partial one.
    QTemporaryDir dir;
    const QString folder = dir.path();
    QVERIFY(WriteRaw(folder + "/1-1-1.draft", tuvo::EncodeDraft({"0", "1", "", "old"})));
    QVERIFY(WriteRaw(folder + "/.1-1-1.draft.tmp", tuvo::EncodeDraft({"0", "1", "", "new"})));
    // Only a temporary file: the first write of a pad.
    QVERIFY(WriteRaw(folder + "/.2-1-1.draft.tmp", tuvo::EncodeDraft({"0", "1", "", "only"})));
    // A partial one is a write that never finished; its draft stays as it was.
    QVERIFY(WriteRaw(folder + "/3-1-1.draft", tuvo::EncodeDraft({"0", "1", "", "kept"})));
    // Ends after the length line of the memo key, so it cannot be decoded.
    QVERIFY(WriteRaw(folder + "/.3-1-1.draft.tmp", "tuvo-draft 1\n0\n"));

    // While pads may be writing (every scan after the login's), temporary files are not touched.
    const tuvo::DraftScan early = tuvo::ScanDrafts(folder.toStdString(), tuvo::TempFiles::Leave);
    // 1-1-1 and 3-1-1. The draft 2-1-1 exists just as a temporary file and is not seen yet, and
    // all five files stay in place.
    QCOMPARE(early.drafts.size(), std::size_t{2});
    QCOMPARE(early.drafts[0].draft.body, std::string("old"));
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 5);

    const tuvo::DraftScan scan = tuvo::ScanDrafts(folder.toStdString(), tuvo::TempFiles::Settle);
    // The partial temporary file is not reported as skipped: its draft is whole, so nothing the
    // member could miss was lost.
    QVERIFY(scan.skipped.empty());
    QCOMPARE(scan.drafts.size(), std::size_t{3});
    QCOMPARE(scan.drafts[0].draft.body, std::string("new"));
    QCOMPARE(scan.drafts[1].draft.body, std::string("only"));
    // The path must be the final name without the dot and .tmp, as the file has been renamed.
    QCOMPARE(scan.drafts[1].path, (folder + "/2-1-1.draft").toStdString());
    QCOMPARE(scan.drafts[2].draft.body, std::string("kept"));
    // Settling leaves no temporary file: the two whole ones took their drafts' names and the
    // partial one was removed.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden),
             QStringList({"1-1-1.draft", "2-1-1.draft", "3-1-1.draft"}));
}

// Supplies main with a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(DraftFilesTest)
#include "test_draft_files.moc"
