// The main window's layout: the button bar, the page control, the banner panel and the login
// panel that covers them while logged out.
#include "Unit1.h"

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
    button->setIcon(QIcon(glyph));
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

void TForm1::BuildLayout() {
    m_client = new QWidget(this);
    m_client->setObjectName(QStringLiteral("Client"));
    m_client->setBackgroundRole(QPalette::Button);
    m_client->setAutoFillBackground(true);
    setCentralWidget(m_client);
    m_client->installEventFilter(this);

    auto* layout = new QVBoxLayout(m_client);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    Panel4 = MakePanel("Panel4", m_client);
    Panel4->setFrameStyle(QFrame::HLine | QFrame::Sunken);
    Panel4->setFixedHeight(2);
    layout->addWidget(Panel4);

    Panel2 = MakePanel("Panel2", m_client);
    Panel2->setFixedHeight(41);
    Memo_Button = MakeSpeedButton("Memo_Button", QStringLiteral("메모"), QStringLiteral(":/tuvo/memo.svg"), Panel2);
    Memo_Button->setGeometry(1, 2, 64, 38);
    Reload_Button =
        MakeSpeedButton("Reload_Button", QStringLiteral("새로고침"), QStringLiteral(":/tuvo/reload.svg"), Panel2);
    Reload_Button->setGeometry(64, 2, 64, 38);
    layout->addWidget(Panel2);

    PageControl1 = new QTabWidget(m_client);
    PageControl1->setObjectName(QStringLiteral("PageControl1"));
    PageControl1->setTabPosition(QTabWidget::South);
    PageControl1->setUsesScrollButtons(false);
    PageControl1->setDocumentMode(true);
    TabSheet1 = MakePage("TabSheet1", PageControl1);
    TabSheet2 = MakePage("TabSheet2", PageControl1);
    TabSheet3 = MakePage("TabSheet3", PageControl1);
    PageControl1->addTab(TabSheet1, QStringLiteral("처음"));
    PageControl1->addTab(TabSheet2, QStringLiteral("메모"));
    PageControl1->addTab(TabSheet3, QStringLiteral("링크"));
    BuildMemolist(TabSheet2);
    layout->addWidget(PageControl1, 1);

    Panel3 = MakePanel("Panel3", m_client);
    Panel3->setFixedHeight(5);
    layout->addWidget(Panel3);

    Panel1 = MakePanel("Panel1", m_client);
    Panel1->setFixedHeight(42);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel1->setLineWidth(1);
    auto* bannerLayout = new QVBoxLayout(Panel1);
    bannerLayout->setContentsMargins(1, 1, 1, 1);
    layout->addWidget(Panel1);
}

void TForm1::BuildLoginPanel() {
    // A child of the window, not of the client area, so it stays usable while the area behind
    // it is disabled.
    Login_Panel = new QFrame(this);
    Login_Panel->setObjectName(QStringLiteral("Login_Panel"));
    Login_Panel->setAutoFillBackground(true);
    Login_Panel->setBackgroundRole(QPalette::Button);

    auto* shape1 = new QFrame(Login_Panel);
    shape1->setObjectName(QStringLiteral("Shape1"));
    shape1->setFrameStyle(QFrame::Box | QFrame::Plain);
    QPalette silver = shape1->palette();
    silver.setColor(QPalette::WindowText, QColor(192, 192, 192));
    shape1->setPalette(silver);
    // On a button-faced panel the foreground would otherwise be the button text colour.
    shape1->setForegroundRole(QPalette::WindowText);
    shape1->setGeometry(7, 7, 179, 203);

    auto* image1 = new QLabel(Login_Panel);
    image1->setObjectName(QStringLiteral("Image1"));
    image1->setGeometry(8, 8, 177, 201);
    image1->setPixmap(QIcon(QStringLiteral(":/tuvo/login.svg")).pixmap(QSize(177, 201)));
    image1->setScaledContents(true);
    image1->setAccessibleName(QStringLiteral("투보"));

    auto* label1 = new QLabel(QStringLiteral("아이디"), Login_Panel);
    label1->setObjectName(QStringLiteral("Label1"));
    label1->move(8, 228);
    auto* label2 = new QLabel(QStringLiteral("암호"), Login_Panel);
    label2->setObjectName(QStringLiteral("Label2"));
    label2->move(8, 251);

    Edit1 = new QLineEdit(Login_Panel);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setGeometry(48, 224, 89, 20);
    Edit2 = new QLineEdit(Login_Panel);
    Edit2->setObjectName(QStringLiteral("Edit2"));
    Edit2->setGeometry(48, 248, 89, 20);
    // The labels name the edits for assistive technology.
    label1->setBuddy(Edit1);
    label2->setBuddy(Edit2);
    auto* stars = new StarPasswordStyle();
    stars->setParent(Edit2);
    Edit2->setStyle(stars);
    Edit2->setEchoMode(QLineEdit::Password);
    // Both edits take the Korean input method, the password edit too.
    Edit2->setAttribute(Qt::WA_InputMethodEnabled, true);
    GuardEdit(Edit1);
    GuardEdit(Edit2);

    Button3 = new QPushButton(QStringLiteral("접속"), Login_Panel);
    Button3->setObjectName(QStringLiteral("Button3"));
    Button3->setGeometry(144, 224, 41, 45);

    Label3 = new QLabel(QStringLiteral("아이디가 없으면 클릭하세여!"), Login_Panel);
    Label3->setObjectName(QStringLiteral("Label3"));
    Label3->setGeometry(0, 280, 185, 17);
    Label3->setAlignment(Qt::AlignCenter);
    Label3->setCursor(Qt::PointingHandCursor);
    QFont underlined = Label3->font();
    underlined.setUnderline(true);
    Label3->setFont(underlined);
    QPalette blue = Label3->palette();
    blue.setColor(QPalette::WindowText, Qt::blue);
    Label3->setPalette(blue);
    Label3->setForegroundRole(QPalette::WindowText);
    Label3->installEventFilter(this);
    // Reached with Tab after the connect button, taken with Return or Space, as a link is.
    Label3->setFocusPolicy(Qt::TabFocus);
    tuvo::ui::MarkAccessible(Label3, tuvo::ui::AccessibleKind::Link);

    setTabOrder(Edit1, Edit2);
    setTabOrder(Edit2, Button3);
    setTabOrder(Button3, Label3);
    Login_Panel->setGeometry(0, 0, 193, 305);
}

// Characters code page 949 cannot carry (an emoji, say; every Hangul syllable fits) are refused as
// they are typed, with a short notice by the edit, so a login never sends a "?" in their place.
void TForm1::GuardEdit(QLineEdit* edit) {
    edit->setValidator(new tuvo::ui::WireSafeValidator(
        [edit] {
            QToolTip::showText(edit->mapToGlobal(QPoint(0, edit->height())),
                               QStringLiteral("보낼 수 없는 글자입니다 (코드 페이지 949 밖의 글자)"), edit, {}, 3000);
        },
        edit));
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_client && event->type() == QEvent::Resize) {
        // The login panel covers the whole client area.
        Login_Panel->setGeometry(m_client->geometry());
    } else if (watched == Label3 && event->type() == QEvent::MouseButtonRelease &&
               static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        Run([this] { N2Click(); });
        return true;
    } else if (watched == Label3 && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
            Run([this] { N2Click(); });
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}
