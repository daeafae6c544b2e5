// The memo list: reloads, deletes, and how rows are painted.
#include "UiTestSupport.h"

#include "MainWindow.h"
#include "MemoListView.h"
#include "MemoProtocol.h"
#include "PadLookup.h"
#include "SyncEngine.h"
#include "UiSupport.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using tuvo::test::FakeService;

namespace {

// The whole text is compared, line breaks included, for a failed reload and for a failed delete
// alike, so a change of the program's wording must be repeated here.
const QString kRestart =
    QStringLiteral("연결에러입니다\n프로그램 작동시 문제가 있을수 있스니다\n새로 프로그램을 실행하시는게 좋습니다.");

// Stands in for a memo pad the program opened: titled as one, and known to the engine as open.
class MemoPad : public QWidget {
    Q_OBJECT

public:
    // Passes its own address to the engine, so declare a pad after the LoggedIn it belongs to:
    // locals go in reverse order, and the pad is then destroyed before the window whose engine was
    // told of it.
    MemoPad(MainWindow& form, const std::string& memoKey) {
        setWindowTitle(tuvo::ui::PadTitle(memoKey));
        form.Engine().Pads().Add(memoKey, this);
        show();
    }
};

FakeService::Reply Failure() {
    return FakeService::Status("HTTP/1.1 500 Internal Server Error", "");
}

// Subject, date, key and colour index. Row 0 is k1 and row 1 is k2, which is what the row numbers
// passed to select() rely on.
const std::vector<tuvo::MemoRecord> kTwoMemos = {{"first", "01-02", "k1", "3"}, {"second", "01-03", "k2", "5"}};

} // namespace

// Qt Test runs the private slots one by one. A slot ending in _data is not a test itself: it fills
// the table from which the slot of the same name runs once per row.
class TestMainWindowList : public QObject {
    Q_OBJECT

private:
    // The order of the members matters: the window is built from the fixture's Config() and the
    // panes, and the list is looked up in the finished window. Destruction runs backwards, so the
    // window goes while the fixture and panes still exist.
    struct LoggedIn {
        tuvo::test::UiFixture fixture;
        tuvo::test::FakePaneProvider panes;
        MainWindow form{fixture.Config(), tuvo::test::LoaderFor(&panes)};
        tuvo::ui::MemoListView* list = form.findChild<tuvo::ui::MemoListView*>(QStringLiteral("memoList"));

        // The tests count requests and messages from after the login: one that sends nothing
        // expects RequestCount() to be 0.
        LoggedIn() { tuvo::test::LogInThroughPanel(form, fixture.service(), kTwoMemos); }
        int rows() const { return list->model()->rowCount(); }
        QString subject(int row) const { return list->model()->index(row, 0).data().toString(); }
        void select(int row) { list->selectRow(row); }
        // Runs the menu item and waits for the requests it sends.
        void trigger(const char* name) {
            // The name is the action's objectName. Since the wait follows, a test can check
            // messages, requests and rows straight after this call.
            form.findChild<QAction*>(QLatin1String(name))->trigger();
            tuvo::test::WaitUntilIdle(form);
        }
    };

private Q_SLOTS:
    void reloadShowsRowsInReplyOrder() {
        LoggedIn w;
        QCOMPARE(w.rows(), 2);
        // Queued before the click, so the answer is ready when the request comes. The subjects run
        // c, b, a: a list that sorted them upwards would put a in row 0 and fail.
        w.fixture.service().Push(FakeService::Ok(tuvo::test::ListReply({
            {"c", "d3", "k3", "1"},
            {"b", "d2", "k2", "1"},
            {"a", "d1", "k1", "1"},
        })));
        // Clicked directly, not through trigger(), whose wait would run past the moment when the
        // list is empty.
        w.form.findChild<QToolButton*>(QStringLiteral("reloadButton"))->click();
        // Emptied at once; filled when the reply is in.
        QCOMPARE(w.rows(), 0);
        QVERIFY(tuvo::test::WaitUntilIdle(w.form));
        QCOMPARE(w.rows(), 3);
        QCOMPARE(w.subject(0), QStringLiteral("c"));
        QCOMPARE(w.subject(2), QStringLiteral("a"));
        QCOMPARE(w.list->model()->index(1, 1).data().toString(), QStringLiteral("d2"));
        // Key k1 was in row 0 before the reload and is in row 2 now, so this also shows that a
        // selection is looked up in the new rows.
        w.select(2);
        QCOMPARE(w.form.SelectedMemoKey(), std::optional<std::string>("k1"));
    }

    void reloadFailureEmptiesTheList() {
        LoggedIn w;
        w.fixture.service().Push(Failure());
        w.trigger("reloadAction");
        QCOMPARE(w.fixture.messages(), QStringList{kRestart});
        // The two rows from the login are not put back after the failure, and with no row there is
        // no selected key.
        QCOMPARE(w.rows(), 0);
        QCOMPARE(w.form.SelectedMemoKey(), std::nullopt);
    }

