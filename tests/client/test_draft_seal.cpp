// Drafts sealed with the member's copy key: what a file on disk gives away, what reads it, and the
// engine sealing what the member leaves on this machine.
#include "DraftFiles.h"
#include "DraftFormat.h"
#include "DraftJournal.h"
#include "DraftSeal.h"
#include "EngineTestSupport.h"
#include "FakeService.h"
#include "OfflineState.h"
#include "SealedCopy.h"
#include "SyncEngine.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <fstream>
#include <sstream>

using tuvo::Draft;
using tuvo::DraftSeal;
using tuvo::SealedCopy;
using tuvo::test::FakeService;

namespace {

// A draft whose text is easy to look for in a file's bytes.
const Draft kDraft{"17", "3", "groceries", "milk and the secret word PLAINTEXT", false, tuvo::DraftBase{"3", "g", "m"}};
// Part of the body of kDraft, so finding it in a file's raw bytes means the draft lies there in
// the clear, and not finding it means the text was sealed.
constexpr std::string_view kSecret = "PLAINTEXT";

// Fills the whole key with one byte value, so the same number gives the same key again and two
// numbers give two keys: SealOf(1) and SealOf(2) stand for two different copies.
std::shared_ptr<const DraftSeal> SealOf(unsigned char fill) {
    std::array<unsigned char, DraftSeal::kKeyBytes> key{};
    key.fill(fill);
    return DraftSeal::FromKey(key.data());
}

// Reads in binary so the comparison is byte for byte. A file that cannot be opened gives an empty
// string, with no failure reported here.
std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// QVERIFY returns from this helper alone: when the write fails the failure is recorded, and the
// calling test goes on with its next line.
void Put(const std::string& path, std::string_view bytes) {
    QVERIFY(tuvo::WriteDraftFile(path, bytes));
}

// Opens the copy of the one member these tests use. A copy that is missing is made by default; a
// test that has to show an existing copy being opened passes Fail, so a new copy with a new key
// cannot take its place.
SealedCopy::Opening OpenCopy(const std::string& state, const std::string& password,
                             SealedCopy::IfMissing ifMissing = SealedCopy::IfMissing::Create) {
    return SealedCopy::Open(state, "kim", password, ifMissing, tuvo::KeyCost::Interactive);
}

} // namespace

// Each test runs between init() and cleanup() and so starts with a state folder of its own: no
// draft, key or copy is carried from one test to the next.
class DraftSealTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void readsAsTheSealAllows_data();
    void readsAsTheSealAllows();
    void sealingTheClearOnesLeavesPadsFilesAlone();
    void settlingLeavesASealedTempFileItCannotOpen();
    void sameCopySameSealAcrossOpens();
    void passwordChangedElsewhereKeepsTheEarlierKey();
    void forgettingTheCopyKeepsTheKeyForDrafts();
    void engineSealsWhatTheMemberLeaves();
    void engineAsksForTheEarlierPassword();

private:
    // Held by pointer so that every test gets a new folder and cleanup() can delete it at a set
    // moment.
    std::unique_ptr<QTemporaryDir> m_dir;
    QByteArray m_savedState;
    std::string m_state;
};

// The variable has to be set before TuvoStateFolder() is asked, or m_state would name the real
// state folder of whoever runs the tests. The old value is kept for cleanup().
void DraftSealTest::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_savedState = qgetenv("XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", m_dir->path().toLocal8Bit());
    m_state = tuvo::TuvoStateFolder();
}

void DraftSealTest::cleanup() {
    // A variable that was not set before comes back as an empty one, which the XDG rules treat the
    // same as unset.
    qputenv("XDG_STATE_HOME", m_savedState);
    m_dir.reset();
}

// The rule behind the rows: a clear file reads with or without a seal, a sealed one only with the
// key it was sealed under.
void DraftSealTest::readsAsTheSealAllows_data() {
    QTest::addColumn<int>("writtenWith"); // 0: in the clear, 1: seal A, 2: seal B
    QTest::addColumn<int>("readWith");    // 0: no seal, 1: seal A
    QTest::addColumn<bool>("reads");
    QTest::newRow("clear, no seal") << 0 << 0 << true;
    QTest::newRow("clear, with a seal (written before the copy opened)") << 0 << 1 << true;
    QTest::newRow("sealed, its seal") << 1 << 1 << true;
    QTest::newRow("sealed, no seal yet") << 1 << 0 << false;
    QTest::newRow("sealed under another key") << 2 << 1 << false;
}

