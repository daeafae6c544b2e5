// The main window while the service may be out of reach: the connection line, what a login from
// this machine's copy shows, the changes kept for later on the list, and what the member is told
// about them. What is stored, when and for whom is the sync engine's.
#include "MainWindow.h"

#include "Accessibility.h"
#include "CodePage.h"
#include "Dialogs.h"
#include "DraftFiles.h"
#include "DraftPads.h"
#include "MemoListView.h"
#include "MemoPad.h"
#include "OfflineState.h"
#include "ServiceMessages.h"
#include "StatusNotifierItem.h"
#include "SyncEngine.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QSystemTrayIcon>

namespace {

const char kMsgNoCopyForLogin[] = "연결에러입니다\r이 컴퓨터에는 이 아이디로 연결 없이 볼 수 있는 메모가 없습니다";
// Ends with a colon and a break because onLoginFailed appends the reason to it.
const char kMsgCopyUnreadable[] = "연결에러입니다\r이 컴퓨터에 남긴 메모 사본을 읽을 수 없습니다:\r";
const char kMsgKeptOnLeaving[] =
    "아직 저장하지 못한 메모 %1개는 이 컴퓨터에 남아 있다가\r다음에 로그인해서 연결되면 저장됩니다";
const char kMsgForgetCopy[] = "이 컴퓨터에 남긴 메모 사본을 지울까요?\r서비스에 저장된 메모는 그대로 남습니다";
const char kMsgEarlierSealedDrafts[] =
    "이 컴퓨터에 아직 저장하지 못한 메모 %1개가 예전 암호로 잠겨 있습니다\r"
    "암호를 바꾸기 전의 암호를 입력하면 열어서 저장합니다 (취소하면 그대로 남겨 둡니다)";
// Starts with a break because onForgetCopy appends it to either of the two result messages below.
const char kMsgForgetCopyKeeps[] = "\r아직 저장하지 못한 메모 %1개는 지우지 않고 남겨 두었다가 연결되면 저장합니다";
const char kMsgCopyForgotten[] = "이 컴퓨터의 메모 사본을 지웠습니다";
const char kMsgCopyNotForgotten[] = "이 컴퓨터의 메모 사본을 다 지우지 못했습니다";
const char kMsgDeleteOffline[] = "서비스에 연결할 수 없어 메모를 지우지 못했습니다";
const char kMsgWaitingNotDeletable[] = "저장을 기다리는 메모는 저장된 다음에 지울 수 있습니다";
const char kMsgWaitingRefused[] =
    "이 컴퓨터에 남긴 메모를 서비스가 받지 않았습니다:\r%1\r\r"
    "메모는 이 컴퓨터에 그대로 있습니다. 열어서 고치거나, 내용을 복사하거나, 버릴 수 있습니다";
const char kMsgSessionInDoubt[] = "서비스가 빈 메모 목록을 보냈습니다\r다른 곳에서 연결이 끊겼을 수 있습니다\r"
                                  "비밀번호를 다시 넣으면 목록을 다시 받아 옵니다 (이 컴퓨터의 사본은 그대로 둡니다)";
const char kMsgDraftsElsewhere[] =
    "이 아이디의 저장하지 않은 메모는 이 컴퓨터에서 실행 중인 다른 투보가 맡고 있습니다\r"
    "그 투보를 끝낸 다음 다시 로그인하면 여기서 열립니다";

} // namespace