    void deleteRefusedWhileItsPadIsOpen() {
        LoggedIn w;
        MemoPad other(w.form, "k1");
        MemoPad same(w.form, "k2");
        w.select(1);
        w.trigger("deleteMemoAction");
        QCOMPARE(w.fixture.messages(),
                 QStringList{QStringLiteral(
                     "삭제할 메모가 현재 사용중입니다\n\n현재 사용중인 메모를 닫으신후\n\n삭제가 가능합니다 ^^")});
        // The refusal comes before anything is sent: neither a delete nor a reload reaches the
        // service.
        QCOMPARE(w.fixture.service().RequestCount(), std::size_t{0});
        QCOMPARE(w.rows(), 2);
    }

    void deleteSendsTheKeyThenReloads() {
        LoggedIn w;
        // Only a pad of the selected memo blocks a delete. This one is k1's, while row 1 is k2.
        MemoPad other(w.form, "k1");
        // Replies are used in the order pushed: this one answers the delete, whose body needs no
        // particular text, and the next answers the reload.
        w.fixture.service().Push(FakeService::Ok("whatever"));
        w.fixture.service().Push(FakeService::Ok(tuvo::test::ListReply({kTwoMemos[0]})));
        w.select(1);
        w.trigger("deleteMemoAction");
        QVERIFY(w.fixture.messages().isEmpty());
        QCOMPARE(w.fixture.Targets(), (std::vector<std::string>{
                                          "/tuvo/module-delete.php?ID=kim&PASS=x1&IDKEY=k9&MKEY=k2",
                                          "/tuvo/module-list.php?ID=kim&PASS=x1&IDKEY=k9",
                                      }));
        QCOMPARE(w.rows(), 1);
    }

    void failedDeleteReportsThenReloadsAnyway() {
        LoggedIn w;
        w.fixture.service().Push(Failure());
        w.fixture.service().Push(Failure());
        w.select(0);
        w.trigger("deleteMemoAction");
        // The delete's own message, then the reload's, as the service is still out of reach.
        QCOMPARE(w.fixture.messages(), (QStringList{kRestart, kRestart}));
        // Two requests show that the reload is sent even though the delete before it failed.
        QCOMPARE(w.fixture.service().RequestCount(), std::size_t{2});
        QCOMPARE(w.rows(), 0);
    }

    void deleteWithNoRowSelectedDoesNothing() {
        LoggedIn w;
        w.list->clearSelection();
        w.trigger("deleteMemoAction");
        QVERIFY(w.fixture.messages().isEmpty());
        QCOMPARE(w.fixture.service().RequestCount(), std::size_t{0});
        QCOMPARE(w.rows(), 2);
    }

    void rowsArePaintedInTheirMemoColour_data() {
        QTest::addColumn<QString>("colorIndex");
        QTest::addColumn<QColor>("expected");
        QTest::newRow("1 white") << "1" << QColor(255, 255, 255);
        QTest::newRow("2 light yellow") << "2" << QColor(255, 255, 128);
        QTest::newRow("4 light cyan") << "4" << QColor(128, 255, 255);
        QTest::newRow("6 light red") << "6" << QColor(255, 128, 128);
        QTest::newRow("7 white") << "7" << QColor(255, 255, 255);
        // Must not be read as 4, which would paint light cyan (128, 255, 255) instead of white.
        QTest::newRow("not a number") << "x4" << QColor(255, 255, 255);
        QTest::newRow("empty") << "" << QColor(255, 255, 255);
    }
    void rowsArePaintedInTheirMemoColour() {
        QFETCH(QString, colorIndex);
        QFETCH(QColor, expected);
        tuvo::ui::MemoListView view;
        tuvo::ui::MemoListModel model;
        view.setModel(&model);
        // Both rows get the same colour index, so selected row 1 and unselected row 0 must come
        // out alike.
        model.Replace({{"a", "b", "k", colorIndex.toStdString()}, {"c", "d", "k2", colorIndex.toStdString()}});
        view.resize(193, 80);
        view.show();
        view.selectRow(1); // selected but not focused: painted like any other row
        const QImage image = view.grab().toImage();
        for (int row : {0, 1}) {
            const QRect cell = view.visualRect(model.index(row, 0));
            // Right of the subject in the title column, and right of the date in the date column.
            QCOMPARE(image.pixelColor(cell.right() - 5, cell.center().y()), expected);
            // The one-letter date ends well before 50 pixels, so this point shows background only.
            QCOMPARE(image.pixelColor(view.columnViewportPosition(1) + 50, cell.center().y()), expected);
        }
    }

