// What a screen reader gets from a single-line field: the whole text where it joins attribute
// runs to find what to read, the selection, and never the characters of a password.
#include "Accessibility.h"

#include <QAccessible>
#include <QLineEdit>
#include <QtTest>

using tuvo::ui::InstallAccessibility;

namespace {

QAccessibleTextInterface* TextOf(QLineEdit* edit) {
    QAccessibleInterface* described = QAccessible::queryAccessibleInterface(edit);
    return described != nullptr ? described->textInterface() : nullptr;
}

// How a screen reader (Orca) reads a line: it walks the attribute runs from the first character,
// each run clipped to start where the walk is, joins the runs, and reads the joined range.
QString ReadByRuns(QAccessibleTextInterface* text) {
    const int count = text->characterCount();
    int from = -1;
    int to = 0;
    for (int offset = 0; offset < count;) {
        int start = 0;
        int end = 0;
        text->attributes(offset, &start, &end);
        if (from < 0)
            from = std::max(start, offset);
        to = end;
        offset = std::max(end, offset + 1);
    }
    return from < 0 ? QString() : text->text(from, to);
}

} // namespace

class LineEditAccessibleTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { InstallAccessibility(); }

    void readWhole_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("Korean title") << QStringLiteral("회의 준비");
        QTest::newRow("ID") << QStringLiteral("demo");
        QTest::newRow("one character") << QStringLiteral("x");
        QTest::newRow("empty") << QString();
    }

    // The field's text is read whole, by runs and as the selection a Tab into it makes.
    void readWhole() {
        QFETCH(QString, text);
        QLineEdit edit(text);
        edit.selectAll();
        QAccessibleTextInterface* described = TextOf(&edit);
        QVERIFY(described != nullptr);
        QCOMPARE(ReadByRuns(described), text);
        int start = -1;
        int end = -1;
        described->selection(0, &start, &end);
        QCOMPARE(described->text(start, end), text);
        QCOMPARE(described->selectionCount(), text.isEmpty() ? 0 : 1);
    }

    // Nothing of a password leaves through the text, the value, a line, a word or a selection.
    void passwordToldAsStars() {
        QLineEdit edit(QStringLiteral("xk58jv"));
        edit.setEchoMode(QLineEdit::Password);
        edit.selectAll();
        QAccessibleInterface* described = QAccessible::queryAccessibleInterface(&edit);
        QAccessibleTextInterface* text = described->textInterface();
        const QString stars(6, QLatin1Char('*'));
        int selectionStart = -1;
        int selectionEnd = -1;
        text->selection(0, &selectionStart, &selectionEnd);
        QCOMPARE(text->selectionCount(), 1);
        QCOMPARE(selectionStart, 0);
        QCOMPARE(selectionEnd, 6);
        int start = 0;
        int end = 0;
        const QStringList told = {
            text->text(selectionStart, selectionEnd),
            text->text(0, -1),
            described->text(QAccessible::Value),
            text->textAtOffset(2, QAccessible::LineBoundary, &start, &end),
            text->textAtOffset(2, QAccessible::WordBoundary, &start, &end),
            ReadByRuns(text),
        };
        for (const QString& each : told)
            QCOMPARE(each, stars);
        QVERIFY(described->state().passwordEdit);
    }

    // Changes made through the interface go through the field as typing would: its validator,
    // its read-only state.
    void editsAsTheFieldAllows() {
        QLineEdit edit(QStringLiteral("장보기"));
        QAccessibleInterface* described = QAccessible::queryAccessibleInterface(&edit);
        QAccessibleEditableTextInterface* editable = described->editableTextInterface();
        QVERIFY(editable != nullptr);
        editable->insertText(3, QStringLiteral(" list"));
        QCOMPARE(edit.text(), QStringLiteral("장보기 list"));
        editable->replaceText(0, 3, QStringLiteral("회의"));
        QCOMPARE(edit.text(), QStringLiteral("회의 list"));
        editable->deleteText(2, 7);
        QCOMPARE(edit.text(), QStringLiteral("회의"));
        edit.setMaxLength(4);
        editable->insertText(2, QStringLiteral("준비하기"));
        QCOMPARE(edit.text(), QStringLiteral("회의준비"));
        edit.setReadOnly(true);
        editable->deleteText(0, 2);
        described->setText(QAccessible::Value, QStringLiteral("x"));
        QCOMPARE(edit.text(), QStringLiteral("회의준비"));
        QVERIFY(described->state().readOnly);
        QVERIFY(!described->state().editable);
    }
};

QTEST_MAIN(LineEditAccessibleTest)
#include "test_line_edit_accessible.moc"