void DraftSealTest::readsAsTheSealAllows() {
    QFETCH(int, writtenWith);
    QFETCH(int, readWith);
    QFETCH(bool, reads);
    const auto a = SealOf(1);
    const auto b = SealOf(2);
    // A null seal asks DraftFileBytes() for the clear form, so this pointer also tells the checks
    // below whether the text should be hidden.
    const DraftSeal* written = writtenWith == 0 ? nullptr : writtenWith == 1 ? a.get() : b.get();
    const std::string folder = tuvo::DraftFolder("kim");
    const std::string path = folder + "/1-1-1.draft";
    const std::string bytes = tuvo::DraftFileBytes(kDraft, written);
    Put(path, bytes);
    // Compares two yes-or-no answers: the secret is absent exactly when a seal was used. For a
    // clear draft both sides are false, for a sealed one both are true.
    QCOMPARE(bytes.find(kSecret) == std::string::npos, written != nullptr);

    std::string why;
    const std::optional<Draft> read = tuvo::ReadDraftFile(path, &why, readWith == 1 ? a.get() : nullptr);
    QCOMPARE(read.has_value(), reads);
    if (reads)
        QCOMPARE(*read, kDraft);
    else
        QVERIFY2(why.find("sealed") != std::string::npos, why.c_str());
    // The folder scan must agree with the single read. A file it cannot open is reported under
    // skipped and not dropped silently: a draft sealed with B and scanned with A gives 0 drafts
    // and 1 skipped.
    const tuvo::DraftScan scan = tuvo::ScanDrafts(folder, tuvo::TempFiles::Settle, readWith == 1 ? a.get() : nullptr);
    QCOMPARE(scan.drafts.size(), std::size_t{reads ? 1u : 0u});
    QCOMPARE(scan.skipped.size(), std::size_t{reads ? 0u : 1u});
    // Nothing that does not open is changed or removed.
    QCOMPARE(Bytes(path), bytes);
}

// Three files, three cases: clear and free to seal, clear but named as an open pad's, and sealed
// already.
void DraftSealTest::sealingTheClearOnesLeavesPadsFilesAlone() {
    const auto seal = SealOf(7);
    const std::string folder = tuvo::DraftFolder("kim");
    Put(folder + "/1-1-1.draft", tuvo::EncodeDraft(kDraft));
    Put(folder + "/1-1-2.draft", tuvo::EncodeDraft(kDraft));
    Put(folder + "/1-1-3.draft", tuvo::DraftFileBytes(kDraft, seal.get()));
    const std::string sealedBefore = Bytes(folder + "/1-1-3.draft");

    // The list names the files to leave alone. The result counts the files sealed by this call:
    // 1-1-2 is excluded and 1-1-3 was sealed before, which leaves 1.
    QCOMPARE(tuvo::SealClearDrafts(folder, *seal, {folder + "/1-1-2.draft"}), 1);
    QVERIFY(Bytes(folder + "/1-1-1.draft").find(kSecret) == std::string::npos);
    QVERIFY(Bytes(folder + "/1-1-2.draft").find(kSecret) != std::string::npos); // an open pad's
    QCOMPARE(Bytes(folder + "/1-1-3.draft"), sealedBefore);
    // Looking for the secret says nothing about whether the files can still be read. This scan
    // does: with the one seal, the mix of sealed and clear files gives all three drafts unchanged.
    const tuvo::DraftScan scan = tuvo::ScanDrafts(folder, tuvo::TempFiles::Leave, seal.get());
    QCOMPARE(scan.drafts.size(), std::size_t{3});
    for (const tuvo::FoundDraft& found : scan.drafts)
        QCOMPARE(found.draft, kDraft);
}

void DraftSealTest::settlingLeavesASealedTempFileItCannotOpen() {
    const auto mine = SealOf(1);
    const auto other = SealOf(2);
    const std::string folder = tuvo::DraftFolder("kim");
    // A whole temporary file sealed under another key may be the newest text of its draft.
    const std::string temp = folder + "/.1-1-1.draft.tmp";
    // The order of the two scans matters: the one with the wrong key comes first, because the one
    // with the right key uses the temporary file up.
    Put(temp, tuvo::DraftFileBytes(kDraft, other.get()));
    (void)tuvo::ScanDrafts(folder, tuvo::TempFiles::Settle, mine.get());
    QVERIFY(QFile::exists(QString::fromStdString(temp)));
    // With its own seal it is whole and takes its draft's place.
    const tuvo::DraftScan scan = tuvo::ScanDrafts(folder, tuvo::TempFiles::Settle, other.get());
    QVERIFY(!QFile::exists(QString::fromStdString(temp)));
    QCOMPARE(scan.drafts.size(), std::size_t{1});
    QCOMPARE(scan.drafts.front().draft, kDraft);
}

