// The main window's life: closing to the tray, coming back, logging out and quitting, the tray
// click, and the service's pages opened in the user's browser.
#include "UiTestSupport.h"

#include "Accessibility.h"
#include "MainWindow.h"
#include "MemoProtocol.h"
#include "PadLookup.h"
#include "ServiceConfig.h"
#include "SyncEngine.h"
#include "UiSupport.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyleHints>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QWindow>

using tuvo::test::FakeService;

namespace {

// Stands in for a memo pad the program opened: titled as one, and known to the engine as open.
class MemoPad : public QWidget {
    Q_OBJECT

public:
    MemoPad(MainWindow& form, const std::string& memoKey) {
        setWindowTitle(tuvo::ui::PadTitle(memoKey));
        form.Engine().Pads().Add(memoKey, this);
        show();
    }
};

// A main window that may be told whether a tray host is there.
class TrayForm : public MainWindow {
public:
    using MainWindow::MainWindow;
    bool trayAvailable = false;

protected:
    bool TrayAvailable() const override { return trayAvailable; }
};

} // namespace

class UrlCatcher : public QObject {
    Q_OBJECT

public:
    QList<QUrl> urls;

public Q_SLOTS:
    void open(const QUrl& url) { urls << url; }
};

class TestMainWindowWindow : public QObject {
    Q_OBJECT

private:
    struct LoggedIn {
        tuvo::test::UiFixture fixture;
        tuvo::test::FakePaneProvider panes;
        TrayForm form{fixture.Config(), tuvo::test::LoaderFor(&panes)};

        LoggedIn() { tuvo::test::LogInThroughPanel(form, fixture.service(), {{"one", "d1", "1", "2"}}); }
        QAction* item(const char* name) { return form.findChild<QAction*>(QLatin1String(name)); }
    };

private Q_SLOTS:
    void init() { QVERIFY(!tuvo::ui::AnyPadOpen()); }

    void closeHidesToTrayOrMinimisesWithoutOne_data() {
        QTest::addColumn<bool>("tray");
        QTest::newRow("tray host") << true;
        QTest::newRow("no tray host") << false;
    }
    void closeHidesToTrayOrMinimisesWithoutOne() {
        QFETCH(bool, tray);
        LoggedIn w;
        w.form.trayAvailable = tray;
        MemoPad pad(w.form, "1");
        QSignalSpy quitting(qApp, &QCoreApplication::aboutToQuit);

        w.item("closeAction")->trigger();
        if (tray) {
            QVERIFY(!w.form.isVisible());
        } else {
            QVERIFY(w.form.isVisible());
            QVERIFY(w.form.isMinimized());
        }
        // Pads stay on screen; the program goes on, still logged in.
        QVERIFY(pad.isVisible());
        QVERIFY(w.form.LoggedInSession().has_value());
        QCOMPARE(quitting.count(), 0);

        w.item("showAction")->trigger();
        QVERIFY(w.form.isVisible());
        QVERIFY(!w.form.isMinimized());
    }

    // Without a tray host 끝내기 is in 접속 too; a window hidden in the tray comes back when the
    // tray goes away; another start of the program shows a hidden or minimised window.
    void windowStaysWithinReachWithoutATray() {
        LoggedIn w;
        auto* quit = w.item("quitInConnectAction");
        QVERIFY(quit);
        QCOMPARE(quit->text(), QStringLiteral("끝내기"));
        QVERIFY(w.item("connectMenuAction")->menu()->actions().contains(quit));
        w.form.trayAvailable = true;
        QTRY_VERIFY_WITH_TIMEOUT(!quit->isVisible(), 10000);
        w.form.trayAvailable = false;
        QTRY_VERIFY_WITH_TIMEOUT(quit->isVisible(), 10000);

        w.form.trayAvailable = true;
        w.item("closeAction")->trigger();
        QVERIFY(!w.form.isVisible());
        w.form.trayAvailable = false; // the panel holding the tray crashed
        QTRY_VERIFY_WITH_TIMEOUT(w.form.isVisible(), 10000);
        QVERIFY(!w.form.isMinimized());

        w.form.trayAvailable = true;
        w.item("closeAction")->trigger();
        QVERIFY(!w.form.isVisible());
        w.form.ShowForAnotherStart();
        QVERIFY(w.form.isVisible());
        w.form.showMinimized();
        w.form.ShowForAnotherStart();
        QVERIFY(!w.form.isMinimized());
        // On screen already: nothing changes.
        const QRect before = w.form.geometry();
        w.form.ShowForAnotherStart();
        QVERIFY(w.form.isVisible());
        QCOMPARE(w.form.geometry(), before);
    }

