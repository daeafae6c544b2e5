// The sealed copy of what tuvo read: what comes back, what a wrong password, a damaged or moved
// file and a hostile memo key give instead, the modes on disk, and removing one member's copy.

#include "SealedCopy.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

Q_DECLARE_METATYPE(tuvo::CopyStatus)
Q_DECLARE_METATYPE(tuvo::ReadStatus)

namespace {

using tuvo::CopyStatus;
using tuvo::ReadStatus;
using tuvo::SealedCopy;
using Clock = std::chrono::system_clock;

constexpr std::string_view kPassword = "\xBA\xF1\xB9\xD0 pass";
const std::string kMemoA = "1001";
const std::string kMemoB = "1002";
// Reply bytes as the service sends them: code page 949, CR LF, a NUL.
const std::string kList = std::string("1001\t\xC0\xE5\xBA\xB8\xB1\xE2\r\n1002\tb\0c\r\n", 20);
const std::string kReplyA = "memo-a \xBF\xEC\xC0\xAF\r\nsecond line";
const std::string kReplyB = "memo-b body";
const Clock::time_point kListTime = Clock::time_point(std::chrono::milliseconds(1714521600123));
const Clock::time_point kMemoTime = Clock::time_point(std::chrono::milliseconds(1714521700456));

std::string ReadRaw(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().toStdString();
}

bool WriteRaw(const std::string& path, const std::string& bytes) {
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size());
}

int Mode(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

std::unique_ptr<SealedCopy> Create(const std::string& state, std::string_view member,
                                   std::string_view password = kPassword) {
    auto opening = SealedCopy::Open(state, member, password, SealedCopy::IfMissing::Create);
    return opening.status == CopyStatus::Created ? std::move(opening.copy) : nullptr;
}

// Every file under root, as paths relative to it.
QStringList FilesUnder(const QString& root) {
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(root).relativeFilePath(it.next());
    files.sort();
    return files;
}

// A file that is there and reads, or a clear refusal with nothing of the file given out.
void CheckRead(const tuvo::SealedRead& read, ReadStatus expected, const std::string& bytes,
               Clock::time_point storedAt) {
    QCOMPARE(read.status, expected);
    if (expected == ReadStatus::Read) {
        QCOMPARE(read.bytes, bytes);
        QVERIFY(read.storedAt == storedAt);
    } else {
        QVERIFY(read.bytes.empty());
        QVERIFY(expected == ReadStatus::Missing || !read.why.empty());
    }
}

enum class Target { Header, List, MemoA };
enum class Damage { None, CutShort, Emptied, FlipLast, FlipCheckValue, FlipSalt, MemoBFileInstead, ListInstead };

} // namespace

Q_DECLARE_METATYPE(Target)
Q_DECLARE_METATYPE(Damage)

class SealedCopyTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void roundTripAcrossOpens();
    void nothingWithoutACopy();
    void refusals_data();
    void refusals();
    void everyCutAndFlipOfAMemoFileIsRefused();
    void modesOnDisk();
    void hostileMemoKeysStayInside_data();
    void hostileMemoKeysStayInside();
    void removeTakesOnlyThatMember();
};

