#include "SyncEngine.h"

#include "ServiceLink.h"
#include "WaitingQueue.h"

#include <QTimer>
#include <QtDebug>

#include <algorithm>
#include <utility>

namespace tuvo::sync {
namespace {

constexpr std::chrono::milliseconds kLastRetry = std::chrono::minutes(5);

// The date column of a change kept for later ("저장 대기"), and of one the service refused
// ("저장 안 됨"), in code page 949 as the list's texts are. Spelled out: converting them at start-up
// would load the converter before the first window.
constexpr char kWaitingDate[] = "\xC0\xFA\xC0\xE5 \xB4\xEB\xB1\xE2";
constexpr char kRefusedDate[] = "\xC0\xFA\xC0\xE5 \xBE\xC8 \xB5\xCA";

// The list key of a waiting new memo: it has no key of its own yet.
std::string WaitingKeyOf(const std::string& path) {
    return "0#" + path;
}

} // namespace

SyncEngine::SyncEngine(tuvo::ServiceConfig config, std::string stateFolder, QObject* parent)
    : QObject(parent), m_queue(std::make_shared<tuvo::ExchangeQueue>(std::move(config))),
      m_link(new ServiceLink(m_queue, {}, this)), m_waiting(new WaitingQueue(*m_link, this)),
      m_stateFolder(std::move(stateFolder)), m_retryTimer(new QTimer(this)) {
    m_retryTimer->setObjectName(QStringLiteral("retryTimer"));
    m_retryTimer->setSingleShot(true);
    connect(m_retryTimer, &QTimer::timeout, this, &SyncEngine::onRetry);
    connect(m_waiting, &WaitingQueue::Stored, this, [this] {
        Q_EMIT WaitingStored();
        ReloadList();
    });
    connect(m_waiting, &WaitingQueue::Unreachable, this, [this] {
        if (m_offline)
            m_offline->Unreachable();
    });
    connect(m_waiting, &WaitingQueue::Refused, this, [this](const QString& path, const QString& why) {
        ShowWaiting();
        Q_EMIT WaitingRefused(path, why);
    });
}

SyncEngine::~SyncEngine() {
    WipeTypedPassword();
}

void SyncEngine::SetState(AccountState state) {
    if (m_state == state)
        return;
    m_state = state;
    Q_EMIT StateChanged();
}

void SyncEngine::SetFirstRetry(std::chrono::milliseconds delay) {
    m_firstRetry = delay;
    m_retryDelay = delay;
}

void SyncEngine::WipeTypedPassword() {
    std::fill(m_typedPassword.begin(), m_typedPassword.end(), '\0');
    m_typedPassword.clear();
}

void SyncEngine::LogIn(std::string id, std::string password) {
    // One login at a time; the verdict of the running one decides.
    if (m_state != AccountState::LoggedOut)
        return;
    SetState(AccountState::LoggingIn);
    std::string target = tuvo::LoginTarget(id, password);
    m_link->Get(std::move(target),
                [this, id = std::move(id), password = std::move(password)](tuvo::ExchangeOutcome&& outcome) mutable {
                    OnLoginReply(outcome, id, password);
                    std::fill(password.begin(), password.end(), '\0');
                });
}

void SyncEngine::OnLoginReply(const tuvo::ExchangeOutcome& outcome, const std::string& id,
                              const std::string& password) {
    // The service cannot be reached: this machine's copy may let the member in.
    if (!outcome.ok() && outcome.unreachable) {
        LoginFromCopy(id, password);
        return;
    }
    const std::optional<tuvo::Session> session = outcome.ok() ? tuvo::CutLoginReply(outcome.body) : std::nullopt;
    if (!session) {
        SetState(AccountState::LoggedOut);
        Q_EMIT LoginFailed(outcome.ok() ? LoginFailure::WrongPassword : LoginFailure::ConnectionError, {});
        return;
    }
    // The copy is opened (or made) before the list arrives to be kept in it.
    StartOffline(session->id);
    m_offline->Reached();
    const QPointer<OfflineState> offline = m_offline;
    m_offline->OpenCopy(password, OfflineState::Opening::Vouched,
                        [this, offline](tuvo::CopyStatus status, const QString& why) {
                            if (status != tuvo::CopyStatus::Opened && status != tuvo::CopyStatus::Created)
                                qWarning("no copy on this machine for reading offline: %s", qUtf8Printable(why));
                            if (offline == m_offline)
                                OnCopyOpened();
                        });
    Enter(*session, AccountState::Online);
    ReloadList();
    Q_EMIT LoggedIn();
}

void SyncEngine::Enter(const tuvo::Session& session, AccountState state) {
    const bool newLogin = m_state == AccountState::LoggingIn;
    if (!m_session || m_session->idKey != session.idKey)
        m_sessionListed = false;
    m_session = session;
    if (!m_draftLock.Held() &&
        m_draftLock.Take(tuvo::DraftFolder(session.id)) == DraftFolderLock::Outcome::HeldElsewhere && newLogin)
        Q_EMIT DraftsHeldElsewhere();
    // Changes kept for later go out only with a session of the service's, and only from the
    // program that has the member's drafts.
    if (state == AccountState::Online && m_draftLock.Held())
        m_waiting->Resume(session, m_offline);
    SetState(state);
}

void SyncEngine::LoginFromCopy(const std::string& id, const std::string& password) {
    StartOffline(id);
    m_offline->Unreachable();
    m_offline->OpenCopy(password, OfflineState::Opening::Existing,
                        [this, id, password](tuvo::CopyStatus status, const QString& why) {
                            if (m_state != AccountState::LoggingIn)
                                return;
                            if (status != tuvo::CopyStatus::Opened) {
                                EndOffline();
                                SetState(AccountState::LoggedOut);
                                switch (status) {
                                case tuvo::CopyStatus::WrongPassword:
                                    Q_EMIT LoginFailed(LoginFailure::WrongPassword, why);
                                    return;
                                case tuvo::CopyStatus::NoCopyYet:
                                    Q_EMIT LoginFailed(LoginFailure::NoCopy, why);
                                    return;
                                default:
                                    Q_EMIT LoginFailed(LoginFailure::CopyUnreadable, why);
                                    return;
                                }
                            }
                            // No session of the service's yet: every request waits for the login that the first
                            // answer of the service brings.
                            m_typedPassword = password;
                            Enter(tuvo::Session{id, {}, {}}, AccountState::FromCopy);
                            Q_EMIT LoggedIn();
                            ShowListFromCopy();
                            OnCopyOpened();
                        });
}

void SyncEngine::RenewLogin() {
    if (m_state != AccountState::FromCopy || !m_session)
        return;
    SetState(AccountState::Renewing);
    const std::string id = m_session->id;
    m_link->Get(tuvo::LoginTarget(id, m_typedPassword), [this, id](tuvo::ExchangeOutcome&& outcome) {
        if (m_state != AccountState::Renewing || !m_session || m_session->id != id || !m_offline)
            return;
        SetState(AccountState::FromCopy);
        if (!outcome.ok()) {
            if (outcome.unreachable)
                m_offline->Unreachable();
            Q_EMIT ConnectionChanged();
            return;
        }
        const std::optional<tuvo::Session> session = tuvo::CutLoginReply(outcome.body);
        if (!session) {
            // The password changed on the service since this machine's copy was made.
            m_offline->Reached();
            Q_EMIT RenewRefused();
            return;
        }
        m_offline->OpenCopy(m_typedPassword, OfflineState::Opening::Vouched, {});
        WipeTypedPassword();
        Enter(*session, AccountState::Online);
        Q_EMIT SessionRenewed();
        if (m_offline->Online())
            ReloadList();
        else
            m_offline->Reached(); // reloads
    });
}

void SyncEngine::OnCopyOpened() {
    if (!m_session || m_draftsOpen)
        return;
    m_draftsOpen = true;
    SealClearDraftsNow();
    // Changes kept for later became readable: shown, and stored when the service answers.
    std::vector<tuvo::FoundDraft> waiting = ShowWaiting();
    if (m_offline && m_offline->Online())
        StoreWaiting(std::move(waiting));
    Q_EMIT DraftsReady();
    if (!m_draftLock.Held())
        return;
    const std::string folder = tuvo::DraftFolder(m_session->id);
    int earlier = 0;
    for (const tuvo::SkippedFile& skipped :
         tuvo::ScanDrafts(folder, tuvo::TempFiles::Leave, DraftSealNow().get()).skipped) {
        std::string bytes;
        std::string why;
        if (tuvo::ReadWholeFile(skipped.path, bytes, why) && tuvo::IsSealedDraft(bytes))
            ++earlier;
    }
    if (earlier > 0 && DraftSealNow())
        Q_EMIT EarlierSealedDrafts(earlier);
}

void SyncEngine::SealClearDraftsNow() {
    const std::shared_ptr<const tuvo::DraftSeal> seal = DraftSealNow();
    if (!seal || !m_session || !m_draftLock.Held())
        return;
    // Drafts written before the copy opened, or by a version that did not seal them; those of
    // open pads are sealed by their next write.
    const std::string folder = tuvo::DraftFolder(m_session->id);
    if (!folder.empty())
        tuvo::SealClearDrafts(folder, *seal, m_pads.DraftPaths());
}

std::shared_ptr<const tuvo::DraftSeal> SyncEngine::DraftSealNow() const {
    return m_offline ? m_offline->Seal() : nullptr;
}

void SyncEngine::OpenEarlierDrafts(std::string password) {
    if (!m_session || !m_offline || !m_draftLock.Held())
        return;
    m_offline->OpenEarlierDrafts(std::move(password), tuvo::DraftFolder(m_session->id), [this](int resealed) {
        if (resealed == 0)
            return;
        Q_EMIT DraftsReady();
        std::vector<tuvo::FoundDraft> waiting = ShowWaiting();
        if (m_offline && m_offline->Online())
            StoreWaiting(std::move(waiting));
    });
}

void SyncEngine::LogOut() {
    // Nothing of the member's is left in the clear that the copy's key could seal.
    SealClearDraftsNow();
    m_draftsOpen = false;
    if (m_session)
        m_waiting->Pause(m_session->id);
    EndOffline();
    m_session.reset();
    m_draftLock.Release();
    // A list still on its way belongs to the member who left.
    ++m_generation;
    m_rows.clear();
    SetState(AccountState::LoggedOut);
}

void SyncEngine::StartOffline(const std::string& memberId) {
    if (m_offline && m_offline->MemberId() == memberId)
        return;
    delete m_offline;
    m_offline = new OfflineState(m_stateFolder, memberId, this);
    connect(m_offline, &OfflineState::Changed, this, [this] {
        if (m_offline && !m_offline->Online() && !m_retryTimer->isActive())
            m_retryTimer->start(m_retryDelay);
        Q_EMIT ConnectionChanged();
    });
    connect(m_offline, &OfflineState::BackOnline, this, [this] {
        m_retryDelay = m_firstRetry;
        m_retryTimer->stop();
        if (!m_listAnswering)
            ReloadList();
    });
    connect(m_offline, &OfflineState::KeptForLater, this, [this] {
        ShowWaiting();
        Q_EMIT KeptForLater();
    });
    Q_EMIT ConnectionChanged();
}

void SyncEngine::EndOffline() {
    m_retryTimer->stop();
    m_retryDelay = m_firstRetry;
    m_waitingRows.clear();
    m_listRows.clear();
    WipeTypedPassword();
    delete m_offline;
    m_offline = nullptr;
    Q_EMIT ConnectionChanged();
}

void SyncEngine::TryService() {
    if (!m_session || !m_offline)
        return;
    if (SessionFromCopy()) {
        RenewLogin();
        return;
    }
    ReloadList();
}

void SyncEngine::onRetry() {
    // Each try that finds the service still away waits twice as long for the next, up to 5 min.
    m_retryDelay = std::min(m_retryDelay * 2, kLastRetry);
    TryService();
    if (m_offline && !m_offline->Online())
        m_retryTimer->start(m_retryDelay);
}

void SyncEngine::ReloadList() {
    m_rows.clear();
    Q_EMIT RowsChanged();
    if (!m_session)
        return;
    // Logged in from this machine's copy: the service's session comes first.
    if (SessionFromCopy()) {
        ++m_generation;
        ShowListFromCopy();
        RenewLogin();
        return;
    }
    const unsigned generation = ++m_generation;
    m_link->Get(tuvo::ListTarget(*m_session), [this, generation](tuvo::ExchangeOutcome&& outcome) {
        // A later reload, or a logout, has taken over the list.
        if (generation != m_generation)
            return;
        if (!outcome.ok()) {
            // Out of reach: the list as this machine last kept it, and tries again later.
            if (outcome.unreachable && m_offline) {
                m_offline->Unreachable();
                ShowListFromCopy();
                return;
            }
            Q_EMIT ListFailed();
            return;
        }
        std::vector<tuvo::MemoRecord> rows;
        tuvo::CutMemoList(outcome.body, [&rows](tuvo::MemoRecord&& record) { rows.push_back(std::move(record)); });
        // Memos this session listed, and that this program did not delete, do not all vanish at
        // once but for a session that is over.
        if (rows.empty() && m_sessionListed && !m_listRows.empty() && !std::exchange(m_trustEmptyList, false)) {
            ShowWaiting();
            Q_EMIT SessionInDoubt();
            return;
        }
        m_trustEmptyList = false;
        m_sessionListed = m_sessionListed || !rows.empty();
        m_listRows = std::move(rows);
        if (!m_offline) {
            m_rows = m_listRows;
            Q_EMIT RowsChanged();
            return;
        }
        m_offline->KeepList(std::move(outcome.body));
        // This list is the service's answer: no second reload for coming back online.
        m_listAnswering = true;
        m_offline->Reached();
        m_listAnswering = false;
        // One scan of the draft folder serves the rows and the stores.
        StoreWaiting(ShowWaiting());
    });
}

void SyncEngine::ShowListFromCopy() {
    if (!m_offline)
        return;
    const unsigned generation = m_generation;
    m_offline->ReadList([this, generation](tuvo::SealedRead read) {
        if (generation != m_generation)
            return;
        std::vector<tuvo::MemoRecord> rows;
        if (read.status == tuvo::ReadStatus::Read)
            tuvo::CutMemoList(read.bytes, [&rows](tuvo::MemoRecord&& record) { rows.push_back(std::move(record)); });
        else if (read.status != tuvo::ReadStatus::Missing)
            qWarning("memo list not read from this machine: %s", read.why.c_str());
        m_listRows = std::move(rows);
        ShowWaiting();
    });
}

std::vector<tuvo::FoundDraft> SyncEngine::WaitingDrafts() const {
    std::vector<tuvo::FoundDraft> waiting;
    if (!m_session || !m_draftLock.Held() || !m_draftsOpen)
        return waiting;
    const std::string folder = tuvo::DraftFolder(m_session->id);
    if (folder.empty())
        return waiting;
    const std::vector<std::string> held = m_pads.DraftPaths();
    // Pads may be writing their drafts meanwhile: their temporary files are left alone.
    const std::shared_ptr<const tuvo::DraftSeal> seal = DraftSealNow();
    for (tuvo::FoundDraft& found : tuvo::ScanDrafts(folder, tuvo::TempFiles::Leave, seal.get()).drafts) {
        if (found.draft.waiting && tuvo::IsDraftMemoKey(found.draft.memoKey) &&
            std::find(held.begin(), held.end(), found.path) == held.end())
            waiting.push_back(std::move(found));
    }
    return waiting;
}

std::vector<tuvo::FoundDraft> SyncEngine::ShowWaiting() {
    std::vector<tuvo::FoundDraft> waiting = WaitingDrafts();
    std::vector<tuvo::MemoRecord> rows = m_listRows;
    std::vector<tuvo::MemoRecord> fresh;
    m_waitingRows.clear();
    for (const tuvo::FoundDraft& found : waiting) {
        const tuvo::Draft& draft = found.draft;
        const std::string date = m_waiting->RefusedWhy(found.path) ? kRefusedDate : kWaitingDate;
        const auto same = std::find_if(rows.begin(), rows.end(),
                                       [&](const tuvo::MemoRecord& row) { return row.key == draft.memoKey; });
        if (draft.memoKey != "0" && same != rows.end()) {
            same->subject = draft.title;
            same->date = date;
            same->color = draft.colorIndex;
            m_waitingRows[draft.memoKey] = found.path;
            continue;
        }
        const std::string key = draft.memoKey == "0" ? WaitingKeyOf(found.path) : draft.memoKey;
        fresh.push_back({draft.title, date, key, draft.colorIndex});
        m_waitingRows[key] = found.path;
    }
    // Waiting memos that are new (or not in the list) come first, as the newest memos do.
    fresh.insert(fresh.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    m_rows = std::move(fresh);
    Q_EMIT RowsChanged();
    if (m_offline)
        m_offline->SetWaiting(static_cast<int>(waiting.size()));
    return waiting;
}

void SyncEngine::StoreWaiting(std::vector<tuvo::FoundDraft> waiting) {
    if (!m_session || SessionFromCopy() || !m_offline)
        return;
    m_waiting->Send(m_session->id, std::move(waiting));
}

std::string SyncEngine::WaitingPathOf(const std::string& listKey) const {
    const auto it = m_waitingRows.find(listKey);
    return it == m_waitingRows.end() ? std::string() : it->second;
}

bool SyncEngine::IsSending(const std::string& path) const {
    return m_waiting->IsSending(path);
}

std::optional<std::string> SyncEngine::RefusedWhy(const std::string& path) const {
    return m_waiting->RefusedWhy(path);
}

void SyncEngine::TakeBackWaiting(const std::string& path, bool discard) {
    m_waiting->Settled(path);
    if (discard)
        tuvo::RemoveDraftFile(path);
    ShowWaiting();
}

void SyncEngine::Delete(const std::string& memoKey) {
    if (!m_session)
        return;
    // The reply is not read; whatever happened, the list shows the service's word on it.
    m_link->Get(tuvo::DeleteTarget(*m_session, memoKey), [this, memoKey](tuvo::ExchangeOutcome&& outcome) {
        if (!outcome.ok()) {
            if (outcome.unreachable && m_offline)
                m_offline->Unreachable();
            Q_EMIT DeleteFailed(outcome.unreachable && m_offline);
            if (outcome.unreachable)
                return;
        } else {
            std::erase_if(m_listRows, [&memoKey](const tuvo::MemoRecord& row) { return row.key == memoKey; });
            if (m_offline)
                m_offline->ForgetMemo(memoKey);
        }
        ReloadList();
    });
}

void SyncEngine::Reauthenticate(std::string password) {
    if (m_state != AccountState::Online || !m_session)
        return;
    const std::string id = m_session->id;
    std::string target = tuvo::LoginTarget(id, password);
    m_link->Get(std::move(target), [this, id, password = std::move(password)](tuvo::ExchangeOutcome&& outcome) mutable {
        const std::optional<tuvo::Session> session = outcome.ok() ? tuvo::CutLoginReply(outcome.body) : std::nullopt;
        if (m_state == AccountState::Online && m_session && m_session->id == id) {
            if (session) {
                if (m_offline)
                    m_offline->OpenCopy(password, OfflineState::Opening::Vouched, {});
                Enter(*session, AccountState::Online);
                // A brand-new session's empty list is the service's word.
                m_trustEmptyList = true;
                Q_EMIT SessionRenewed();
                ReloadList();
            } else if (!outcome.ok() && outcome.unreachable) {
                if (m_offline)
                    m_offline->Unreachable();
            } else {
                Q_EMIT ReauthenticateRefused();
            }
        }
        std::fill(password.begin(), password.end(), '\0');
    });
}

void SyncEngine::ForgetCopy(std::function<void(bool removed)> done) {
    if (!m_session)
        return;
    StartOffline(m_session->id);
    // Drafts still on this machine are sealed with the copy's key: its header stays for them.
    const std::string folder = tuvo::DraftFolder(m_session->id);
    m_offline->RemoveCopy(!folder.empty() && tuvo::HasDraftFiles(folder), std::move(done));
}

} // namespace tuvo::sync