    void logoutAndQuitRefusedWhilePadOpen_data() {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("message");
        QTest::newRow("logout, main menu") << "logoutAction"
                                           << "작성중인 메모가 있습니다\n\n메모들을 닫으신 다음 로그아웃 하세요";
        QTest::newRow("logout, tray menu") << "trayLogoutAction"
                                           << "작성중인 메모가 있습니다\n\n메모들을 닫으신 다음 로그아웃 하세요";
        QTest::newRow("quit") << "quitAction"
                              << "작성중인 메모가 있습니다\n\n메모들을 닫으신 다음 종료하세요";
        QTest::newRow("quit, 접속 menu without a tray")
            << "quitInConnectAction"
            << "작성중인 메모가 있습니다\n\n메모들을 닫으신 다음 종료하세요";
    }
    void logoutAndQuitRefusedWhilePadOpen() {
        QFETCH(QString, item);
        QFETCH(QString, message);
        LoggedIn w;
        MemoPad pad(w.form, "0");
        QSignalSpy quitting(qApp, &QCoreApplication::aboutToQuit);

        w.item(item.toLatin1().constData())->trigger();
        QCOMPARE(w.fixture.messages(), QStringList{message});
        QVERIFY(w.form.LoggedInSession().has_value());
        QVERIFY(!w.form.findChild<QWidget*>(QStringLiteral("loginPanel"))->isVisible());
        QVERIFY(w.item("logoutAction")->isEnabled());
        QVERIFY(pad.isVisible());
        QCoreApplication::processEvents();
        QCOMPARE(quitting.count(), 0);
    }

    void logoutShowsThePanelAndKeepsTheList() {
        LoggedIn w;
        w.form.resize(400, 500);
        w.item("trayLogoutAction")->trigger();

        QVERIFY(w.fixture.messages().isEmpty());
        QVERIFY(!w.form.LoggedInSession().has_value());
        QVERIFY(w.form.findChild<QWidget*>(QStringLiteral("loginPanel"))->isVisible());
        for (const char* name : {"trayNewMemoAction", "profileAction", "memoMenuAction", "newMemoAction",
                                 "reloadAction", "logoutAction", "trayLogoutAction"})
            QVERIFY2(!w.item(name)->isEnabled(), name);
        QCOMPARE(w.form.findChild<QLineEdit*>(QStringLiteral("idEdit"))->text(), QStringLiteral("kim"));
        QVERIFY(w.form.findChild<QLineEdit*>(QStringLiteral("passwordEdit"))->text().isEmpty());
        QCOMPARE(w.form.findChild<QTableView*>(QStringLiteral("memoList"))->model()->rowCount(), 1);
        // Back to the designed size, and no resizing while logged out.
        QCOMPARE(w.form.size(), w.form.DesignedSize());
        QCOMPARE(w.form.minimumSize(), w.form.maximumSize());
        QCOMPARE(w.fixture.service().RequestCount(), std::size_t{0});
    }

