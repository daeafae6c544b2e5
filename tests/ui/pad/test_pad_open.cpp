// Pads opened from the main window: one pad per stored memo (a second open raises the first),
// and the list reloads once a pad has stored its memo.

#include "test_pad_support.h"

#include "MainWindow.h"
#include "PadLookup.h"
#include "UiTestSupport.h"

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <QtTest>

#include <future>
#include <utility>

using tuvo::test::FakeService;

namespace {

const std::vector<tuvo::MemoRecord> kTwoMemos = {
    {"first", "2024-01-02", "k1", "2"},
    {"second", "2024-01-03", "k2", "5"},
};

QList<MemoPad*> OpenPads() {
    QList<MemoPad*> pads;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* pad = qobject_cast<MemoPad*>(w); pad && !pad->IsClosed())
            pads.append(pad);
    }
    return pads;
}

// A logged-in main window listing two memos.
struct LoggedIn {
    tuvo::test::UiFixture fixture;
    tuvo::test::FakePaneProvider panes;
    MainWindow form{fixture.Config(), tuvo::test::LoaderFor(&panes)};
    QTableView* list = form.findChild<QTableView*>(QStringLiteral("memoList"));

    LoggedIn() { tuvo::test::LogInThroughPanel(form, fixture.service(), kTwoMemos); }
    ~LoggedIn() { qDeleteAll(OpenPads()); }
    LoggedIn(const LoggedIn&) = delete;
    LoggedIn& operator=(const LoggedIn&) = delete;

    void open(int row) {
        list->selectRow(row);
        form.findChild<QAction*>(QStringLiteral("openMemoAction"))->trigger();
    }
};

} // namespace

class PadOpenTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sameMemoTwiceRaisesTheFirstPad() {
        LoggedIn w;
        QVERIFY(w.list != nullptr);
        w.fixture.service().Push(FakeService::Ok(padtest::ReadReply("second", "text", "5")));
        w.open(1);
        QCOMPARE(OpenPads().size(), 1);
        MemoPad* pad = OpenPads().first();
        QCOMPARE(pad->windowTitle(), QStringLiteral("투보 - [k2]"));
        QTRY_VERIFY(padtest::Part(pad, "contents")->isVisible());

        w.open(1);
        QCOMPARE(OpenPads(), QList<MemoPad*>{pad});
        QCOMPARE(w.fixture.service().RequestCount(), std::size_t{1}); // the one read

