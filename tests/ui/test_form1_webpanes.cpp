// The real browser panes, loaded from their plugin the way the window loads them at login.
#include "UiTestSupport.h"

#include "WebPanes.h"

#include <QApplication>
#include <QTest>
#include <QUrl>
#include <QWidget>

// Runs the plugin's panes against a local HTTP service and judges them by the requests that arrive
// there, not by what is drawn.
class TestForm1WebPanes : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void panesLoadTheirPages() {
        tuvo::test::FakeService service;
        // Each request gets the same page, so only the request target tells the two panes apart.
        service.SetHandler([](const std::string&) {
            return tuvo::test::FakeService::Status("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8",
                                                   "<html><body>공지</body></html>");
        });
        QString error;
        // PluginPaneLoader() returns a callable, and the second call does the loading. A null
        // provider is the failure sign, with the reason in error.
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
                // The lambda runs again at each poll and rescans the requests from the start, so
                // the order of arrival and extra requests do not matter. Both flags must hold in
                // the same pass.
                bool ad = false;
                bool note = false;
                for (const std::string& request : service.Requests()) {
                    const std::string target = tuvo::test::FakeService::TargetOf(request);
                    ad |= target == "/tuvo/ad.php";
                    // The query is part of the comparison: a pane that dropped VERSION would fail.
                    note |= target == "/tuvo/notice.php?VERSION=0.9x";
                }
                return ad && note;
            }(),
            30000);

        // The unclosed bracket makes the QUrl invalid, so a real pane must refuse it by throwing.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 provider->Navigate(notice, QUrl(QStringLiteral("http://[broken"))));
        QWidget notAPane;
        // Here the address is good and the widget is wrong: Navigate must reject a widget that
        // CreatePane did not make.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, provider->Navigate(&notAPane, QUrl(base)));
    }
};

int main(int argc, char* argv[]) {
    // As in the program: said before the application exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestForm1WebPanes test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_form1_webpanes.moc"