    // The title bar offers no maximise while the window has its fixed size, nor at its designed
    // width once logged in (some title bars give the close button up for it); made wider, it does.
    // The shown window's native window carries the hints, without being made anew.
    void maximiseOfferedOnlyWhereTheTitleBarHasRoom() {
        tuvo::test::UiFixture fixture;
        tuvo::test::FakePaneProvider panes;
        TrayForm form(fixture.Config(), tuvo::test::LoaderFor(&panes));
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QWindow* native = form.windowHandle();
        const auto offered = [&form, native](Qt::WindowType hint) {
            return form.windowFlags().testFlag(hint) && native->flags().testFlag(hint);
        };
        QVERIFY(!offered(Qt::WindowMaximizeButtonHint));
        QVERIFY(offered(Qt::WindowMinimizeButtonHint));
        QVERIFY(offered(Qt::WindowCloseButtonHint));

        tuvo::test::LogInThroughPanel(form, fixture.service(), {{"one", "d1", "1", "2"}});
        QVERIFY(form.LoggedInSession().has_value());
        QCOMPARE(form.width(), form.DesignedSize().width());
        QVERIFY(!offered(Qt::WindowMaximizeButtonHint));
        form.resize(form.DesignedSize() + QSize(200, 100));
        QTRY_VERIFY(offered(Qt::WindowMaximizeButtonHint));
        QVERIFY(offered(Qt::WindowCloseButtonHint));
        QCOMPARE(form.windowHandle(), native);
        QVERIFY(form.isVisible());

        form.findChild<QAction*>(QStringLiteral("logoutAction"))->trigger();
        QVERIFY(!offered(Qt::WindowMaximizeButtonHint));
        QVERIFY(offered(Qt::WindowCloseButtonHint));
        QVERIFY(form.isVisible());
    }

