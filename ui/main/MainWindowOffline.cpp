// The main window while the service may be out of reach: a login from this machine's copy, the
// list from it, the connection line, the retries with back-off, and the changes kept to be stored
// later, stored by themselves once the service answers.
#include "MainWindow.h"

#include "Accessibility.h"
#include "CodePage.h"
#include "Dialogs.h"
#include "DraftFiles.h"
#include "DraftPads.h"
#include "MemoListView.h"
#include "MemoPad.h"
#include "OfflineState.h"
#include "PadLookup.h"
#include "ServiceLink.h"
#include "ServiceMessages.h"
#include "StatusNotifierItem.h"
#include "WaitingQueue.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>

namespace {

constexpr int kFirstRetryMs = 5000;
constexpr int kLastRetryMs = 5 * 60 * 1000;

const char kMsgNoCopyForLogin[] = "연결에러입니다\r이 컴퓨터에는 이 아이디로 연결 없이 볼 수 있는 메모가 없습니다";
const char kMsgCopyUnreadable[] = "연결에러입니다\r이 컴퓨터에 남긴 메모 사본을 읽을 수 없습니다:\r";
const char kMsgKeptOnLeaving[] =
    "아직 저장하지 못한 메모 %1개는 이 컴퓨터에 남아 있다가\r다음에 로그인해서 연결되면 저장됩니다";
const char kMsgForgetCopy[] = "이 컴퓨터에 남긴 메모 사본을 지울까요?\r서비스에 저장된 메모는 그대로 남습니다";
const char kMsgCopyForgotten[] = "이 컴퓨터의 메모 사본을 지웠습니다";
const char kMsgCopyNotForgotten[] = "이 컴퓨터의 메모 사본을 다 지우지 못했습니다";
const char kMsgDeleteOffline[] = "서비스에 연결할 수 없어 메모를 지우지 못했습니다";
const char kMsgWaitingNotDeletable[] = "저장을 기다리는 메모는 저장된 다음에 지울 수 있습니다";
const char kWaitingDate[] = "저장 대기";
const char kRefusedDate[] = "저장 안 됨";
const char kMsgWaitingRefused[] = "이 컴퓨터에 남긴 메모를 서비스가 받지 않았습니다:\r%1\r\r"
                                  "메모는 이 컴퓨터에 그대로 있습니다. 열어서 고치거나, 내용을 복사하거나, 버릴 수 있습니다";

// The list key of a waiting new memo: it has no key of its own yet.
std::string WaitingKeyOf(const std::string& path) {
    return "0#" + path;
}

} // namespace

void MainWindow::StartOfflineState(const std::string& memberId) {
    if (m_offline && m_offline->MemberId() == memberId)
        return;
    delete m_offline;
    m_offline = new tuvo::sync::OfflineState(tuvo::TuvoStateFolder(), memberId, this);
    connect(m_offline, &tuvo::sync::OfflineState::Changed, this, &MainWindow::ShowConnection);
    connect(m_offline, &tuvo::sync::OfflineState::BackOnline, this, [this] {
        m_retryDelayMs = kFirstRetryMs;
        m_retryTimer->stop();
        if (!m_listAnswering)
            ReloadMemoList();
    });
    connect(m_offline, &tuvo::sync::OfflineState::KeptForLater, this, [this] {
        ShowWaiting();
        tuvo::ui::Announce(this, QStringLiteral("연결되지 않아 메모를 이 컴퓨터에 남겼습니다. 연결되면 저장합니다"));
    });
    ShowConnection();
}

void MainWindow::EndOfflineState() {
    m_retryTimer->stop();
    m_retryDelayMs = kFirstRetryMs;
    if (m_session)
        m_waiting->Pause(m_session->id);
    m_waitingRows.clear();
    m_listRows.clear();
    m_sessionFromCopy = false;
    std::fill(m_typedPassword.begin(), m_typedPassword.end(), '\0');
    m_typedPassword.clear();
    delete m_offline;
    m_offline = nullptr;
    ShowConnection();
}