void DraftSealTest::sameCopySameSealAcrossOpens() {
    SealedCopy::Opening first = OpenCopy(m_state, "pw");
    QVERIFY(first.copy);
    const std::string sealed = tuvo::DraftFileBytes(kDraft, first.copy->DraftSealer().get());
    // The first copy is let go before the second open, so the key that reads the draft below has
    // to come from what is stored on disk and not from the object still in memory.
    first.copy.reset();
    SealedCopy::Opening again = OpenCopy(m_state, "pw", SealedCopy::IfMissing::Fail);
    QCOMPARE(again.status, tuvo::CopyStatus::Opened);
    QCOMPARE(tuvo::DraftFromFile(sealed, again.copy->DraftSealer().get()), std::optional<Draft>(kDraft));
}

// Walks through the whole change: the old password is refused, its key is set aside, the copy is
// removed and a new one is made. The new copy's key cannot read the old draft, while the key set
// aside still can, given the old password.
void DraftSealTest::passwordChangedElsewhereKeepsTheEarlierKey() {
    std::string sealed;
    {
        SealedCopy::Opening old = OpenCopy(m_state, "old password");
        QVERIFY(old.copy);
        sealed = tuvo::DraftFileBytes(kDraft, old.copy->DraftSealer().get());
    }
    QCOMPARE(OpenCopy(m_state, "new password", SealedCopy::IfMissing::Fail).status, tuvo::CopyStatus::WrongPassword);
    // Comes before the removal, while the copy and its key are still in place. KeepKeys::Yes in
    // the next call then leaves the key on disk.
    QVERIFY(SealedCopy::SetAsideKey(m_state, "kim"));
    QVERIFY(tuvo::RemoveSealedCopy(m_state, "kim", tuvo::KeepKeys::Yes));
    SealedCopy::Opening made = OpenCopy(m_state, "new password");
    QCOMPARE(made.status, tuvo::CopyStatus::Created);
    QVERIFY(!tuvo::DraftFromFile(sealed, made.copy->DraftSealer().get()));

    // A key set aside still needs its own password: the new one yields no seals and no error, the
    // old one yields exactly one.
    QVERIFY(SealedCopy::EarlierDraftSeals(m_state, "kim", "new password").empty());
    const auto earlier = SealedCopy::EarlierDraftSeals(m_state, "kim", "old password");
    QCOMPARE(earlier.size(), std::size_t{1});
    QCOMPARE(tuvo::DraftFromFile(sealed, earlier.front().get()), std::optional<Draft>(kDraft));
}

void DraftSealTest::forgettingTheCopyKeepsTheKeyForDrafts() {
    std::string sealed;
    {
        SealedCopy::Opening opening = OpenCopy(m_state, "pw");
        QVERIFY(opening.copy);
        // Something has to be stored first, or the Missing status checked further down would prove
        // nothing about the removal.
        QVERIFY(opening.copy->StoreList("the list"));
        sealed = tuvo::DraftFileBytes(kDraft, opening.copy->DraftSealer().get());
    }
    // No SetAsideKey() here, unlike the test before: the key stays where it is, so the same
    // password opens the copy again even with IfMissing::Fail. The list is gone, but drafts sealed
    // earlier still read.
    QVERIFY(tuvo::RemoveSealedCopy(m_state, "kim", tuvo::KeepKeys::Yes));
    SealedCopy::Opening after = OpenCopy(m_state, "pw", SealedCopy::IfMissing::Fail);
    QCOMPARE(after.status, tuvo::CopyStatus::Opened);
    QCOMPARE(after.copy->ReadList().status, tuvo::ReadStatus::Missing);
    QCOMPARE(tuvo::DraftFromFile(sealed, after.copy->DraftSealer().get()), std::optional<Draft>(kDraft));
}

namespace {

// A service that takes kim with any password but "wrong", lists nothing and stores anything.
void AnswerLogins(FakeService& fake, std::string password) {
    // The handler owns its password, since it is called long after this function has returned. A
    // login succeeds only if the request contains CHKPASS= followed by that password; any other
    // login gets AUTH[FAIL]. Calling this again with another password acts as a password change on
    // the service.
    fake.SetHandler([password = std::move(password)](const std::string& request) {
        if (request.find(tuvo::kLoginPath) != std::string::npos)
            return request.find("CHKPASS=" + password) != std::string::npos
                       ? FakeService::Ok("AUTH[OK]ID[kim]PW[x1]IDKEY[k9]")
                       : FakeService::Ok("AUTH[FAIL]");
        if (request.find(tuvo::kListPath) != std::string::npos)
            return FakeService::Ok("");
        return FakeService::Ok("[OK]");
    });
}

// The spy is made before the login starts, so no signal is lost. If DraftsReady came during
// LogIn() itself, wait() would see no new one and run out its 30 seconds, and the count then
// decides.
bool LogIn(tuvo::sync::SyncEngine& engine, const std::string& password) {
    QSignalSpy ready(&engine, &tuvo::sync::SyncEngine::DraftsReady);
    engine.LogIn("kim", password);
    return ready.wait(30000) || ready.count() > 0;
}

} // namespace

