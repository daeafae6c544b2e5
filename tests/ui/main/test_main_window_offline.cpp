// The main window while the service is out of reach: a login from this machine's copy, the list
// from it, the connection line, and changes kept for later, stored by themselves (through the
// check for a version made elsewhere) once the service answers, also after a restart.
#include "UiTestSupport.h"

#include "DraftFiles.h"
#include "MainWindow.h"
#include "MemoListView.h"
#include "MemoPad.h"
#include "OfflineState.h"
#include "PadLookup.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <fstream>

using tuvo::test::FakeService;

namespace {

const FakeService::Reply kNoService = FakeService::Status("HTTP/1.1 503 Service Unavailable", "no server is available");
const std::vector<tuvo::MemoRecord> kMemos = {{"first", "01-02", "k1", "3"}, {"second", "01-03", "k2", "5"}};

using tuvo::test::ReadReply;

struct Window {
    tuvo::test::UiFixture fixture;
    tuvo::test::FakePaneProvider panes;
    std::unique_ptr<MainWindow> form = std::make_unique<MainWindow>(fixture.Config(), tuvo::test::LoaderFor(&panes));

    FakeService& service() { return fixture.service(); }
    QAbstractItemModel* list() const { return form->findChild<tuvo::ui::MemoListView*>()->model(); }
    QString cell(int row, int column) const { return list()->index(row, column).data().toString(); }
    QLabel* line() const { return form->findChild<QLabel*>(QStringLiteral("connectionLine")); }

    void login(const QString& id, const QString& password) {
        form->show();
        form->findChild<QLineEdit*>(QStringLiteral("idEdit"))->setText(id);
        form->findChild<QLineEdit*>(QStringLiteral("passwordEdit"))->setText(password);
        form->findChild<QPushButton*>(QStringLiteral("connectButton"))->click();
    }
    // Waits for the window's requests and for the copy's file work to be over.
    bool settle() { return tuvo::test::WaitUntilSettled(*form); }
    void logout() { form->findChild<QAction*>(QStringLiteral("logoutAction"))->trigger(); }
    void reload() { form->findChild<QToolButton*>(QStringLiteral("reloadButton"))->click(); }
};

// The member's draft files, whether they read without the member's key or not.
std::vector<std::string> Drafts(const std::string& id) {
    std::vector<std::string> files;
    const tuvo::DraftScan scan = tuvo::ScanDrafts(tuvo::DraftFolder(id));
    for (const tuvo::FoundDraft& found : scan.drafts)
        files.push_back(found.path);
    for (const tuvo::SkippedFile& skipped : scan.skipped)
        files.push_back(skipped.path);
    return files;
}

QByteArray Bytes(const std::string& path) {
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A change to memo k1 (read as "first"/"old") closed while the service is out of reach.
void KeepChangeForLater(Window& w) {
    w.service().Push(FakeService::Ok(ReadReply("first", "old", "3")));
    w.form->ShowPad("k1");
    QPointer<MemoPad> pad;
    QVERIFY(QTest::qWaitFor([&] {
        pad = qobject_cast<MemoPad*>(tuvo::ui::FindPad(tuvo::ui::PadTitle("k1")));
        return pad && pad->findChild<QPlainTextEdit*>(QStringLiteral("contents"))->isVisible();
    }));
    auto* contents = pad->findChild<QPlainTextEdit*>(QStringLiteral("contents"));
    contents->moveCursor(QTextCursor::End);
    tuvo::test::CommitText(contents, QStringLiteral(" and new"));
    w.service().Push(kNoService);
    QTest::keyClick(contents, Qt::Key_Escape);
    QVERIFY(QTest::qWaitFor([&] { return pad.isNull(); }));
    QVERIFY(w.settle());
}

} // namespace

class TestMainWindowOffline : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { QDir(QString::fromLocal8Bit(qgetenv("XDG_STATE_HOME"))).removeRecursively(); }

