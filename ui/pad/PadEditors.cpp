#include "PadEditors.h"

#include "CodePage.h"

#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QValidator>

namespace tuvo::ui {
namespace {

QString Notice(const char* text) {
    return QString::fromUtf8(text);
}

// The part of `now` that is not in `before`: what an edit typed, pasted or dropped.
QString Added(const QString& before, const QString& now) {
    const qsizetype most = std::min(before.size(), now.size());
    qsizetype head = 0;
    while (head < most && before.at(head) == now.at(head))
        ++head;
    qsizetype tail = 0;
    while (tail < most - head && before.at(before.size() - 1 - tail) == now.at(now.size() - 1 - tail))
        ++tail;
    return now.mid(head, now.size() - head - tail);
}

// The longest start of text that fits into room bytes, never splitting a character.
QString FittingStart(const QString& text, qsizetype room) {
    qsizetype used = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const bool pair = text.at(i).isHighSurrogate() && i + 1 < text.size();
        const qsizetype bytes = WireLength(text.mid(i, pair ? 2 : 1));
        if (used + bytes > room)
            break;
        used += bytes;
        i += pair ? 2 : 1;
    }
    return text.left(i);
}

QString EditorLineBreaks(QString text) {
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

// Whether a key press would insert its text (printable characters and tab).
bool InsertsText(const QKeyEvent* event) {
    const QString text = event->text();
    return !text.isEmpty() && (text.at(0).isPrint() || text.at(0) == QLatin1Char('\t'));
}

void CommitPending(QWidget* editor, QString& preedit) {
    if (editor->hasFocus())
        QGuiApplication::inputMethod()->commit();
    if (preedit.isEmpty())
        return;
    // The input method did not commit (or there is none): take the composition as it stands and
    // tell the input method to drop it.
    QInputMethodEvent commit;
    commit.setCommitString(preedit);
    QCoreApplication::sendEvent(editor, &commit);
    preedit.clear();
    if (editor->hasFocus())
        QGuiApplication::inputMethod()->reset();
}

} // namespace

// Refuses an edit of the title that adds characters code page 949 cannot hold. Checking only what
// the edit adds lets loaded text keep its replacement characters.
class SubjectValidator : public QValidator {
public:
    explicit SubjectValidator(PadSubject* subject) : QValidator(subject), m_subject(subject) {}

    State validate(QString& input, int&) const override {
        if (m_subject->m_programSet || IsWireSafe(Added(m_subject->m_accepted, input)))
            return Acceptable;
        Q_EMIT m_subject->InputRefused(Notice(kNoticeNotStorable));
        return Invalid;
    }

private:
    PadSubject* m_subject;
};

PadSubject::PadSubject(QWidget* parent) : QLineEdit(parent) {
    setFrame(false);
    setValidator(new SubjectValidator(this));
    connect(this, &QLineEdit::textChanged, this, [this](const QString& text) { m_accepted = text; });
}

void PadSubject::SetProgramText(const QString& text) {
    m_programSet = true;
    setText(text);
    // A title longer than the edit shows its start, as it reads.
    setCursorPosition(0);
    m_programSet = false;
}

void PadSubject::CommitComposition() {
    CommitPending(this, m_preedit);
}

void PadSubject::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        Q_EMIT EscapePressed();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void PadSubject::inputMethodEvent(QInputMethodEvent* event) {
    QLineEdit::inputMethodEvent(event);
    m_preedit = event->preeditString();
}

PadContents::PadContents(QWidget* parent) : QPlainTextEdit(parent) {
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

void PadContents::CommitComposition() {
    CommitPending(this, m_preedit);
}

qsizetype PadContents::RoomFor() const {
    const qsizetype used = WireLength(toPlainText()) - WireLength(textCursor().selectedText());
    return kContentsLimit - used;
}

void PadContents::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if (key == Qt::Key_Escape) {
        event->accept();
        Q_EMIT EscapePressed();
        return;
    }
    // Tab types a tab into a memo; with Ctrl it goes on to the next control (back with Shift).
    if ((key == Qt::Key_Tab || key == Qt::Key_Backtab) && (event->modifiers() & Qt::ControlModifier)) {
        event->accept();
        if (key == Qt::Key_Backtab || (event->modifiers() & Qt::ShiftModifier))
            focusPreviousChild();
        else
            focusNextChild();
        return;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        if (RoomFor() < 2) {
            Q_EMIT InputRefused(Notice(kNoticeTooLong));
            return;
        }
        // Shift+Enter would insert a line separator of its own; every break is a plain one here.
        QKeyEvent plain(event->type(), key, event->modifiers() & ~Qt::ShiftModifier, QStringLiteral("\r"),
                        event->isAutoRepeat(), static_cast<quint16>(event->count()));
        QPlainTextEdit::keyPressEvent(&plain);
        return;
    }
    if (InsertsText(event)) {
        if (!IsWireSafe(event->text())) {
            Q_EMIT InputRefused(Notice(kNoticeNotStorable));
            return;
        }
        if (WireLength(event->text()) > RoomFor()) {
            Q_EMIT InputRefused(Notice(kNoticeTooLong));
            return;
        }
    }
    QPlainTextEdit::keyPressEvent(event);
}

void PadContents::inputMethodEvent(QInputMethodEvent* event) {
    const QString commit = EditorLineBreaks(event->commitString());
    QString refusal;
    if (!commit.isEmpty() && !IsWireSafe(commit))
        refusal = Notice(kNoticeNotStorable);
    else if (WireLength(commit) > RoomFor())
        refusal = Notice(kNoticeTooLong);
    if (!refusal.isEmpty()) {
        // Keep the composition that follows the refused text, drop the text itself. With no
        // composition before or after there is nothing to redraw (and nothing changed).
        if (!m_preedit.isEmpty() || !event->preeditString().isEmpty()) {
            QInputMethodEvent withoutCommit(event->preeditString(), event->attributes());
            QPlainTextEdit::inputMethodEvent(&withoutCommit);
        }
        event->accept();
        m_preedit = event->preeditString();
        Q_EMIT InputRefused(refusal);
        return;
    }
    QPlainTextEdit::inputMethodEvent(event);
    m_preedit = event->preeditString();
}

void PadContents::insertFromMimeData(const QMimeData* source) {
    if (!source->hasText())
        return;
    const QString text = EditorLineBreaks(source->text());
    if (!IsWireSafe(text)) {
        Q_EMIT InputRefused(Notice(kNoticeNotStorable));
        return;
    }
    const QString fitting = FittingStart(text, RoomFor());
    if (fitting.size() < text.size())
        Q_EMIT InputRefused(Notice(kNoticeTooLong));
    if (fitting.isEmpty())
        return;
    QMimeData plain;
    plain.setText(fitting);
    QPlainTextEdit::insertFromMimeData(&plain);
}

} // namespace tuvo::ui
