#include "Unit1.h"

#include "CodePage.h"
#include "Dialogs.h"
#include "DraftPads.h"
#include "MemoListView.h"
#include "PadLookup.h"
#include "TextOps.h"
#include "UiSupport.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTabWidget>

#include <algorithm>

#include <cstdlib>
#include <ctime>

namespace {

const char kLogoutRefused[] = "작성중인 메모가 있습니다\r\r메모들을 닫으신 다음 로그아웃 하세요";
const char kQuitRefused[] = "작성중인 메모가 있습니다\r\r메모들을 닫으신 다음 종료하세요";

} // namespace

TForm1::TForm1(QWidget* parent) : TForm1(tuvo::ui::PluginPaneLoader(), parent) {}

TForm1::TForm1(tuvo::ui::PaneLoader paneLoader, QWidget* parent)
    : QMainWindow(parent), m_paneLoader(std::move(paneLoader)) {
    Q_INIT_RESOURCE(tuvo);
    Form1 = this;
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QString::fromUtf8(tuvo::ui::kAppTitle));
    setFont(tuvo::ui::TuvoFont());
    setWindowIcon(QIcon(QStringLiteral(":/tuvo/note.svg")));
    BuildLayout();
    BuildLoginPanel();
    BuildMenus();
    BuildTray();
    BindCommands();
    // The designed place, kept on the screen: at 200 % on a small screen it would lie partly off.
    QPoint at(564, 226);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect room = screen->availableGeometry();
        constexpr int kFrame = 32; // title bar and borders the window manager adds
        at.setX(std::clamp(at.x(), room.left(), std::max(room.left(), room.right() - width() - kFrame)));
        at.setY(std::clamp(at.y(), room.top(), std::max(room.top(), room.bottom() - height() - kFrame)));
    }
    move(at);
    FormCreate();
}

TForm1::~TForm1() {
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::FormCreate() {
    tuvo::LoginState = 0;
    PageControl1->setCurrentIndex(0);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    SetLoginItemsEnabled(false);
    SetLoggedInLayout(false);
    m_quitInConnect->setVisible(!TrayAvailable());
}

void TForm1::Run(const std::function<void()>& command) {
    try {
        command();
    } catch (const std::exception& e) {
        tuvo::ui::ShowError(this, QString::fromUtf8(e.what()));
    } catch (...) {
        tuvo::ui::ShowError(this, QStringLiteral("unknown failure"));
    }
}

QSize TForm1::DesignedSize() const {
    const int menu = menuBar() ? menuBar()->sizeHint().height() : 0;
    return {193, 304 + menu};
}

bool TForm1::TrayAvailable() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TForm1::closeEvent(QCloseEvent* event) {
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

void TForm1::WatchTray() {
    const bool tray = TrayAvailable();
    m_quitInConnect->setVisible(!tray);
    // The tray host went away (a panel that crashed or restarted): the window must not stay
    // hidden with no icon to bring it back.
    if (!tray && m_hiddenInTray && isHidden())
        N13Click();
}

void TForm1::ShowForAnotherStart(const QString& token) {
    if (!isHidden() && !isMinimized())
        return;
    // The start that asked was given the right to take the focus; pass it on where the platform
    // reads it from the environment.
    if (!token.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
    N13Click();
}

// While logged out the window keeps its designed size and the login panel covers everything, so
// nothing behind it takes the focus.
void TForm1::SetLoggedInLayout(bool loggedIn) {
    if (loggedIn) {
        // The pages first, so that the cursor, leaving the hidden login edits, has somewhere to
        // go: it stayed in the hidden edit (and told screen readers so) while they were disabled.
        m_client->setEnabled(true);
        Login_Panel->setVisible(false);
        QWidget* cursor = focusWidget();
        if (cursor == nullptr || cursor == Login_Panel || Login_Panel->isAncestorOf(cursor))
            PageControl1->setFocus(Qt::OtherFocusReason);
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    } else {
        Login_Panel->setVisible(true);
        m_client->setEnabled(false);
        setFixedSize(DesignedSize());
        Login_Panel->raise();
    }
}

// The seven items a login enables, in their order.
void TForm1::SetLoginItemsEnabled(bool enabled) {
    for (int n : {16, 3, 6, 7, 8, 19, 20})
        N[n]->setEnabled(enabled);
}

void TForm1::Button3Click() {
    const std::optional<std::string> id = tuvo::ui::ToWire(Edit1->text());
    const std::optional<std::string> password = tuvo::ui::ToWire(Edit2->text());
    if (!id || tuvo::Trimmed(*id).empty()) {
        Edit1->setFocus();
        return;
    }
    if (!password || tuvo::Trimmed(*password).empty()) {
        Edit2->setFocus();
        return;
    }
    tuvo::Login(m_http, *id, *password, tuvo::ui::HooksFor(this), [this] { PostLogin(); });
    if (tuvo::LoginState == 1) {
        SetLoginItemsEnabled(true);
        SetLoggedInLayout(true);
        // What the member wrote before the program last died comes back as pads.
        tuvo::ui::ReopenDrafts(this, [form = QPointer<TForm1>(this)] {
            if (form)
                form->ReloadMemoList();
        });
    } else {
        Edit2->clear();
        Edit2->setFocus();
    }
}

void TForm1::PostLogin() {
    ReloadMemoList();
    QCoreApplication::processEvents();
    LoadPanes();
}

void TForm1::Memo_ButtonClick() {
    if (tuvo::LoginState == 1)
        ShowPad("0");
}

void TForm1::Reload_ButtonClick() {
    ReloadMemoList();
}

void TForm1::N19Click() {
    LogoutCommand();
}

void TForm1::N20Click() {
    LogoutCommand();
}

void TForm1::LogoutCommand() {
    if (tuvo::ui::AnyPadOpen()) {
        tuvo::ui::ShowMessage(this, QString::fromUtf8(kLogoutRefused));
        return;
    }
    resize(DesignedSize());
    tuvo::Logout();
    SetLoggedInLayout(false);
    SetLoginItemsEnabled(false);
    Edit2->clear();
    Edit2->setFocus();
}

void TForm1::N5Click() {
    close();
}

void TForm1::N13Click() {
    m_hiddenInTray = false;
    show();
    showNormal();
    raise();
    activateWindow();
}

void TForm1::N14Click() {
    if (tuvo::ui::AnyPadOpen()) {
        tuvo::ui::ShowMessage(this, QString::fromUtf8(kQuitRefused));
        return;
    }
    // exit, not quit: Qt's quit first asks every window to close, and this window's close only
    // hides it, which would call the quit off.
    QCoreApplication::exit(0);
}

void TForm1::TrayIcon1Click() {
    Memo_ButtonClick();
}
