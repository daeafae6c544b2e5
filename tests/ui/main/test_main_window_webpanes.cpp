// The real browser panes, loaded from their plugin the way the window loads them at login.
#include "UiTestSupport.h"

#include "WebPanes.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

class TestMainWindowWebPanes : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void panesLoadTheirPages() {
        tuvo::test::FakeService service;
        service.SetHandler([](const std::string&) {
            return tuvo::test::FakeService::Status("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8",
                                                   "<html><head><title>notice</title></head><body>공지 "
                                                   "<a id=\"join\" href=\"/login/join.htm\" "
                                                   "target=\"_blank\">가입</a></body></html>");
        });
        QString error;
        tuvo::ui::PaneProvider* provider = tuvo::ui::PluginPaneLoader()(&error);
        QVERIFY2(provider, qPrintable(error));

        QWidget host;
        host.resize(200, 300);
        QWidget* banner = provider->CreatePane(tuvo::ui::PaneKind::Banner, &host);
        QWidget* notice = provider->CreatePane(tuvo::ui::PaneKind::Notice, &host);
        notice->move(0, 50);
        host.show();
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(service.port());
        provider->Navigate(banner, QUrl(base + QStringLiteral("/tuvo/ad.php")));
        provider->Navigate(notice, QUrl(base + QStringLiteral("/tuvo/notice.php?VERSION=0.9x")));

        // Both pages are asked for (the engine may also ask for an icon).
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                bool ad = false;
                bool note = false;
                for (const std::string& request : service.Requests()) {
                    const std::string target = tuvo::test::FakeService::TargetOf(request);
                    ad |= target == "/tuvo/ad.php";
                    note |= target == "/tuvo/notice.php?VERSION=0.9x";
                }
                return ad && note;
            }(),
            30000);

        // Links that ask for a new window, followed as a click and as a script would: the addresses
        // reach the handler, and the pane keeps its page.
        auto* view = notice->findChild<QWebEngineView*>();
        QVERIFY(view);
        QTRY_COMPARE_WITH_TIMEOUT(view->page()->title(), QStringLiteral("notice"), 30000);
        QList<QUrl> asked;
        provider->SetNewWindowHandler([&asked](const QUrl& url) { asked << url; });
        QSignalSpy loads(view->page(), &QWebEnginePage::loadStarted);
        view->page()->runJavaScript(QStringLiteral("document.getElementById('join').click();"
                                                   "window.open('/util/help_tuvo.php?VERSION=0.9x');"));
        QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 2, 30000);
        QCOMPARE(asked[0], QUrl(base + QStringLiteral("/login/join.htm")));
        QCOMPARE(asked[1], QUrl(base + QStringLiteral("/util/help_tuvo.php?VERSION=0.9x")));
        // A script run after the clicks answers only once the page has handled them, so a
        // navigation of the pane itself would have started by then.
        bool answered = false;
        view->page()->runJavaScript(QStringLiteral("location.href"), [&answered](const QVariant&) { answered = true; });
        QTRY_VERIFY_WITH_TIMEOUT(answered, 30000);
        QCOMPARE(loads.count(), 0);
        QCOMPARE(view->url(), QUrl(base + QStringLiteral("/tuvo/notice.php?VERSION=0.9x")));
        for (const std::string& request : service.Requests()) {
            const std::string target = tuvo::test::FakeService::TargetOf(request);
            QVERIFY2(target != "/login/join.htm" && target.rfind("/util/", 0) != 0, target.c_str());
        }

        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 provider->Navigate(notice, QUrl(QStringLiteral("http://[broken"))));
        QWidget notAPane;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, provider->Navigate(&notAPane, QUrl(base)));
    }
};

int main(int argc, char* argv[]) {
    // As in the program: said before the application exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestMainWindowWebPanes test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_main_window_webpanes.moc"
