// The main window over the sync engine at the edges of a session: a change kept for later goes out
// only with its own member's login, a refused one is shown and left to the member, an empty list
// from a session that may be over does not wipe what this machine keeps, and a second program on
// the same drafts leaves them alone.
#include "UiTestSupport.h"

#include "Dialogs.h"
#include "DraftFiles.h"
#include "DraftFolderLock.h"
#include "MainWindow.h"
#include "MemoListView.h"
#include "OfflineState.h"
#include "SyncEngine.h"

#include <QAction>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using tuvo::test::FakeService;

namespace {

const std::vector<tuvo::MemoRecord> kMemos = {{"first", "01-02", "k1", "3"}, {"second", "01-03", "k2", "5"}};

using tuvo::test::ReadReply;

// kim's change to memo k1, read as "first"/"old", closed while the service was out of reach.
std::string WaitingChange() {
    tuvo::Draft draft{"k1", "3", "first", "old and new", true, tuvo::DraftBase{"3", "first", "old"}};
    const std::string path = tuvo::NewDraftPath(tuvo::DraftFolder("kim"));
    if (!tuvo::WriteDraftFile(path, tuvo::EncodeDraft(draft)))
        return {};
    return path;
}

bool IsStore(const std::string& request) {
    const std::string target = FakeService::TargetOf(request);
    return target == "/tuvo/module-write.php" || target == "/tuvo/module-modify.php";
}

struct Window {
    tuvo::test::UiFixture fixture;
    tuvo::test::FakePaneProvider panes;
    std::unique_ptr<MainWindow> form = std::make_unique<MainWindow>(fixture.Config(), tuvo::test::LoaderFor(&panes));

    FakeService& service() { return fixture.service(); }
    QAbstractItemModel* list() const { return form->findChild<tuvo::ui::MemoListView*>()->model(); }
    QString cell(int row, int column) const { return list()->index(row, column).data().toString(); }

    // Clicks 연결 as the member; the service's answers are queued by the test.
    void clickLogin(const std::string& id) {
        form->show();
        form->findChild<QLineEdit*>(QStringLiteral("idEdit"))->setText(QString::fromStdString(id));
        form->findChild<QLineEdit*>(QStringLiteral("passwordEdit"))->setText(QStringLiteral("pw"));
        form->findChild<QPushButton*>(QStringLiteral("connectButton"))->click();
    }
    // Logs the member in without waiting for what the list's answer sets off.
    bool login(const std::string& id, const std::string& idKey, const std::vector<tuvo::MemoRecord>& memos) {
        service().Push(FakeService::Ok("AUTH[OK]ID[" + id + "]PW[x1]IDKEY[" + idKey + "]"));
        service().Push(FakeService::Ok(tuvo::test::ListReply(memos)));
        clickLogin(id);
        return QTest::qWaitFor([&] { return form->LoggedInSession() && form->LoggedInSession()->id == id; });
    }
    void logout() { form->findChild<QAction*>(QStringLiteral("logoutAction"))->trigger(); }
    void reload() { form->findChild<QToolButton*>(QStringLiteral("reloadButton"))->click(); }
    bool settle() { return tuvo::test::WaitUntilSettled(*form); }
    std::vector<std::string> stores() {
        std::vector<std::string> found;
        for (const std::string& request : service().Requests()) {
            if (IsStore(request))
                found.push_back(request);
        }
        return found;
    }
};

} // namespace