    void trayClickOpensNewMemoPadsOnlyWhileLoggedIn() {
        // Logged out: nothing.
        {
            tuvo::test::UiFixture fixture;
            tuvo::test::FakePaneProvider panes;
            MainWindow form(fixture.Config(), tuvo::test::LoaderFor(&panes));
            auto* tray = form.findChild<QSystemTrayIcon*>(QStringLiteral("trayIcon"));
            QVERIFY(tray);
            Q_EMIT tray->activated(QSystemTrayIcon::Trigger);
            QVERIFY(!tuvo::ui::AnyPadOpen());
        }
        LoggedIn w;
        auto* tray = w.form.findChild<QSystemTrayIcon*>(QStringLiteral("trayIcon"));
        const auto newPads = [] {
            QList<QWidget*> pads;
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (tuvo::ui::IsPadWindow(top) && top->isVisible() && top->windowTitle() == tuvo::ui::PadTitle("0"))
                    pads << top;
            }
            return pads;
        };
        // The desktop's double-click time, long while two clicks must count as one (building the
        // first pad takes time on a loaded machine) and short where a later click must count on
        // its own, so no wall-clock wait decides the outcome.
        QStyleHints* hints = QGuiApplication::styleHints();
        const int interval = hints->mouseDoubleClickInterval();
        const auto doubleClickTime = [hints](int ms) {
            hints->setMouseDoubleClickInterval(ms);
        };
        doubleClickTime(60'000);
        // A double click as Qt reports it (a click, then a double click): one new-memo pad.
        Q_EMIT tray->activated(QSystemTrayIcon::Trigger);
        Q_EMIT tray->activated(QSystemTrayIcon::DoubleClick);
        QCOMPARE(newPads().size(), 1);
        // As a tray host may report it, two clicks in quick succession: still one.
        doubleClickTime(1);
        QTest::qWait(20);
        Q_EMIT tray->activated(QSystemTrayIcon::Trigger);
        doubleClickTime(60'000);
        Q_EMIT tray->activated(QSystemTrayIcon::Trigger);
        QCOMPARE(newPads().size(), 2);
        // A later click is a click of its own.
        doubleClickTime(1);
        QTest::qWait(20);
        Q_EMIT tray->activated(QSystemTrayIcon::Trigger);
        doubleClickTime(interval);
        const QList<QWidget*> pads = newPads();
        QCOMPARE(pads.size(), 3);
        for (QWidget* pad : pads) {
            // Empty, so they close without a request.
            pad->close();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Assistive technology gets a Korean name, a fitting role and, where a control acts, an action
    // for each control of the window; the memo table names its columns, the hidden ones too.
    void accessibleNamesRolesAndActions() {
        tuvo::ui::InstallAccessibility();
        LoggedIn w;
        struct Row {
            const char* object;
            QAccessible::Role role;
            QString name;
            QString action;
        };
        const Row rows[] = {
            {"idEdit", QAccessible::EditableText, QStringLiteral("아이디"), {}},
            {"passwordEdit", QAccessible::EditableText, QStringLiteral("암호"), {}},
            {"loginPicture", QAccessible::Graphic, QStringLiteral("투보"), {}},
            {"joinLink", QAccessible::Link, QStringLiteral("아이디가 없으면 클릭하세여!"), QStringLiteral("Press")},
            {"connectButton", QAccessible::Button, QStringLiteral("접속"), QStringLiteral("Press")},
            {"memoList", QAccessible::List, QStringLiteral("메모 목록"), {}},
        };
        for (const Row& row : rows) {
            QWidget* widget = w.form.findChild<QWidget*>(QLatin1String(row.object));
            QVERIFY2(widget, row.object);
            QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
            QVERIFY2(face, row.object);
            QCOMPARE(face->role(), row.role);
            QCOMPARE(face->text(QAccessible::Name), row.name);
            if (!row.action.isEmpty()) {
                QVERIFY2(face->actionInterface(), row.object);
                QVERIFY2(face->actionInterface()->actionNames().contains(row.action), row.object);
            }
        }
        // A list of rows, each said whole, where the hidden key and colour are no items of their own.
        auto* view = w.form.findChild<QTableView*>(QStringLiteral("memoList"));
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(view);
        QCOMPARE(list->childCount(), view->model()->rowCount());
        QVERIFY(list->childCount() > 0);
        QCOMPARE(list->child(0)->role(), QAccessible::ListItem);
        const QString first = list->child(0)->text(QAccessible::Name);
        QVERIFY2(first.startsWith(view->model()->index(0, 0).data().toString() + QStringLiteral(", ")),
                 qPrintable(first));
        QVERIFY2(first.endsWith(QStringLiteral("%1개 중 1번째").arg(list->childCount())), qPrintable(first));
        QVERIFY(!view->tabKeyNavigation());
    }

    // A tab says it has the focus only while its bar has it: not while logged out, when the pages
    // are disabled under the login panel, nor while the memo list has the cursor. A login leaves
    // the cursor nowhere hidden.
    void tabsHoldTheFocusOnlyWithTheirBar() {
        tuvo::ui::InstallAccessibility();
        tuvo::test::UiFixture fixture;
        tuvo::test::FakePaneProvider panes;
        TrayForm form{fixture.Config(), tuvo::test::LoaderFor(&panes)};
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        auto* bar = form.findChild<QTabWidget*>(QStringLiteral("pages"))->tabBar();
        QAccessibleInterface* tabs = QAccessible::queryAccessibleInterface(bar);
        QCOMPARE(tabs->role(), QAccessible::PageTabList);
        const auto focusedTabs = [&] {
            QStringList names;
            for (int i = 0; i < tabs->childCount(); ++i) {
                QAccessibleInterface* tab = tabs->child(i);
                if (tab->role() == QAccessible::PageTab && tab->state().focused)
                    names << tab->text(QAccessible::Name);
            }
            return names;
        };
        QCOMPARE(tabs->child(1)->text(QAccessible::Name), QStringLiteral("메모"));
        QVERIFY(tabs->child(0)->state().disabled);
        QCOMPARE(focusedTabs(), QStringList());

        // The cursor leaves the login edits with them, for the pages.
        QTRY_VERIFY(form.findChild<QWidget*>(QStringLiteral("idEdit"))->hasFocus());
        tuvo::test::LogInThroughPanel(form, fixture.service(), {{"one", "d1", "1", "2"}});
        QVERIFY(form.focusWidget() != nullptr);
        QVERIFY(form.focusWidget()->isVisible());
        QVERIFY(form.focusWidget()->isEnabled());
        bar->setFocus();
        QTRY_VERIFY(bar->hasFocus());
        QCOMPARE(focusedTabs(), QStringList{bar->tabText(bar->currentIndex())});
        tabs->child(1)->actionInterface()->doAction(QStringLiteral("Press"));
        QCOMPARE(bar->currentIndex(), 1);
        QCOMPARE(focusedTabs(), QStringList{QStringLiteral("메모")});
        form.findChild<QWidget*>(QStringLiteral("memoList"))->setFocus();
        QTRY_VERIFY(!bar->hasFocus());
        QCOMPARE(focusedTabs(), QStringList());
    }

    // Message boxes speak Korean to the end: their standard buttons too.
    void messageBoxButtonsReadKorean() {
        QVERIFY2(tuvo::ui::InstallKoreanQtTexts(), "Qt's Korean translation (qt6-translations-l10n) is missing");
        QMessageBox box(QMessageBox::Information, QString(), QStringLiteral("x"),
                        QMessageBox::Ok | QMessageBox::Cancel);
        QCOMPARE(box.button(QMessageBox::Ok)->text(), QStringLiteral("확인"));
        QCOMPARE(box.button(QMessageBox::Cancel)->text(), QStringLiteral("취소"));
    }

    void servicePagesOpenInTheBrowser() {
        LoggedIn w;
        UrlCatcher catcher;
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
        w.item("joinAction")->trigger();
        w.item("profileAction")->trigger();
        w.item("aboutAction")->trigger();
        w.item("trayAboutAction")->trigger();
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));

        const tuvo::ServiceConfig config = tuvo::BuiltInServiceConfig();
        const QString base = QStringLiteral("%1://%2:%3")
                                 .arg(QLatin1String(tuvo::SchemeName(config.scheme)))
                                 .arg(QString::fromStdString(config.host))
                                 .arg(config.port);
        QCOMPARE(catcher.urls, (QList<QUrl>{
                                   QUrl(base + QStringLiteral("/login/join.htm")),
                                   QUrl(base + QStringLiteral("/login/modify.php?ID=kim")),
                                   QUrl(base + QStringLiteral("/util/help_tuvo.php?VERSION=0.9x")),
                                   QUrl(base + QStringLiteral("/util/help_tuvo.php?VERSION=0.9x")),
                               }));
        QVERIFY(w.fixture.messages().isEmpty());
    }

    // A page in a pane asks for a new window: web addresses go to the member's browser, other
    // schemes nowhere, and nothing is shown for them.
    void paneNewWindowsOpenInTheBrowser() {
        LoggedIn w;
        QVERIFY(w.panes.newWindow);
        UrlCatcher catcher;
        const QStringList schemes{QStringLiteral("http"),   QStringLiteral("https"), QStringLiteral("file"),
                                  QStringLiteral("mailto"), QStringLiteral("ftp"),   QStringLiteral("javascript"),
                                  QStringLiteral("tuvo"),   QStringLiteral("custom")};
        for (const QString& scheme : schemes)
            QDesktopServices::setUrlHandler(scheme, &catcher, "open");
        for (const char* url : {"http://127.0.0.1:8080/login/join.htm", "HTTPS://example.invalid/a?b=1",
                                "file:///etc/passwd", "mailto:kim@example.invalid", "ftp://example.invalid/x",
                                "javascript:alert(1)", "tuvo://open", "custom:thing", "not a url at all"})
            w.panes.newWindow(QUrl(QString::fromLatin1(url)));
        for (const QString& scheme : schemes)
            QDesktopServices::unsetUrlHandler(scheme);
        QCOMPARE(catcher.urls, (QList<QUrl>{QUrl(QStringLiteral("http://127.0.0.1:8080/login/join.htm")),
                                            QUrl(QStringLiteral("https://example.invalid/a?b=1"))}));
        QVERIFY(w.fixture.messages().isEmpty());
        QVERIFY(w.panes.navigations.size() == 3);
    }

    void browserThatWillNotOpenIsReported() {
        // The offscreen platform has no browser to hand addresses to.
        LoggedIn w;
        w.item("aboutAction")->trigger();
        QCOMPARE(w.fixture.icons().size(), std::size_t{1});
        QCOMPARE(w.fixture.icons()[0], QMessageBox::Critical);
        QVERIFY(w.fixture.messages()[0].contains(QStringLiteral("/util/help_tuvo.php?VERSION=0.9x")));
    }
};

QTEST_MAIN(TestMainWindowWindow)
#include "test_main_window_window.moc"
