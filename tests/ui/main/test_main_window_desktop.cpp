// Pads on the desktop, through the main window: a memo's pad opens where it was left with its text
// size, the pads open when the desktop ends the program come back at the next login (stored, kept
// for later, or from a new memo), a damaged place file costs the places only, all pads are hidden and
// shown at once, and the autostart item writes and removes the member's entry.
#include "UiTestSupport.h"

#include "Autostart.h"
#include "DraftFiles.h"
#include "MainWindow.h"
#include "MemoPad.h"
#include "PadPlaces.h"
#include "SyncEngine.h"

#include <QAbstractItemView>
#include <QAction>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <mutex>

using tuvo::test::FakeService;

namespace {

// A service that keeps memos: login, list, read, modify and write, or, while down, a gateway's 503.
class MemoService {
public:
    explicit MemoService(FakeService& fake) {
        fake.SetHandler([this](const std::string& request) { return Answer(request); });
    }

    void Put(const std::string& key, const std::string& title, const std::string& body) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_memos[key] = {title, body};
    }
    void SetDown(bool down) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_down = down;
    }
    [[nodiscard]] std::vector<std::string> Stores() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_stores;
    }
    [[nodiscard]] std::string Body(const std::string& key) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_memos.count(key) != 0 ? m_memos[key].second : std::string();
    }

private:
    // A field of a query or form, %XX decoded.
    static std::string Field(const std::string& text, const std::string& name) {
        const std::size_t at = text.find(name + "=");
        if (at == std::string::npos)
            return {};
        const std::size_t start = at + name.size() + 1;
        const std::size_t end = text.find_first_of("&\r\n", start);
        const QByteArray raw =
            QByteArray::fromStdString(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        return QByteArray::fromPercentEncoding(raw).toStdString();
    }

    FakeService::Reply Answer(const std::string& request) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_down)
            return FakeService::Status("HTTP/1.1 503 Service Unavailable", "");
        const std::string target = FakeService::TargetOf(request);
        if (target.starts_with("/tuvo/module-login.php"))
            return FakeService::Ok("AUTH[OK]ID[kim]PW[x1]IDKEY[k9]");
        if (target.starts_with("/tuvo/module-list.php")) {
            std::vector<tuvo::MemoRecord> rows;
            for (const auto& [key, memo] : m_memos)
                rows.push_back({memo.first, "12-18", key, "2"});
            return FakeService::Ok(tuvo::test::ListReply(rows));
        }
        if (target.starts_with("/tuvo/module-read.php")) {
            const auto memo = m_memos.find(Field(target, "MKEY"));
            if (memo == m_memos.end())
                return FakeService::Ok("");
            return FakeService::Ok(tuvo::test::ReadReply(memo->second.first, memo->second.second, "2"));
        }
        const std::string body = FakeService::BodyOf(request);
        m_stores.push_back(target + " " + body);
        if (target == "/tuvo/module-modify.php")
            m_memos[Field(body, "MKEY")].second = Field(body, "CONTENTS");
        if (target == "/tuvo/module-write.php")
            m_memos["k" + std::to_string(m_memos.size() + 1)] = {Field(body, "TITLE"), Field(body, "CONTENTS")};
        return FakeService::Ok("[OK]");
    }

    std::mutex m_mutex;
    std::map<std::string, std::pair<std::string, std::string>> m_memos;
    std::vector<std::string> m_stores;
    bool m_down = false;
};

struct Desk {
    tuvo::test::UiFixture fixture;
    MemoService memos{fixture.service()};
    tuvo::test::FakePaneProvider panes;
    std::unique_ptr<MainWindow> form;

