// The three web panes, loaded at the first login, and the service's pages opened in the user's
// browser.
#include "MainWindow.h"

#include "SyncEngine.h"

#include "Dialogs.h"
#include "MemoProtocol.h"
#include "ServiceLink.h"
#include "TextOps.h"

#include <QChildEvent>
#include <QDesktopServices>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QTabWidget>
#include <QUrl>

namespace {

QUrl UrlOf(const std::string& url) {
    return QUrl::fromEncoded(QByteArray::fromStdString(url), QUrl::StrictMode);
}

// Shown in place of the panes when the browser engine cannot be loaded; the rest of the program
// works without it.
QWidget* Placeholder(const QString& reason, QWidget* parent) {
    auto* label = new QLabel(reason, parent);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// Keeps a widget and everything ever made inside it from taking the focus by Tab.
class OutOfTabOrder : public QObject {
public:
    explicit OutOfTabOrder(QWidget* root) : QObject(root) { Take(root); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if ((event->type() == QEvent::ChildAdded || event->type() == QEvent::ChildPolished) &&
            watched->isWidgetType()) {
            QObject* child = static_cast<QChildEvent*>(event)->child();
            if (child->isWidgetType())
                Take(static_cast<QWidget*>(child));
        }
        return false;
    }

private:
    void Take(QWidget* widget) {
        widget->setFocusPolicy(Qt::NoFocus);
        widget->removeEventFilter(this);
        widget->installEventFilter(this);
        for (QWidget* inside : widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            Take(inside);
    }
};

void KeepOutOfTabOrder(QWidget* root) {
    new OutOfTabOrder(root);
}

} // namespace

void MainWindow::LoadPanes() {
    if (!m_panesTried) {
        m_panesTried = true;
        QString error;
        m_paneProvider = m_paneLoader ? m_paneLoader(&error) : nullptr;
        const auto make = [&](tuvo::ui::PaneKind kind, QWidget* host, const char* name) {
            QWidget* pane = m_paneProvider ? m_paneProvider->CreatePane(kind, host)
                                           : Placeholder(QStringLiteral("웹 화면을 열 수 없습니다\n") + error, host);
            pane->setObjectName(QLatin1String(name));
            // The pane and the browser view inside it are named for assistive technology.
            const QString spoken = kind == tuvo::ui::PaneKind::Banner   ? QStringLiteral("광고")
                                   : kind == tuvo::ui::PaneKind::Notice ? QStringLiteral("공지")
                                                                        : QStringLiteral("링크");
            pane->setAccessibleName(spoken);
            for (QWidget* inside : pane->findChildren<QWidget*>())
                if (inside->accessibleName().isEmpty())
                    inside->setAccessibleName(spoken);
            host->layout()->addWidget(pane);
            return pane;
        };
        if (m_paneProvider) {
            m_paneProvider->SetNewWindowHandler([window = QPointer<MainWindow>(this)](const QUrl& url) {
                if (window)
                    window->Run([&] { window->OpenLinkInBrowser(url); });
            });
        }
        m_bannerPane = make(tuvo::ui::PaneKind::Banner, m_bannerPanel, "bannerPane");
        // The banner is for the eye: the keyboard's way passes it by, also through the widgets the
        // browser engine makes inside it later.
        KeepOutOfTabOrder(m_bannerPane);
        m_noticePane = make(tuvo::ui::PaneKind::Notice, m_noticePage, "noticePane");
        m_linksPane = make(tuvo::ui::PaneKind::Links, m_linksPage, "linksPane");
    }
    if (!m_paneProvider)
        return;

    const tuvo::ServiceConfig& config = m_engine->Config();
    tuvo::ServiceConfig banner = config;
    banner.host = tuvo::BareDomain(config.host);
    m_paneProvider->Navigate(m_bannerPane, UrlOf(tuvo::ServiceUrl(banner, tuvo::kBannerPath)));
    m_paneProvider->Navigate(m_noticePane, UrlOf(tuvo::ServiceUrl(config, tuvo::kNoticePath)));
    m_paneProvider->Navigate(m_linksPane, UrlOf(tuvo::ServiceUrl(config, tuvo::kLinksPath)));
}

void MainWindow::OpenInBrowser(std::string_view path) {
    const QUrl url = UrlOf(tuvo::ServiceUrl(m_engine->Config(), path));
    if (!QDesktopServices::openUrl(url))
        tuvo::ui::ShowError(this, QStringLiteral("웹 브라우저를 열 수 없습니다\r") + url.toString());
}

// A page in a pane that asks for a new window gets the member's browser. Only web addresses go
// there: a page must not start other programs through file:, mailto: or custom schemes.
void MainWindow::OpenLinkInBrowser(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return;
    if (!QDesktopServices::openUrl(url))
        tuvo::ui::ShowError(this, QStringLiteral("웹 브라우저를 열 수 없습니다\r") + url.toString());
}

void MainWindow::onJoin() {
    OpenInBrowser(tuvo::kJoinPath);
}

// The member ID goes in as query bytes, percent-encoded like every other value the program sends.
void MainWindow::onProfile() {
    OpenInBrowser(std::string(tuvo::kProfilePath) +
                  tuvo::EncodeQueryValue(LoggedInSession() ? LoggedInSession()->id : std::string()));
}

void MainWindow::onAbout() {
    OpenInBrowser(tuvo::kHelpPath);
}