// The engine answers through these signals, so calls such as ReloadList or Delete return nothing
// to their callers here and the outcome is shown by the handlers below. m_engine has to exist
// before this runs.
void MainWindow::BindEngine() {
    using tuvo::sync::SyncEngine;
    connect(m_engine, &SyncEngine::LoggedIn, this, [this] { Run([this] { onLoggedIn(); }); });
    connect(m_engine, &SyncEngine::LoginFailed, this,
            [this](tuvo::sync::LoginFailure failure, const QString& why) { onLoginFailed(failure, why); });
    // Open pads were given the session they were opened with, so the renewed one is handed to each
    // of them before the panes are loaded again.
    connect(m_engine, &SyncEngine::SessionRenewed, this, [this] {
        for (QObject* open : m_engine->Pads().All()) {
            if (auto* pad = qobject_cast<MemoPad*>(open))
                pad->RenewSession(*m_engine->CurrentSession());
        }
        Run([this] { LoadPanes(); });
    });
    connect(m_engine, &SyncEngine::RenewRefused, this, [this] {
        tuvo::ui::ShowMessage(this, QString::fromUtf8(tuvo::ui::kMsgWrongPassword));
        logOut();
    });
    // The one place in these handlers where the model gets its rows. The model is replaced first,
    // so that PlaceNewMemos runs with the new rows already in the list.
    connect(m_engine, &SyncEngine::RowsChanged, this, [this] {
        m_memos->Replace(m_engine->Rows());
        PlaceNewMemos();
    });
    connect(m_engine, &SyncEngine::ListFailed, this,
            [this] { tuvo::ui::ShowMessage(this, QString::fromUtf8(tuvo::ui::kMsgConnectionErrorRestart)); });
    connect(m_engine, &SyncEngine::ConnectionChanged, this, &MainWindow::ShowConnection);
    connect(m_engine, &SyncEngine::KeptForLater, this, [this] {
        tuvo::ui::Announce(this, QStringLiteral("연결되지 않아 메모를 이 컴퓨터에 남겼습니다. 연결되면 저장합니다"));
    });
    connect(m_engine, &SyncEngine::WaitingRefused, this,
            [this](const QString& path, const QString& why) { OnWaitingRefused(path.toStdString(), why); });
    // Cancelling leaves everything as it is. A password that ToWire cannot convert gives no value,
    // and then no request is made either.
    connect(m_engine, &SyncEngine::SessionInDoubt, this, [this] {
        const std::optional<QString> typed = tuvo::ui::AskPassword(this, QString::fromUtf8(kMsgSessionInDoubt));
        if (!typed)
            return;
        if (const std::optional<std::string> password = tuvo::ui::ToWire(*typed))
            m_engine->Reauthenticate(*password);
    });
    connect(m_engine, &SyncEngine::ReauthenticateRefused, this,
            [this] { tuvo::ui::ShowMessage(this, QString::fromUtf8(tuvo::ui::kMsgWrongPassword)); });
    // What the member wrote before the program last died comes back as pads; changes closed to be
    // stored later are stored by the engine. Another program that has this member's drafts keeps
    // them.
    connect(m_engine, &SyncEngine::DraftsReady, this, &MainWindow::ReopenPads);
    connect(m_engine, &SyncEngine::EarlierSealedDrafts, this, [this](int count) {
        const std::optional<QString> typed =
            tuvo::ui::AskPassword(this, QString::fromUtf8(kMsgEarlierSealedDrafts).arg(count));
        if (!typed)
            return;
        if (const std::optional<std::string> password = tuvo::ui::ToWire(*typed))
            m_engine->OpenEarlierDrafts(*password);
    });
    connect(m_engine, &SyncEngine::DraftsHeldElsewhere, this,
            [this] { tuvo::ui::ShowMessage(this, QString::fromUtf8(kMsgDraftsElsewhere)); });
    connect(m_engine, &SyncEngine::DeleteFailed, this, [this](bool unreachable) {
        tuvo::ui::ShowMessage(
            this, QString::fromUtf8(unreachable ? kMsgDeleteOffline : tuvo::ui::kMsgConnectionErrorRestart));
    });
}

