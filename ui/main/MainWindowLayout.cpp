// The main window's layout: the button bar, the page control, the banner panel and the login
// panel that covers them while logged out.
#include "MainWindow.h"

#include "Accessibility.h"
#include "MemoListView.h"
#include "WireSafeValidator.h"

#include <QEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProxyStyle>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

namespace {

// The password edit shows "*" for each character, whatever the style's own choice.
class StarPasswordStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_LineEdit_PasswordCharacter)
            return '*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

QFrame* MakePanel(const char* name, QWidget* parent) {
    auto* panel = new QFrame(parent);
    panel->setObjectName(QLatin1String(name));
    return panel;
}

QToolButton* MakeSpeedButton(const char* name, const QString& caption, const QString& glyph, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(QLatin1String(name));
    button->setText(caption);
    button->setIcon(TuvoPicture(glyph));
    button->setIconSize(QSize(20, 20));
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

// A tab page with its 3-pixel blank strip along the bottom.
QWidget* MakePage(const char* name, QWidget* parent) {
    auto* page = new QWidget(parent);
    page->setObjectName(QLatin1String(name));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 3);
    layout->setSpacing(0);
    return page;
}

} // namespace

void MainWindow::BuildLayout() {
    m_client = new QWidget(this);
    m_client->setObjectName(QStringLiteral("client"));
    m_client->setBackgroundRole(QPalette::Button);
    m_client->setAutoFillBackground(true);
    setCentralWidget(m_client);
    m_client->installEventFilter(this);

    auto* layout = new QVBoxLayout(m_client);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_topRule = MakePanel("topRule", m_client);
    m_topRule->setFrameStyle(QFrame::HLine | QFrame::Sunken);
    m_topRule->setFixedHeight(2);
    layout->addWidget(m_topRule);

    m_buttonBar = MakePanel("buttonBar", m_client);
    m_buttonBar->setFixedHeight(41);
    m_newMemoButton = MakeSpeedButton("newMemoButton", QStringLiteral("메모"), QStringLiteral("memo"), m_buttonBar);
    m_newMemoButton->setGeometry(1, 2, 64, 38);
    m_reloadButton = MakeSpeedButton("reloadButton", QStringLiteral("새로고침"), QStringLiteral("reload"), m_buttonBar);
    m_reloadButton->setGeometry(64, 2, 64, 38);
    layout->addWidget(m_buttonBar);

    m_pages = new QTabWidget(m_client);
    m_pages->setObjectName(QStringLiteral("pages"));
    m_pages->setTabPosition(QTabWidget::South);
    m_pages->setUsesScrollButtons(false);
    m_pages->setDocumentMode(true);
    m_noticePage = MakePage("noticePage", m_pages);
    m_memoPage = MakePage("memoPage", m_pages);
    m_linksPage = MakePage("linksPage", m_pages);
    m_pages->addTab(m_noticePage, QStringLiteral("처음"));
    m_pages->addTab(m_memoPage, QStringLiteral("메모"));
    m_pages->addTab(m_linksPage, QStringLiteral("링크"));
    BuildMemoList(m_memoPage);
    layout->addWidget(m_pages, 1);
    // The page stack and each page are named by their tab, so a screen reader says where it is.
    m_noticePage->setAccessibleName(QStringLiteral("처음"));
    m_memoPage->setAccessibleName(QStringLiteral("메모"));
    m_linksPage->setAccessibleName(QStringLiteral("링크"));
    if (auto* stack = m_pages->findChild<QStackedWidget*>()) {
        const auto nameStack = [this, stack] {
            stack->setAccessibleName(m_pages->tabText(m_pages->currentIndex()));
        };
        nameStack();
        connect(m_pages, &QTabWidget::currentChanged, stack, nameStack);
    }

    // Shown while the service cannot be reached or changes wait to be stored.
    m_connectionLine = new QLabel(m_client);
    m_connectionLine->setObjectName(QStringLiteral("connectionLine"));
    m_connectionLine->setContentsMargins(3, 1, 3, 1);
    m_connectionLine->setWordWrap(true);
    m_connectionLine->hide();
    layout->addWidget(m_connectionLine);

    m_bannerGap = MakePanel("bannerGap", m_client);
    m_bannerGap->setFixedHeight(5);
    layout->addWidget(m_bannerGap);

    m_bannerPanel = MakePanel("bannerPanel", m_client);
    m_bannerPanel->setFixedHeight(42);
    m_bannerPanel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    m_bannerPanel->setLineWidth(1);
    auto* bannerLayout = new QVBoxLayout(m_bannerPanel);
    bannerLayout->setContentsMargins(1, 1, 1, 1);
    layout->addWidget(m_bannerPanel);
}

