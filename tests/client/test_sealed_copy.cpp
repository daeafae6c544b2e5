// The sealed copy of what tuvo read: what comes back, what a wrong password, a damaged or moved
// file and a hostile memo key give instead, the modes on disk, removing one member's copy, copies
// an earlier version sealed, and one member's folders (copy and drafts) whatever the ID's case.

#include "DraftFiles.h"
#include "SealedCopy.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <sodium.h>
#include <sys/stat.h>

// Makes these enums usable as columns of the data tables below, where addColumn, the rows and
// QFETCH handle them by type. The macro has to stand at global scope, outside any namespace.
Q_DECLARE_METATYPE(tuvo::CopyStatus)
Q_DECLARE_METATYPE(tuvo::ReadStatus)

namespace {

using tuvo::CopyStatus;
using tuvo::ReadStatus;
using tuvo::SealedCopy;
using Clock = std::chrono::system_clock;

// The first four bytes are above 0x7F and not valid UTF-8, so the tests carry the password as
// std::string or QByteArray. Turning it into a QString and back could change the bytes, and the
// right password would then no longer open the copy.
constexpr std::string_view kPassword = "\xBA\xF1\xB9\xD0 pass";
const std::string kMemoA = "1001";
const std::string kMemoB = "1002";
// Reply bytes as the service sends them: code page 949, CR LF, a NUL.
const std::string kList = std::string("1001\t\xC0\xE5\xBA\xB8\xB1\xE2\r\n1002\tb\0c\r\n", 20);
const std::string kReplyA = "memo-a \xBF\xEC\xC0\xAF\r\nsecond line";
const std::string kReplyB = "memo-b body";
// The odd milliseconds are there on purpose. CheckRead compares times exactly, so a copy that kept
// whole seconds would give back ...600000 for ...600123 and fail. kMemoTime is about 100 seconds
// later, so a time stored with the wrong entry shows as well.
const Clock::time_point kListTime = Clock::time_point(std::chrono::milliseconds(1714521600123));
const Clock::time_point kMemoTime = Clock::time_point(std::chrono::milliseconds(1714521700456));

std::string ReadRaw(const std::string& path) {
    QFile file(QString::fromStdString(path));
    // A file that can't be opened gives the same empty string as an empty file. Where the
    // difference matters, the caller has to check, as refusals() does before it changes the bytes.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().toStdString();
}

bool WriteRaw(const std::string& path, const std::string& bytes) {
    QFile file(QString::fromStdString(path));
    // A short write counts as a failure too. The file closes when the function returns, which
    // flushes Qt's buffer, so a read right after sees the new bytes. The parent folder must exist
    // already, as opening a file for writing makes no folders.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size());
}

int Mode(const std::string& path) {
    struct stat info {};
    // The mask keeps the set-user-ID, set-group-ID and sticky bits besides the nine permission
    // bits, so a stray one makes a comparison with 0700 or 0600 fail. The -1 for a path that can't
    // be read equals no mode.
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// At the interactive limits, so the many copies of these tests take a quarter of the time.
std::unique_ptr<SealedCopy> Create(const std::string& state, std::string_view member,
                                   std::string_view password = kPassword) {
    // The interactive cost is given here alone. The other calls of Open in these tests leave that
    // argument out, which is why a copy vouched for through them is expected to come out under the
    // moderate limits.
    auto opening = SealedCopy::Open(state, member, password, SealedCopy::IfMissing::Create, tuvo::KeyCost::Interactive);
    // Anything but Created gives null, including a copy that was there before. The caller has to
    // check it with QVERIFY itself, because a failed QVERIFY leaves just the function it stands
    // in.
    return opening.status == CopyStatus::Created ? std::move(opening.copy) : nullptr;
}

// A copy as the previous version sealed it, with a version 1 header (interactive limits, not
// named in it): kList at kListTime and kReplyA under kMemoA at kMemoTime, under kPassword.
struct EarlierFile {
    // The file name within the copy's folder, where PlaceEarlierCopy writes it.
    const char* name;
    // The whole file in hex, which takes two digits a byte and can be split over several literals.
    const char* hex;
};
// The order counts: earlierCopies() takes the header from index 0 and the list from index 1. Open
// now writes version 2 headers, so these bytes can't be made again by running the code; keep them
// as they are, the memo's file name included, since ReadMemo has to find that file by kMemoA.
const EarlierFile kEarlierCopy[] = {
    {"header", "5455564f5345414c0181be067613090da0f5c7b03f2d8e0ac291307a1d6688a2b700b8f83c4d0eb2d6452caa222b4182cfd4f"
               "06fc9f79d537c98a6f1acc769354baef42cbb6f8cd7d2960887c3cf66afc3744d94958cbaebef5c75e63523848aab16592ba7"
               "81ba85f7915457d4d1cf0f4a"},
    {"list.sealed", "54534331693efb2f276a4b71427d1e71da3fd9e1d1de0cca0203ee8cd86fba592530e77de18d871f14d25feeaab6539555"
                    "a2a974ba6ac77e54f00e6ac131e2b1ba8052961bf874c92a3bac6768"},
    {"memo-36bbf72f0e4ddb4d19cb8985cb9e35d030b7f44e30ad1870d188f3dad370e039.sealed",
     "5453433159ffa65ccdb428467503f9484c4b176b93c7c966756384eeed77628720ee920e1d5dd9bf0027cdb89b463542f1fb3bb70a4f61f6"
     "cd61f38022f9b89df67a510f116f00995de67953dd1db1cc2bd9f4898b"},
};

// Writes under exactly the folder name it is given, without asking SealedCopyFolder. That is how a
// test gets a folder such as Kim or KIM onto the disk, a name that finding a member's folder would
// turn into kim. It stops at the first failure and may leave part of the copy behind.
bool PlaceEarlierCopy(const std::string& folder) {
    if (!QDir().mkpath(QString::fromStdString(folder)))
        return false;
    for (const EarlierFile& file : kEarlierCopy)
        if (!WriteRaw(folder + "/" + file.name, QByteArray::fromHex(file.hex).toStdString()))
            return false;
    return true;
}

// What a header says of its password hash, as SealedCopy.h lays it out.
struct HeaderLimits {
    // Stays -1 when the bytes aren't a header, so a missing or foreign file can't pass for version
    // 1 or 2.
    int version = -1;
    // Stays 0 for version 1, whose header doesn't name its limits; the same goes for memory.
    quint64 ops = 0;
    quint64 memory = 0;
};

HeaderLimits LimitsIn(const std::string& header) {
    HeaderLimits limits;
    // 25 bytes are the 8 of the magic, 1 for the version and two limits of 8 bytes each. With that
    // length checked, the reads below at offsets 9 and 17 stay inside the string, the last one
    // ending at byte 24.
    if (header.size() < 25 || !header.starts_with("TUVOSEAL"))
        return limits;
    limits.version = header[8];
    if (limits.version == 2) {
        // The two numbers start at odd offsets. qFromLittleEndian reads from a plain pointer
        // without any need for alignment, which a cast to quint64* would not allow.
        limits.ops = qFromLittleEndian<quint64>(header.data() + 9);
        limits.memory = qFromLittleEndian<quint64>(header.data() + 17);
    }
    return limits;
}

// The header with its unkeyed checksum (the last 16 bytes) made anew, as whoever changes it can.
std::string WithChecksumMadeAnew(std::string header) {
    // No key is passed, so the hash needs nothing but the header's own bytes. The input stops
    // where the 16 bytes of output begin, so the two don't overlap. The header must be at least 16
    // bytes long, or the subtraction wraps round to a huge length, and every other change has to
    // be made before this call.
    crypto_generichash(reinterpret_cast<unsigned char*>(header.data() + header.size() - 16), 16,
                       reinterpret_cast<const unsigned char*>(header.data()), header.size() - 16, nullptr, 0);
    return header;
}

// The state folder for one test, as XDG_STATE_HOME names it, put back as it was afterwards.
class StateHome {
public:
    // The old value is saved while the members are built, before the body sets the new one. The
    // variable belongs to the whole process, so a StateHome must exist before the first call that
    // asks for the state folder, and two of them shouldn't overlap except nested.
    StateHome() : m_saved(qgetenv("XDG_STATE_HOME")) { qputenv("XDG_STATE_HOME", m_dir.path().toLocal8Bit()); }
    // The body runs before the members are destroyed, so the variable stops naming the temporary
    // folder before that folder is deleted.
    ~StateHome() { qputenv("XDG_STATE_HOME", m_saved); }
    StateHome(const StateHome&) = delete;
    StateHome& operator=(const StateHome&) = delete;
    [[nodiscard]] QString Path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QByteArray m_saved;
};

// The folders of parent in a line each: "name/file" for a file in a folder, "name/" for an empty
// folder, "name" for a file and "name@" for a symbolic link.
QStringList Tree(const QString& parent) {
    QStringList tree;
    const QDir dir(parent);
    for (const QFileInfo& entry :
         dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        // Links are asked about first because isDir() follows them. A link to a folder would
        // otherwise be listed as a folder, with the files of its target under its name.
        if (entry.isSymLink()) {
            tree << entry.fileName() + "@";
        } else if (entry.isDir()) {
            // Goes one level down and no further: a folder inside a member's folder is listed by
            // its name, like a file.
            const QStringList files =
                QDir(entry.filePath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
            if (files.isEmpty())
                tree << entry.fileName() + "/";
            for (const QString& file : files)
                tree << entry.fileName() + "/" + file;
        } else {
            tree << entry.fileName();
        }
    }
    // Gives a fixed order, so that whole lists can be compared. Upper case sorts before lower
    // case: KIM/a, then Kim/c, then kim/b.
    tree.sort();
    return tree;
}

// Makes what Tree lists; a link points at a folder outside parent.
bool MakeTree(const QString& parent, const QString& outside, const QStringList& tree) {
    for (const QString& line : tree) {
        const QString path = parent + "/" + line;
        // The last character decides what is made, as in Tree's output. "Kim@" becomes a link
        // called Kim, the @ cut off by chopped(1); "kim/" an empty folder; "Kim/a" a file a in a
        // folder Kim; and plain "Kim" a file directly in parent.
        if (line.endsWith('@')) {
            if (!QDir().mkpath(parent) || !QFile::link(outside, path.chopped(1)))
                return false;
        } else if (line.endsWith('/')) {
            if (!QDir().mkpath(path))
                return false;
        } else if (!QDir().mkpath(QFileInfo(path).path()) || !WriteRaw(path.toStdString(), line.toStdString())) {
            return false;
        }
    }
    return true;
}

// Every file under root, as paths relative to it.
QStringList FilesUnder(const QString& root) {
    QStringList files;
    // Subdirectories alone doesn't go through links to folders, so what lies outside root isn't
    // listed by way of one. Empty folders don't show up at all.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(root).relativeFilePath(it.next());
    files.sort();
    return files;
}

// A file that is there and reads, or a clear refusal with nothing of the file given out.
void CheckRead(const tuvo::SealedRead& read, ReadStatus expected, const std::string& bytes,
               Clock::time_point storedAt) {
    // A failed check in here returns to the test, which then runs on, though QtTest still counts
    // it as failed. The status comes first because it decides which of the other checks make
    // sense.
    QCOMPARE(read.status, expected);
    if (expected == ReadStatus::Read) {
        QCOMPARE(read.bytes, bytes);
        QVERIFY(read.storedAt == storedAt);
    } else {
        // For any other status the bytes and storedAt arguments are not looked at, so a
        // table-driven test can pass the same ones for each row. A refusal has to give a reason in
        // why; an entry that is just missing need not.
        QVERIFY(read.bytes.empty());
        QVERIFY(expected == ReadStatus::Missing || !read.why.empty());
    }
}

// Which file of the copy refusals() changes on disk.
enum class Target { Header, List, MemoA };
// What refusals() does to the raw bytes of that file while the copy is closed. The two changes
// that test the bounds on the limits, HugeMemory and NoPasses, also make the checksum anew; the
// other header changes leave it stale.
enum class Damage {
    None,
    CutShort,
    Emptied,
    FlipLast,
    FlipCopyKey,
    FlipSalt,
    FlipLimits,
    HugeMemory,
    NoPasses,
    MemoBFileInstead,
    ListInstead,
};

} // namespace

// These come after the unnamed namespace because the macro needs the types declared and has to be
// used at global scope.
Q_DECLARE_METATYPE(Target)
Q_DECLARE_METATYPE(Damage)

class SealedCopyTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QtTest runs the slots in the order given here, but no test relies on that: each makes its
    // own temporary folder.
    void roundTripAcrossOpens();
    void nothingWithoutACopy();
    // A slot ending in _data isn't a test. QtTest calls it first to fill the table, then runs the
    // slot of the same name once for each row.
    void refusals_data();
    void refusals();
    void everyCutAndFlipOfAMemoFileIsRefused();
    void modesOnDisk();
    void hostileMemoKeysStayInside_data();
    void hostileMemoKeysStayInside();
    void removeTakesOnlyThatMember();
    void newCopyTakesModerateLimits();
    void earlierCopies_data();
    void earlierCopies();
    void oneMemberWhateverTheCase_data();
    void oneMemberWhateverTheCase();
    void earlierFolderNames_data();
    void earlierFolderNames();
    void removeTakesEveryFolderOfTheMember();
};

// Stores through one object and reads through another, so what comes back must have come from the
// disk. The block's end destroys the first object before the second one opens.
void SealedCopyTest::roundTripAcrossOpens() {
    QTemporaryDir state;
    const std::string root = state.path().toStdString();
    {
        auto copy = Create(root, "kim");
        QVERIFY(copy);
        CheckRead(copy->ReadList(), ReadStatus::Missing, {}, {});
        // Stored first and with an earlier time, so the second StoreList has to replace both the
        // bytes and the time.
        QVERIFY(copy->StoreList("an older list", kListTime - std::chrono::hours(1)));
        QVERIFY(copy->StoreList(kList, kListTime));
        QVERIFY(copy->StoreMemo(kMemoA, kReplyA, kMemoTime));
        QVERIFY(copy->StoreMemo(kMemoB, kReplyB, kListTime));
        // An empty reply still counts as an entry: below it has to read as Read with no bytes and
        // the later time, not as Missing and not as the older kReplyB.
        QVERIFY(copy->StoreMemo(kMemoB, "", kMemoTime)); // a memo emptied since is stored as empty
    }
    // Without the IfMissing argument nothing is created, so Opened can only mean that the copy on
    // disk was found and accepted.
    auto opening = SealedCopy::Open(root, "kim", kPassword);
    QCOMPARE(opening.status, CopyStatus::Opened);
    QVERIFY(opening.copy);
    const SealedCopy& copy = *opening.copy;
    CheckRead(copy.ReadList(), ReadStatus::Read, kList, kListTime);
    CheckRead(copy.ReadMemo(kMemoA), ReadStatus::Read, kReplyA, kMemoTime);
    CheckRead(copy.ReadMemo(kMemoB), ReadStatus::Read, "", kMemoTime);
    CheckRead(copy.ReadMemo("1003"), ReadStatus::Missing, {}, {});

    // Nothing readable on disk: neither the texts nor the memo keys.
    for (const QString& name : FilesUnder(state.path())) {
        const std::string raw = ReadRaw(root + "/" + name.toStdString());
        // Looks for the start of kReplyA and for four bytes of the first title in kList, which
        // covers a memo and the list.
        QVERIFY2(raw.find("memo-a") == std::string::npos && raw.find("\xC0\xE5\xBA\xB8") == std::string::npos,
                 qPrintable(name));
        // 31303031 is 1001 written as hex digits, so a file name that only spelled the key in hex
        // would be caught as well.
        QVERIFY2(!name.contains("1001") && !name.contains("31303031"), qPrintable(name));
    }

    // The second check below makes sure that forgetting one memo leaves its neighbour, including
    // an entry whose text is empty.
    QVERIFY(opening.copy->ForgetMemo(kMemoA));
    CheckRead(copy.ReadMemo(kMemoA), ReadStatus::Missing, {}, {});
    CheckRead(copy.ReadMemo(kMemoB), ReadStatus::Read, "", kMemoTime);
}

// Merely looking for a copy must not start one. FilesUnder lists files, so this checks that no
// file was left behind, not that no folder was made.
void SealedCopyTest::nothingWithoutACopy() {
    QTemporaryDir state;
    const auto opening = SealedCopy::Open(state.path().toStdString(), "kim", kPassword);
    QCOMPARE(opening.status, CopyStatus::NoCopyYet);
    QVERIFY(!opening.copy);
    QVERIFY(FilesUnder(state.path()).isEmpty());
}

// A copy of the list and two memos, one of its files damaged or the wrong password given; what
// opening it and reading each entry gives.
void SealedCopyTest::refusals_data() {
    // For rows where the header is damaged, refusals() returns before it reads an entry, so their
    // last two columns have no effect. For rows with a wrong password, those columns say what the
    // right password reads afterwards.
    QTest::addColumn<Target>("target");
    QTest::addColumn<Damage>("damage");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<bool>("askToCreate");
    QTest::addColumn<CopyStatus>("opened");
    QTest::addColumn<ReadStatus>("list");
    QTest::addColumn<ReadStatus>("memoA");
    const QByteArray right = QByteArray::fromStdString(std::string(kPassword));
    const auto Read = ReadStatus::Read;
    const auto Damaged = ReadStatus::Damaged;

    QTest::newRow("wrong password") << Target::Header << Damage::None << QByteArray("pass") << false
                                    << CopyStatus::WrongPassword << Read << Read;
    // Being asked to create must not turn a refused password into a fresh copy, since that would
    // throw away what the existing header opens.
    QTest::newRow("wrong password, asked to create")
        << Target::Header << Damage::None << QByteArray("") << true << CopyStatus::WrongPassword << Read << Read;
    QTest::newRow("header cut short") << Target::Header << Damage::CutShort << right << false << CopyStatus::Damaged
                                      << Read << Read;
    // An emptied header is still a header that exists. Taking it for no copy yet would let the
    // request to create write over it.
    QTest::newRow("header emptied") << Target::Header << Damage::Emptied << right << true << CopyStatus::Damaged << Read
                                    << Read;
    QTest::newRow("header sealed copy key flipped")
        << Target::Header << Damage::FlipCopyKey << right << false << CopyStatus::Damaged << Read << Read;
    QTest::newRow("header salt flipped") << Target::Header << Damage::FlipSalt << right << false << CopyStatus::Damaged
                                         << Read << Read;
    QTest::newRow("header limits flipped")
        << Target::Header << Damage::FlipLimits << right << false << CopyStatus::Damaged << Read << Read;
    // The checksum is no secret: a header changed with care still asks for no unbounded hash.
    QTest::newRow("header asks for 1 TiB")
        << Target::Header << Damage::HugeMemory << right << true << CopyStatus::Damaged << Read << Read;
    // Zero passes is the other end of the range. The checksum is right again here, so the refusal
    // must come from the value of the limit itself.
    QTest::newRow("header asks for no pass")
        << Target::Header << Damage::NoPasses << right << true << CopyStatus::Damaged << Read << Read;
    QTest::newRow("header checksum flipped")
        << Target::Header << Damage::FlipLast << right << false << CopyStatus::Damaged << Read << Read;
    // From here on the header is whole, so the copy opens and the damage may cost just the one
    // entry it touches.
    QTest::newRow("memo file cut short") << Target::MemoA << Damage::CutShort << right << false << CopyStatus::Opened
                                         << Read << Damaged;
    QTest::newRow("memo file emptied") << Target::MemoA << Damage::Emptied << right << false << CopyStatus::Opened
                                       << Read << Damaged;
    QTest::newRow("memo file last byte flipped")
        << Target::MemoA << Damage::FlipLast << right << false << CopyStatus::Opened << Read << Damaged;
    // The file put in place is whole and was sealed in this same copy, so being intact isn't
    // enough: a file has to belong to the entry it is read for.
    QTest::newRow("another memo's file in its place")
        << Target::MemoA << Damage::MemoBFileInstead << right << false << CopyStatus::Opened << Read << Damaged;
    QTest::newRow("the list's file in a memo's place")
        << Target::MemoA << Damage::ListInstead << right << false << CopyStatus::Opened << Read << Damaged;
    QTest::newRow("list file cut short") << Target::List << Damage::CutShort << right << false << CopyStatus::Opened
                                         << Damaged << Read;
}

void SealedCopyTest::refusals() {
    // Seals a copy, closes it, changes one file on disk, then opens it again and compares what
    // each step gives with the row. The paths are taken while the copy is open, because the object
    // that names them is gone afterwards.
    QFETCH(Target, target);
    QFETCH(Damage, damage);
    QFETCH(QByteArray, password);
    QFETCH(bool, askToCreate);
    QFETCH(CopyStatus, opened);
    QFETCH(ReadStatus, list);
    QFETCH(ReadStatus, memoA);

    QTemporaryDir state;
    const std::string root = state.path().toStdString();
    std::string path;
    std::string memoBPath;
    {
        auto copy = Create(root, "kim");
        QVERIFY(copy);
        QVERIFY(copy->StoreList(kList, kListTime));
        QVERIFY(copy->StoreMemo(kMemoA, kReplyA, kMemoTime));
        QVERIFY(copy->StoreMemo(kMemoB, kReplyB, kMemoTime));
        path = target == Target::Header ? copy->Folder() + "/header"
               : target == Target::List ? copy->ListPath()
                                        : copy->MemoPath(kMemoA);
        memoBPath = copy->MemoPath(kMemoB);
    }
    std::string bytes = ReadRaw(path);
    // Catches a wrong path, for which ReadRaw gives an empty string. The cases below need bytes to
    // be there: back(), size() - 1 and the fixed offsets have no meaning on an empty string.
    QVERIFY(!bytes.empty());
    switch (damage) {
    case Damage::None:
        break;
    case Damage::CutShort:
        bytes.resize(bytes.size() - 1);
        break;
    case Damage::Emptied:
        bytes.clear();
        break;
    case Damage::FlipLast:
        bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
        break;
    case Damage::FlipCopyKey: // the sealed copy key ends where the 16-byte checksum starts
        // The last 16 bytes are the checksum, so size() - 17 is the last byte before it.
        bytes[bytes.size() - 17] = static_cast<char>(bytes[bytes.size() - 17] ^ 0x80);
        break;
    case Damage::FlipSalt: // after the 8-byte magic, the version byte and two 8-byte limits
        // 8 + 1 + 8 + 8 = 25, the first byte after the limits.
        bytes[25] = static_cast<char>(bytes[25] ^ 0x01);
        break;
    case Damage::FlipLimits: // the memory limit's third byte: 64 MiB becomes 64 MiB + 64 KiB
        // The memory limit starts at byte 17 in little-endian order, so byte 19 counts in units of
        // 65536, or 64 KiB. The result is a quite ordinary limit, and the stale checksum is what
        // has to give the change away.
        bytes[19] = static_cast<char>(bytes[19] ^ 0x01);
        break;
    case Damage::HugeMemory:
        // 1 << 40 bytes is 1 TiB, written over bytes 17 to 24. The checksum must be made anew
        // after this, or the row would test the checksum again and not the bound on memory.
        qToLittleEndian<quint64>(quint64{1} << 40, bytes.data() + 17);
        bytes = WithChecksumMadeAnew(bytes);
        break;
    case Damage::NoPasses:
        qToLittleEndian<quint64>(0, bytes.data() + 9);
        bytes = WithChecksumMadeAnew(bytes);
        break;
    case Damage::MemoBFileInstead:
        // Both memo files are in the same folder and under the same copy key; only the place
        // differs.
        bytes = ReadRaw(memoBPath);
        break;
    case Damage::ListInstead:
        bytes = ReadRaw(root + "/offline/kim/list.sealed");
        break;
    }
    // With Damage::None this writes back the bytes just read, so the rows with a wrong password
    // start from a whole copy.
    QVERIFY(WriteRaw(path, bytes));

    const auto ifMissing = askToCreate ? SealedCopy::IfMissing::Create : SealedCopy::IfMissing::Fail;
    auto opening = SealedCopy::Open(root, "kim", password.toStdString(), ifMissing);
    QCOMPARE(opening.status, opened);
    // A refused opening must not hand out a copy object, whatever the reason for the refusal.
    QCOMPARE(bool(opening.copy), opened == CopyStatus::Opened);
    if (opened != CopyStatus::Opened) {
        QVERIFY(!opening.why.empty());
        // The copy is left as it was: its own password still opens it when the header is whole.
        if (opened == CopyStatus::Damaged)
            return;
        // Opens without asking to create, so the old header has to be there still. The reads below
        // then go through this second opening.
        opening = SealedCopy::Open(root, "kim", kPassword);
        QCOMPARE(opening.status, CopyStatus::Opened);
    }
    CheckRead(opening.copy->ReadList(), list, kList, kListTime);
    CheckRead(opening.copy->ReadMemo(kMemoA), memoA, kReplyA, kMemoTime);
    // Memo B is never the damaged file, so it must read whole in each row that gets this far.
    CheckRead(opening.copy->ReadMemo(kMemoB), ReadStatus::Read, kReplyB, kMemoTime);
}

// Uses one open copy throughout, so ReadMemo has to go back to the file on each call; bytes
// remembered from StoreMemo would make these checks fail. The text is short because the two loops
// write and read the file twice for each of its bytes.
void SealedCopyTest::everyCutAndFlipOfAMemoFileIsRefused() {
    QTemporaryDir state;
    auto copy = Create(state.path().toStdString(), "kim");
    QVERIFY(copy);
    QVERIFY(copy->StoreMemo(kMemoA, "short", kMemoTime));
    const std::string path = copy->MemoPath(kMemoA);
    const std::string good = ReadRaw(path);
    // Runs from an empty file up to one byte short of the whole.
    for (std::size_t size = 0; size < good.size(); ++size) {
        QVERIFY(WriteRaw(path, good.substr(0, size)));
        QCOMPARE(copy->ReadMemo(kMemoA).status, ReadStatus::Damaged);
    }
    for (std::size_t at = 0; at < good.size(); ++at) {
        std::string bad = good;
        // One bit is flipped at each position in turn, so no part of the file may go unchecked,
        // whatever it holds.
        bad[at] = static_cast<char>(bad[at] ^ 0x40);
        QVERIFY(WriteRaw(path, bad));
        QCOMPARE(copy->ReadMemo(kMemoA).status, ReadStatus::Damaged);
    }
    // Bytes added at the end have to be refused too, not ignored.
    QVERIFY(WriteRaw(path, good + "x"));
    QCOMPARE(copy->ReadMemo(kMemoA).status, ReadStatus::Damaged);
    // With the first bytes back the memo reads again. This shows that the refusals came from the
    // file's bytes and that they left the open copy in working order.
    QVERIFY(WriteRaw(path, good));
    CheckRead(copy->ReadMemo(kMemoA), ReadStatus::Read, "short", kMemoTime);
}

void SealedCopyTest::modesOnDisk() {
    QTemporaryDir state;
    const std::string root = state.path().toStdString();
    // A umask of 0 takes away no permission bits, so the modes seen below are the ones the code
    // asked for. With the usual 022, a file created as 0666 would show as 0644 and hide part of
    // the request.
    const mode_t was = ::umask(0); // modes must not depend on a lax umask
    auto copy = Create(root, "kim");
    // The results are gathered in one bool, not checked one by one. A QVERIFY that failed here
    // would return at once and leave the whole process with a umask of 0 for the tests that
    // follow.
    const bool stored = copy && copy->StoreList(kList) && copy->StoreMemo(kMemoA, kReplyA);
    ::umask(was);
    QVERIFY(stored);
    QCOMPARE(Mode(root + "/offline"), 0700);
    QCOMPARE(Mode(copy->Folder()), 0700);
    const QStringList files = FilesUnder(state.path());
    // The header, the list and one memo. The count keeps the loop below from passing on an empty
    // list, and a file left over from writing would show in it.
    QCOMPARE(files.size(), 3);
    for (const QString& name : files)
        QVERIFY2(Mode(root + "/" + name.toStdString()) == 0600, qPrintable(name));
}

void SealedCopyTest::hostileMemoKeysStayInside_data() {
    QTest::addColumn<QByteArray>("key");
    // From offline/kim this would lead to x directly in the state folder, which the check of names
    // in the test would notice.
    QTest::newRow("climbs out") << QByteArray("../../x");
    QTest::newRow("absolute path") << QByteArray("/etc/passwd");
    QTest::newRow("dot") << QByteArray(".");
    QTest::newRow("empty") << QByteArray("");
    // Far longer than the 255 bytes that common file systems allow for one name, so the key can't
    // be used as a name as it stands.
    QTest::newRow("100000 bytes") << QByteArray(100000, '/');
    QByteArray every;
    for (int c = 0; c < 256; ++c)
        every += static_cast<char>(c);
    // Holds a NUL, a slash and bytes that aren't valid UTF-8. The NUL comes first, so code that
    // treated the key as a C string would see an empty one.
    QTest::newRow("every byte value") << every;
}

void SealedCopyTest::hostileMemoKeysStayInside() {
    QFETCH(QByteArray, key);
    QTemporaryDir state;
    auto copy = Create(state.path().toStdString(), "kim");
    QVERIFY(copy);
    const std::string memoKey = key.toStdString();
    QVERIFY(copy->StoreMemo(memoKey, kReplyA, kMemoTime));
    // The second key differs in its last byte alone. If the key were cut to some length, or at a
    // NUL, both would share one file, and the first read below would give kReplyB.
    QVERIFY(copy->StoreMemo(memoKey + "1", kReplyB, kMemoTime));
    CheckRead(copy->ReadMemo(memoKey), ReadStatus::Read, kReplyA, kMemoTime);
    CheckRead(copy->ReadMemo(memoKey + "1"), ReadStatus::Read, kReplyB, kMemoTime);

    const QRegularExpression memoName("^offline/kim/memo-[0-9a-f]{64}\\.sealed$");
    const QStringList files = FilesUnder(state.path());
    // The header and the two memos, as no list is stored. A memo written outside the state folder
    // would leave the count short; one written elsewhere inside it would fail the pattern below.
    QCOMPARE(files.size(), 3);
    for (const QString& name : files)
        QVERIFY2(name == "offline/kim/header" || memoName.match(name).hasMatch(), qPrintable(name));
}

// Fills one member's folder with more than the copy's own files, removes it, and checks that
// neither the neighbour's copy nor the target of a link has suffered.
void SealedCopyTest::removeTakesOnlyThatMember() {
    QTemporaryDir state;
    const std::string root = state.path().toStdString();
    for (const char* member : {"kim", "lee"}) {
        auto copy = Create(root, member);
        QVERIFY(copy);
        QVERIFY(copy->StoreList(kList, kListTime) && copy->StoreMemo(kMemoA, kReplyA, kMemoTime));
    }
    // Something not of the copy's making in the folder goes too.
    QVERIFY(WriteRaw(root + "/offline/kim/.list.sealed.tmp", "left by a cut write"));
    // A folder inside the copy's folder means that removing has to go deeper than one level of
    // files.
    QVERIFY(QDir().mkpath(state.path() + "/offline/kim/stray"));
    // A link out of the folder is removed, not followed.
    QVERIFY(WriteRaw(root + "/outside", "keep"));
    QVERIFY(QFile::link(state.path() + "/outside", state.path() + "/offline/kim/link"));

    // Member IDs that name folders above a member's are encoded, so they remove nothing here.
    QVERIFY(tuvo::RemoveSealedCopy(root, ".."));
    QVERIFY(tuvo::RemoveSealedCopy(root, "."));
    // Taken as a path from offline, this would lead back to offline itself and remove both members
    // at once. Removing under such an ID still reports success, since there is nothing under its
    // encoded name.
    QVERIFY(tuvo::RemoveSealedCopy(root, "../offline"));
    QVERIFY(tuvo::RemoveSealedCopy(root, "kim"));

    QVERIFY(!QFileInfo::exists(state.path() + "/offline/kim"));
    QCOMPARE(ReadRaw(root + "/outside"), std::string("keep"));
    QCOMPARE(SealedCopy::Open(root, "kim", kPassword).status, CopyStatus::NoCopyYet);
    // lee is opened and read in full: that the folder still exists wouldn't show whether its files
    // were touched.
    auto lee = SealedCopy::Open(root, "lee", kPassword);
    QCOMPARE(lee.status, CopyStatus::Opened);
    CheckRead(lee.copy->ReadList(), ReadStatus::Read, kList, kListTime);
    CheckRead(lee.copy->ReadMemo(kMemoA), ReadStatus::Read, kReplyA, kMemoTime);
    QVERIFY(tuvo::RemoveSealedCopy(root, "kim")); // nothing left to remove is not a failure
}

// Leaves the key cost at its default, unlike Create, so this test pays for the slower password
// hash. It checks what a copy gets when the caller says nothing about the cost.
void SealedCopyTest::newCopyTakesModerateLimits() {
    QTemporaryDir state;
    const std::string root = state.path().toStdString();
    auto made = SealedCopy::Open(root, "kim", kPassword, SealedCopy::IfMissing::Create);
    QCOMPARE(made.status, CopyStatus::Created);
    QVERIFY(made.copy->StoreList(kList, kListTime));
    const std::string headerPath = made.copy->Folder() + "/header";
    const std::string header = ReadRaw(headerPath);
    // Reads the limits from the file's bytes and not through the copy, so it checks what a later
    // opening will find on disk.
    const HeaderLimits limits = LimitsIn(header);
    QCOMPARE(limits.version, 2);
    QCOMPARE(limits.ops, quint64{crypto_pwhash_OPSLIMIT_MODERATE});
    QCOMPARE(limits.memory, quint64{crypto_pwhash_MEMLIMIT_MODERATE});

    // Vouched for again: the header is as strong as asked already, and stays byte for byte.
    auto again = SealedCopy::Open(root, "kim", kPassword, SealedCopy::IfMissing::Create);
    QCOMPARE(again.status, CopyStatus::Opened);
    CheckRead(again.copy->ReadList(), ReadStatus::Read, kList, kListTime);
    QCOMPARE(ReadRaw(headerPath), header);
    // The password here is the first four bytes of kPassword, the part before the space. A right
    // beginning must not be enough.
    QCOMPARE(SealedCopy::Open(root, "kim", "\xBA\xF1\xB9\xD0").status, CopyStatus::WrongPassword);
}

// A copy the previous version sealed, opened with and without the service vouching for the
// password, under the ID as it was typed then or in another case.
void SealedCopyTest::earlierCopies_data() {
    // folder is the name the old copy lies under, typed the ID given to Open. vouched chooses
    // IfMissing::Create. flipAt is the offset of a header byte to change, or -1 for none.
    // versionAfter is the version byte expected on disk once Open has returned.
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<bool>("vouched");
    QTest::addColumn<int>("flipAt");
    QTest::addColumn<CopyStatus>("opened");
    QTest::addColumn<int>("versionAfter");
    const QByteArray right = QByteArray::fromStdString(std::string(kPassword));

    QTest::newRow("opened, left as it is")
        << "kim" << QByteArray("kim") << right << false << -1 << CopyStatus::Opened << 1;
    // Opening with the service's word for the password writes a new header in place of the version
    // 1 one; without it, as in the row above, the old header stays.
    QTest::newRow("vouched: a header under the moderate limits")
        << "kim" << QByteArray("kim") << right << true << -1 << CopyStatus::Opened << 2;
    QTest::newRow("made as Kim, opened as KIM")
        << "Kim" << QByteArray("KIM") << right << false << -1 << CopyStatus::Opened << 1;
    QTest::newRow("made as Kim, vouched as kim")
        << "Kim" << QByteArray("kim") << right << true << -1 << CopyStatus::Opened << 2;
    QTest::newRow("wrong password") << "kim" << QByteArray("kim") << QByteArray("pass") << false << -1
                                    << CopyStatus::WrongPassword << 1;
    // The request to create comes with a password that doesn't open the copy, so the old header
    // must be neither replaced nor upgraded.
    QTest::newRow("wrong password, asked to create")
        << "kim" << QByteArray("kim") << QByteArray("pass") << true << -1 << CopyStatus::WrongPassword << 1;
    // A version 1 header names no limits, so its salt starts right after the version byte, at
    // offset 9 and not at 25.
    QTest::newRow("salt flipped") << "kim" << QByteArray("kim") << right << true << 9 << CopyStatus::Damaged << 1;
    // Flipping with 0x03 turns the version byte 1 into 2. The 2 expected afterwards is therefore
    // the changed byte left as it was, not a sign of an upgrade.
    QTest::newRow("version byte changed to 2")
        << "kim" << QByteArray("kim") << right << true << 8 << CopyStatus::Damaged << 2;
}

void SealedCopyTest::earlierCopies() {
    QFETCH(QString, folder);
    QFETCH(QByteArray, typed);
    QFETCH(QByteArray, password);
    QFETCH(bool, vouched);
    QFETCH(int, flipAt);
    QFETCH(CopyStatus, opened);
    QFETCH(int, versionAfter);

    QTemporaryDir state;
    const std::string root = state.path().toStdString();
    // The folder's case is kept as the row gives it, so rows with Kim start from a name that
    // today's rule doesn't produce.
    const std::string placed = root + "/offline/" + folder.toStdString();
    QVERIFY(PlaceEarlierCopy(placed));
    const std::string earlierHeader = QByteArray::fromHex(kEarlierCopy[0].hex).toStdString();
    const std::string earlierList = QByteArray::fromHex(kEarlierCopy[1].hex).toStdString();
    if (flipAt >= 0) {
        std::string header = earlierHeader;
        header[static_cast<std::size_t>(flipAt)] = static_cast<char>(header[static_cast<std::size_t>(flipAt)] ^ 0x03);
        QVERIFY(WriteRaw(placed + "/header", header));
    }

    const auto ifMissing = vouched ? SealedCopy::IfMissing::Create : SealedCopy::IfMissing::Fail;
    auto opening = SealedCopy::Open(root, typed.toStdString(), password.toStdString(), ifMissing);
    QCOMPARE(opening.status, opened);
    // The files are looked for under kim in each row, also where they were placed under Kim, and
    // also where the password is wrong or the header damaged. Finding the folder moves it before
    // the header is judged.
    const std::string kim = root + "/offline/kim";
    QCOMPARE(FilesUnder(state.path()).size(), 3); // moved, never copied or added to
    const std::string header = ReadRaw(kim + "/header");
    // Stands before the return for damaged copies, so those rows also check that the refusal left
    // the version byte alone.
    QCOMPARE(LimitsIn(header).version, versionAfter);
    if (opened == CopyStatus::Damaged)
        return;
    if (versionAfter == 1)
        QCOMPARE(header, earlierHeader);
    if (versionAfter == 2) {
        // The limits are checked besides the version, because a version 2 header could just as
        // well name the weaker interactive ones.
        QCOMPARE(LimitsIn(header).ops, quint64{crypto_pwhash_OPSLIMIT_MODERATE});
        QCOMPARE(LimitsIn(header).memory, quint64{crypto_pwhash_MEMLIMIT_MODERATE});
    }
    // The files sealed before are the same bytes, and read under whichever header.
    QCOMPARE(ReadRaw(kim + "/list.sealed"), earlierList);
    // After a wrong password the right one has to open the copy still. It asks for no creation, so
    // the version 1 header stays in use for the rest of the test.
    if (opened != CopyStatus::Opened)
        opening = SealedCopy::Open(root, "kim", kPassword);
    QCOMPARE(opening.status, CopyStatus::Opened);
    CheckRead(opening.copy->ReadList(), ReadStatus::Read, kList, kListTime);
    CheckRead(opening.copy->ReadMemo(kMemoA), ReadStatus::Read, kReplyA, kMemoTime);
    // Adds an entry to a copy that began under the old version, so that old and new entries have
    // to work side by side after the next opening.
    QVERIFY(opening.copy->StoreMemo(kMemoB, kReplyB, kMemoTime));
    // Opened once more from the header as it is on disk now: what was there and what was added.
    opening = SealedCopy::Open(root, typed.toStdString(), kPassword);
    QCOMPARE(opening.status, CopyStatus::Opened);
    CheckRead(opening.copy->ReadMemo(kMemoA), ReadStatus::Read, kReplyA, kMemoTime);
    CheckRead(opening.copy->ReadMemo(kMemoB), ReadStatus::Read, kReplyB, kMemoTime);
}

// A copy and a draft made under one ID, looked for under another.
void SealedCopyTest::oneMemberWhateverTheCase_data() {
    // made is the ID that the copy and the draft are stored under, typed the one they are looked
    // for under, and sameMember tells whether the two should meet.
    QTest::addColumn<QByteArray>("made");
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<bool>("sameMember");
    QTest::newRow("kim, then Kim") << QByteArray("kim") << QByteArray("Kim") << true;
    QTest::newRow("Kim, then kim") << QByteArray("Kim") << QByteArray("kim") << true;
    // Only letters fold; the dot, the underscore and the digit have no case and must come through
    // as they are.
    QTest::newRow("KIM.lee_7, then kim.LEE_7") << QByteArray("KIM.lee_7") << QByteArray("kim.LEE_7") << true;
    QTest::newRow("hangul and a letter") << QByteArray("\xB1\xE8K") << QByteArray("\xB1\xE8k") << true;
    // One ID is the beginning of the other, so a comparison that stopped at the shorter one would
    // mix up two members.
    QTest::newRow("kim, then kim2") << QByteArray("kim") << QByteArray("kim2") << false;
    QTest::newRow("kim, then kin") << QByteArray("kim") << QByteArray("kin") << false;
    // Code page 949 characters whose second bytes have the values of A and a.
    QTest::newRow("two hangul characters") << QByteArray("\x81\x41") << QByteArray("\x81\x61") << false;
}

void SealedCopyTest::oneMemberWhateverTheCase() {
    QFETCH(QByteArray, made);
    QFETCH(QByteArray, typed);
    QFETCH(bool, sameMember);
    // Has to come before TuvoStateFolder and DraftFolder. Neither is told where the state lies,
    // and without this variable the drafts would go to the real user's folder.
    const StateHome home;
    const std::string root = tuvo::TuvoStateFolder();
    // Checks that the replacement took hold before anything is written.
    QCOMPARE(QString::fromStdString(root), home.Path() + "/tuvo");
    {
        auto copy = Create(root, made.toStdString());
        QVERIFY(copy);
        QVERIFY(copy->StoreList(kList, kListTime));
        const std::string drafts = tuvo::DraftFolder(made.toStdString());
        QVERIFY(tuvo::WriteDraftFile(tuvo::NewDraftPath(drafts), tuvo::EncodeDraft({"1001", "1", "t", "draft"})));
    }
    // Copy and drafts are both looked for under the typed ID before the paths are compared, so the
    // results don't depend on the calls to SealedCopyFolder below.
    auto opening = SealedCopy::Open(root, typed.toStdString(), kPassword);
    const tuvo::DraftScan scan = tuvo::ScanDrafts(tuvo::DraftFolder(typed.toStdString()));
    QCOMPARE(tuvo::SealedCopyFolder(root, typed.toStdString()) == tuvo::SealedCopyFolder(root, made.toStdString()),
             sameMember);
    // Copy and drafts have to agree on who is the same member. Otherwise a login in another case
    // would find one and not the other.
    QCOMPARE(tuvo::DraftFolder(typed.toStdString()) == tuvo::DraftFolder(made.toStdString()), sameMember);
    if (!sameMember) {
        // Another member gets an empty start, not an error: no copy yet and no drafts.
        QCOMPARE(opening.status, CopyStatus::NoCopyYet);
        QVERIFY(scan.drafts.empty());
        return;
    }
    QCOMPARE(opening.status, CopyStatus::Opened);
    CheckRead(opening.copy->ReadList(), ReadStatus::Read, kList, kListTime);
    // Exactly one, so a draft listed twice would fail too. The check also guards the index 0 used
    // below.
    QCOMPARE(scan.drafts.size(), std::size_t{1});
    QCOMPARE(scan.drafts[0].draft.body, std::string("draft"));
}

// Folders an earlier version named after the ID as typed, in both rooms of a member (drafts and
// the copy): what finding the member's folder leaves in the room, and what it leaves behind.
void SealedCopyTest::earlierFolderNames_data() {
    // before and after are in the form Tree gives. folder is the name expected for the typed ID,
    // and leftBehind lists the member's older folders that couldn't be moved, by name without the
    // path.
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<QStringList>("leftBehind");
    const QStringList none;

    QTest::newRow("earlier name moves") << QStringList{"Kim/a", "Kim/b"} << QByteArray("Kim") << "kim"
                                        << QStringList{"kim/a", "kim/b"} << none;
    QTest::newRow("earlier name of another case moves")
        << QStringList{"KIM/a"} << QByteArray("kim") << "kim" << QStringList{"kim/a"} << none;
    // An empty folder under the new name holds nothing to lose, so it mustn't keep the files in
    // Kim from moving to kim.
    QTest::newRow("an empty new folder gives way")
        << QStringList{"Kim/a", "kim/"} << QByteArray("kim") << "kim" << QStringList{"kim/a"} << none;
    QTest::newRow("an empty earlier folder goes")
        << QStringList{"Kim/", "kim/b"} << QByteArray("Kim") << "kim" << QStringList{"kim/b"} << none;
    // Both folders have files, and nothing is merged or overwritten. The new name wins, and Kim is
    // reported so that the caller can know of it. The typed KIM matches neither name exactly.
    QTest::newRow("both hold files: the earlier one stays")
        << QStringList{"Kim/a", "kim/b"} << QByteArray("KIM") << "kim" << QStringList{"Kim/a", "kim/b"}
        << QStringList{"Kim"};
    // Both could move, but there is one place to move to. The spelling that was typed goes first,
    // and then KIM finds kim taken and is left behind.
    QTest::newRow("two earlier names: the one typed moves")
        << QStringList{"KIM/a", "Kim/c"} << QByteArray("Kim") << "kim" << QStringList{"KIM/a", "kim/c"}
        << QStringList{"KIM"};
    // The typed spelling has no claim when it is empty: Kim goes away and KIM, which holds a file,
    // takes the new name.
    QTest::newRow("two earlier names, one empty")
        << QStringList{"KIM/a", "Kim/"} << QByteArray("Kim") << "kim" << QStringList{"kim/a"} << none;
    // Bytes above 0x7F appear in folder names as a percent sign and two hex digits. The letter
    // after them folds from K to k; the hex digits B1 and E8 stay in upper case.
    QTest::newRow("hangul and a letter") << QStringList{"%B1%E8K/a"} << QByteArray("\xB1\xE8k") << "%B1%E8k"
                                         << QStringList{"%B1%E8k/a"} << none;
    // Names the old rule never gave ("%4Bim" would be "Kim"), other members, a link, a file.
    const QStringList others{"%4Bim/w", "ki%6D/x", "kim2/y", "lee/z", "%81A/v"};
    QTest::newRow("other members and foreign names stay") << others << QByteArray("kim") << "kim" << others << none;
    // The list holds %81A/v, which differs from the wanted %81a just in the case of its last
    // letter. That letter is the second byte of a two-byte character, so it is another member's
    // folder and has to stay.
    QTest::newRow("hangul whose second byte has a letter's value")
        << others << QByteArray("\x81\x61") << "%81a" << others << none;
    QTest::newRow("a link is not followed")
        << QStringList{"Kim@"} << QByteArray("kim") << "kim" << QStringList{"Kim@"} << none;
    // A plain file can't hold a member's copy or drafts, so it is neither moved nor reported as
    // left behind.
    QTest::newRow("a file by the name stays")
        << QStringList{"Kim"} << QByteArray("kim") << "kim" << QStringList{"Kim"} << none;
}

void SealedCopyTest::earlierFolderNames() {
    QFETCH(QStringList, before);
    QFETCH(QByteArray, typed);
    QFETCH(QString, folder);
    QFETCH(QStringList, after);
    QFETCH(QStringList, leftBehind);
    // Tree sorts its lines and the rows are written in whatever order reads well. In others, for
    // example, %81A/v stands last but sorts second, after %4Bim/w.
    after.sort();
    const StateHome home;
    const QString state = home.Path() + "/tuvo";
    const QString outside = home.Path() + "/outside";
    // Lies beside the tuvo folder and holds one file, o. The last line of the test checks that
    // this file is still there alone, so nothing was moved, added or deleted through the link.
    QVERIFY(MakeTree(outside, outside, {"o"}));
    const std::string id = typed.toStdString();
    // The same rows run for both rooms, so the drafts and the copy can't drift apart in how they
    // treat older names.
    for (const QString room : {"drafts", "offline"}) {
        const QString parent = state + "/" + room;
        QVERIFY(MakeTree(parent, outside, before));
        // Asking for the folder is what does the moving; there is no separate step. From here on
        // the disk may differ from before.
        const std::string found =
            room == "drafts" ? tuvo::DraftFolder(id) : tuvo::SealedCopyFolder(state.toStdString(), id);
        // The path is given even where no such folder exists yet, as in the rows where nothing can
        // be moved.
        QCOMPARE(QString::fromStdString(found), parent + "/" + folder);
        QCOMPARE(Tree(parent), after);
        // Once moved, it stays; what is left behind is named again each time.
        const tuvo::MemberFolder again = tuvo::FindMemberFolder(parent.toStdString(), id);
        QCOMPARE(again.path, found);
        QStringList left;
        // The paths come back in full, so the names from the row get the room's path put in front
        // before the two lists are compared.
        for (const std::string& path : again.leftBehind)
            left << QString::fromStdString(path);
        QStringList expected;
        for (const QString& name : leftBehind)
            expected << parent + "/" + name;
        QCOMPARE(left, expected);
        // A folder left behind is a normal outcome and no failure, so why stays empty in those
        // rows as well.
        QVERIFY2(again.why.empty(), again.why.c_str());
        QCOMPARE(Tree(parent), after);
    }
    QCOMPARE(Tree(outside), QStringList{"o"});
}

// Two folders belong to one member here, kim and KIM, and the ID given to remove them is a third
// spelling. kim2 is there to catch a removal that goes by the beginning of a name.
void SealedCopyTest::removeTakesEveryFolderOfTheMember() {
    QTemporaryDir state;
    const std::string root = state.path().toStdString();
    for (const char* member : {"kim", "kim2"}) {
        auto copy = Create(root, member);
        QVERIFY(copy);
        QVERIFY(copy->StoreList(kList, kListTime));
    }
    // A copy an earlier version made as KIM, left beside kim's.
    QVERIFY(PlaceEarlierCopy(root + "/offline/KIM"));
    // The filter heeds case, so it counts the header, the list and the memo under KIM and none of
    // kim's. This makes sure that the two folders really lie side by side before the removal;
    // otherwise the test would prove nothing about the second one.
    QCOMPARE(Tree(state.path() + "/offline").filter("KIM/").size(), 3);

    QVERIFY(tuvo::RemoveSealedCopy(root, "Kim"));
    // Compares the whole content of offline, so a folder of the member left under any spelling
    // would show.
    QCOMPARE(QDir(state.path() + "/offline").entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"kim2"});
    auto kim2 = SealedCopy::Open(root, "KIM2", kPassword);
    QCOMPARE(kim2.status, CopyStatus::Opened);
    CheckRead(kim2.copy->ReadList(), ReadStatus::Read, kList, kListTime);
}

// Makes a main with a QCoreApplication, so the tests run without a display. The class is declared
// in a .cpp file, which is why its moc output has to be included below, after the class.
QTEST_GUILESS_MAIN(SealedCopyTest)
#include "test_sealed_copy.moc"
