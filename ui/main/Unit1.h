#pragma once

#include "HttpClient.h"
#include "WebPanes.h"

#include <QElapsedTimer>
#include <QMainWindow>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

class QAction;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSystemTrayIcon;
class QTabWidget;
class QWindow;
class QTimer;
class QToolButton;
class QUrl;

namespace tuvo::ui {
class MemoListModel;
class MemoListView;
} // namespace tuvo::ui

// The main window: login panel, menus, tray icon, memo list and web panes.
class TForm1 : public QMainWindow {
    Q_OBJECT

public:
    explicit TForm1(QWidget* parent = nullptr);
    // The panes come from paneLoader at the first login (tests give one without a browser engine).
    explicit TForm1(tuvo::ui::PaneLoader paneLoader, QWidget* parent = nullptr);
    ~TForm1() override;

    // Refills the memo list from the service (reload button, after login, delete and store).
    void ReloadMemoList();
    void DeleteSelectedMemo();
    // The memo key of the selected row; nullopt when no row is selected.
    [[nodiscard]] std::optional<std::string> SelectedMemoKey() const;

    // Opens a pad for the memo key ("0" for a new memo) at a random place (Unit1Pads.cpp).
    void ShowPad(const std::string& memoKey);
    // Raises the selected memo's open pad, or opens one (Unit1Pads.cpp).
    void OpenSelectedMemo();

    // Another start of the program asks for the window: shown, raised and active when hidden or
    // minimised (token: that start's activation token, if any); nothing while it is on screen.
    void ShowForAnotherStart(const QString& token = {});

    // The window's designed outer size while logged out: 193 x 304 below the menu bar.
    [[nodiscard]] QSize DesignedSize() const;

protected:
    void closeEvent(QCloseEvent* event) override; // FormClose
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Whether a tray host shows the tray icon; without one, closing minimises instead of hiding.
    [[nodiscard]] virtual bool TrayAvailable() const;

private:
    // Layout and menus (Unit1Layout.cpp, Unit1Menus.cpp).
    void BuildLayout();
    void BuildLoginPanel();
    void BuildMenus();
    void BuildTray();
    void BindCommands();
    void BuildMemolist(QWidget* page);
    void GuardEdit(QLineEdit* edit);

    void FormCreate();
    // Focus moves between windows (Unit1Focus.cpp).
    void FocusWindowChanged(QWindow* now);
    void FormActivate();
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

    // Commands (Unit1.cpp).
    void Button3Click();
    void PostLogin();
    void Memo_ButtonClick();
    void Reload_ButtonClick();
    void N19Click();
    void N20Click();
    void LogoutCommand();
    void N5Click();
    void N13Click();
    void N14Click();
    void TrayIcon1Click();
    void SetLoginItemsEnabled(bool enabled);
    // Every second: without a tray host 접속 holds 끝내기 too, and a window hidden in the tray
    // comes back when the tray goes away.
    void WatchTray();
    void SetLoggedInLayout(bool loggedIn);

    // List commands (Unit1List.cpp).
    void MemolistDblClick();
    void N18Click();

    // Web panes and external pages (Unit1Web.cpp).
    void LoadPanes();
    void OpenInBrowser(std::string_view path);
    void OpenLinkInBrowser(const QUrl& url);
    void N2Click();
    void N3Click();
    void N12Click();

    tuvo::HttpClient m_http;
    tuvo::ui::PaneLoader m_paneLoader;
    tuvo::ui::PaneProvider* m_paneProvider = nullptr;
    bool m_panesTried = false;

    // Designer-named components.
    QWidget* m_client = nullptr; // everything under the login panel
    QFrame* Panel1 = nullptr;
    QFrame* Panel2 = nullptr;
    QFrame* Panel3 = nullptr;
    QFrame* Panel4 = nullptr;
    QToolButton* Memo_Button = nullptr;
    QToolButton* Reload_Button = nullptr;
    QTabWidget* PageControl1 = nullptr;
    QWidget* TabSheet1 = nullptr;
    QWidget* TabSheet2 = nullptr;
    QWidget* TabSheet3 = nullptr;
    tuvo::ui::MemoListView* Memolist = nullptr;
    tuvo::ui::MemoListModel* m_memos = nullptr;
    QWidget* Notice_WB = nullptr;
    QWidget* Link_WB = nullptr;
    QWidget* AD_WB = nullptr;

    QFrame* Login_Panel = nullptr;
    QLineEdit* Edit1 = nullptr;
    QLineEdit* Edit2 = nullptr;
    QPushButton* Button3 = nullptr;
    QLabel* Label3 = nullptr;

    QMenu* PopupMenu1 = nullptr;
    QMenu* PopupMenu2 = nullptr;
    QSystemTrayIcon* TrayIcon1 = nullptr;
    QElapsedTimer m_lastTrayClick;
    bool m_activatedBefore = false;
    bool m_focusOnPad = false;
    // Menu items by designer number (N1 to N20; index 0 unused).
    QAction* N[21] = {};
    QAction* m_quitInConnect = nullptr; // 끝내기 in 접속, shown while there is no tray
    QTimer* m_trayWatch = nullptr;
    bool m_hiddenInTray = false;
};

// The one main-form instance; pads reach the list reload through it.
inline TForm1* Form1 = nullptr;