void MainWindow::BuildLoginPanel() {
    // A child of the window, not of the client area, so it stays usable while the area behind
    // it is disabled.
    m_loginPanel = new QFrame(this);
    m_loginPanel->setObjectName(QStringLiteral("loginPanel"));
    m_loginPanel->setAutoFillBackground(true);
    m_loginPanel->setBackgroundRole(QPalette::Button);

    auto* frame = new QFrame(m_loginPanel);
    frame->setObjectName(QStringLiteral("loginFrame"));
    frame->setFrameStyle(QFrame::Box | QFrame::Plain);
    QPalette silver = frame->palette();
    silver.setColor(QPalette::WindowText, QColor(192, 192, 192));
    frame->setPalette(silver);
    // On a button-faced panel the foreground would otherwise be the button text colour.
    frame->setForegroundRole(QPalette::WindowText);
    frame->setGeometry(7, 7, 179, 203);

    auto* picture = new QLabel(m_loginPanel);
    picture->setObjectName(QStringLiteral("loginPicture"));
    picture->setGeometry(8, 8, 177, 201);
    picture->setPixmap(TuvoPicture(QStringLiteral("login")).pixmap(QSize(177, 201)));
    picture->setScaledContents(true);
    picture->setAccessibleName(QStringLiteral("투보"));

    auto* idLabel = new QLabel(QStringLiteral("아이디"), m_loginPanel);
    idLabel->setObjectName(QStringLiteral("idLabel"));
    idLabel->move(8, 228);
    auto* passwordLabel = new QLabel(QStringLiteral("암호"), m_loginPanel);
    passwordLabel->setObjectName(QStringLiteral("passwordLabel"));
    passwordLabel->move(8, 251);

    m_idEdit = new QLineEdit(m_loginPanel);
    m_idEdit->setObjectName(QStringLiteral("idEdit"));
    m_idEdit->setGeometry(48, 224, 89, 20);
    m_passwordEdit = new QLineEdit(m_loginPanel);
    m_passwordEdit->setObjectName(QStringLiteral("passwordEdit"));
    m_passwordEdit->setGeometry(48, 248, 89, 20);
    // The labels name the edits for assistive technology.
    idLabel->setBuddy(m_idEdit);
    passwordLabel->setBuddy(m_passwordEdit);
    auto* stars = new StarPasswordStyle();
    stars->setParent(m_passwordEdit);
    m_passwordEdit->setStyle(stars);
    m_passwordEdit->setEchoMode(QLineEdit::Password);
    // Both edits take the Korean input method, the password edit too.
    m_passwordEdit->setAttribute(Qt::WA_InputMethodEnabled, true);
    GuardEdit(m_idEdit);
    GuardEdit(m_passwordEdit);

    m_connectButton = new QPushButton(QStringLiteral("접속"), m_loginPanel);
    m_connectButton->setObjectName(QStringLiteral("connectButton"));
    m_connectButton->setGeometry(144, 224, 41, 45);

    m_joinLink = new QLabel(QStringLiteral("아이디가 없으면 클릭하세여!"), m_loginPanel);
    m_joinLink->setObjectName(QStringLiteral("joinLink"));
    m_joinLink->setGeometry(0, 280, 185, 17);
    m_joinLink->setAlignment(Qt::AlignCenter);
    m_joinLink->setCursor(Qt::PointingHandCursor);
    QFont underlined = m_joinLink->font();
    underlined.setUnderline(true);
    m_joinLink->setFont(underlined);
    QPalette blue = m_joinLink->palette();
    blue.setColor(QPalette::WindowText, Qt::blue);
    m_joinLink->setPalette(blue);
    m_joinLink->setForegroundRole(QPalette::WindowText);
    m_joinLink->installEventFilter(this);
    // Reached with Tab after the connect button, taken with Return or Space, as a link is.
    m_joinLink->setFocusPolicy(Qt::TabFocus);
    tuvo::ui::MarkAccessible(m_joinLink, tuvo::ui::AccessibleKind::Link);

    setTabOrder(m_idEdit, m_passwordEdit);
    setTabOrder(m_passwordEdit, m_connectButton);
    setTabOrder(m_connectButton, m_joinLink);
    m_loginPanel->setGeometry(0, 0, 193, 305);
}

// Characters code page 949 cannot carry (an emoji, say; every Hangul syllable fits) are refused as
// they are typed, with a short notice by the edit, so a login never sends a "?" in their place.
void MainWindow::GuardEdit(QLineEdit* edit) {
    edit->setValidator(new tuvo::ui::WireSafeValidator(
        [edit] {
            QToolTip::showText(edit->mapToGlobal(QPoint(0, edit->height())),
                               QStringLiteral("보낼 수 없는 글자입니다 (코드 페이지 949 밖의 글자)"), edit, {}, 3000);
        },
        edit));
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_client && event->type() == QEvent::Resize) {
        // The login panel covers the whole client area.
        m_loginPanel->setGeometry(m_client->geometry());
    } else if (watched == m_joinLink && event->type() == QEvent::MouseButtonRelease &&
               static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        Run([this] { onJoin(); });
        return true;
    } else if (watched == m_joinLink && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
            Run([this] { onJoin(); });
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}