void SealedCopyTest::roundTripAcrossOpens() {
    QTemporaryDir state;
    const std::string root = state.path().toStdString();
    {
        auto copy = Create(root, "kim");
        QVERIFY(copy);
        CheckRead(copy->ReadList(), ReadStatus::Missing, {}, {});
        QVERIFY(copy->StoreList("an older list", kListTime - std::chrono::hours(1)));
        QVERIFY(copy->StoreList(kList, kListTime));
        QVERIFY(copy->StoreMemo(kMemoA, kReplyA, kMemoTime));
        QVERIFY(copy->StoreMemo(kMemoB, kReplyB, kListTime));
        QVERIFY(copy->StoreMemo(kMemoB, "", kMemoTime)); // a memo emptied since is stored as empty
    }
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
        QVERIFY2(raw.find("memo-a") == std::string::npos && raw.find("\xC0\xE5\xBA\xB8") == std::string::npos,
                 qPrintable(name));
        QVERIFY2(!name.contains("1001") && !name.contains("31303031"), qPrintable(name));
    }

    QVERIFY(opening.copy->ForgetMemo(kMemoA));
    CheckRead(copy.ReadMemo(kMemoA), ReadStatus::Missing, {}, {});
    CheckRead(copy.ReadMemo(kMemoB), ReadStatus::Read, "", kMemoTime);
}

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
    QTest::newRow("wrong password, asked to create")
        << Target::Header << Damage::None << QByteArray("") << true << CopyStatus::WrongPassword << Read << Read;
    QTest::newRow("header cut short") << Target::Header << Damage::CutShort << right << false << CopyStatus::Damaged
                                      << Read << Read;
    QTest::newRow("header emptied") << Target::Header << Damage::Emptied << right << true << CopyStatus::Damaged << Read
                                    << Read;
    QTest::newRow("header check value flipped")
        << Target::Header << Damage::FlipCheckValue << right << false << CopyStatus::Damaged << Read << Read;
    QTest::newRow("header salt flipped") << Target::Header << Damage::FlipSalt << right << false << CopyStatus::Damaged
                                         << Read << Read;
    QTest::newRow("header checksum flipped")
        << Target::Header << Damage::FlipLast << right << false << CopyStatus::Damaged << Read << Read;
    QTest::newRow("memo file cut short") << Target::MemoA << Damage::CutShort << right << false << CopyStatus::Opened
                                         << Read << Damaged;
    QTest::newRow("memo file emptied") << Target::MemoA << Damage::Emptied << right << false << CopyStatus::Opened
                                       << Read << Damaged;
    QTest::newRow("memo file last byte flipped")
        << Target::MemoA << Damage::FlipLast << right << false << CopyStatus::Opened << Read << Damaged;
    QTest::newRow("another memo's file in its place")
        << Target::MemoA << Damage::MemoBFileInstead << right << false << CopyStatus::Opened << Read << Damaged;
    QTest::newRow("the list's file in a memo's place")
        << Target::MemoA << Damage::ListInstead << right << false << CopyStatus::Opened << Read << Damaged;
    QTest::newRow("list file cut short") << Target::List << Damage::CutShort << right << false << CopyStatus::Opened
                                         << Damaged << Read;
}

void SealedCopyTest::refusals() {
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
    case Damage::FlipCheckValue: // the sealed check value ends where the 16-byte checksum starts
        bytes[bytes.size() - 17] = static_cast<char>(bytes[bytes.size() - 17] ^ 0x80);
        break;
    case Damage::FlipSalt: // right after the 8-byte magic and the version byte
        bytes[9] = static_cast<char>(bytes[9] ^ 0x01);
        break;
    case Damage::MemoBFileInstead:
        bytes = ReadRaw(memoBPath);
        break;
    case Damage::ListInstead:
        bytes = ReadRaw(root + "/offline/kim/list.sealed");
        break;
    }
    QVERIFY(WriteRaw(path, bytes));

    const auto ifMissing = askToCreate ? SealedCopy::IfMissing::Create : SealedCopy::IfMissing::Fail;
    auto opening = SealedCopy::Open(root, "kim", password.toStdString(), ifMissing);
    QCOMPARE(opening.status, opened);
    QCOMPARE(bool(opening.copy), opened == CopyStatus::Opened);
    if (opened != CopyStatus::Opened) {
        QVERIFY(!opening.why.empty());
        // The copy is left as it was: its own password still opens it when the header is whole.
        if (opened == CopyStatus::Damaged)
            return;
        opening = SealedCopy::Open(root, "kim", kPassword);
        QCOMPARE(opening.status, CopyStatus::Opened);
    }
    CheckRead(opening.copy->ReadList(), list, kList, kListTime);
    CheckRead(opening.copy->ReadMemo(kMemoA), memoA, kReplyA, kMemoTime);
    CheckRead(opening.copy->ReadMemo(kMemoB), ReadStatus::Read, kReplyB, kMemoTime);
}

void SealedCopyTest::everyCutAndFlipOfAMemoFileIsRefused() {
    QTemporaryDir state;
    auto copy = Create(state.path().toStdString(), "kim");
    QVERIFY(copy);
    QVERIFY(copy->StoreMemo(kMemoA, "short", kMemoTime));
    const std::string path = copy->MemoPath(kMemoA);
    const std::string good = ReadRaw(path);
    for (std::size_t size = 0; size < good.size(); ++size) {
        QVERIFY(WriteRaw(path, good.substr(0, size)));
        QCOMPARE(copy->ReadMemo(kMemoA).status, ReadStatus::Damaged);
    }
    for (std::size_t at = 0; at < good.size(); ++at) {
        std::string bad = good;
        bad[at] = static_cast<char>(bad[at] ^ 0x40);
        QVERIFY(WriteRaw(path, bad));
        QCOMPARE(copy->ReadMemo(kMemoA).status, ReadStatus::Damaged);
    }
    QVERIFY(WriteRaw(path, good + "x"));
    QCOMPARE(copy->ReadMemo(kMemoA).status, ReadStatus::Damaged);
    QVERIFY(WriteRaw(path, good));
    CheckRead(copy->ReadMemo(kMemoA), ReadStatus::Read, "short", kMemoTime);
}