void DraftSealTest::engineSealsWhatTheMemberLeaves() {
    FakeService fake;
    AnswerLogins(fake, "pw");
    tuvo::sync::SyncEngine engine(tuvo::test::FakeServiceConfig(fake), m_state);
    // Left in the clear by a version that did not seal drafts.
    const std::string folder = tuvo::DraftFolder("kim");
    const std::string left = folder + "/1-1-1.draft";
    Put(left, tuvo::EncodeDraft(kDraft));
    // Before a login there is no open copy and so no seal, which is why the file above can only be
    // in the clear.
    QVERIFY(!engine.DraftSealNow());

    QVERIFY(LogIn(engine, "pw"));
    QVERIFY(engine.DraftSealNow());
    QVERIFY(Bytes(left).find(kSecret) == std::string::npos);

    // A pad's journal seals what it writes.
    const std::string padFile = tuvo::NewDraftPath(folder);
    {
        // The journal asks for the seal through a callback, so it uses whatever the engine holds
        // at the time of writing. The callback refers to the engine, which therefore has to
        // outlive the journal; the block sees to that.
        tuvo::sync::DraftJournal journal(
            padFile, [] { return std::optional<Draft>(kDraft); }, [&engine] { return engine.DraftSealNow(); });
        QVERIFY(journal.WriteNow(kDraft));
    }
    QVERIFY(Bytes(padFile).find(kSecret) == std::string::npos);
    QCOMPARE(tuvo::ReadDraftFile(padFile, nullptr, engine.DraftSealNow().get()), std::optional<Draft>(kDraft));

    // One written in the clear while the copy was not open is sealed when the member leaves.
    const std::string late = folder + "/1-1-9.draft";
    // Written past the engine, which is logged in and has already sealed what it found. The check
    // follows LogOut() directly, so the sealing has to be finished when that call returns.
    Put(late, tuvo::EncodeDraft(kDraft));
    engine.LogOut();
    QVERIFY(Bytes(late).find(kSecret) == std::string::npos);

    // The next login reads them all.
    QVERIFY(LogIn(engine, "pw"));
    // The three are the file left before the first login, the pad's file and the late one. All
    // were sealed in the first session, so reading them shows that the second login brings the
    // same key back.
    QCOMPARE(tuvo::ScanDrafts(folder, tuvo::TempFiles::Leave, engine.DraftSealNow().get()).drafts.size(),
             std::size_t{3});
}

void DraftSealTest::engineAsksForTheEarlierPassword() {
    FakeService fake;
    AnswerLogins(fake, "old");
    const std::string folder = tuvo::DraftFolder("kim");
    std::string path;
    {
        tuvo::sync::SyncEngine engine(tuvo::test::FakeServiceConfig(fake), m_state);
        QVERIFY(LogIn(engine, "old"));
        path = tuvo::NewDraftPath(folder);
        // Marked as waiting so that it shows up in WaitingDrafts() once the engine can read it.
        Draft waiting = kDraft;
        waiting.waiting = true;
        Put(path, tuvo::DraftFileBytes(waiting, engine.DraftSealNow().get()));
        engine.LogOut();
    }
    // The password changed on another device before the change could be stored.
    AnswerLogins(fake, "new");
    tuvo::sync::SyncEngine engine(tuvo::test::FakeServiceConfig(fake), m_state);
    // Made before the login, because the signal has to have come by the time DraftsReady does: the
    // count is checked with no further wait.
    QSignalSpy asked(&engine, &tuvo::sync::SyncEngine::EarlierSealedDrafts);
    QVERIFY(LogIn(engine, "new"));
    QCOMPARE(asked.count(), 1);
    QCOMPARE(asked.at(0).at(0).toInt(), 1);
    // Until the earlier password is given the draft is not offered, yet its file must stay on
    // disk.
    QVERIFY(engine.WaitingDrafts().empty());
    QVERIFY(QFile::exists(QString::fromStdString(path)));

    // A new spy, made after the login, so the DraftsReady of that login is not taken for the
    // answer to the password given here.
    QSignalSpy ready(&engine, &tuvo::sync::SyncEngine::DraftsReady);
    // A wrong password is tried first, with the right one straight after it. The failed try must
    // not use up the earlier key or keep the second from opening the draft.
    engine.OpenEarlierDrafts("not it");
    engine.OpenEarlierDrafts("old");
    QVERIFY(ready.wait(30000));
    QCOMPARE(engine.WaitingDrafts().size(), std::size_t{1});
    QCOMPARE(engine.WaitingDrafts().front().draft.body, kDraft.body);
}

// A core application without a GUI is enough here: the spies only need an event loop to wait in.
QTEST_GUILESS_MAIN(DraftSealTest)
#include "test_draft_seal.moc"
