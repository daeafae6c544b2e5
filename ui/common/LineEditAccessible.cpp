/*
 * Answers a screen reader's questions about a QLineEdit and carries out its edits. The text and
 * character count it tells come from toldText(), which puts one star for each character of a
 * password, so that offsets still match the real text. Text changes reach the field only if
 * editable() allows them; those to a range first set the selection or the caret and then delete or
 * insert there.
 */
#include "LineEditAccessible.h"

#include <QCompleter>
#include <QFontMetrics>
#include <QLineEdit>

#include <algorithm>

namespace tuvo::ui {

LineEditAccessible::LineEditAccessible(QLineEdit* edit) : QAccessibleWidget(edit, QAccessible::EditableText) {}

QLineEdit* LineEditAccessible::edit() const {
    return static_cast<QLineEdit*>(widget());
}

QString LineEditAccessible::toldText() const {
    switch (edit()->echoMode()) {
    case QLineEdit::Normal:
        return edit()->text();
    case QLineEdit::NoEcho:
        // Not even the length is told: characterCount() is then 0, and setSelection() clamps its
        // offsets to 0.
        return {};
    case QLineEdit::Password:
    case QLineEdit::PasswordEchoOnEdit:
        break;
    }
    return QString(edit()->text().size(), QLatin1Char('*'));
}

bool LineEditAccessible::editable() const {
    return !edit()->isReadOnly() && edit()->isEnabled();
}

void* LineEditAccessible::interface_cast(QAccessible::InterfaceType type) {
    // The caller gets a bare void*, so each interface must be cast to its own base here: with
    // several bases, their addresses within the object differ.
    if (type == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface*>(this);
    if (type == QAccessible::EditableTextInterface)
        return static_cast<QAccessibleEditableTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
}

QString LineEditAccessible::text(QAccessible::Text t) const {
    if (t == QAccessible::Value)
        return toldText();
    return QAccessibleWidget::text(t);
}

void LineEditAccessible::setText(QAccessible::Text t, const QString& text) {
    if (t != QAccessible::Value)
        return QAccessibleWidget::setText(t, text);
    if (editable())
        edit()->setText(text);
}

QAccessible::State LineEditAccessible::state() const {
    QAccessible::State state = QAccessibleWidget::state();
    state.editable = !edit()->isReadOnly();
    state.readOnly = edit()->isReadOnly();
    state.selectableText = true;
    state.passwordEdit = edit()->echoMode() != QLineEdit::Normal;
    state.supportsAutoCompletion = edit()->completer() != nullptr;
    return state;
}

void LineEditAccessible::selection(int selectionIndex, int* startOffset, int* endOffset) const {
    *startOffset = *endOffset = 0;
    if (selectionIndex != 0 || !edit()->hasSelectedText())
        return;
    *startOffset = edit()->selectionStart();
    *endOffset = edit()->selectionEnd();
}

int LineEditAccessible::selectionCount() const {
    return edit()->hasSelectedText() ? 1 : 0;
}

void LineEditAccessible::addSelection(int startOffset, int endOffset) {
    // A line edit has one selection at most, so adding one replaces what was selected.
    setSelection(0, startOffset, endOffset);
}

void LineEditAccessible::removeSelection(int selectionIndex) {
    if (selectionIndex != 0)
        return;
    const int at = edit()->cursorPosition();
    edit()->deselect();
    edit()->setCursorPosition(at);
}

void LineEditAccessible::setSelection(int selectionIndex, int startOffset, int endOffset) {
    if (selectionIndex != 0)
        return;
    const int count = characterCount();
    startOffset = std::clamp(startOffset, 0, count);
    // A negative end means the end of the text. The end may lie before the start: 5 to 2 becomes a
    // length of -3, which selects backwards and leaves the caret at 2.
    endOffset = endOffset < 0 ? count : std::clamp(endOffset, 0, count);
    edit()->setSelection(startOffset, endOffset - startOffset);
}

int LineEditAccessible::cursorPosition() const {
    return edit()->cursorPosition();
}

void LineEditAccessible::setCursorPosition(int position) {
    edit()->setCursorPosition(position);
}

QString LineEditAccessible::text(int startOffset, int endOffset) const {
    const QString told = toldText();
    const auto count = static_cast<int>(told.size());
    startOffset = std::clamp(startOffset, 0, count);
    // Unlike in setSelection(), the end is never less than the start, so 4 to 2 gives an empty
    // text. With "회의 준비", 3 to -1 becomes 3 to 5 and gives "준비".
    endOffset = endOffset < 0 ? count : std::clamp(endOffset, startOffset, count);
    return told.mid(startOffset, endOffset - startOffset);
}

int LineEditAccessible::characterCount() const {
    return static_cast<int>(toldText().size());
}

QRect LineEditAccessible::characterRect(int offset) const {
    // What is painted (bullets for a hidden text) decides the widths; the caret's rectangle where
    // the field has scrolled its text to.
    const QString shown = edit()->displayText();
    if (offset < 0 || offset >= shown.size())
        return {};
    const QFontMetrics metrics = edit()->fontMetrics();
    const QRect caret = edit()->inputMethodQuery(Qt::ImCursorRectangle).toRect();
    // Measured from the caret, whose place already includes any scrolling: with 8 pixels a
    // character and the caret at offset 5 and x 50, offset 2 starts at 50 + 16 - 40 = 26.
    const int x = caret.x() + metrics.horizontalAdvance(shown.left(offset)) -
                  metrics.horizontalAdvance(shown.left(edit()->cursorPosition()));
    const QRect local(x, caret.y(), metrics.horizontalAdvance(shown.mid(offset, 1)), caret.height());
    return {edit()->mapToGlobal(local.topLeft()), local.size()};
}

int LineEditAccessible::offsetAtPoint(const QPoint& point) const {
    const QPoint local = edit()->mapFromGlobal(point);
    if (!edit()->rect().contains(local))
        return -1;
    return edit()->cursorPositionAt(local);
}

void LineEditAccessible::scrollToSubstring(int startIndex, int /*endIndex*/) {
    edit()->setCursorPosition(startIndex);
}

QString LineEditAccessible::attributes(int offset, int* startOffset, int* endOffset) const {
    const int count = characterCount();
    // The offset just after the last character still belongs to the run, as the caret can stand
    // there: with 5 characters, offset 5 gives 0 to 5, and offset 6 gives -1 for both.
    if (offset < 0 || offset > count) {
        *startOffset = *endOffset = -1;
        return {};
    }
    // One look from the first character to the last.
    *startOffset = 0;
    *endOffset = count;
    return {};
}

void LineEditAccessible::deleteText(int startOffset, int endOffset) {
    // An empty range must stop here: with nothing selected, del() would remove the character after
    // the caret.
    if (!editable() || endOffset <= startOffset)
        return;
    edit()->setSelection(startOffset, endOffset - startOffset);
    edit()->del();
}

void LineEditAccessible::insertText(int offset, const QString& text) {
    if (!editable())
        return;
    // Setting the caret also drops the selection, which insert() would otherwise replace.
    edit()->setCursorPosition(offset);
    edit()->insert(text);
}

void LineEditAccessible::replaceText(int startOffset, int endOffset, const QString& text) {
    if (!editable())
        return;
    edit()->setSelection(startOffset, endOffset - startOffset);
    // The new text takes the place of the selection; an empty range selects nothing, so the text
    // goes in at startOffset.
    edit()->insert(text);
}

} // namespace tuvo::ui
