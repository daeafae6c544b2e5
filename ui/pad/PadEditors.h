#pragma once

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QString>

class QInputMethodEvent;
class QKeyEvent;
class QMimeData;

// The pad's two editors. Both refuse characters that code page 949 cannot hold (the service
// could not store them), and both can commit an input-method composition still in progress so
// that the last syllable typed is not lost when the pad stores.
namespace tuvo::ui {

// Notices shown near the editor when input is refused.
inline constexpr char kNoticeNotStorable[] = "저장할 수 없는 문자는 입력되지 않습니다.";
inline constexpr char kNoticeTooLong[] = "메모 내용은 32000바이트까지만 쓸 수 있습니다.";

// `Subject`: the title edit.
class PadSubject : public QLineEdit {
    Q_OBJECT

public:
    explicit PadSubject(QWidget* parent = nullptr);

    // Sets the text as the program does: no check, no notice.
    void SetProgramText(const QString& text);
    // Turns a composition still in progress into text.
    void CommitComposition();

Q_SIGNALS:
    void EscapePressed();
    void InputRefused(const QString& notice);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;

private:
    friend class SubjectValidator;

    QString m_preedit;
    // The text as last accepted; a change is checked by what it adds to it.
    QString m_accepted;
    bool m_programSet = false;
};

// `Contents`: the memo text. Typing, input-method commits, pastes and drops are limited to
// kContentsLimit bytes of code page 949 text with CR LF line breaks; text set by the program is not.
class PadContents : public QPlainTextEdit {
    Q_OBJECT

public:
    static constexpr qsizetype kContentsLimit = 32000;

    explicit PadContents(QWidget* parent = nullptr);

    void CommitComposition();

Q_SIGNALS:
    void EscapePressed();
    void InputRefused(const QString& notice);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;

private:
    // Bytes still free once the current selection is replaced.
    [[nodiscard]] qsizetype RoomFor() const;

    QString m_preedit;
};

} // namespace tuvo::ui
