// The login panel: what is sent, what is shown, and what a login changes in the window.
#include "UiTestSupport.h"

#include "Dialogs.h"
#include "MainWindow.h"
#include "MemoClient.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolTip>

using tuvo::test::FakeService;

namespace {

// Child object names of the actions that stay disabled until a login succeeds. The order here
// carries no rule: the tests only walk the array or connect by name, and
// successfulLoginOpensTheWindow spells out the expected order of enabling itself.
const char* const kLoginItems[] = {"trayNewMemoAction", "profileAction", "memoMenuAction",  "newMemoAction",
                                   "reloadAction",      "logoutAction",  "trayLogoutAction"};

} // namespace

// Drives a real MainWindow against a FakeService. A test queues the replies it needs before the
// login click, in the order the requests will go out (login, then list), waits until the window is
// idle, and then reads widgets, messages and recorded requests. Every test builds its own fixture
// and window, so no state passes from one to the next.
class TestMainWindowLogin : public QObject {
    Q_OBJECT

private:
    // Member order matters. The form's pane loader is given the address of panes, so panes is
    // built before the form and destroyed after it, and the pointers below are looked up in a form
    // that already exists. A test declares its UiFixture before its Window, since the form is
    // built from the fixture's configuration.
    struct Window {
        tuvo::test::FakePaneProvider panes;
        MainWindow form;
        QLineEdit* edit1 = form.findChild<QLineEdit*>(QStringLiteral("idEdit"));
        QLineEdit* edit2 = form.findChild<QLineEdit*>(QStringLiteral("passwordEdit"));
        QWidget* panel = form.findChild<QWidget*>(QStringLiteral("loginPanel"));
        QTableView* list = form.findChild<QTableView*>(QStringLiteral("memoList"));