    Desk() {
        memos.Put("k1", "first", "one");
        memos.Put("k2", "second", "two");
        form = std::make_unique<MainWindow>(fixture.Config(), tuvo::test::LoaderFor(&panes));
    }
    // Pads a test leaves open go with it, before the window and its engine: left behind, they
    // would write their drafts into the next test's state folder.
    ~Desk() {
        if (form)
            for (MemoPad* open : pads())
                delete open;
    }
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;
    // kim logged in through the panel (after the program started again, when it ended).
    bool start() {
        if (!form)
            form = std::make_unique<MainWindow>(fixture.Config(), tuvo::test::LoaderFor(&panes));
        form->show();
        form->findChild<QLineEdit*>(QStringLiteral("idEdit"))->setText(QStringLiteral("kim"));
        form->findChild<QLineEdit*>(QStringLiteral("passwordEdit"))->setText(QStringLiteral("pw"));
        form->findChild<QPushButton*>(QStringLiteral("connectButton"))->click();
        // The pads come back once the copy that seals the drafts is open.
        return QTest::qWaitFor([&] { return form->LoggedInSession().has_value(); }) &&
               QTest::qWaitFor([&] { return form->Engine().DraftsOpen(); }, 30000) &&
               tuvo::test::WaitUntilSettled(*form);
    }
    QAction* item(const char* name) const { return form->findChild<QAction*>(QLatin1String(name)); }
    MemoPad* pad(const std::string& key) const { return qobject_cast<MemoPad*>(form->Engine().Pads().Find(key)); }
    std::vector<MemoPad*> pads() const {
        std::vector<MemoPad*> open;
        for (QObject* object : form->Engine().Pads().All())
            open.push_back(qobject_cast<MemoPad*>(object));
        return open;
    }
    // Opens the memo's pad as the list's 열기 would, and waits for its editor.
    MemoPad* open(const std::string& key) {
        form->ShowPad(key);
        MemoPad* opened = key == "0" ? pads().back() : pad(key);
        if (opened == nullptr ||
            !QTest::qWaitFor([&] { return opened->findChild<QWidget*>(QStringLiteral("contents"))->isVisible(); }))
            return nullptr;
        return opened;
    }
};

QPlainTextEdit* Contents(QWidget* pad) {
    return pad->findChild<QPlainTextEdit*>(QStringLiteral("contents"));
}

QLineEdit* Subject(QWidget* pad) {
    return pad->findChild<QLineEdit*>(QStringLiteral("subject"));
}

int TextPixels(QWidget* pad) {
    return Contents(pad)->font().pixelSize();
}