    // A whole date fits its column in the font in use, and a title too long for its column ends in
    // "…" (low dots at its end) instead of half a glyph (ink from top to bottom at the edge).
    void wholeDateAndElidedTitle() {
        tuvo::ui::MemoListView view;
        view.setFont(tuvo::ui::TuvoFont());
        view.setFocusPolicy(Qt::NoFocus); // painted as an unfocused row: ink on the memo's white
        tuvo::ui::MemoListModel model;
        view.setModel(&model);
        std::string title;
        for (int i = 0; i < 40; ++i)
            title += "\xB8\xDE"; // 메
        model.Replace({{title, "2026-12-15", "k", "1"}});
        view.resize(193, 40);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        const QFontMetrics metrics(view.font());
        QVERIFY(metrics.horizontalAdvance(QStringLiteral("2026-12-15")) + 1 <= view.columnWidth(1));
        // The date column ends exactly at the viewport's right edge, with no gap and nothing to
        // scroll to.
        QCOMPARE(view.columnViewportPosition(1) + view.columnWidth(1), view.viewport()->width());

        // The coordinates below are logical pixels used directly on the grabbed image, which holds
        // true at a device pixel ratio of 1.
        const QImage image = view.grab().toImage();
        const QRect cell = view.visualRect(model.index(0, 0));
        const QColor paper(255, 255, 255);
        // True when column x has a dark pixel from top to bottom, both included. Lightness runs
        // from 0 to 255, so a grey of 100 is ink, while a grey of 200, such as a smoothed glyph
        // edge, is not.
        const auto ink = [&](int x, int top, int bottom) {
            for (int y = top; y <= bottom; ++y)
                if (image.pixelColor(x, y) != paper && image.pixelColor(x, y).lightness() < 160)
                    return true;
            return false;
        };
        const int titleEnd = view.columnViewportPosition(1) - 1; // the grid line's column
        // Counts the pixel rows with ink in column x, leaving out the cell's first and last row.
        // Each call of ink() covers a single row and adds 0 or 1.
        const auto inkHeight = [&](int x) {
            int n = 0;
            for (int y = cell.top() + 1; y < cell.bottom(); ++y)
                n += ink(x, y, y);
            return n;
        };
        // With the date column starting at 130, titleEnd is 129 and columns 125 to 128 must be
        // empty.
        for (int x = titleEnd - 4; x < titleEnd; ++x)
            QVERIFY2(inkHeight(x) == 0, "a glyph is cut at the title column's edge");
        // The title's last ink is a dot of the ellipsis, not the stroke of a glyph.
        int last = titleEnd - 1;
        // Walks left from the edge to the first column with ink. Reaching the cell's left side
        // means that no title was found.
        while (last > cell.left() && inkHeight(last) == 0)
            --last;
        QVERIFY2(last > cell.left(), "no title drawn");
        // A dot is at most 3 rows high, while the upright stroke at the right of 메 is much taller.
        QVERIFY2(inkHeight(last) <= 3, "the long title does not end in an ellipsis");
        // The date's last digit stands whole, clear of the view's right edge.
        QVERIFY(!ink(view.viewport()->width() - 1, cell.top() + 1, cell.bottom() - 1));
        bool lastDigit = false;
        // In a viewport 193 wide this looks at columns 185 to 191; column 192 was just required to
        // be empty. Ink in one of them is enough.
        for (int x = view.viewport()->width() - 8; x < view.viewport()->width() - 1; ++x)
            lastDigit = lastDigit || ink(x, cell.top() + 1, cell.bottom() - 1);
        QVERIFY2(lastDigit, "no date drawn at the end of its column");
    }

    void focusedRowIsLimeOnHighlight() {
        tuvo::ui::MemoListView view;
        tuvo::ui::MemoListModel model;
        view.setModel(&model);
        model.Replace({{"WWWW", "MMMM", "k", "4"}, {"b", "d", "k2", "4"}});
        view.resize(193, 80);
        view.show();
        // A widget has focus only in an active window, so the window is activated and waited for
        // before setFocus().
        QApplication::setActiveWindow(&view);
        QVERIFY(QTest::qWaitForWindowActive(&view));
        view.setFocus();
        view.setCurrentIndex(model.index(0, 0));
        QVERIFY(view.hasFocus());
        const QImage image = view.grab().toImage();
        const QRect first = view.visualRect(model.index(0, 0));
        const QColor highlight = view.palette().color(QPalette::Highlight);
        QCOMPARE(image.pixelColor(first.right() - 5, first.center().y()), highlight);
        // One row height below the first row's centre is the second row, which keeps the light
        // cyan of index 4 although row 0 has lost it to the highlight.
        QCOMPARE(image.pixelColor(view.visualRect(model.index(1, 0)).right() - 5, first.center().y() + first.height()),
                 QColor(128, 255, 255));
        // Only pure lime counts, as smoothed glyph edges blend with the highlight. One such pixel
        // in the first 40 of each column will do, and the wide W and M give plenty of ink there.
        bool limeSubject = false;
        bool limeDate = false;
        for (int y = first.top(); y <= first.bottom(); ++y) {
            for (int x = first.left(); x < first.left() + 40; ++x)
                limeSubject |= image.pixelColor(x, y) == QColor(0, 255, 0);
            for (int x = view.columnViewportPosition(1); x < view.columnViewportPosition(1) + 40; ++x)
                limeDate |= image.pixelColor(x, y) == QColor(0, 255, 0);
        }
        QVERIFY(limeSubject);
        QVERIFY(limeDate);
    }
};

// Supplies main() with the QApplication that widgets need. The moc output is included after it
// because the Q_OBJECT classes are declared in a source file, not a header.
QTEST_MAIN(TestMainWindowList)
#include "test_main_window_list.moc"