// The reason in why is shown for CopyUnreadable alone; the other cases have fixed texts. Whatever
// the failure, the password is emptied and takes the cursor while the typed ID stays, so the
// member can try again at once.
void MainWindow::onLoginFailed(tuvo::sync::LoginFailure failure, const QString& why) {
    QString message;
    switch (failure) {
    case tuvo::sync::LoginFailure::WrongPassword:
        message = QString::fromUtf8(tuvo::ui::kMsgWrongPassword);
        break;
    case tuvo::sync::LoginFailure::ConnectionError:
        message = QString::fromUtf8(tuvo::ui::kMsgConnectionError);
        break;
    case tuvo::sync::LoginFailure::NoCopy:
        message = QString::fromUtf8(kMsgNoCopyForLogin);
        break;
    case tuvo::sync::LoginFailure::CopyUnreadable:
        message = QString::fromUtf8(kMsgCopyUnreadable) + why;
        break;
    }
    tuvo::ui::ShowMessage(this, message);
    m_passwordEdit->clear();
    m_passwordEdit->setFocus();
}

// The line is hidden only when there is no offline state, or when the service is reached and
// nothing waits. Online with 2 changes waiting it shows, and so it does offline with 0 waiting.
// The tray tooltip carries the same text after the window title, or the title alone when the text
// is empty.
void MainWindow::ShowConnection() {
    const tuvo::sync::OfflineState* offline = m_engine->Offline();
    const QString line = offline ? offline->Describe() : QString();
    const bool plain = !offline || (offline->Online() && offline->Waiting() == 0);
    m_connectionLine->setText(line);
    m_connectionLine->setAccessibleName(line);
    m_connectionLine->setVisible(!plain);
    const QString tip = line.isEmpty() ? windowTitle() : windowTitle() + QStringLiteral(" – ") + line;
    m_trayIcon->setToolTip(tip);
    // BuildTray makes this item only when no tray host was registered at that moment, so it may be
    // null.
    if (m_busTray != nullptr)
        m_busTray->SetToolTip(tip);
}

void MainWindow::TryService() {
    m_engine->TryService();
}

// True means the key belonged to a waiting change and has been dealt with here, even if that was
// only a message about an unreadable draft. False means there is no such change, or no session to
// open it with.
bool MainWindow::OpenWaitingMemo(const std::string& listKey) {
    const std::string path = m_engine->WaitingPathOf(listKey);
    if (path.empty() || !m_engine->CurrentSession())
        return false;
    // Its store is on its way: the list shows the outcome in a moment.
    if (m_engine->IsSending(path))
        return true;
    std::string why;
    // The seal's holder is a temporary that lives until the end of this statement, so the raw
    // pointer is good for the read but must not be kept.
    std::optional<tuvo::Draft> draft = tuvo::ReadDraftFile(path, &why, m_engine->DraftSealNow().get());
    if (!draft) {
        tuvo::ui::ShowMessage(this, QString::fromUtf8(tuvo::ui::kMsgDraftsSkipped) + QLatin1Char('\r') +
                                        QFile::decodeName(path.c_str()) + QStringLiteral(" (") +
                                        QString::fromStdString(why) + QLatin1Char(')'));
        return true;
    }
    // The pad takes the change back: from now on its draft is an open pad's again.
    draft->waiting = false;
    // Kept in a local because OpenDraftPad gets a pointer into it; without a known place it gets
    // null.
    const std::optional<tuvo::sync::PadPlace> place = PlaceOf(draft->memoKey);
    TrackPad(OpenDraftPad(*m_engine, *m_engine->CurrentSession(), *draft, path, StoredCallback(), m_engine->Offline(),
                          place ? &*place : nullptr));
    // Done after the pad has been opened on this path. The false sets this apart from the Discard
    // choice in OnWaitingRefused, which passes true: here the pad goes on with the draft.
    m_engine->TakeBackWaiting(path, false);
    return true;
}