void SealedCopyTest::modesOnDisk() {
    QTemporaryDir state;
    const std::string root = state.path().toStdString();
    const mode_t was = ::umask(0); // modes must not depend on a lax umask
    auto copy = Create(root, "kim");
    const bool stored = copy && copy->StoreList(kList) && copy->StoreMemo(kMemoA, kReplyA);
    ::umask(was);
    QVERIFY(stored);
    QCOMPARE(Mode(root + "/offline"), 0700);
    QCOMPARE(Mode(copy->Folder()), 0700);
    const QStringList files = FilesUnder(state.path());
    QCOMPARE(files.size(), 3);
    for (const QString& name : files)
        QVERIFY2(Mode(root + "/" + name.toStdString()) == 0600, qPrintable(name));
}

void SealedCopyTest::hostileMemoKeysStayInside_data() {
    QTest::addColumn<QByteArray>("key");
    QTest::newRow("climbs out") << QByteArray("../../x");
    QTest::newRow("absolute path") << QByteArray("/etc/passwd");
    QTest::newRow("dot") << QByteArray(".");
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("100000 bytes") << QByteArray(100000, '/');
    QByteArray every;
    for (int c = 0; c < 256; ++c)
        every += static_cast<char>(c);
    QTest::newRow("every byte value") << every;
}

void SealedCopyTest::hostileMemoKeysStayInside() {
    QFETCH(QByteArray, key);
    QTemporaryDir state;
    auto copy = Create(state.path().toStdString(), "kim");
    QVERIFY(copy);
    const std::string memoKey = key.toStdString();
    QVERIFY(copy->StoreMemo(memoKey, kReplyA, kMemoTime));
    QVERIFY(copy->StoreMemo(memoKey + "1", kReplyB, kMemoTime));
    CheckRead(copy->ReadMemo(memoKey), ReadStatus::Read, kReplyA, kMemoTime);
    CheckRead(copy->ReadMemo(memoKey + "1"), ReadStatus::Read, kReplyB, kMemoTime);

    const QRegularExpression memoName("^offline/kim/memo-[0-9a-f]{64}\\.sealed$");
    const QStringList files = FilesUnder(state.path());
    QCOMPARE(files.size(), 3);
    for (const QString& name : files)
        QVERIFY2(name == "offline/kim/header" || memoName.match(name).hasMatch(), qPrintable(name));
}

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
    QVERIFY(QDir().mkpath(state.path() + "/offline/kim/stray"));
    // A link out of the folder is removed, not followed.
    QVERIFY(WriteRaw(root + "/outside", "keep"));
    QVERIFY(QFile::link(state.path() + "/outside", state.path() + "/offline/kim/link"));

    // Member IDs that name folders above a member's are encoded, so they remove nothing here.
    QVERIFY(tuvo::RemoveSealedCopy(root, ".."));
    QVERIFY(tuvo::RemoveSealedCopy(root, "."));
    QVERIFY(tuvo::RemoveSealedCopy(root, "../offline"));
    QVERIFY(tuvo::RemoveSealedCopy(root, "kim"));

    QVERIFY(!QFileInfo::exists(state.path() + "/offline/kim"));
    QCOMPARE(ReadRaw(root + "/outside"), std::string("keep"));
    QCOMPARE(SealedCopy::Open(root, "kim", kPassword).status, CopyStatus::NoCopyYet);
    auto lee = SealedCopy::Open(root, "lee", kPassword);
    QCOMPARE(lee.status, CopyStatus::Opened);
    CheckRead(lee.copy->ReadList(), ReadStatus::Read, kList, kListTime);
    CheckRead(lee.copy->ReadMemo(kMemoA), ReadStatus::Read, kReplyA, kMemoTime);
    QVERIFY(tuvo::RemoveSealedCopy(root, "kim")); // nothing left to remove is not a failure
}

QTEST_GUILESS_MAIN(SealedCopyTest)
#include "test_sealed_copy.moc"
