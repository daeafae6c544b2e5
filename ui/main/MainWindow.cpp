#include "MainWindow.h"

#include "Accessibility.h"
#include "CodePage.h"
#include "Dialogs.h"
#include "DraftPads.h"
#include "MemoListView.h"
#include "OfflineState.h"
#include "ServiceLink.h"
#include "ServiceMessages.h"
#include "StatusNotifierItem.h"
#include "SyncEngine.h"
#include "TextOps.h"
#include "UiSupport.h"
#include "WindowPlacement.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QWindow>

#include <algorithm>
#include <utility>

#include <cstdlib>
#include <ctime>

namespace {

// Runs `then` once, when the window is first exposed: by then a window manager has framed it.
class OnFirstExpose : public QObject {
public:
    OnFirstExpose(QWindow* window, std::function<void()> then) : QObject(window), m_then(std::move(then)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed() && m_then) {
            const std::function<void()> then = std::exchange(m_then, nullptr);
            deleteLater();
            then();
        }
        return false;
    }

private:
    std::function<void()> m_then;
};

const char kLogoutRefused[] = "작성중인 메모가 있습니다\r\r메모들을 닫으신 다음 로그아웃 하세요";
const char kQuitRefused[] = "작성중인 메모가 있습니다\r\r메모들을 닫으신 다음 종료하세요";

} // namespace

// Outside any namespace: the resources' init functions are declared where this is.
static void LoadPictures() {
    static const bool loaded = [] {
        Q_INIT_RESOURCE(tuvo);
        Q_INIT_RESOURCE(tuvo_pictures);
        return true;
    }();
    static_cast<void>(loaded);
}

QIcon TuvoPicture(const QString& name) {
    LoadPictures();
    const QString png = QStringLiteral(":/tuvo/") + name + QStringLiteral(".png");
    return QIcon(QFile::exists(png) ? png : QStringLiteral(":/tuvo/") + name + QStringLiteral(".svg"));
}

QIcon TuvoWindowIcon() {
    LoadPictures();
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64}) {
        const QString png = QStringLiteral(":/tuvo/note-%1.png").arg(size);
        if (QFile::exists(png))
            icon.addFile(png, QSize(size, size));
    }
    return icon.isNull() ? QIcon(QStringLiteral(":/tuvo/note.svg")) : icon;
}

MainWindow::MainWindow(tuvo::ServiceConfig config, QWidget* parent)
    : MainWindow(std::move(config), tuvo::ui::PluginPaneLoader(), parent) {}

MainWindow::MainWindow(tuvo::ServiceConfig config, tuvo::ui::PaneLoader paneLoader, QWidget* parent)
    : QMainWindow(parent), m_engine(new tuvo::sync::SyncEngine(std::move(config), tuvo::TuvoStateFolder(), this)),
      m_paneLoader(std::move(paneLoader)) {
    m_engine->Link().SetFailureReport([this](const QString& what) { tuvo::ui::ShowError(this, what); });
    BindEngine();
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QString::fromUtf8(tuvo::ui::kAppTitle));
    setFont(tuvo::ui::TuvoFont());
    setWindowIcon(TuvoWindowIcon());
    BuildLayout();
    BuildLoginPanel();
    BuildMenus();
    BuildTray();
    BindCommands();
    // The logged-out layout gives the window its size, which the place below depends on.
    setUpLoggedOut();
    // The designed place, kept on the screen with the window's whole size: at 200 % on a small
    // screen it would lie partly off. The frame is a guess until the window manager has put one
    // around the window; the first show looks again (showEvent).
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        m_askedPlace = tuvo::ui::KeptOnScreen(tuvo::ui::kDesignedPlace, size().grownBy(tuvo::ui::kLikelyFrame),
                                              screen->availableGeometry());
    else
        m_askedPlace = tuvo::ui::kDesignedPlace;
    move(m_askedPlace);
}

MainWindow::~MainWindow() = default;

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (m_placeChecked || windowHandle() == nullptr)
        return;
    m_placeChecked = true;
    auto* check = new OnFirstExpose(windowHandle(), [this] { KeepOnScreenFramed(); });
    windowHandle()->installEventFilter(check);
}