    void loginFromCopy_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("damage");
        QTest::addColumn<QString>("message"); // empty: the member is in
        QTest::newRow("the password that made the copy") << "kim"
                                                         << "pw" << false << QString();
        QTest::newRow("a wrong password") << "kim"
                                          << "wrong" << false << "잘못된 비밀번호입니다";
        QTest::newRow("no copy for this ID")
            << "lee"
            << "pw" << false << "연결에러입니다\n이 컴퓨터에는 이 아이디로 연결 없이 볼 수 있는 메모가 없습니다";
        QTest::newRow("a damaged copy") << "kim"
                                        << "pw" << true
                                        << "연결에러입니다\n이 컴퓨터에 남긴 메모 사본을 읽을 수 없습니다:";
    }
    // The service cannot be reached at login: this machine's copy lets in the member whose
    // password opens it, with the list as last read; anything else opens nothing and says why.
    void loginFromCopy() {
        QFETCH(QString, id);
        QFETCH(QString, password);
        QFETCH(bool, damage);
        QFETCH(QString, message);
        Window w;
        tuvo::test::LogInThroughPanel(*w.form, w.service(), kMemos);
        QVERIFY(w.settle());
        w.logout();
        if (damage) {
            const std::string header = tuvo::SealedCopyFolder(tuvo::TuvoStateFolder(), "kim") + "/header";
            std::ofstream(header, std::ios::binary | std::ios::trunc) << "TUVOSEAL";
        }

        w.service().Push(kNoService);
        w.login(id, password);
        QVERIFY(QTest::qWaitFor([&] { return w.form->LoggedInSession() || !w.fixture.messages().isEmpty(); }, 10000));
        QVERIFY(w.settle());
        if (!message.isEmpty()) {
            QCOMPARE(w.fixture.messages().size(), 1);
            QVERIFY2(w.fixture.messages()[0].startsWith(message), qPrintable(w.fixture.messages()[0]));
            QVERIFY(!w.form->LoggedInSession());
            QVERIFY(w.form->findChild<QLineEdit*>(QStringLiteral("passwordEdit"))->text().isEmpty());
            return;
        }
        QVERIFY(w.fixture.messages().isEmpty());
        QCOMPARE(w.form->LoggedInSession()->id, std::string("kim"));
        QCOMPARE(w.list()->rowCount(), 2);
        QCOMPARE(w.cell(0, 0), QStringLiteral("first"));
        QCOMPARE(w.cell(1, 1), QStringLiteral("01-03"));
        QVERIFY(w.line()->isVisible());
        QVERIFY2(w.line()->text().startsWith(QStringLiteral("오프라인 (")), qPrintable(w.line()->text()));
        // No session of the service's yet: a pad asks nothing of it and says what it can.
        const std::size_t asked = w.service().RequestCount();
        w.form->ShowPad("k2");
        QPointer<MemoPad> pad = qobject_cast<MemoPad*>(tuvo::ui::FindPad(tuvo::ui::PadTitle("k2")));
        QVERIFY(QTest::qWaitFor([&] {
            return pad->findChild<QWidget*>(QStringLiteral("note"))->accessibleName() ==
                   QString::fromUtf8(kMsgNotKeptOffline).replace('\r', '\n');
        }));
        QCOMPARE(w.service().RequestCount(), asked);
        QTest::keyClick(pad, Qt::Key_Escape);
        QVERIFY(QTest::qWaitFor([&] { return pad.isNull(); }));

        // The service is back: the next try logs in for real and reads the list.
        w.service().Push(FakeService::Ok("AUTH[OK]ID[kim]PW[x2]IDKEY[k8]"));
        w.service().Push(FakeService::Ok(tuvo::test::ListReply({{"third", "01-04", "k3", "1"}})));
        w.reload();
        QVERIFY(QTest::qWaitFor([&] { return w.list()->rowCount() == 1; }));
        QVERIFY(w.settle());
        QCOMPARE(w.form->LoggedInSession()->idKey, std::string("k8"));
        QVERIFY(!w.line()->isVisible());
        QCOMPARE(w.cell(0, 0), QStringLiteral("third"));
    }

    // A change kept for later shows in the list and the connection line, and is stored, after the
    // check, by the next try that finds the service; no pad opens for it.
    void waitingChangeIsStoredWhenTheServiceAnswers_data() {
        QTest::addColumn<bool>("changedElsewhere");
        QTest::newRow("memo as it was read") << false;
        QTest::newRow("memo changed elsewhere: kept as a new memo") << true;
    }
    void waitingChangeIsStoredWhenTheServiceAnswers() {
        QFETCH(bool, changedElsewhere);
        Window w;
        tuvo::test::LogInThroughPanel(*w.form, w.service(), kMemos);
        KeepChangeForLater(w);
        QVERIFY(w.fixture.messages().isEmpty());
        QCOMPARE(w.cell(0, 0), QStringLiteral("first"));
        QCOMPARE(w.cell(0, 1), QStringLiteral("저장 대기"));
        QVERIFY(w.line()->text().contains(QStringLiteral("저장 대기 1")));
        QCOMPARE(w.form->Offline()->Waiting(), 1);

        w.service().ClearRequests();
        w.service().Push(FakeService::Ok(tuvo::test::ListReply(kMemos)));
        w.service().Push(FakeService::Ok(ReadReply("first", changedElsewhere ? "theirs" : "old", "3")));
        w.service().Push(FakeService::Ok("[OK]"));
        w.service().Push(FakeService::Ok(tuvo::test::ListReply(kMemos)));
        w.reload();
        QVERIFY(QTest::qWaitFor([&] { return w.service().RequestCount() == 4; }));
        QVERIFY(w.settle());
        const std::vector<std::string> targets = w.fixture.Targets();
        QVERIFY(targets[0].starts_with("/tuvo/module-list.php"));
        QVERIFY2(targets[1].starts_with("/tuvo/module-read.php?MKEY=k1&"), targets[1].c_str());
        const std::string store = w.service().Requests()[2];
        QCOMPARE(FakeService::TargetOf(store),
                 std::string(changedElsewhere ? "/tuvo/module-write.php" : "/tuvo/module-modify.php"));
        QVERIFY(FakeService::BodyOf(store).find(std::string(changedElsewhere ? "&MKEY=0&" : "&MKEY=k1&") +
                                                "TITLE=first&CONTENTS=old%20and%20new") != std::string::npos);
        QVERIFY(Drafts("kim").empty());
        QCOMPARE(w.form->Offline()->Waiting(), 0);
        QVERIFY(!w.line()->isVisible());
        QCOMPARE(w.cell(0, 1), QStringLiteral("01-02"));
        QVERIFY(!tuvo::ui::AnyPadOpen());
        QVERIFY(w.fixture.messages().isEmpty());
    }

    // A new memo kept for later (the service out of reach when its pad closed) is stored as a new
    // memo, never as a change to a memo of another key.
    void newMemoKeptForLaterIsStoredAsNew() {
        Window w;
        tuvo::test::LogInThroughPanel(*w.form, w.service(), kMemos);
        w.form->ShowPad("0");
        QPointer<MemoPad> pad;
        QVERIFY(QTest::qWaitFor([&] {
            pad = qobject_cast<MemoPad*>(tuvo::ui::FindPad(tuvo::ui::PadTitle("0")));
            return pad && pad->findChild<QPlainTextEdit*>(QStringLiteral("contents"))->isVisible();
        }));
        tuvo::test::CommitText(pad->findChild<QLineEdit*>(QStringLiteral("subject")), QStringLiteral("later"));
        auto* contents = pad->findChild<QPlainTextEdit*>(QStringLiteral("contents"));
        tuvo::test::CommitText(contents, QStringLiteral("written offline"));
        w.service().Push(kNoService);
        QTest::keyClick(contents, Qt::Key_Escape);
        QVERIFY(QTest::qWaitFor([&] { return pad.isNull(); }));
        QVERIFY(w.settle());
        QCOMPARE(w.cell(0, 0), QStringLiteral("later"));
        QCOMPARE(w.cell(0, 1), QStringLiteral("저장 대기"));

        // Its store went out once with no answer: the list is looked through for it first.
        w.service().ClearRequests();
        w.service().Push(FakeService::Ok(tuvo::test::ListReply(kMemos)));
        w.service().Push(FakeService::Ok(tuvo::test::ListReply(kMemos)));
        w.service().Push(FakeService::Ok("[OK]"));
        w.service().Push(FakeService::Ok(tuvo::test::ListReply(kMemos)));
        w.reload();
        QVERIFY(QTest::qWaitFor([&] { return w.service().RequestCount() == 4; }));
        QVERIFY(w.settle());
        QCOMPARE(FakeService::TargetOf(w.service().Requests()[1]).rfind("/tuvo/module-list.php", 0), std::size_t{0});
        const std::string store = w.service().Requests()[2];
        QVERIFY2(FakeService::TargetOf(store) == "/tuvo/module-write.php", store.c_str());
        QVERIFY2(FakeService::BodyOf(store).find("&MKEY=0&TITLE=later&CONTENTS=written%20offline") != std::string::npos,
                 FakeService::BodyOf(store).c_str());
        QVERIFY(Drafts("kim").empty());
        QVERIFY(w.fixture.messages().isEmpty());
    }

    // Log out and quit are allowed with only changes kept for later (said once); the next start's
    // login stores them, without reopening them as pads.
    void waitingChangeSurvivesLogoutAndRestart() {
        Window w;
        tuvo::test::LogInThroughPanel(*w.form, w.service(), kMemos);
        KeepChangeForLater(w);
        w.logout();
        QVERIFY(!w.form->LoggedInSession());
        QCOMPARE(w.fixture.messages().size(), 1);
        QVERIFY(w.fixture.messages()[0].startsWith(QStringLiteral("아직 저장하지 못한 메모 1개는")));
        // Kept on this machine, sealed with the member's copy key: nothing of the text shows.
        QCOMPARE(Drafts("kim").size(), std::size_t{1});
        QVERIFY(!Bytes(Drafts("kim").front()).contains("old and new"));
        QVERIFY(!tuvo::ReadDraftFile(Drafts("kim").front()));

        w.form = std::make_unique<MainWindow>(w.fixture.Config(), tuvo::test::LoaderFor(&w.panes));
        w.service().ClearRequests();
        w.service().Push(FakeService::Ok("AUTH[OK]ID[kim]PW[x1]IDKEY[k9]"));
        w.service().Push(FakeService::Ok(tuvo::test::ListReply(kMemos)));
        w.service().Push(FakeService::Ok(ReadReply("first", "old", "3")));
        w.service().Push(FakeService::Ok("[OK]"));
        w.service().Push(FakeService::Ok(tuvo::test::ListReply(kMemos)));
        w.login(QStringLiteral("kim"), QStringLiteral("pw"));
        // What the service had got when the draft went: a draft deleted unsent fails here.
        std::vector<std::string> received;
        QVERIFY(QTest::qWaitFor([&] {
            received = w.service().Requests();
            return Drafts("kim").empty();
        }));
        QVERIFY2(received.size() >= 4, std::to_string(received.size()).c_str());
        QVERIFY(FakeService::TargetOf(received[0]).starts_with("/tuvo/module-login.php"));
        QVERIFY(FakeService::TargetOf(received[1]).starts_with("/tuvo/module-list.php"));
        QVERIFY2(FakeService::TargetOf(received[2]).starts_with("/tuvo/module-read.php?MKEY=k1&"), received[2].c_str());
        // The change, under the session this login was given.
        QCOMPARE(QString::fromStdString(FakeService::TargetOf(received[3])), QStringLiteral("/tuvo/module-modify.php"));
        QCOMPARE(QString::fromStdString(FakeService::BodyOf(received[3])),
                 QStringLiteral("ID=kim&COL=3&IDKEY=k9&PASS=x1&MKEY=k1&TITLE=first&CONTENTS=old%20and%20new\r\n"));
        QVERIFY(w.settle());
        QVERIFY(!tuvo::ui::AnyPadOpen());
        QCOMPARE(w.fixture.messages().size(), 1);
    }

    // For a shared computer: the copy goes, asked first; the memos on the service stay.
    void forgetCopyRemovesThisMachinesCopy() {
        Window w;
        tuvo::test::LogInThroughPanel(*w.form, w.service(), kMemos);
        QVERIFY(w.settle());
        const QString folder = QString::fromStdString(tuvo::SealedCopyFolder(tuvo::TuvoStateFolder(), "kim"));
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("/list.sealed")));
        w.form->findChild<QAction*>(QStringLiteral("forgetCopyAction"))->trigger();
        QVERIFY(w.settle());
        QVERIFY(!QFileInfo::exists(folder));
        QCOMPARE(w.fixture.messages().size(), 2);
        QVERIFY(w.fixture.messages()[0].startsWith(QStringLiteral("이 컴퓨터에 남긴 메모 사본을 지울까요?")));
        QCOMPARE(w.fixture.messages()[1], QStringLiteral("이 컴퓨터의 메모 사본을 지웠습니다"));
        QCOMPARE(w.service().RequestCount(), std::size_t{0});
    }

    // Opening a waiting row gives back the pad with the change, not the copy's older text.
    void waitingRowOpensTheChange() {
        Window w;
        tuvo::test::LogInThroughPanel(*w.form, w.service(), kMemos);
        KeepChangeForLater(w);
        w.service().ClearRequests();
        auto* view = w.form->findChild<tuvo::ui::MemoListView*>();
        view->selectRow(0);
        w.form->OpenSelectedMemo();
        auto* pad = qobject_cast<MemoPad*>(tuvo::ui::FindPad(tuvo::ui::PadTitle("k1")));
        QVERIFY(pad != nullptr);
        QCOMPARE(pad->findChild<QPlainTextEdit*>(QStringLiteral("contents"))->toPlainText(),
                 QStringLiteral("old and new"));
        QVERIFY(pad->State().changed);
        QCOMPARE(w.service().RequestCount(), std::size_t{0});
        QCOMPARE(w.form->Offline()->Waiting(), 0);
        delete pad;
    }
};

QTEST_MAIN(TestMainWindowOffline)
#include "test_main_window_offline.moc"