void MainWindow::ShowConnection() {
    const QString line = m_offline ? m_offline->Describe() : QString();
    const bool plain = !m_offline || (m_offline->Online() && m_offline->Waiting() == 0);
    m_connectionLine->setText(line);
    m_connectionLine->setAccessibleName(line);
    m_connectionLine->setVisible(!plain);
    const QString tip = line.isEmpty() ? windowTitle() : windowTitle() + QStringLiteral(" – ") + line;
    m_trayIcon->setToolTip(tip);
    if (m_busTray != nullptr)
        m_busTray->SetToolTip(tip);
    if (m_offline && !m_offline->Online() && !m_retryTimer->isActive())
        m_retryTimer->start(m_retryDelayMs);
}

void MainWindow::TryService() {
    if (!m_session || !m_offline)
        return;
    if (m_sessionFromCopy) {
        RenewLogin();
        return;
    }
    ReloadMemoList();
}

void MainWindow::onRetryTimer() {
    // Each try that finds the service still away waits twice as long for the next, up to 5 min.
    m_retryDelayMs = std::min(m_retryDelayMs * 2, kLastRetryMs);
    TryService();
    if (m_offline && !m_offline->Online())
        m_retryTimer->start(m_retryDelayMs);
}

void MainWindow::LoginFromCopy(const std::string& id, const std::string& password) {
    StartOfflineState(id);
    m_offline->Unreachable();
    m_offline->OpenCopy(password, tuvo::sync::OfflineState::Opening::Existing,
                        [this, id, password](tuvo::CopyStatus status, const QString& why) {
                            m_loginRunning = false;
                            if (status != tuvo::CopyStatus::Opened) {
                                EndOfflineState();
                                QString message;
                                switch (status) {
                                case tuvo::CopyStatus::WrongPassword:
                                    message = QString::fromUtf8(tuvo::ui::kMsgWrongPassword);
                                    break;
                                case tuvo::CopyStatus::NoCopyYet:
                                    message = QString::fromUtf8(kMsgNoCopyForLogin);
                                    break;
                                default:
                                    message = QString::fromUtf8(kMsgCopyUnreadable) + why;
                                    break;
                                }
                                tuvo::ui::ShowMessage(this, message);
                                m_passwordEdit->clear();
                                m_passwordEdit->setFocus();
                                return;
                            }
                            // No session of the service's yet: every request waits for the
                            // login that the first answer of the service brings.
                            m_session = tuvo::Session{id, {}, {}};
                            m_sessionFromCopy = true;
                            m_typedPassword = password;
                            EnterLoggedIn();
                            // The service's pages cannot load: the list is what there is to see.
                            m_pages->setCurrentWidget(m_memoPage);
                            ShowListFromCopy();
                        });
}

void MainWindow::RenewLogin() {
    if (m_loginRunning || !m_session)
        return;
    m_loginRunning = true;
    const std::string id = m_session->id;
    m_link->Get(tuvo::LoginTarget(id, m_typedPassword), [this, id](tuvo::ExchangeOutcome&& outcome) {
        m_loginRunning = false;
        if (!m_session || !m_sessionFromCopy || m_session->id != id || !m_offline)
            return;
        if (!outcome.ok()) {
            if (outcome.unreachable)
                m_offline->Unreachable();
            ShowConnection();
            return;
        }
        const std::optional<tuvo::Session> session = tuvo::CutLoginReply(outcome.body);
        if (!session) {
            // The password changed on the service since this machine's copy was made.
            m_offline->Reached();
            tuvo::ui::ShowMessage(this, QString::fromUtf8(tuvo::ui::kMsgWrongPassword));
            logOut();
            return;
        }
        m_session = session;
        m_sessionFromCopy = false;
        m_waiting->Resume(*m_session, m_offline);
        m_offline->OpenCopy(m_typedPassword, tuvo::sync::OfflineState::Opening::Vouched, {});
        std::fill(m_typedPassword.begin(), m_typedPassword.end(), '\0');
        m_typedPassword.clear();
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* pad = qobject_cast<MemoPad*>(w))
                pad->RenewSession(*m_session);
        }
        LoadPanes();
        if (m_offline->Online())
            ReloadMemoList();
        else
            m_offline->Reached(); // reloads
    });
}