void MainWindow::KeepOnScreenFramed() {
    const QScreen* on = screen();
    if (on == nullptr)
        return;
    const QRect outer = frameGeometry();
    // Where the window manager put the window where it was asked to, the place is worked out
    // again with the real frame; a place of the window manager's own choosing stands unless it
    // lies partly off the screen.
    const QPoint wanted = outer.topLeft() == m_askedPlace ? tuvo::ui::kDesignedPlace : outer.topLeft();
    const QPoint at = tuvo::ui::KeptOnScreen(wanted, outer.size(), on->availableGeometry());
    if (at != outer.topLeft())
        move(at);
}

void MainWindow::setUpLoggedOut() {
    m_pages->setCurrentIndex(0);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    SetLoginItemsEnabled(false);
    SetLoggedInLayout(false);
    m_quitInConnectAction->setVisible(!TrayAvailable());
}

void MainWindow::Run(const std::function<void()>& command) {
    try {
        command();
    } catch (const std::exception& e) {
        tuvo::ui::ShowError(this, QString::fromUtf8(e.what()));
    } catch (...) {
        tuvo::ui::ShowError(this, QStringLiteral("unknown failure"));
    }
}

bool MainWindow::RequestsRunning() const {
    return m_engine->Link().Outstanding() > 0;
}

const std::optional<tuvo::Session>& MainWindow::LoggedInSession() const {
    return m_engine->CurrentSession();
}

tuvo::sync::OfflineState* MainWindow::Offline() const {
    return m_engine->Offline();
}

QSize MainWindow::DesignedSize() const {
    const int menu = menuBar() ? menuBar()->sizeHint().height() : 0;
    return {193, 304 + menu};
}

bool MainWindow::TrayAvailable() const {
    return (m_busTray != nullptr && m_busTray->Shown()) || QSystemTrayIcon::isSystemTrayAvailable();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Closing never ends the program: the window goes to the tray, or, with no tray to bring it
    // back from, to the taskbar.
    event->ignore();
    if (TrayAvailable()) {
        hide();
        m_hiddenInTray = true;
    } else {
        showMinimized();
    }
}

void MainWindow::WatchTray() {
    const bool tray = TrayAvailable();
    m_quitInConnectAction->setVisible(!tray);
    // The tray host went away (a panel that crashed or restarted): the window must not stay
    // hidden with no icon to bring it back.
    if (!tray && m_hiddenInTray && isHidden())
        onShowWindow();
}

