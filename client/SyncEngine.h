#pragma once

#include "DraftFiles.h"
#include "DraftFolderLock.h"
#include "ExchangeQueue.h"
#include "MemoProtocol.h"
#include "OfflineState.h"
#include "PadRegistry.h"
#include "ServiceConfig.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QTimer;

namespace tuvo::sync {

class ServiceLink;
class WaitingQueue;

// Where the member's account stands.
enum class AccountState {
    LoggedOut,
    LoggingIn,
    Online,   // logged in with a session of the service's
    FromCopy, // logged in from this machine's copy: no session of the service's yet
    Renewing, // from the copy, and a login to the service is on its way
};

enum class LoginFailure {
    WrongPassword,   // the service (or this machine's copy) refused the password
    ConnectionError, // the service answered, but not with a login
    NoCopy,          // out of reach, and this machine has no copy for the ID
    CopyUnreadable,  // out of reach, and the copy cannot be read (why says)
};

// Everything the windows show but do not decide: the account and its session, this machine's copy
// and the connection, the memo list as shown (the service's, or the copy's, with the changes kept
// for later marked), the changes kept for later and their queue, which pads are open, and the one
// line to the service. Qt Core only; every request goes through one exchange queue made from the
// configuration given.
class SyncEngine : public QObject {
    Q_OBJECT

public:
    SyncEngine(tuvo::ServiceConfig config, std::string stateFolder, QObject* parent = nullptr);
    ~SyncEngine() override;

    [[nodiscard]] const std::shared_ptr<tuvo::ExchangeQueue>& Queue() const { return m_queue; }
    [[nodiscard]] ServiceLink& Link() { return *m_link; }
    [[nodiscard]] const tuvo::ServiceConfig& Config() const { return m_queue->config(); }
    [[nodiscard]] PadRegistry& Pads() { return m_pads; }
    [[nodiscard]] const PadRegistry& Pads() const { return m_pads; }

    // The account.
    [[nodiscard]] AccountState State() const { return m_state; }
    // The member logged in; nullopt while logged out. From the copy it holds the ID only.
    [[nodiscard]] const std::optional<tuvo::Session>& CurrentSession() const { return m_session; }
    [[nodiscard]] bool SessionFromCopy() const {
        return m_state == AccountState::FromCopy || m_state == AccountState::Renewing;
    }
    [[nodiscard]] bool LoginRunning() const { return m_state == AccountState::LoggingIn; }
    // What this machine keeps and knows for the member; nullptr while logged out.
    [[nodiscard]] OfflineState* Offline() const { return m_offline; }
    // False when another program has this member's drafts (see DraftFolderLock): this one then
    // neither reopens nor sends them.
    [[nodiscard]] bool HasDrafts() const { return m_draftLock.Held(); }
    // What seals the member's drafts: the copy's key once the copy is open; nullptr before that
    // (and without a copy), when drafts are written in the clear and sealed as soon as it opens.
    [[nodiscard]] std::shared_ptr<const tuvo::DraftSeal> DraftSealNow() const;
    // The copy's opening after the login has answered: drafts read (and DraftsReady came).
    [[nodiscard]] bool DraftsOpen() const { return m_draftsOpen; }
    // The member gave the password of before a change elsewhere (after EarlierSealedDrafts):
    // drafts sealed under it are sealed anew and read as any other.
    void OpenEarlierDrafts(std::string password);

    // Logs in: with the service, or, when it cannot be reached, from this machine's copy.
    void LogIn(std::string id, std::string password);
    // The member leaves (the window has checked that no pad is open): nothing of theirs goes out
    // any more until they log in again.
    void LogOut();
    // Tries the service now: a login when the member came in from the copy, else the list; changes
    // kept for later are stored once it answers.
    void TryService();
    // The wait before the first retry while the service is away (doubled each try, to 5 min).
    void SetFirstRetry(std::chrono::milliseconds delay);