void MainWindow::ShowListFromCopy() {
    if (!m_offline)
        return;
    const unsigned generation = m_reloadGeneration;
    m_offline->ReadList([this, generation](tuvo::SealedRead read) {
        if (generation != m_reloadGeneration)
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

std::vector<tuvo::FoundDraft> MainWindow::WaitingDrafts() const {
    std::vector<tuvo::FoundDraft> waiting;
    if (!m_session)
        return waiting;
    const std::string folder = tuvo::DraftFolder(m_session->id);
    if (folder.empty())
        return waiting;
    std::vector<std::string> held;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (const auto* pad = qobject_cast<const MemoPad*>(w); pad && !pad->IsClosed())
            held.push_back(pad->DraftPath());
    }
    for (tuvo::FoundDraft& found : tuvo::ScanDrafts(folder, tuvo::TempFiles::Leave).drafts) {
        if (found.draft.waiting && tuvo::ui::IsDraftMemoKey(found.draft.memoKey) &&
            std::find(held.begin(), held.end(), found.path) == held.end())
            waiting.push_back(std::move(found));
    }
    return waiting;
}

std::vector<tuvo::FoundDraft> MainWindow::ShowWaiting() {
    std::vector<tuvo::FoundDraft> waiting = WaitingDrafts();
    std::vector<tuvo::MemoRecord> rows = m_listRows;
    std::vector<tuvo::MemoRecord> fresh;
    m_waitingRows.clear();
    const std::string waitingDate = tuvo::ui::ToWire(QString::fromUtf8(kWaitingDate)).value_or(std::string());
    const std::string refusedDate = tuvo::ui::ToWire(QString::fromUtf8(kRefusedDate)).value_or(std::string());
    for (const tuvo::FoundDraft& found : waiting) {
        const tuvo::Draft& draft = found.draft;
        const std::string& date = m_waiting->RefusedWhy(found.path) ? refusedDate : waitingDate;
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
    m_memos->Replace(std::move(fresh));
    if (m_offline)
        m_offline->SetWaiting(static_cast<int>(waiting.size()));
    return waiting;
}

bool MainWindow::OpenWaitingMemo(const std::string& listKey) {
    const auto it = m_waitingRows.find(listKey);
    if (it == m_waitingRows.end() || !m_session)
        return false;
    const std::string path = it->second;
    // Its store is on its way: the list shows the outcome in a moment.
    if (m_waiting->IsSending(path))
        return true;
    std::string bytes;
    std::string why;
    std::optional<tuvo::Draft> draft;
    if (tuvo::ReadWholeFile(path, bytes, why))
        draft = tuvo::DecodeDraft(bytes, &why);
    if (!draft) {
        tuvo::ui::ShowMessage(this, QString::fromUtf8(tuvo::ui::kMsgDraftsSkipped) + QLatin1Char('\r') +
                                        QFile::decodeName(path.c_str()) + QStringLiteral(" (") +
                                        QString::fromStdString(why) + QLatin1Char(')'));
        return true;
    }
    // The pad takes the change back: from now on its draft is an open pad's again.
    draft->waiting = false;
    m_waiting->Settled(path);
    OpenDraftPad(*m_session, *draft, path, StoredCallback(), m_offline);
    ShowWaiting();
    return true;
}

bool MainWindow::IsWaitingRow(const std::string& listKey) const {
    return m_waitingRows.count(listKey) != 0;
}

void MainWindow::StoreWaiting(std::vector<tuvo::FoundDraft> waiting) {
    if (!m_session || m_sessionFromCopy || !m_offline)
        return;
    m_waiting->Send(m_session->id, std::move(waiting));
}

void MainWindow::BindWaitingQueue() {
    connect(m_waiting, &tuvo::sync::WaitingQueue::Stored, this, [this] { ReloadMemoList(); });
    connect(m_waiting, &tuvo::sync::WaitingQueue::Unreachable, this, [this] {
        if (m_offline)
            m_offline->Unreachable();
    });
    connect(m_waiting, &tuvo::sync::WaitingQueue::Refused, this,
            [this](const QString& path, const QString& why) { OnWaitingRefused(path.toStdString(), why); });
}

std::function<void()> MainWindow::StoredCallback() {
    return [window = QPointer<MainWindow>(this)] {
        if (!window)
            return;
        tuvo::ui::Announce(window, QStringLiteral("메모를 저장했습니다"));
        window->ReloadMemoList();
    };
}

void MainWindow::TellWaitingOnLeaving() {
    if (!m_offline || m_toldWaitingOnLeaving)
        return;
    const int waiting = static_cast<int>(WaitingDrafts().size());
    if (waiting == 0)
        return;
    m_toldWaitingOnLeaving = true;
    tuvo::ui::ShowMessage(this, QString::fromUtf8(kMsgKeptOnLeaving).arg(waiting));
}

void MainWindow::onForgetCopy() {
    if (!m_session)
        return;
    if (!tuvo::ui::AskYesNo(this, QString::fromUtf8(kMsgForgetCopy)))
        return;
    StartOfflineState(m_session->id);
    m_offline->RemoveCopy([this](bool removed) {
        tuvo::ui::ShowMessage(this, QString::fromUtf8(removed ? kMsgCopyForgotten : kMsgCopyNotForgotten));
    });
}

void MainWindow::ReportDeleteFailure(const tuvo::ExchangeOutcome& outcome) {
    if (outcome.unreachable && m_offline) {
        m_offline->Unreachable();
        tuvo::ui::ShowMessage(this, QString::fromUtf8(kMsgDeleteOffline));
        return;
    }
    tuvo::ui::ShowMessage(this, QString::fromUtf8(tuvo::ui::kMsgConnectionErrorRestart));
}

bool MainWindow::RefuseWaitingDelete(const std::string& listKey) {
    if (!IsWaitingRow(listKey))
        return false;
    // A refused change can be let go of: the member is asked what to do with it.
    if (const auto it = m_waitingRows.find(listKey); m_waiting->RefusedWhy(it->second)) {
        OnWaitingRefused(it->second, QString::fromStdString(*m_waiting->RefusedWhy(it->second)));
        return true;
    }
    tuvo::ui::ShowMessage(this, QString::fromUtf8(kMsgWaitingNotDeletable));
    return true;
}

void MainWindow::OnWaitingRefused(const std::string& path, const QString& why) {
    ShowWaiting();
    std::string bytes;
    std::string error;
    std::optional<tuvo::Draft> draft;
    if (tuvo::ReadWholeFile(path, bytes, error))
        draft = tuvo::DecodeDraft(bytes);
    if (!draft)
        return;
    if (!why.isEmpty())
        qWarning("refused: %s", qUtf8Printable(why));
    const QString title = tuvo::ui::FromWire(draft->title);
    switch (tuvo::ui::AskAboutRefused(this, QString::fromUtf8(kMsgWaitingRefused).arg(title))) {
    case tuvo::ui::RefusedChoice::Open: {
        std::string key = draft->memoKey == "0" ? WaitingKeyOf(path) : draft->memoKey;
        OpenWaitingMemo(key);
        return;
    }
    case tuvo::ui::RefusedChoice::CopyText:
        tuvo::ui::CopyToClipboard(title + QLatin1Char('\n') + tuvo::ui::FromWire(draft->body));
        return;
    case tuvo::ui::RefusedChoice::Discard:
        m_waiting->Settled(path);
        tuvo::RemoveDraftFile(path);
        ShowWaiting();
        return;
    case tuvo::ui::RefusedChoice::Later:
        return;
    }
}