void MainWindow::ShowForAnotherStart(const QString& token) {
    if (!isHidden() && !isMinimized())
        return;
    // The start that asked was given the right to take the focus; pass it on where the platform
    // reads it from the environment.
    if (!token.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
    onShowWindow();
}

// While logged out the window keeps its designed size and the login panel covers everything, so
// nothing behind it takes the focus.
void MainWindow::SetLoggedInLayout(bool loggedIn) {
    if (loggedIn) {
        // The pages first, so that the cursor, leaving the hidden login edits, has somewhere to
        // go: it stayed in the hidden edit (and told screen readers so) while they were disabled.
        m_client->setEnabled(true);
        m_loginPanel->setVisible(false);
        QWidget* cursor = focusWidget();
        if (cursor == nullptr || cursor == m_loginPanel || m_loginPanel->isAncestorOf(cursor))
            m_pages->setFocus(Qt::OtherFocusReason);
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        OfferMaximiseWhereItFits();
    } else {
        m_loginPanel->setVisible(true);
        m_client->setEnabled(false);
        setFixedSize(DesignedSize());
        OfferMaximiseWhereItFits();
        m_loginPanel->raise();
    }
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    OfferMaximiseWhereItFits();
}

// A window of fixed size offers no maximise button, and neither does the window at its designed
// width: there some title bars (KDE's Breeze) give the close button up for it. Once the member
// has made the window wider, its title bar has the room.
void MainWindow::OfferMaximiseWhereItFits() {
    const bool resizable = minimumSize() != maximumSize();
    const bool offer = resizable && width() > DesignedSize().width();
    Qt::WindowFlags flags = windowFlags() | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                            Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;
    flags.setFlag(Qt::WindowMaximizeButtonHint, offer);
    if (flags == windowFlags())
        return;
    // setWindowFlags would hide the window and make its native window anew; the native window
    // takes the new hints as it is.
    overrideWindowFlags(flags);
    if (QWindow* native = windowHandle())
        native->setFlags(flags);
}

// The seven items a login enables, in their order.
void MainWindow::SetLoginItemsEnabled(bool enabled) {
    for (QAction* item : {m_trayNewMemoAction, m_profileAction, m_memoMenuAction, m_newMemoAction, m_reloadAction,
                          m_logoutAction, m_trayLogoutAction})
        item->setEnabled(enabled);
    m_forgetCopyAction->setEnabled(enabled);
    for (QAction* item : {m_showPadsAction, m_hidePadsAction, m_trayShowPadsAction, m_trayHidePadsAction})
        item->setEnabled(enabled);
}

void MainWindow::onConnect() {
    // One login at a time; the verdict of the running one decides.
    if (m_engine->State() != tuvo::sync::AccountState::LoggedOut)
        return;
    const std::optional<std::string> id = tuvo::ui::ToWire(m_idEdit->text());
    const std::optional<std::string> password = tuvo::ui::ToWire(m_passwordEdit->text());
    if (!id || tuvo::Trimmed(*id).empty()) {
        m_idEdit->setFocus();
        return;
    }
    if (!password || tuvo::Trimmed(*password).empty()) {
        m_passwordEdit->setFocus();
        return;
    }
    m_engine->LogIn(*id, *password);
}

void MainWindow::onLoggedIn() {
    if (!m_engine->SessionFromCopy()) {
        // A failure in what a login sets up counts as a failed login.
        try {
            LoadPanes();
        } catch (const std::exception&) {
            m_engine->LogOut();
            tuvo::ui::ShowMessage(this, QString::fromUtf8(tuvo::ui::kMsgConnectionError));
            m_passwordEdit->clear();
            m_passwordEdit->setFocus();
            return;
        }
    }
    EnterLoggedIn();
    // The service's pages cannot load: the list is what there is to see.
    if (m_engine->SessionFromCopy())
        m_pages->setCurrentWidget(m_memoPage);
}

void MainWindow::EnterLoggedIn() {
    m_toldWaitingOnLeaving = false;
    SetLoginItemsEnabled(true);
    SetLoggedInLayout(true);
    // Drafts, and the pads open when the desktop ended the program, come back once the copy that
    // seals the drafts is open (DraftsReady).
    LoadPlaces();
    m_engine->ShowWaiting();
    tuvo::ui::Announce(this, m_engine->SessionFromCopy()
                                 ? QStringLiteral("연결 없이 로그인했습니다. 이 컴퓨터의 사본을 봅니다")
                                 : QStringLiteral("로그인했습니다"));
}

void MainWindow::onNewMemo() {
    if (m_engine->CurrentSession())
        ShowPad("0");
}

void MainWindow::onReload() {
    TryService();
}

void MainWindow::onLogout() {
    logOut();
}

void MainWindow::logOut() {
    if (m_engine->Pads().Any()) {
        tuvo::ui::ShowMessage(this, QString::fromUtf8(kLogoutRefused));
        return;
    }
    TellWaitingOnLeaving();
    LeavePlaces(true);
    m_engine->LogOut();
    resize(DesignedSize());
    SetLoggedInLayout(false);
    SetLoginItemsEnabled(false);
    m_passwordEdit->clear();
    m_passwordEdit->setFocus();
    tuvo::ui::Announce(this, QStringLiteral("로그아웃했습니다"));
}

void MainWindow::onCloseWindow() {
    close();
}

void MainWindow::onShowWindow() {
    const bool wasHidden = isHidden() || isMinimized();
    m_hiddenInTray = false;
    show();
    showNormal();
    raise();
    activateWindow();
    // Back from the tray: the list as the service has it now.
    if (wasHidden && m_engine->CurrentSession())
        TryService();
}

void MainWindow::onQuit() {
    if (m_engine->Pads().Any()) {
        tuvo::ui::ShowMessage(this, QString::fromUtf8(kQuitRefused));
        return;
    }
    TellWaitingOnLeaving();
    LeavePlaces(false);
    // exit, not quit: Qt's quit first asks every window to close, and this window's close only
    // hides it, which would call the quit off.
    QCoreApplication::exit(0);
}

void MainWindow::onTrayClick() {
    onNewMemo();
}
