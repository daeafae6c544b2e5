#pragma once

#include "MemoProtocol.h"
#include "PadPlaces.h"
#include "ServiceConfig.h"
#include "WebPanes.h"

#include <QElapsedTimer>
#include <QIcon>
#include <QMainWindow>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class QAction;
class QFrame;
class QSessionManager;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTabWidget;
class QWindow;
class QTimer;
class QToolButton;
class QUrl;

namespace tuvo::ui {
class MemoListModel;
class MemoListView;
class StatusNotifierItem;
} // namespace tuvo::ui
namespace tuvo::sync {
class OfflineState;
class SyncEngine;
enum class LoginFailure;
} // namespace tuvo::sync

// The program's icon (windows, tray), from the pictures drawn at build time where there are any.
[[nodiscard]] QIcon TuvoWindowIcon();
// One of the resource pictures by name ("login", "memo", "reload"): the PNG drawn at build time
// (with its 2x twin), else the SVG.
[[nodiscard]] QIcon TuvoPicture(const QString& name);

// The main window: login panel, menus, tray icon, memo list and web panes.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // Talks to the service config names (the build's, as the settings files change it).
    explicit MainWindow(tuvo::ServiceConfig config, QWidget* parent = nullptr);
    // The panes come from paneLoader at the first login (tests give one without a browser engine).
    MainWindow(tuvo::ServiceConfig config, tuvo::ui::PaneLoader paneLoader, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Refills the memo list from the service (reload button, after login, delete and store).
    void ReloadMemoList();
    void DeleteSelectedMemo();
    // The memo key of the selected row; nullopt when no row is selected.
    [[nodiscard]] std::optional<std::string> SelectedMemoKey() const;

    // Opens a pad for the memo key ("0" for a new memo) at a random place (MainWindowPads.cpp).
    void ShowPad(const std::string& memoKey);
    // Raises the selected memo's open pad, or opens one (MainWindowPads.cpp).
    void OpenSelectedMemo();

    // Another start of the program asks for the window: shown, raised and active when hidden or
    // minimised (token: that start's activation token, if any); nothing while it is on screen.
    void ShowForAnotherStart(const QString& token = {});

    // The member logged in; nullopt while logged out.
    [[nodiscard]] const std::optional<tuvo::Session>& LoggedInSession() const;

    // True while a request of the window's is on its way.
    [[nodiscard]] bool RequestsRunning() const;

    // The sync engine the window shows: the account, the list, the changes kept for later, the pads.
    [[nodiscard]] tuvo::sync::SyncEngine& Engine() const { return *m_engine; }
    // What this machine keeps and knows for the member logged in; nullptr while logged out.
    [[nodiscard]] tuvo::sync::OfflineState* Offline() const;
    // Tries the service now: a login when the member came in from this machine's copy, else the
    // list; changes kept for later are stored once it answers (reload, login, tray's 열기, retries).
    void TryService();

    // The window's designed outer size while logged out: 193 x 304 below the menu bar.
    [[nodiscard]] QSize DesignedSize() const;

    // The desktop ends the program (programEnds: SIGTERM) or its session (the session manager asks
    // for the program's data): the open pads are remembered with their places to come back at the
    // next start, changed ones are stored or kept for later, and, when the program ends, those that
    // stay open have their drafts written with their last change. Gives the number of changed pads
    // not stored.
    int EndSession(bool programEnds);
    // For QGuiApplication::commitDataRequest.
    void CommitSessionData(QSessionManager& manager);
    // Where the member's pads were left on this machine; nullptr while logged out.
    [[nodiscard]] tuvo::sync::PadPlaces* Places() const { return m_places.get(); }

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Whether a tray host shows the tray icon; without one, closing minimises instead of hiding.
    [[nodiscard]] virtual bool TrayAvailable() const;

private:
    // Layout and menus (MainWindowLayout.cpp, MainWindowMenus.cpp).
    void BuildLayout();
    void BuildLoginPanel();
    void BuildMenus();
    void BuildTray();
    void BindCommands();
    void BuildMemoList(QWidget* page);
    void GuardEdit(QLineEdit* edit);

    void setUpLoggedOut();
    // Focus moves between windows (MainWindowFocus.cpp).
    void FocusWindowChanged(QWindow* now);
    void NameFocusInPane(QWidget* now);
    void onActivated();
    // Back from a pad: the cursor where it was, or in the memo list when a web pane took it.
    void FocusBackFromPad();
    // Runs a command so that no failure escapes into the event loop: whatever it throws goes to
    // the default error report.
    void Run(const std::function<void()>& command);
    template <typename Handler> auto Bound(Handler handler) {
        return [this, handler] {
            Run([this, handler] { (this->*handler)(); });
        };
    }

    // Commands (MainWindow.cpp).
    void onConnect();
    void onLoggedIn();
    void onLoginFailed(tuvo::sync::LoginFailure failure, const QString& why);
    void onNewMemo();
    void onReload();
    void onLogout();
    void logOut();
    void onCloseWindow();
    void onShowWindow();
    void onQuit();
    void onTrayClick();
    void onTrayActivated(QSystemTrayIcon::ActivationReason reason);
    void SetLoginItemsEnabled(bool enabled);
    // Every second: without a tray host 접속 holds 끝내기 too, and a window hidden in the tray
    // comes back when the tray goes away.
    void WatchTray();
    void SetLoggedInLayout(bool loggedIn);
    void OfferMaximiseWhereItFits();
    // Once framed at the first show: the window wholly on the screen, frame included.
    void KeepOnScreenFramed();

    // List commands (MainWindowList.cpp).
    void onOpenMemo();
    void onDeleteMemo();
    // What a login does once the member is in, online or from the copy (MainWindow.cpp).
    void EnterLoggedIn();

    // The engine's news on the window (MainWindowOffline.cpp).
    void BindEngine();
    void ShowConnection();
    // True when the list row is a change kept for later (then opened as its pad).
    bool OpenWaitingMemo(const std::string& listKey);
    bool RefuseWaitingDelete(const std::string& listKey);
    // The service refused a change kept for later: its row says so, and the member chooses.
    void OnWaitingRefused(const std::string& path, const QString& why);
    void TellWaitingOnLeaving();
    void onForgetCopy();
    [[nodiscard]] std::function<void()> StoredCallback();

    // Pads on the desktop: their places, their return after the desktop ended the program, all
    // shown or hidden at once, and the start with the desktop (MainWindowDesktop.cpp).
    // Pads are passed as widgets here: the memo pad's class is known to the window's sources only.
    void TrackPad(QWidget* pad);
    [[nodiscard]] std::optional<tuvo::sync::PadPlace> PlaceOf(const std::string& memoKey) const;
    void OnPadLeaving(const QWidget* pad, bool stored);
    void PlaceNewMemos();
    // At login: the place file read, the drafts reopened where they were, and the pads open when
    // the desktop last ended the program brought back.
    // At login: the member's place file, read once, and the pads the desktop's end left open.
    void LoadPlaces();
    // Once the drafts can be read: the pads left open come back where they were.
    void ReopenPads();
    void RestorePads(const std::vector<tuvo::sync::ReopenEntry>& reopen);
    // The member leaves with no pad open: nothing is to come back.
    void LeavePlaces(bool loggingOut);
    void onShowAllPads();
    void onHideAllPads();
    void onAutostart(bool on);

    // Web panes and external pages (MainWindowWeb.cpp).
    void LoadPanes();
    void OpenInBrowser(std::string_view path);
    void OpenLinkInBrowser(const QUrl& url);
    void onJoin();
    void onProfile();
    void onAbout();

    tuvo::sync::SyncEngine* m_engine = nullptr;
    std::unique_ptr<tuvo::sync::PadPlaces> m_places;
    std::vector<tuvo::sync::ReopenEntry> m_reopen;
    // New memos stored from a pad: their places wait for the list to show their keys (the title is
    // kept in memory only, to find the row).
    struct NewMemoPlace {
        std::string title;
        tuvo::sync::PadPlace place;
        std::set<std::string> listedBefore;
        int listsSeen = 0;
    };
    std::vector<NewMemoPlace> m_newMemoPlaces;
    bool m_toldWaitingOnLeaving = false;
    QLabel* m_connectionLine = nullptr;
    QAction* m_forgetCopyAction = nullptr;
    tuvo::ui::PaneLoader m_paneLoader;
    tuvo::ui::PaneProvider* m_paneProvider = nullptr;
    bool m_panesTried = false;

    QWidget* m_client = nullptr; // everything under the login panel
    QFrame* m_bannerPanel = nullptr;
    QFrame* m_buttonBar = nullptr;
    QFrame* m_bannerGap = nullptr;
    QFrame* m_topRule = nullptr;
    QToolButton* m_newMemoButton = nullptr;
    QToolButton* m_reloadButton = nullptr;
    QTabWidget* m_pages = nullptr;
    QWidget* m_noticePage = nullptr;
    QWidget* m_memoPage = nullptr;
    QWidget* m_linksPage = nullptr;
    tuvo::ui::MemoListView* m_memoList = nullptr;
    tuvo::ui::MemoListModel* m_memos = nullptr;
    QWidget* m_noticePane = nullptr;
    QWidget* m_linksPane = nullptr;
    QWidget* m_bannerPane = nullptr;

    QFrame* m_loginPanel = nullptr;
    QLineEdit* m_idEdit = nullptr;
    QLineEdit* m_passwordEdit = nullptr;
    QPushButton* m_connectButton = nullptr;
    QLabel* m_joinLink = nullptr;

    QMenu* m_trayMenu = nullptr;
    QMenu* m_listMenu = nullptr;
    QSystemTrayIcon* m_trayIcon = nullptr;
    // The tray icon over D-Bus for a tray host that registers after the start; nullptr where Qt's
    // icon took that road itself.
    tuvo::ui::StatusNotifierItem* m_busTray = nullptr;
    QElapsedTimer m_lastTrayClick;
    bool m_activatedBefore = false;
    bool m_focusOnPad = false;
    QAction* m_connectMenuAction = nullptr;
    QAction* m_joinAction = nullptr;
    QAction* m_profileAction = nullptr;
    QAction* m_logoutAction = nullptr;
    QAction* m_closeAction = nullptr;
    QAction* m_memoMenuAction = nullptr;
    QAction* m_newMemoAction = nullptr;
    QAction* m_reloadAction = nullptr;
    QAction* m_helpMenuAction = nullptr;
    QAction* m_aboutAction = nullptr;
    QAction* m_trayAboutAction = nullptr;
    QAction* m_trayNewMemoAction = nullptr;
    QAction* m_trayLogoutAction = nullptr;
    QAction* m_showAction = nullptr;
    QAction* m_quitAction = nullptr;
    QAction* m_openMemoAction = nullptr;
    QAction* m_deleteMemoAction = nullptr;
    QAction* m_quitInConnectAction = nullptr; // 끝내기 in 접속, shown while there is no tray
    QAction* m_autostartAction = nullptr;
    QAction* m_showPadsAction = nullptr;
    QAction* m_hidePadsAction = nullptr;
    QAction* m_trayShowPadsAction = nullptr;
    QAction* m_trayHidePadsAction = nullptr;
    QTimer* m_trayWatch = nullptr;
    bool m_hiddenInTray = false;
    // Where the window asked to be put before its first show, and whether that show was checked.
    QPoint m_askedPlace;
    bool m_placeChecked = false;
};
