// The main menu, the tray icon with its menu, the memo list's menu, and what each item runs.
#include "MainWindow.h"

#include "Autostart.h"
#include "MemoListView.h"
#include "StatusNotifierItem.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

namespace {

QAction* AddItem(QMenu* menu, const char* name, const QString& caption, bool enabled = true) {
    QAction* item = menu->addAction(caption);
    item->setObjectName(QLatin1String(name));
    item->setEnabled(enabled);
    return item;
}

} // namespace

void MainWindow::BuildMenus() {
    QMenuBar* bar = menuBar();
    bar->setObjectName(QStringLiteral("menuBar"));

    QMenu* connect = bar->addMenu(QStringLiteral("접속"));
    // A drop-down menu is named by its window title for assistive technology.
    connect->setWindowTitle(QStringLiteral("접속"));
    m_connectMenuAction = connect->menuAction();
    m_connectMenuAction->setObjectName(QStringLiteral("connectMenuAction"));
    m_joinAction = AddItem(connect, "joinAction", QStringLiteral("신규가입"));
    m_profileAction = AddItem(connect, "profileAction", QStringLiteral("자기정보변경"), false);
    connect->addSeparator();
    m_logoutAction = AddItem(connect, "logoutAction", QStringLiteral("로그아웃"), false);
    m_forgetCopyAction = AddItem(connect, "forgetCopyAction", QStringLiteral("이 컴퓨터의 메모 사본 지우기"), false);
    // Off unless the member turns it on; what the desktop has is read each time the menu opens.
    m_autostartAction = AddItem(connect, "autostartAction", QStringLiteral("컴퓨터를 켜면 투보 시작"));
    m_autostartAction->setCheckable(true);
    QObject::connect(connect, &QMenu::aboutToShow, this,
                     [this] { m_autostartAction->setChecked(tuvo::sync::AutostartOn(tuvo::sync::AutostartPath())); });
    m_closeAction = AddItem(connect, "closeAction", QStringLiteral("닫기"));
    // With no tray host the tray menu's 끝내기 is out of reach: then it is here too.
    m_quitInConnectAction = connect->addAction(QStringLiteral("끝내기"));
    m_quitInConnectAction->setObjectName(QStringLiteral("quitInConnectAction"));
    m_quitInConnectAction->setVisible(false);

    QMenu* memo = bar->addMenu(QStringLiteral("메모"));
    memo->setWindowTitle(QStringLiteral("메모"));
    m_memoMenuAction = memo->menuAction();
    m_memoMenuAction->setObjectName(QStringLiteral("memoMenuAction"));
    m_memoMenuAction->setEnabled(false);
    m_newMemoAction = AddItem(memo, "newMemoAction", QStringLiteral("메모하기"), false);
    m_reloadAction = AddItem(memo, "reloadAction", QStringLiteral("새로고침"), false);
    memo->addSeparator();
    m_showPadsAction = AddItem(memo, "showPadsAction", QStringLiteral("메모 모두 보이기"), false);
    m_hidePadsAction = AddItem(memo, "hidePadsAction", QStringLiteral("메모 모두 숨기기"), false);

    QMenu* help = bar->addMenu(QStringLiteral("도움말"));
    help->setWindowTitle(QStringLiteral("도움말"));
    m_helpMenuAction = help->menuAction();
    m_helpMenuAction->setObjectName(QStringLiteral("helpMenuAction"));
    m_aboutAction = AddItem(help, "aboutAction", QStringLiteral("투보란?"));

    m_trayMenu = new QMenu(this);
    m_trayMenu->setObjectName(QStringLiteral("trayMenu"));
    m_trayAboutAction = AddItem(m_trayMenu, "trayAboutAction", QStringLiteral("투보란..."));
    m_trayMenu->addSeparator();
    m_trayNewMemoAction = AddItem(m_trayMenu, "trayNewMemoAction", QStringLiteral("메모하기"), false);
    m_trayShowPadsAction = AddItem(m_trayMenu, "trayShowPadsAction", QStringLiteral("메모 모두 보이기"), false);
    m_trayHidePadsAction = AddItem(m_trayMenu, "trayHidePadsAction", QStringLiteral("메모 모두 숨기기"), false);
    m_trayLogoutAction = AddItem(m_trayMenu, "trayLogoutAction", QStringLiteral("로그아웃"), false);
    m_trayMenu->addSeparator();
    m_showAction = AddItem(m_trayMenu, "showAction", QStringLiteral("열기"));
    m_quitAction = AddItem(m_trayMenu, "quitAction", QStringLiteral("끝내기"));

    m_listMenu = new QMenu(this);
    m_listMenu->setObjectName(QStringLiteral("listMenu"));
    m_openMemoAction = AddItem(m_listMenu, "openMemoAction", QStringLiteral("열기"));
    m_deleteMemoAction = AddItem(m_listMenu, "deleteMemoAction", QStringLiteral("삭제"));
}