        explicit Window(const tuvo::test::UiFixture& fixture) : form(fixture.Config(), tuvo::test::LoaderFor(&panes)) {
            form.show();
            QApplication::setActiveWindow(&form);
        }
        // Gives null for a name the form does not have, and callers dereference the result at
        // once, so a renamed action crashes the test instead of failing a check.
        QAction* item(const char* name) { return form.findChild<QAction*>(QLatin1String(name)); }
        // Returns without waiting for the service's answer. A test that checks the outcome calls
        // WaitUntilIdle first; one that checks that nothing was sent can look straight away.
        void login(const QString& id, const QString& password) {
            edit1->setText(id);
            edit2->setText(password);
            form.findChild<QPushButton*>(QStringLiteral("connectButton"))->click();
        }
    };

private Q_SLOTS:
    void emptyFieldFocusesItsEditAndSendsNothing_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("focused");
        QTest::newRow("no id") << ""
                               << "pw"
                               << "idEdit";
        // Blanks and a tab count as empty, because emptiness is judged on the trimmed text.
        QTest::newRow("id of blanks only") << "  \t "
                                           << "pw"
                                           << "idEdit";
        QTest::newRow("no password") << "kim"
                                     << ""
                                     << "passwordEdit";
        QTest::newRow("password of blanks only") << "kim"
                                                 << "   "
                                                 << "passwordEdit";
    }
    void emptyFieldFocusesItsEditAndSendsNothing() {
        QFETCH(QString, id);
        QFETCH(QString, password);
        QFETCH(QString, focused);
        tuvo::test::UiFixture fixture;
        Window w{fixture};
        // QApplication::focusWidget() is null while no window of the application is active, and
        // the focus check below dereferences it.
        QVERIFY(QTest::qWaitForWindowActive(&w.form));
        w.login(id, password);
        QCOMPARE(QApplication::focusWidget()->objectName(), focused);
        QCOMPARE(fixture.service().RequestCount(), std::size_t{0});
        QVERIFY(fixture.messages().isEmpty());
    }

    void enterInIdEditWithEmptyPasswordFocusesPassword() {
        tuvo::test::UiFixture fixture;
        Window w{fixture};
        QVERIFY(QTest::qWaitForWindowActive(&w.form));
        // The cursor starts in the ID edit, so the later check on the password edit shows that
        // Return moved it.
        QCOMPARE(QApplication::focusWidget(), w.edit1);
        QTest::keyClicks(w.edit1, QStringLiteral("kim"));
        QTest::keyClick(w.edit1, Qt::Key_Return);
        QCOMPARE(QApplication::focusWidget(), w.edit2);
        QCOMPARE(fixture.service().RequestCount(), std::size_t{0});
    }

    void failedLoginKeepsThePanel_data() {
        QTest::addColumn<QString>("reply"); // empty: the service answers 500
        QTest::addColumn<QString>("message");
        // The verdict is case-sensitive: "ok" is refused here, while successfulLoginOpensTheWindow
        // gets in with " OK ", blanks and all.
        QTest::newRow("lower-case ok") << "AUTH[ok]ID[kim]"
                                       << "잘못된 비밀번호입니다";
        // A 200 reply with no AUTH field is reported as a wrong password; the connection message
        // is kept for a request that failed, as in the next row.
        QTest::newRow("no auth field") << "<html>welcome</html>"
                                       << "잘못된 비밀번호입니다";
        QTest::newRow("server error") << ""
                                      << "연결에러입니다";
    }
    void failedLoginKeepsThePanel() {
        QFETCH(QString, reply);
        QFETCH(QString, message);
        tuvo::test::UiFixture fixture;
        fixture.service().Push(reply.isEmpty() ? FakeService::Status("HTTP/1.1 500 Internal Server Error", "")
                                               : FakeService::Ok(reply.toStdString()));
        Window w{fixture};
        QVERIFY(QTest::qWaitForWindowActive(&w.form));
        w.login(QStringLiteral("kim"), QStringLiteral("secret"));

        QVERIFY(tuvo::test::WaitUntilIdle(w.form));
        QCOMPARE(fixture.messages(), QStringList{message});
        QVERIFY(!w.form.LoggedInSession());
        QVERIFY(w.panel->isVisible());
        // Only the password is cleared. The ID stays and the cursor waits in the password edit, so
        // a second try needs just the password.
        QVERIFY(w.edit2->text().isEmpty());
        QCOMPARE(w.edit1->text(), QStringLiteral("kim"));
        QCOMPARE(QApplication::focusWidget(), w.edit2);
        for (const char* name : kLoginItems)
            QVERIFY2(!w.item(name)->isEnabled(), name);
        // One request means the login alone: after a refusal or an error the list is not asked
        // for.
        QCOMPARE(fixture.service().RequestCount(), std::size_t{1});
        QVERIFY(w.panes.navigations.empty());
    }

    void successfulLoginOpensTheWindow() {
        tuvo::test::UiFixture fixture;
        // The reply's values differ from what is typed below, so the checks can tell that the
        // session is filled from the reply: password x1 instead of the typed one, and "kim"
        // without the typed trailing blank.
        fixture.service().Push(FakeService::Ok("AUTH[ OK ]ID[kim]PW[x1]IDKEY[k9]"));
        // Answers the list request that follows the login. The first title is given as code page
        // 949 bytes, the encoding the window has to decode for the row check further down; the
        // second is plain ASCII.
        fixture.service().Push(FakeService::Ok(tuvo::test::ListReply({
            {tuvo::test::Cp949(QStringLiteral("장보기")), "2024-01-02", "17", "2"},
            {"second", "2024-01-03", "18", "4"},
        })));
        Window w{fixture};
        QVERIFY(QTest::qWaitForWindowActive(&w.form));
        QStringList enabledOrder;
        for (const char* name : kLoginItems) {
            // Connected before the login so that no change is missed. Only a switch to enabled is
            // noted, and name is captured by value because the loop variable moves on.
            connect(w.item(name), &QAction::enabledChanged, this, [&enabledOrder, name](bool enabled) {
                if (enabled)
                    enabledOrder << QLatin1String(name);
            });
        }
        // -1 stands for "no pane navigated yet". The first navigation stores the list's row count
        // and later ones leave it alone, so 0 at the end proves both that a pane was navigated and
        // that the list was still empty then.
        int rowsWhenPanesNavigated = -1;
        w.panes.onNavigate = [&] {
            if (rowsWhenPanesNavigated < 0)
                rowsWhenPanesNavigated = w.list->model()->rowCount();
        };
        const QSize loggedOutSize = w.form.size();

        // A trailing blank is sent as typed; only emptiness is judged on the trimmed text.
        w.login(QStringLiteral("kim "), QStringLiteral("비밀"));
        // The window thread sent the login and went on; the verdict comes later.
        QVERIFY(!w.form.LoggedInSession());
        QVERIFY(tuvo::test::WaitUntilIdle(w.form));

        QVERIFY(fixture.messages().isEmpty());
        QVERIFY(w.form.LoggedInSession());
        QCOMPARE(w.form.LoggedInSession()->id, std::string("kim"));
        QCOMPARE(w.form.LoggedInSession()->password, std::string("x1"));
        QCOMPARE(w.form.LoggedInSession()->idKey, std::string("k9"));
        const auto targets = fixture.Targets();
        QCOMPARE(targets.size(), std::size_t{2});
        // The trailing blank becomes %20, and the two Korean syllables go out as two code page 949
        // bytes each: BA F1 and B9 D0.
        QCOMPARE(targets[0], std::string("/tuvo/module-login.php?CHKID=kim%20&CHKPASS=%BA%F1%B9%D0"));
        // The list request uses the session from the reply, so it carries PASS=x1 and no blank
        // after kim.
        QCOMPARE(targets[1], std::string("/tuvo/module-list.php?ID=kim&PASS=x1&IDKEY=k9"));

        // An exact comparison: an item enabled twice, left out or enabled in another order fails
        // it.
        QCOMPARE(enabledOrder, (QStringList{"trayNewMemoAction", "profileAction", "memoMenuAction", "newMemoAction",
                                            "reloadAction", "logoutAction", "trayLogoutAction"}));
        QVERIFY(!w.panel->isVisible());
        QCOMPARE(w.list->model()->rowCount(), 2);
        QCOMPARE(w.list->model()->index(0, 0).data().toString(), QStringLiteral("장보기"));
        QCOMPARE(w.list->model()->index(1, 0).data().toString(), QStringLiteral("second"));

        // The panes come after the login's verdict (the list is already asked for): banner, notice,
        // links.
        QCOMPARE(rowsWhenPanesNavigated, 0);
        // The expected pane addresses are built from the built-in configuration, not from
        // fixture.Config(), which the requests to the fake service use.
        const tuvo::ServiceConfig config = tuvo::BuiltInServiceConfig();
        const QString base = QStringLiteral("%1://%2:%3")
                                 .arg(QLatin1String(tuvo::SchemeName(config.scheme)))
                                 .arg(QString::fromStdString(config.host))
                                 .arg(config.port);
        QCOMPARE(w.panes.navigations.size(), std::size_t{3});
        QCOMPARE(w.panes.navigations[0].first, QStringLiteral("bannerPane"));
        // The banner differs from the other two panes: its address is plain http on the bare
        // domain whatever the configured scheme, while notice and links use the configured scheme
        // and host.
        QCOMPARE(w.panes.navigations[0].second, QUrl(QStringLiteral("http://%1:%2/tuvo/ad.php")
                                                         .arg(QString::fromStdString(tuvo::BareDomain(config.host)))
                                                         .arg(config.port)));
        QCOMPARE(w.panes.navigations[1].first, QStringLiteral("noticePane"));
        QCOMPARE(w.panes.navigations[1].second, QUrl(base + QStringLiteral("/tuvo/notice.php?VERSION=0.9x")));
        QCOMPARE(w.panes.navigations[2].first, QStringLiteral("linksPane"));
        QCOMPARE(w.panes.navigations[2].second, QUrl(base + QStringLiteral("/tuvo/link.php")));

        // Logged in, the window may be resized.
        w.form.resize(loggedOutSize + QSize(100, 100));
        QCOMPARE(w.form.size(), loggedOutSize + QSize(100, 100));
    }

    void paneRefusingItsAddressFailsTheLogin() {
        tuvo::test::UiFixture fixture;
        fixture.service().Push(FakeService::Ok("AUTH[OK]ID[kim]PW[x1]IDKEY[k9]"));
        // Needed although the login fails: the list is requested before the panes are navigated,
        // so its request is already out when the first pane throws.
        fixture.service().Push(FakeService::Ok(tuvo::test::ListReply({{"one", "d", "1", "1"}})));
        Window w{fixture};
        // The exception leaves the provider in the middle of the login. The window has to turn it
        // into the connection message and drop the session that the service had granted.
        w.panes.onNavigate = [] {
            throw std::runtime_error("refused");
        };
        w.login(QStringLiteral("kim"), QStringLiteral("pw"));
        QVERIFY(tuvo::test::WaitUntilIdle(w.form));
        QCOMPARE(fixture.messages(), QStringList{QStringLiteral("연결에러입니다")});
        QVERIFY(!w.form.LoggedInSession());
        QVERIFY(w.panel->isVisible());
        // The list asked for by the failed login stays empty.
        QCOMPARE(w.list->model()->rowCount(), 0);
    }

    void loginWorksWhenTheBrowserEngineCannotLoad() {
        tuvo::test::UiFixture fixture;
        fixture.service().Push(FakeService::Ok("AUTH[OK]ID[kim]PW[x1]IDKEY[k9]"));
        // Built by hand because Window always supplies working panes. This loader reports failure
        // by returning null and filling in the error text, which should end up in the notice pane
        // without stopping the login.
        MainWindow form(fixture.Config(), [](QString* error) -> tuvo::ui::PaneProvider* {
            *error = QStringLiteral("no engine here");
            return nullptr;
        });
        form.show();
        form.findChild<QLineEdit*>(QStringLiteral("idEdit"))->setText(QStringLiteral("kim"));
        form.findChild<QLineEdit*>(QStringLiteral("passwordEdit"))->setText(QStringLiteral("pw"));
        form.findChild<QPushButton*>(QStringLiteral("connectButton"))->click();
        QVERIFY(tuvo::test::WaitUntilIdle(form));
        QVERIFY(fixture.messages().isEmpty());
        QVERIFY(form.LoggedInSession());
        auto* notice = form.findChild<QWidget*>(QStringLiteral("noticePane"));
        QVERIFY(notice);
        // The text is read as a property because the pane's concrete widget type is not assumed. A
        // widget with no such property yields an empty string, which fails the check.
        QVERIFY(notice->property("text").toString().contains(QStringLiteral("no engine here")));
    }

    // With a real modal box: closing it gives the window back, and the cursor must stay in the
    // emptied password edit rather than jump to the ID edit.
    void refusedPasswordBoxLeavesCursorInPasswordEdit() {
        tuvo::test::UiFixture fixture;
        fixture.service().Push(FakeService::Ok("AUTH[NO]"));
        // With no sink set, the message appears as a real QMessageBox instead of being collected
        // in fixture.messages(). That is why the text is taken from the box itself.
        tuvo::ui::SetMessageSink({});
        Window w{fixture};
        QVERIFY(QTest::qWaitForWindowActive(&w.form));
        QCOMPARE(QApplication::focusWidget(), w.edit1);
        QString shown;
        // A modal box can hold up the code that opened it, so it is closed from the event loop:
        // every 20 ms the timer looks for one, and a tick that finds none does nothing.
        QTimer closer;
        closer.setInterval(20);
        QObject::connect(&closer, &QTimer::timeout, &closer, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                // Read before the click, since the box may be gone once it is closed.
                shown = box->text();
                // A failure here marks the test as failed but returns only from the lambda, not
                // from the test.
                QVERIFY(QTest::qWaitForWindowActive(box));
                box->button(QMessageBox::Ok)->click();
                closer.stop();
            }
        });
        closer.start();
        w.login(QStringLiteral("kim"), QStringLiteral("wrong"));
        QTRY_COMPARE(shown, QStringLiteral("잘못된 비밀번호입니다"));
        // The window manager gives the window back once the box is gone (offscreen, the test does).
        w.form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w.form));
        QCOMPARE(QApplication::focusWidget(), w.edit2);
        // What the member types next is the password.
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("pw"));
        // Exactly "pw" also shows that the refused "wrong" had been cleared; otherwise the typed
        // letters would have joined it.
        QCOMPARE(w.edit2->text(), QStringLiteral("pw"));
        QCOMPARE(w.edit1->text(), QStringLiteral("kim"));
    }

    void koreanTypingIsTakenAndOtherScriptsRefused() {
        tuvo::test::UiFixture fixture;
        Window w{fixture};
        QVERIFY(QTest::qWaitForWindowActive(&w.form));
        for (QLineEdit* edit : {w.edit1, w.edit2}) {
            edit->setFocus();
            // The second syllable is in code page 949 but not in the smaller KS X 1001 set, so a
            // check against that narrower set would wrongly refuse it.
            tuvo::test::CommitText(edit, QStringLiteral("김똠"));
            QCOMPARE(edit->text(), QStringLiteral("김똠"));
            // An emoji has no code page 949 form: refused, with a notice, the text unchanged.
            QToolTip::hideText();
            tuvo::test::CommitText(edit, QStringLiteral("😀"));
            QCOMPARE(edit->text(), QStringLiteral("김똠"));
            QVERIFY(QToolTip::isVisible());
            QCOMPARE(QToolTip::text(), QStringLiteral("보낼 수 없는 글자입니다 (코드 페이지 949 밖의 글자)"));
            // Typing goes on after a refusal: the letter lands at the end of the kept text.
            QTest::keyClicks(edit, QStringLiteral("a"));
            QCOMPARE(edit->text(), QStringLiteral("김똠a"));
        }
    }
};

QTEST_MAIN(TestMainWindowLogin)
#include "test_main_window_login.moc"
