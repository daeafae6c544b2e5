// The main menu, the tray icon with its menu, the memo list's menu, and what each item runs.
#include "Unit1.h"

#include "MemoListView.h"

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

QAction* AddItem(QMenu* menu, int number, const QString& caption, bool enabled = true) {
    QAction* item = number < 0 ? menu->addSeparator() : menu->addAction(caption);
    item->setObjectName(QStringLiteral("N%1").arg(number < 0 ? -number : number));
    item->setEnabled(enabled);
    return item;
}

} // namespace

void TForm1::BuildMenus() {
    QMenuBar* bar = menuBar();
    bar->setObjectName(QStringLiteral("MainMenu1"));

    QMenu* connect = bar->addMenu(QStringLiteral("접속"));
    N[1] = connect->menuAction();
    N[1]->setObjectName(QStringLiteral("N1"));
    N[2] = AddItem(connect, 2, QStringLiteral("신규가입"));
    N[3] = AddItem(connect, 3, QStringLiteral("자기정보변경"), false);
    N[4] = AddItem(connect, -4, {});
    N[19] = AddItem(connect, 19, QStringLiteral("로그아웃"), false);
    N[5] = AddItem(connect, 5, QStringLiteral("닫기"));
    // With no tray host the tray menu's 끝내기 is out of reach: then it is here too.
    m_quitInConnect = connect->addAction(QStringLiteral("끝내기"));
    m_quitInConnect->setObjectName(QStringLiteral("QuitInConnect"));
    m_quitInConnect->setVisible(false);

    QMenu* memo = bar->addMenu(QStringLiteral("메모"));
    N[6] = memo->menuAction();
    N[6]->setObjectName(QStringLiteral("N6"));
    N[6]->setEnabled(false);
    N[7] = AddItem(memo, 7, QStringLiteral("메모하기"), false);
    N[8] = AddItem(memo, 8, QStringLiteral("새로고침"), false);

    QMenu* help = bar->addMenu(QStringLiteral("도움말"));
    N[9] = help->menuAction();
    N[9]->setObjectName(QStringLiteral("N9"));
    N[12] = AddItem(help, 12, QStringLiteral("투보란?"));

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    N[15] = AddItem(PopupMenu1, 15, QStringLiteral("투보란..."));
    N[10] = AddItem(PopupMenu1, -10, {});
    N[16] = AddItem(PopupMenu1, 16, QStringLiteral("메모하기"), false);
    N[20] = AddItem(PopupMenu1, 20, QStringLiteral("로그아웃"), false);
    N[11] = AddItem(PopupMenu1, -11, {});
    N[13] = AddItem(PopupMenu1, 13, QStringLiteral("열기"));
    N[14] = AddItem(PopupMenu1, 14, QStringLiteral("끝내기"));

    PopupMenu2 = new QMenu(this);
    PopupMenu2->setObjectName(QStringLiteral("PopupMenu2"));
    N[17] = AddItem(PopupMenu2, 17, QStringLiteral("열기"));
    N[18] = AddItem(PopupMenu2, 18, QStringLiteral("삭제"));
}

void TForm1::BuildTray() {
    TrayIcon1 = new QSystemTrayIcon(windowIcon(), this);
    TrayIcon1->setObjectName(QStringLiteral("TrayIcon1"));
    TrayIcon1->setContextMenu(PopupMenu1);
    TrayIcon1->show();
}

void TForm1::BindCommands() {
    connect(Button3, &QPushButton::clicked, this, Bound(&TForm1::Button3Click));
    // Enter in either edit is swallowed and clicks the connect button.
    connect(Edit1, &QLineEdit::returnPressed, this, Bound(&TForm1::Button3Click));
    connect(Edit2, &QLineEdit::returnPressed, this, Bound(&TForm1::Button3Click));
    connect(Memo_Button, &QToolButton::clicked, this, Bound(&TForm1::Memo_ButtonClick));
    connect(Reload_Button, &QToolButton::clicked, this, Bound(&TForm1::Reload_ButtonClick));

    const auto bind = [this](int n, void (TForm1::*handler)()) {
        connect(N[n], &QAction::triggered, this, Bound(handler));
    };
    bind(2, &TForm1::N2Click);
    bind(3, &TForm1::N3Click);
    bind(19, &TForm1::N19Click);
    bind(5, &TForm1::N5Click);
    bind(7, &TForm1::Memo_ButtonClick);
    bind(8, &TForm1::Reload_ButtonClick);
    bind(12, &TForm1::N12Click);
    bind(15, &TForm1::N12Click);
    bind(16, &TForm1::Memo_ButtonClick);
    bind(20, &TForm1::N20Click);
    bind(13, &TForm1::N13Click);
    bind(14, &TForm1::N14Click);
    connect(m_quitInConnect, &QAction::triggered, this, Bound(&TForm1::N14Click));
    m_trayWatch = new QTimer(this);
    m_trayWatch->setInterval(1000);
    connect(m_trayWatch, &QTimer::timeout, this, &TForm1::WatchTray);
    m_trayWatch->start();
    bind(17, &TForm1::MemolistDblClick);
    bind(18, &TForm1::N18Click);

    // A left click on the tray icon opens a new memo. A double click is one intent, not two: Qt
    // reports it as a click and then a double click, some tray hosts as two clicks, so only a
    // click that does not follow another within the double-click time counts. The right button
    // pops the tray menu by itself.
    connect(TrayIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason != QSystemTrayIcon::Trigger)
            return;
        const bool secondOfDouble =
            m_lastTrayClick.isValid() && m_lastTrayClick.elapsed() < QApplication::doubleClickInterval();
        m_lastTrayClick.start();
        if (!secondOfDouble)
            Run([this] { TrayIcon1Click(); });
    });

    connect(qApp, &QGuiApplication::focusWindowChanged, this, &TForm1::FocusWindowChanged);

    connect(Memolist, &QAbstractItemView::doubleClicked, this, Bound(&TForm1::MemolistDblClick));
    connect(Memolist, &tuvo::ui::MemoListView::OpenRequested, this, Bound(&TForm1::MemolistDblClick));
    connect(Memolist, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { PopupMenu2->popup(Memolist->viewport()->mapToGlobal(pos)); });
}