    // The list.
    void ReloadList();
    // The rows as shown: changes kept for later first, then the list as last read.
    [[nodiscard]] const std::vector<tuvo::MemoRecord>& Rows() const { return m_rows; }
    // The draft file of a row that is a change kept for later; empty for any other row.
    [[nodiscard]] std::string WaitingPathOf(const std::string& listKey) const;
    [[nodiscard]] bool IsSending(const std::string& path) const;
    // Why the service refused the change in the file; nullopt when it did not.
    [[nodiscard]] std::optional<std::string> RefusedWhy(const std::string& path) const;
    // The member opened a refused or waiting change as a pad, or discarded it (discard: removed).
    void TakeBackWaiting(const std::string& path, bool discard);
    // The changes kept for later of the member, those no open pad holds (none before DraftsOpen).
    [[nodiscard]] std::vector<tuvo::FoundDraft> WaitingDrafts() const;
    // The rows again, after a change kept for later came or went; gives the changes it found.
    std::vector<tuvo::FoundDraft> ShowWaiting();
    // Deletes the memo on the service (the window has checked that no pad holds it).
    void Delete(const std::string& memoKey);
    // The member typed the password again after SessionInDoubt: a new login of the same member.
    void Reauthenticate(std::string password);

    // Removes this machine's copy for the member: the list and memos kept; done(true) when nothing
    // of them is left. Drafts (changes not yet stored) stay, and the key they are sealed with.
    void ForgetCopy(std::function<void(bool removed)> done);

Q_SIGNALS:
    void StateChanged();
    // In: with the service, or from the copy (SessionFromCopy).
    void LoggedIn();
    void LoginFailed(tuvo::sync::LoginFailure failure, const QString& why);
    // In from the copy, and now the service gave a session: pads take it.
    void SessionRenewed();
    // In from the copy, and the service refused the password (changed elsewhere since).
    void RenewRefused();
    void RowsChanged();
    // The service answered the list with a failure of its own.
    void ListFailed();
    // Online or offline, or the count of changes kept for later, changed.
    void ConnectionChanged();
    // The service's list came back empty after this session had listed memos: the session may be
    // over (ended from the history page, or by the session cap), which the service answers with an
    // empty list too. The list shown and this machine's copy stay as they were; the member is to
    // be asked for the password (Reauthenticate).
    void SessionInDoubt();
    void ReauthenticateRefused();
    // A pad kept its change for later.
    void KeptForLater();
    // A change kept for later is on the service now.
    void WaitingStored();
    void WaitingRefused(const QString& path, const QString& why);
    // Another program has the member's drafts: they are left to it.
    void DraftsHeldElsewhere();
    // After a login, once the drafts can be read (the copy opened, or could not be): the window
    // reopens the pads left open.
    void DraftsReady();
    // Drafts sealed under the copy of an earlier password are on this machine and did not open:
    // the member may give that password (OpenEarlierDrafts).
    void EarlierSealedDrafts(int count);
    void DeleteFailed(bool unreachable);

private:
    void SetState(AccountState state);
    void OnLoginReply(const tuvo::ExchangeOutcome& outcome, const std::string& id, const std::string& password);
    void LoginFromCopy(const std::string& id, const std::string& password);
    void RenewLogin();
    void Enter(const tuvo::Session& session, AccountState state);
    void StartOffline(const std::string& memberId);
    void EndOffline();
    void ShowListFromCopy();
    void StoreWaiting(std::vector<tuvo::FoundDraft> waiting);
    void OnCopyOpened();
    void SealClearDraftsNow();
    void onRetry();
    void WipeTypedPassword();

    std::shared_ptr<tuvo::ExchangeQueue> m_queue;
    ServiceLink* m_link = nullptr;
    WaitingQueue* m_waiting = nullptr;
    std::string m_stateFolder;
    PadRegistry m_pads;

    AccountState m_state = AccountState::LoggedOut;
    std::optional<tuvo::Session> m_session;
    // From the copy: the typed password (in memory only), what the login sends once the service
    // answers.
    std::string m_typedPassword;
    QPointer<OfflineState> m_offline;
    DraftFolderLock m_draftLock;
    bool m_draftsOpen = false;

    QTimer* m_retryTimer = nullptr;
    std::chrono::milliseconds m_firstRetry{5000};
    std::chrono::milliseconds m_retryDelay{5000};

    // Counts list reloads, so that only the latest one's reply fills the list.
    unsigned m_generation = 0;
    bool m_listAnswering = false;
    // This session has given a list with memos in it (an empty one later is in doubt).
    bool m_sessionListed = false;
    // The next empty list is the service's word: the session is brand new.
    bool m_trustEmptyList = false;
    // The list as the service (or the copy) last gave it, before the waiting changes are marked.
    std::vector<tuvo::MemoRecord> m_listRows;
    std::vector<tuvo::MemoRecord> m_rows;
    // List key -> draft file of each change kept for later that the list shows.
    std::map<std::string, std::string> m_waitingRows;
};

} // namespace tuvo::sync