// The place file as it is on disk now; an empty book while it does not read.
tuvo::sync::PlaceBook PlaceFile() {
    QFile file(QString::fromStdString(tuvo::sync::PlaceFilePath("kim")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return tuvo::sync::ReadPlaceFileBytes(file.readAll().toStdString()).value_or(tuvo::sync::PlaceBook{});
}

bool Closed(QPointer<MemoPad> pad) {
    if (pad)
        pad->StoreAndClose();
    return QTest::qWaitFor([&] { return pad.isNull(); });
}

} // namespace

class TestMainWindowDesktop : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { QDir(QString::fromLocal8Bit(qgetenv("XDG_STATE_HOME"))).removeRecursively(); }

    // Moved, resized and its text made larger, then closed: the memo's pad opens there again, with
    // that text size; a memo never placed opens where new pads open.
    void padOpensWhereItWasLeft() {
        Desk desk;
        QVERIFY(desk.start());
        MemoPad* pad = desk.open("k1");
        QVERIFY(pad);
        QVERIFY(QTest::qWaitForWindowActive(pad));
        pad->setGeometry(QRect(310, 190, 320, 280));
        QTest::keyClick(Contents(pad), Qt::Key_Plus, Qt::ControlModifier);
        QTest::keyClick(Contents(pad), Qt::Key_Equal, Qt::ControlModifier);
        QCOMPARE(TextPixels(pad), 16);
        QVERIFY(Closed(pad));
        QTRY_VERIFY(PlaceFile().places.size() == 1);
        QCOMPARE(PlaceFile().places[0].first, std::string("k1"));

        pad = desk.open("k1");
        QVERIFY(pad);
        QCOMPARE(pad->geometry(), QRect(310, 190, 320, 280));
        QCOMPARE(TextPixels(pad), 16);
        QVERIFY(Closed(pad));

        // Read again at the next login, not only kept in memory.
        desk.item("logoutAction")->trigger();
        QVERIFY(desk.start());
        pad = desk.open("k1");
        QVERIFY(pad);
        QCOMPARE(pad->geometry(), QRect(310, 190, 320, 280));
        MemoPad* never = desk.open("k2");
        QVERIFY(never);
        QCOMPARE(never->size(), QSize(266, 248));
        QCOMPARE(TextPixels(never), 12);
    }

    void textSizeKeys() {
        Desk desk;
        QVERIFY(desk.start());
        MemoPad* pad = desk.open("k1");
        QVERIFY(pad);
        QVERIFY(QTest::qWaitForWindowActive(pad));
        QWidget* title = Subject(pad);
        const std::pair<Qt::Key, int> steps[] = {{Qt::Key_Plus, 14}, {Qt::Key_Plus, 16},  {Qt::Key_Minus, 14},
                                                 {Qt::Key_0, 12},    {Qt::Key_Minus, 11}, {Qt::Key_Minus, 10}};
        for (const auto& [key, pixels] : steps) {
            QTest::keyClick(title, key, Qt::ControlModifier);
            QCOMPARE(TextPixels(pad), pixels);
        }
        // Not a change of the memo: closing stores nothing.
        QVERIFY(!pad->State().changed);
        QVERIFY(Closed(pad));
        QVERIFY(desk.memos.Stores().empty());
        QTRY_VERIFY(PlaceFile().places.size() == 1);
        QCOMPARE(PlaceFile().places.at(0).second.textPixels, 10);
    }

    // The desktop ends the program with three pads open: one as read, one changed, and a new memo.
    // The changes are stored, or kept for later while the service is down; at the next login all
    // three come back where they were, the changed ones with their text.
    void padsComeBackAfterTheDesktopEndedTheProgram_data() {
        QTest::addColumn<bool>("serviceDown");
        QTest::newRow("stored") << false;
        QTest::newRow("kept for later") << true;
    }

    void padsComeBackAfterTheDesktopEndedTheProgram() {
        QFETCH(bool, serviceDown);
        Desk desk;
        QVERIFY(desk.start());
        const QRect asRead(20, 30, 266, 248), changed(350, 40, 300, 260), fresh(100, 320, 280, 250);
        MemoPad* pad = desk.open("k1");
        QVERIFY(pad);
        pad->setGeometry(asRead);
        pad = desk.open("k2");
        QVERIFY(pad);
        pad->setGeometry(changed);
        Contents(pad)->moveCursor(QTextCursor::End);
        tuvo::test::CommitText(Contents(pad), QStringLiteral(" and more"));
        pad = desk.open("0");
        QVERIFY(pad);
        pad->setGeometry(fresh);
        tuvo::test::CommitText(Subject(pad), QStringLiteral("brand new"));
        tuvo::test::CommitText(Contents(pad), QStringLiteral("text"));
        QTRY_VERIFY(!pad->DraftPending());
        desk.memos.SetDown(serviceDown);

        desk.form->EndSession(true);
        // Left open: only what had nothing to store. It goes with the program.
        QCOMPARE(desk.pads().size(), std::size_t{1});
        QVERIFY(!desk.pads()[0]->State().changed);
        delete desk.pads()[0];
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(desk.memos.Stores().size(), serviceDown ? std::size_t{0} : std::size_t{2});
        if (!serviceDown)
            QCOMPARE(desk.memos.Body("k2"), std::string("two and more"));
        QCOMPARE(PlaceFile().reopen.size(), std::size_t{3});

        desk.form.reset();
        desk.memos.SetDown(false);
        QVERIFY(desk.start());
        QTRY_COMPARE(desk.pads().size(), std::size_t{3});
        const std::string newKey = serviceDown ? "0" : "k3";
        QVERIFY(desk.pad("k1") && desk.pad("k2") && desk.pad(newKey));
        QCOMPARE(desk.pad("k1")->geometry(), asRead);
        QCOMPARE(desk.pad("k2")->geometry(), changed);
        QCOMPARE(desk.pad(newKey)->geometry(), fresh);
        QTRY_COMPARE(Contents(desk.pad("k2"))->toPlainText(), QStringLiteral("two and more"));
        QTRY_COMPARE(Subject(desk.pad(newKey))->text(), QStringLiteral("brand new"));
        // Come back once: the list is taken out of the file.
        QVERIFY(PlaceFile().reopen.empty());
        if (serviceDown) {
            // Kept for later, the changes are the pads' again: closing them stores them.
            QVERIFY(desk.pad("k2")->State().changed);
            QVERIFY(Closed(desk.pad("k2")));
            QTRY_COMPARE(desk.memos.Body("k2"), std::string("two and more"));
        }
    }

    // A place file that does not read costs the places, never a memo: the draft left behind comes
    // back, and the file is written anew at the next close.
    void damagedPlaceFileCostsOnlyThePlaces() {
        const std::string path = tuvo::sync::PlaceFilePath("kim");
        QVERIFY(tuvo::WriteDraftFile(path, "tuvo places 1\nreopen k1 - 1 2\n"));
        const tuvo::Draft draft{"k2", "2", "second", "two, changed", false, tuvo::DraftBase{"2", "second", "two"}};
        QVERIFY(tuvo::WriteDraftFile(tuvo::NewDraftPath(tuvo::DraftFolder("kim")), tuvo::EncodeDraft(draft)));
        Desk desk;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("places of the pads .* not used")));
        QVERIFY(desk.start());
        QTRY_COMPARE(desk.pads().size(), std::size_t{1});
        MemoPad* pad = desk.pad("k2");
        QVERIFY(pad);
        QCOMPARE(Contents(pad)->toPlainText(), QStringLiteral("two, changed"));
        QVERIFY(desk.fixture.messages().isEmpty());
        pad->setGeometry(QRect(40, 50, 266, 248));
        QVERIFY(Closed(pad));
        QTRY_VERIFY(PlaceFile().places.size() == 1);
    }

    // Hidden, pads keep their text and still count as open; shown, they are back where they were.
    void allPadsHiddenAndShown_data() {
        QTest::addColumn<QString>("hide");
        QTest::addColumn<QString>("show");
        QTest::newRow("메모 menu") << QStringLiteral("hidePadsAction") << QStringLiteral("showPadsAction");
        QTest::newRow("tray") << QStringLiteral("trayHidePadsAction") << QStringLiteral("trayShowPadsAction");
    }

    void allPadsHiddenAndShown() {
        QFETCH(QString, hide);
        QFETCH(QString, show);
        Desk desk;
        QVERIFY(!desk.item(qPrintable(hide))->isEnabled());
        QVERIFY(desk.start());
        MemoPad* first = desk.open("k1");
        MemoPad* second = desk.open("0");
        QVERIFY(first && second);
        tuvo::test::CommitText(Contents(second), QStringLiteral("half written"));
        const QRect place = second->geometry();
        desk.item(qPrintable(hide))->trigger();
        QVERIFY(!first->isVisible() && !second->isVisible());
        QCOMPARE(desk.pads().size(), std::size_t{2});
        desk.item("logoutAction")->trigger();
        QVERIFY(desk.form->LoggedInSession());
        // Opening a hidden pad's memo from the list shows it.
        auto* list = desk.form->findChild<QAbstractItemView*>();
        list->setCurrentIndex(list->model()->index(0, 0));
        QCOMPARE(desk.form->SelectedMemoKey(), std::optional<std::string>("k1"));
        desk.form->OpenSelectedMemo();
        QCOMPARE(desk.pads().size(), std::size_t{2});
        QVERIFY(first->isVisible());
        desk.item(qPrintable(show))->trigger();
        QVERIFY(first->isVisible() && second->isVisible());
        QCOMPARE(second->geometry(), place);
        QCOMPARE(Contents(second)->toPlainText(), QStringLiteral("half written"));
    }

    // Nothing starts by default; the item writes the member's entry and removes it again, and shows
    // what the desktop has each time 접속 opens.
    void autostartItem() {
        QTemporaryDir config;
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
        const QString entry = config.filePath(QStringLiteral("autostart/tuvo.desktop"));
        Desk desk;
        QAction* item = desk.item("autostartAction");
        QMenu* connectMenu = desk.item("connectMenuAction")->menu();
        QVERIFY(item->isCheckable() && item->isEnabled());
        Q_EMIT connectMenu->aboutToShow();
        QVERIFY(!item->isChecked());
        QVERIFY(!QFile::exists(entry));

        item->trigger();
        QVERIFY(item->isChecked());
        QVERIFY(QFile::exists(entry));
        QVERIFY(tuvo::sync::AutostartOn(entry.toStdString()));
        item->trigger();
        QVERIFY(!item->isChecked());
        QVERIFY(!QFile::exists(entry));

        // Switched on from outside (another copy, the desktop's settings): seen when the menu opens.
        QVERIFY(tuvo::sync::SetAutostart(entry.toStdString(), true, "/usr/bin/tuvo"));
        Q_EMIT connectMenu->aboutToShow();
        QVERIFY(item->isChecked());

        // A folder that cannot be written: said, and the item shows what is so.
        QVERIFY(QFile::remove(entry));
        QVERIFY(QDir(config.path()).rmdir(QStringLiteral("autostart")));
        QVERIFY(QFile(config.filePath(QStringLiteral("autostart"))).open(QIODevice::WriteOnly));
        item->trigger();
        QVERIFY(!item->isChecked());
        QCOMPARE(desk.fixture.messages().size(), 1);
        QVERIFY(desk.fixture.messages().at(0).startsWith(
            QStringLiteral("컴퓨터를 켤 때 투보를 시작하도록 바꾸지 못했습니다")));
        qunsetenv("XDG_CONFIG_HOME");
    }
};

QTEST_MAIN(TestMainWindowDesktop)
#include "test_main_window_desktop.moc"
