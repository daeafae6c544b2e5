#pragma once

#include "DraftFormat.h"
#include "SealedCopy.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tuvo::sync {

// What this machine keeps and knows for the member logged in: the sealed copy of the list and the
// memos read (every file operation and the password hash on a worker thread of its own, in the
// order asked, so the window thread never waits on the disk), whether the service answers, and how
// many changes wait to be stored. Results come back on the thread that owns the object.
class OfflineState : public QObject {
    Q_OBJECT

public:
    // An opening of the copy: how it went, and why not in words.
    using Opened = std::function<void(tuvo::CopyStatus status, const QString& why)>;
    using ReadDone = std::function<void(tuvo::SealedRead read)>;

    enum class Opening {
        Existing, // open the member's copy; a missing one stays missing
        Vouched,  // the service took the password: open the copy, or make one, or replace one
                  // this password does not open (the password changed elsewhere)
    };

    OfflineState(std::string stateFolder, std::string memberId, QObject* parent = nullptr);
    // Waits for the file operations asked for (they are short, but for an opening's hash).
    ~OfflineState() override;

    [[nodiscard]] const std::string& MemberId() const { return m_memberId; }

    void OpenCopy(std::string password, Opening how, Opened done);
    // What seals the member's drafts while a copy is open (from the moment its opening answers);
    // nullptr while there is none.
    [[nodiscard]] std::shared_ptr<const tuvo::DraftSeal> Seal() const { return m_seal; }
    // Drafts sealed under the copy of an earlier password (set aside when the password changed
    // elsewhere) are sealed again under the copy now open, if this password was that one's.
    // done(n): how many were; afterwards they read as any other draft.
    void OpenEarlierDrafts(std::string password, std::string draftFolder, std::function<void(int)> done);

    // Kept in the copy once it is open (dropped, with a warning, while it is not).
    void KeepList(std::string reply);
    void KeepMemo(std::string memoKey, const tuvo::DraftBase& memo);
    // The service holds no memo under the key any more: its copy goes too.
    void ForgetMemo(std::string memoKey);
    void ReadList(ReadDone done);
    // The memo as last kept: nullopt when there is none or it cannot be read (why says).
    void ReadMemo(std::string memoKey, std::function<void(std::optional<tuvo::DraftBase>, QString why)> done);
    // Runs done once every file operation asked for before is over.
    void AfterPending(std::function<void()> done);
    // Removes this machine's copy for the member; done(true) when nothing of it is left. With
    // keepKeys the headers stay, so the drafts left on this machine still open (and are sealed as
    // before); without, drafts are no longer sealed from here on.
    void RemoveCopy(bool keepKeys, std::function<void(bool removed)> done);

    // The service answered a request (online) or could not be reached (offline, since the first
    // such request).
    void Reached();
    void Unreachable();
    [[nodiscard]] bool Online() const { return m_online; }
    [[nodiscard]] const QDateTime& OfflineSince() const { return m_offlineSince; }

    // A pad kept its change to be stored later (the main window counts and lists them).
    void TellKeptForLater() { Q_EMIT KeptForLater(); }
    void SetWaiting(int count);
    [[nodiscard]] int Waiting() const { return m_waiting; }

    // "온라인", or "오프라인 (14:03부터)", each with " · 저장 대기 2" while changes wait.
    [[nodiscard]] QString Describe() const;

Q_SIGNALS:
    // Online, offline since or the waiting count changed.
    void Changed();
    // The service answers again after it could not be reached.
    void BackOnline();
    void KeptForLater();

private:
    struct Shared;
    void Post(std::function<void(Shared&)> work);
    template <typename Result> void Answer(std::function<void(Result)> done, Result result);

    std::string m_stateFolder;
    std::string m_memberId;
    std::shared_ptr<Shared> m_shared;
    std::shared_ptr<const tuvo::DraftSeal> m_seal;
    QThreadPool m_worker;
    bool m_online = true;
    QDateTime m_offlineSince;
    int m_waiting = 0;
};

} // namespace tuvo::sync