// Reached from the engine's signal and from RefuseWaitingDelete. The draft is read afresh for its
// title and body, and if it cannot be read the member is not asked.
void MainWindow::OnWaitingRefused(const std::string& path, const QString& why) {
    const std::optional<tuvo::Draft> draft = tuvo::ReadDraftFile(path, nullptr, m_engine->DraftSealNow().get());
    if (!draft)
        return;
    QString text = QString::fromUtf8(kMsgWaitingRefused).arg(tuvo::ui::FromWire(draft->title));
    // Appended after arg() has run, so a percent sign in the reason is not taken for a
    // placeholder.
    if (!why.isEmpty())
        text += QStringLiteral("\r(") + why + QLatin1Char(')');
    switch (tuvo::ui::AskAboutRefused(this, text)) {
    case tuvo::ui::RefusedChoice::Open:
        // OpenWaitingMemo takes a list key, not a path, so the row whose waiting path matches is
        // looked up first. If no row matches, nothing is opened.
        for (const tuvo::MemoRecord& row : m_engine->Rows()) {
            if (m_engine->WaitingPathOf(row.key) == path) {
                OpenWaitingMemo(row.key);
                return;
            }
        }
        return;
    // Copying leaves the change waiting, as Later does, so the member can still open or discard it
    // afterwards.
    case tuvo::ui::RefusedChoice::CopyText:
        tuvo::ui::CopyToClipboard(tuvo::ui::FromWire(draft->title) + QLatin1Char('\n') +
                                  tuvo::ui::FromWire(draft->body));
        return;
    case tuvo::ui::RefusedChoice::Discard:
        m_engine->TakeBackWaiting(path, true);
        return;
    case tuvo::ui::RefusedChoice::Later:
        return;
    }
}

// The callback may be called after the window is gone, so it holds a QPointer, which turns null
// then, and not a bare this.
std::function<void()> MainWindow::StoredCallback() {
    return [window = QPointer<MainWindow>(this)] {
        if (!window)
            return;
        tuvo::ui::Announce(window, QStringLiteral("메모를 저장했습니다"));
        window->ReloadMemoList();
    };
}

// Tells the member once how many changes stay behind. With none waiting the flag is left unset, so
// a later call can still tell.
void MainWindow::TellWaitingOnLeaving() {
    if (!m_engine->Offline() || m_toldWaitingOnLeaving)
        return;
    const int waiting = static_cast<int>(m_engine->WaitingDrafts().size());
    if (waiting == 0)
        return;
    // Set before the message is shown, so a second call made while the box is open does not show
    // it again.
    m_toldWaitingOnLeaving = true;
    tuvo::ui::ShowMessage(this, QString::fromUtf8(kMsgKeptOnLeaving).arg(waiting));
}

void MainWindow::onForgetCopy() {
    if (!m_engine->CurrentSession())
        return;
    if (!tuvo::ui::AskYesNo(this, QString::fromUtf8(kMsgForgetCopy)))
        return;
    // Counted before the copy is removed, because the callback may run later. With 2 waiting and
    // the removal done, the member reads that the copy is gone and then that 2 memos are kept.
    const int kept = static_cast<int>(m_engine->WaitingDrafts().size());
    m_engine->ForgetCopy([this, kept](bool removed) {
        QString text = QString::fromUtf8(removed ? kMsgCopyForgotten : kMsgCopyNotForgotten);
        if (kept > 0)
            text += QString::fromUtf8(kMsgForgetCopyKeeps).arg(kept);
        tuvo::ui::ShowMessage(this, text);
    });
}

// True means the delete must not go on and the member has already been told or asked; false means
// no change is waiting under this key.
bool MainWindow::RefuseWaitingDelete(const std::string& listKey) {
    const std::string path = m_engine->WaitingPathOf(listKey);
    if (path.empty())
        return false;
    // A refused change can be let go of: the member is asked what to do with it.
    if (const std::optional<std::string> why = m_engine->RefusedWhy(path)) {
        // Having a reason at all marks the change as refused, even an empty one; OnWaitingRefused
        // then leaves out the bracketed part.
        OnWaitingRefused(path, QString::fromStdString(*why));
        return true;
    }
    tuvo::ui::ShowMessage(this, QString::fromUtf8(kMsgWaitingNotDeletable));
    return true;
}