        // Another memo gets a pad of its own.
        w.fixture.service().Push(FakeService::Ok(padtest::ReadReply("first", "", "2")));
        w.open(0);
        QCOMPARE(OpenPads().size(), 2);
        QVERIFY(tuvo::ui::FindPad(tuvo::ui::PadTitle("k1")) != nullptr);
    }

    // glibc's decoder takes in a bad pair at the very end of a text and still fails; the pad shows
    // a replacement character for it instead of reading past the reply.
    void badPairAtTheEndOfATextShowsAsAReplacement() {
        LoggedIn w;
        w.fixture.service().Push(FakeService::Ok(padtest::ReadReply("second", "ab\x9A\x92\xA2\xE8", "5")));
        w.open(1);
        QCOMPARE(OpenPads().size(), 1);
        auto* contents = padtest::Part<QPlainTextEdit>(OpenPads().first(), "contents");
        QTRY_VERIFY(contents->isVisible());
        QCOMPARE(contents->toPlainText(), QStringLiteral("ab\uC27E\uFFFD"));
    }

    // Return or Enter on a row opens it as a double click does; with no row, nothing.
    void returnOnARowOpensIt_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("selected");
        QTest::newRow("Return") << int(Qt::Key_Return) << true;
        QTest::newRow("Enter") << int(Qt::Key_Enter) << true;
        // After a reload the row under the cursor is current without being selected.
        QTest::newRow("Return, current row only") << int(Qt::Key_Return) << false;
    }
    void returnOnARowOpensIt() {
        QFETCH(int, key);
        QFETCH(bool, selected);
        LoggedIn w;
        w.fixture.service().Push(FakeService::Ok(padtest::ReadReply("second", "text", "2")));
        if (selected) {
            w.list->selectRow(1);
        } else {
            w.list->clearSelection();
            w.list->selectionModel()->setCurrentIndex(w.list->model()->index(1, 0), QItemSelectionModel::NoUpdate);
        }
        QTest::keyClick(w.list, static_cast<Qt::Key>(key));
        QCOMPARE(OpenPads().size(), 1);
        QCOMPARE(OpenPads().first()->windowTitle(), tuvo::ui::PadTitle(kTwoMemos[1].key));
    }

    // A title longer than the edit shows its start: the cursor stands before its first letter.
    void longTitleShowsItsStart() {
        LoggedIn w;
        w.fixture.service().Push(FakeService::Ok(padtest::ReadReply(std::string(200, 'A') + "Z", "text", "2")));
        w.open(1);
        auto* subject = padtest::Part<QLineEdit>(OpenPads().first(), "subject");
        QTRY_VERIFY(subject->isVisible());
        QCOMPARE(subject->text().size(), 201);
        QCOMPARE(subject->cursorPosition(), 0);
    }

    void noRowSelectedOpensNothing() {
        LoggedIn w;
        w.list->clearSelection();
        w.form.OpenSelectedMemo();
        QVERIFY(OpenPads().isEmpty());
    }

    void storedNewMemoReloadsTheList() {
        LoggedIn w;
        w.form.findChild<QToolButton*>(QStringLiteral("newMemoButton"))->click();
        QCOMPARE(OpenPads().size(), 1);
        QPointer<MemoPad> pad = OpenPads().first();
        QTRY_VERIFY(padtest::Part(pad, "contents")->isVisible());
        tuvo::test::CommitText(padtest::Part(pad, "contents"), QStringLiteral("새 메모"));
        w.fixture.service().Push(FakeService::Ok("[OK]"));
        std::vector<tuvo::MemoRecord> three = kTwoMemos;
        three.push_back({"new", "2024-01-04", "k3", "1"});
        w.fixture.service().Push(FakeService::Ok(tuvo::test::ListReply(three)));
        QTest::keyClick(padtest::Part(pad, "contents"), Qt::Key_Escape);
        QVERIFY(padtest::WaitGone(pad));
        QVERIFY(tuvo::test::WaitUntilIdle(w.form));
        QCOMPARE(w.fixture.Targets(), (std::vector<std::string>{
                                          "/tuvo/module-write.php",
                                          "/tuvo/module-list.php?ID=kim&PASS=x1&IDKEY=k9",
                                      }));
        QCOMPARE(w.list->model()->rowCount(), 3);
    }

    // While the service holds one pad's store, the windows go on: another pad takes the keys
    // typed into it and the main window's menu opens. The store ends when the test lets it.
    void heldStoreHoldsUpNoWindow() {
        LoggedIn w;
        // Let go however the test ends, or the fake's thread would wait for ever.
        struct LetGo {
            std::promise<void> promise;
            bool done = false;
            void operator()() {
                if (!std::exchange(done, true))
                    promise.set_value();
            }
            ~LetGo() { (*this)(); }
        } letGo;
        std::shared_future<void> released = letGo.promise.get_future().share();
        w.fixture.service().SetHandler([released](const std::string& request) {
            if (FakeService::TargetOf(request) == "/tuvo/module-write.php") {
                released.wait();
                return FakeService::Ok("[OK]");
            }
            return FakeService::Ok(tuvo::test::ListReply(kTwoMemos));
        });
        w.form.ShowPad("0");
        QPointer<MemoPad> held = OpenPads().first();
        QTRY_VERIFY(padtest::Part(held, "contents")->isVisible());
        tuvo::test::CommitText(padtest::Part(held, "contents"), QStringLiteral("붙잡힌 메모"));
        QTest::keyClick(padtest::Part(held, "contents"), Qt::Key_Escape);
        QTRY_COMPARE(w.fixture.service().RequestCount(), std::size_t{1});
        QVERIFY(held->IsStoring());

        w.form.ShowPad("0");
        QList<MemoPad*> pads = OpenPads();
        pads.removeOne(held.data());
        QCOMPARE(pads.size(), 1);
        QPointer<MemoPad> other = pads.first();
        auto* editor = padtest::Part<QPlainTextEdit>(other, "contents");
        QTRY_VERIFY(editor->isVisible());
        QTest::keyClicks(editor, "typed while held");
        QCOMPARE(editor->toPlainText(), QStringLiteral("typed while held"));

        QMenu* memoMenu = w.form.findChild<QAction*>(QStringLiteral("memoMenuAction"))->menu();
        memoMenu->popup(w.form.mapToGlobal(QPoint(0, 0)));
        QTRY_VERIFY(memoMenu->isVisible());
        memoMenu->close();
        QVERIFY(held->IsStoring());

        letGo();
        QVERIFY(padtest::WaitGone(held));
        QVERIFY(!other.isNull());
    }
};

QTEST_MAIN(PadOpenTest)
#include "test_pad_open.moc"