void MainWindow::BuildTray() {
    // Qt's icon takes the StatusNotifierItem protocol only where a host is registered when it is
    // made, and XEmbed for good otherwise; then an item of the window's own waits on the bus for a
    // host that starts later (a panel slower to start than the program).
    const bool qtOnBus = tuvo::ui::StatusNotifierItem::HostRegisteredNow();
    m_trayIcon = new QSystemTrayIcon(windowIcon(), this);
    m_trayIcon->setObjectName(QStringLiteral("trayIcon"));
    m_trayIcon->setContextMenu(m_trayMenu);
    m_trayIcon->show();
    if (qtOnBus)
        return;
    m_busTray = new tuvo::ui::StatusNotifierItem(windowIcon(), windowTitle(), m_trayMenu, this);
    m_busTray->setObjectName(QStringLiteral("busTray"));
    connect(m_busTray, &tuvo::ui::StatusNotifierItem::Activated, this,
            [this] { onTrayActivated(QSystemTrayIcon::Trigger); });
    connect(m_busTray, &tuvo::ui::StatusNotifierItem::ShownChanged, this, [this](bool shown) {
        // One icon: the XEmbed one steps aside while a host shows the item.
        m_trayIcon->setVisible(!shown);
        WatchTray();
    });
}

// A left click on the tray icon opens a new memo. A double click is one intent, not two: Qt
// reports it as a click and then a double click, some tray hosts as two clicks, so only a click
// that does not follow another within the double-click time counts. The right button pops the
// tray menu by itself.
void MainWindow::onTrayActivated(QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::Trigger)
        return;
    const bool secondOfDouble =
        m_lastTrayClick.isValid() && m_lastTrayClick.elapsed() < QApplication::doubleClickInterval();
    m_lastTrayClick.start();
    if (!secondOfDouble)
        Run([this] { onTrayClick(); });
}

void MainWindow::BindCommands() {
    connect(m_connectButton, &QPushButton::clicked, this, Bound(&MainWindow::onConnect));
    // Enter in either edit is swallowed and clicks the connect button.
    connect(m_idEdit, &QLineEdit::returnPressed, this, Bound(&MainWindow::onConnect));
    connect(m_passwordEdit, &QLineEdit::returnPressed, this, Bound(&MainWindow::onConnect));
    connect(m_newMemoButton, &QToolButton::clicked, this, Bound(&MainWindow::onNewMemo));
    connect(m_reloadButton, &QToolButton::clicked, this, Bound(&MainWindow::onReload));

    const auto bind = [this](QAction* item, void (MainWindow::*handler)()) {
        connect(item, &QAction::triggered, this, Bound(handler));
    };
    bind(m_joinAction, &MainWindow::onJoin);
    bind(m_profileAction, &MainWindow::onProfile);
    bind(m_logoutAction, &MainWindow::onLogout);
    bind(m_forgetCopyAction, &MainWindow::onForgetCopy);
    bind(m_closeAction, &MainWindow::onCloseWindow);
    bind(m_newMemoAction, &MainWindow::onNewMemo);
    bind(m_reloadAction, &MainWindow::onReload);
    bind(m_aboutAction, &MainWindow::onAbout);
    bind(m_trayAboutAction, &MainWindow::onAbout);
    bind(m_trayNewMemoAction, &MainWindow::onNewMemo);
    bind(m_trayLogoutAction, &MainWindow::onLogout);
    bind(m_showAction, &MainWindow::onShowWindow);
    bind(m_showPadsAction, &MainWindow::onShowAllPads);
    bind(m_hidePadsAction, &MainWindow::onHideAllPads);
    bind(m_trayShowPadsAction, &MainWindow::onShowAllPads);
    bind(m_trayHidePadsAction, &MainWindow::onHideAllPads);
    connect(m_autostartAction, &QAction::triggered, this, [this](bool on) { Run([this, on] { onAutostart(on); }); });
    bind(m_quitAction, &MainWindow::onQuit);
    connect(m_quitInConnectAction, &QAction::triggered, this, Bound(&MainWindow::onQuit));
    m_trayWatch = new QTimer(this);
    m_trayWatch->setInterval(1000);
    connect(m_trayWatch, &QTimer::timeout, this, &MainWindow::WatchTray);
    m_trayWatch->start();
    bind(m_openMemoAction, &MainWindow::onOpenMemo);
    bind(m_deleteMemoAction, &MainWindow::onDeleteMemo);

    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::onTrayActivated);

    connect(qApp, &QGuiApplication::focusWindowChanged, this, &MainWindow::FocusWindowChanged);
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { NameFocusInPane(now); });

    connect(m_memoList, &QAbstractItemView::doubleClicked, this, Bound(&MainWindow::onOpenMemo));
    connect(m_memoList, &tuvo::ui::MemoListView::OpenRequested, this, Bound(&MainWindow::onOpenMemo));
    connect(m_memoList, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { m_listMenu->popup(m_memoList->viewport()->mapToGlobal(pos)); });
}