class TestMainWindowSync : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { QDir(QString::fromLocal8Bit(qgetenv("XDG_STATE_HOME"))).removeRecursively(); }

    // kim's waiting change is being checked when kim logs out and lee logs in: nothing goes out
    // with lee's login (nor with kim's after the log out); kim's next login stores it, as kim's,
    // as a labelled form.
    void waitingChangeGoesOutOnlyWithItsOwnMembersLogin() {
        const std::string path = WaitingChange();
        QVERIFY(!path.empty());
        Window w;
        FakeService::Reply heldCheck = FakeService::Ok(ReadReply("first", "old", "3"));
        heldCheck.delay = std::chrono::milliseconds(1500);
        w.service().Push(FakeService::Ok("AUTH[OK]ID[kim]PW[x1]IDKEY[k9]"));
        w.service().Push(FakeService::Ok(tuvo::test::ListReply(kMemos)));
        w.service().Push(heldCheck);
        w.clickLogin("kim");
        // The check-read is out and held.
        QTRY_VERIFY(w.service().RequestCount() >= 3);
        QVERIFY(FakeService::TargetOf(w.service().Requests()[2]).starts_with("/tuvo/module-read.php?MKEY=k1&ID=kim&"));
        w.logout();
        QVERIFY(!w.form->LoggedInSession());
        QVERIFY(w.login("lee", "m7", {}));
        // The held answer comes back while lee is logged in.
        QTest::qWait(2000);
        QVERIFY(w.settle());
        QVERIFY(w.stores().empty());
        QVERIFY(QFile::exists(QString::fromStdString(path)));

        w.logout();
        w.service().ClearRequests();
        w.service().Push(FakeService::Ok("AUTH[OK]ID[kim]PW[x2]IDKEY[k10]"));
        w.service().Push(FakeService::Ok(tuvo::test::ListReply(kMemos)));
        w.service().Push(FakeService::Ok(ReadReply("first", "old", "3")));
        w.service().Push(FakeService::Ok("[OK]"));
        w.service().Push(FakeService::Ok(tuvo::test::ListReply(kMemos)));
        w.clickLogin("kim");
        QTRY_VERIFY(w.service().RequestCount() >= 5);
        QVERIFY(w.settle());
        const std::vector<std::string> stores = w.stores();
        QCOMPARE(stores.size(), std::size_t{1});
        QCOMPARE(FakeService::TargetOf(stores[0]), std::string("/tuvo/module-modify.php"));
        QVERIFY2(FakeService::BodyOf(stores[0]).starts_with("ID=kim&COL=3&IDKEY=k10&PASS=x2&MKEY=k1&"),
                 stores[0].c_str());
        // A PHP service fills its form fields only for a labelled form.
        QVERIFY2(stores[0].find("\r\nContent-Type: application/x-www-form-urlencoded\r\n") != std::string::npos,
                 stores[0].c_str());
        QVERIFY(!QFile::exists(QString::fromStdString(path)));
    }

    // The service refuses a change kept for later: its row says so, the member is asked once, it
    // is not sent again unasked, and it can be let go of from the list.
    void refusedWaitingChangeIsShownAndLeftToTheMember() {
        const std::string path = WaitingChange();
        Window w;
        QStringList asked;
        tuvo::ui::RefusedChoice answer = tuvo::ui::RefusedChoice::Later;
        tuvo::ui::SetRefusedSink([&](const QString& text) {
            asked << text;
            return answer;
        });
        w.service().Push(FakeService::Ok("AUTH[OK]ID[kim]PW[x1]IDKEY[k9]"));
        w.service().Push(FakeService::Ok(tuvo::test::ListReply(kMemos)));
        w.service().Push(FakeService::Ok(ReadReply("first", "old", "3")));
        w.service().Push(FakeService::Ok(std::string(tuvo::kStoreRefusedReply)));
        w.clickLogin("kim");
        QTRY_COMPARE(asked.size(), 1);
        QVERIFY(asked[0].contains(QStringLiteral("first")));
        QVERIFY(w.settle());
        QCOMPARE(w.cell(0, 0), QStringLiteral("first"));
        QCOMPARE(w.cell(0, 1), QStringLiteral("저장 안 됨"));

        // The next reload does not send it again behind the member's back.
        w.service().ClearRequests();
        w.service().Push(FakeService::Ok(tuvo::test::ListReply(kMemos)));
        w.reload();
        QVERIFY(w.settle());
        QCOMPARE(w.service().RequestCount(), std::size_t{1});
        QCOMPARE(asked.size(), 1);

        // Deleting its row asks again; discarding removes the change.
        answer = tuvo::ui::RefusedChoice::Discard;
        auto* view = w.form->findChild<tuvo::ui::MemoListView*>();
        view->selectRow(0);
        w.form->findChild<QAction*>(QStringLiteral("deleteMemoAction"))->trigger();
        QCOMPARE(asked.size(), 2);
        QVERIFY(!QFile::exists(QString::fromStdString(path)));
        QCOMPARE(w.cell(0, 1), QStringLiteral("01-02"));
        QVERIFY(w.stores().empty());
    }

    void emptyListOfASessionThatMayBeOver_data() {
        QTest::addColumn<bool>("typed");
        QTest::newRow("password typed again: a new login") << true;
        QTest::newRow("question cancelled: list and copy kept") << false;
    }
    // A session ended elsewhere gets an empty list: the list shown and this machine's copy stay,
    // and the member is asked for the password to log in again.
    void emptyListOfASessionThatMayBeOver() {
        QFETCH(bool, typed);
        Window w;
        QStringList asked;
        tuvo::ui::SetPasswordSink([&](const QString& text) -> std::optional<QString> {
            asked << text;
            if (!typed)
                return std::nullopt;
            return QStringLiteral("pw");
        });
        tuvo::test::LogInThroughPanel(*w.form, w.service(), kMemos);
        QVERIFY(w.settle());
        w.service().Push(FakeService::Ok(""));
        if (typed) {
            w.service().Push(FakeService::Ok("AUTH[OK]ID[kim]PW[x3]IDKEY[k11]"));
            w.service().Push(FakeService::Ok(tuvo::test::ListReply({kMemos[1]})));
        }
        w.reload();
        QTRY_COMPARE(asked.size(), 1);
        QVERIFY(w.settle());
        if (typed) {
            QTRY_COMPARE(w.service().RequestCount(), std::size_t{3});
            QVERIFY(w.settle());
            QCOMPARE(w.fixture.Targets()[1], std::string("/tuvo/module-login.php?CHKID=kim&CHKPASS=pw"));
            QCOMPARE(w.form->LoggedInSession()->idKey, std::string("k11"));
            QCOMPARE(w.list()->rowCount(), 1);
            QCOMPARE(w.cell(0, 0), QStringLiteral("second"));
            return;
        }
        QCOMPARE(w.service().RequestCount(), std::size_t{1});
        QCOMPARE(w.list()->rowCount(), 2);
        std::optional<tuvo::SealedRead> kept;
        w.form->Offline()->ReadList([&](tuvo::SealedRead read) { kept = std::move(read); });
        QTRY_VERIFY(kept.has_value());
        QCOMPARE(kept->status, tuvo::ReadStatus::Read);
        QCOMPARE(kept->bytes, tuvo::test::ListReply(kMemos));
        QVERIFY(w.fixture.messages().isEmpty());
    }

    // Another program on the same state folder has kim's drafts: this one says so and neither
    // reopens nor sends them.
    void secondProgramLeavesTheDraftsAlone() {
        const std::string waiting = WaitingChange();
        const std::string open = tuvo::NewDraftPath(tuvo::DraftFolder("kim"));
        QVERIFY(tuvo::WriteDraftFile(open, tuvo::EncodeDraft({"0", "1", "t", "being written"})));
        tuvo::sync::DraftFolderLock other;
        QCOMPARE(other.Take(tuvo::DraftFolder("kim")), tuvo::sync::DraftFolderLock::Outcome::Held);

        Window w;
        tuvo::test::LogInThroughPanel(*w.form, w.service(), kMemos);
        QVERIFY(w.settle());
        QCOMPARE(w.fixture.messages().size(), 1);
        QVERIFY(w.fixture.messages()[0].contains(QStringLiteral("다른 투보")));
        QVERIFY(!w.form->Engine().Pads().Any());
        QCOMPARE(w.service().RequestCount(), std::size_t{0});
        QCOMPARE(w.cell(0, 1), QStringLiteral("01-02"));
        QVERIFY(QFile::exists(QString::fromStdString(waiting)));
        QVERIFY(QFile::exists(QString::fromStdString(open)));

        // Once the other program is gone, the next login has them: the open draft as a pad, the
        // change kept for later stored.
        other.Release();
        w.logout();
        w.service().Push(FakeService::Ok("AUTH[OK]ID[kim]PW[x1]IDKEY[k9]"));
        w.service().Push(FakeService::Ok(tuvo::test::ListReply(kMemos)));
        w.service().Push(FakeService::Ok(ReadReply("first", "old", "3")));
        w.service().Push(FakeService::Ok("[OK]"));
        w.service().Push(FakeService::Ok(tuvo::test::ListReply(kMemos)));
        w.clickLogin("kim");
        QTRY_VERIFY(w.form->Engine().Pads().Any());
        QTRY_VERIFY(!QFile::exists(QString::fromStdString(waiting)));
        QCOMPARE(w.stores().size(), std::size_t{1});
        for (QObject* pad : w.form->Engine().Pads().All())
            delete pad;
    }
};

QTEST_MAIN(TestMainWindowSync)
#include "test_main_window_sync.moc"
