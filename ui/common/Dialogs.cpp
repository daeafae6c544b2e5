/*
 * Puts modal boxes before the user and turns the button pressed into a bool, an enum value or an
 * optional text. A call looks at its function-local sink first and, if one is set, hands the text
 * to it and builds no box. Plain messages and yes-or-no questions share one sink; passwords,
 * refusals and conflicts have their own.
 */
#include "Dialogs.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QWidget>

namespace tuvo::ui {
namespace {

// Made on the first call and returned by reference, so that the setter can assign to it; an empty
// function tests as false, which means no sink.
MessageSink& Sink() {
    static MessageSink sink;
    return sink;
}

PasswordSink& PasswordAnswers() {
    static PasswordSink sink;
    return sink;
}

RefusedSink& RefusedAnswers() {
    static RefusedSink sink;
    return sink;
}

ConflictSink& ConflictAnswers() {
    static ConflictSink sink;
    return sink;
}

// The start of a text for a question: whole up to a few lines, then cut with an ellipsis.
QString Summary(const QString& text) {
    // The limits work together: 250 characters on one line are cut to 200, while eight lines of 10
    // characters (87 in all) pass the first limit and are then cut to six lines, 65 characters.
    constexpr qsizetype kMaxChars = 200;
    constexpr qsizetype kMaxLines = 6;
    QString shown = text.left(kMaxChars);
    const QStringList lines = shown.split(QLatin1Char('\n'));
    if (lines.size() > kMaxLines)
        shown = lines.mid(0, kMaxLines).join(QLatin1Char('\n'));
    // A shorter result means that a cut was made, so one comparison covers both limits.
    return shown.size() < text.size() ? shown + QStringLiteral("…") : shown;
}

void Show(QWidget* parent, QMessageBox::Icon icon, const QString& text) {
    QString lines = text;
    lines.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    if (Sink()) {
        Sink()(icon, lines);
        return;
    }
    QMessageBox box(icon, QString::fromUtf8(kAppTitle), lines, QMessageBox::Ok, parent);
    box.exec();
}

} // namespace

void ShowMessage(QWidget* parent, const QString& text) {
    Show(parent, QMessageBox::NoIcon, text);
}

void ShowError(QWidget* parent, const QString& text) {
    Show(parent, QMessageBox::Critical, text);
}

// Passing an empty function brings the real boxes back.
void SetMessageSink(MessageSink sink) {
    Sink() = std::move(sink);
}

bool AskYesNo(QWidget* parent, const QString& text) {
    QString lines = text;
    lines.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    if (Sink()) {
        Sink()(QMessageBox::Question, lines);
        // The second question of AskAboutRefused comes here too, so a message sink also confirms a
        // discard.
        return true;
    }
    QMessageBox box(QMessageBox::Question, QString::fromUtf8(kAppTitle), lines, QMessageBox::NoButton, parent);
    QPushButton* yes = box.addButton(QStringLiteral("예"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QStringLiteral("아니요"), QMessageBox::NoRole);
    box.setDefaultButton(no);
    // Closing the box from its title bar counts as Escape, so it answers no.
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes;
}

ConflictChoice AskAboutConflict(QWidget* parent, const QString& otherTitle, const QString& otherBody) {
    // Built before the sink is looked at, so a sink gets the same text as the box; the body is
    // shortened, the title goes in whole.
    const QString text = QStringLiteral("다른 곳에서 이 메모가 바뀌었습니다.\n\n그쪽 제목: ") + otherTitle +
                         QStringLiteral("\n그쪽 내용:\n") + Summary(otherBody) +
                         QStringLiteral("\n\n둘 다 남기면 이 메모는 같은 제목의 새 메모로 저장됩니다.");
    if (ConflictAnswers())
        return ConflictAnswers()(text);
    QMessageBox box(QMessageBox::Question, QString::fromUtf8(kAppTitle), text, QMessageBox::NoButton, parent);
    QPushButton* keepBoth = box.addButton(QStringLiteral("둘 다 남기기"), QMessageBox::AcceptRole);
    QPushButton* overwrite = box.addButton(QStringLiteral("덮어쓰기"), QMessageBox::DestructiveRole);
    QPushButton* back = box.addButton(QStringLiteral("메모로 돌아가기"), QMessageBox::RejectRole);
    box.setDefaultButton(keepBoth);
    box.setEscapeButton(back);
    box.exec();
    if (box.clickedButton() == overwrite)
        return ConflictChoice::Overwrite;
    if (box.clickedButton() == keepBoth)
        return ConflictChoice::KeepBoth;
    // Escape and closing the box end here too, so overwriting takes a press of its own button.
    return ConflictChoice::BackToPad;
}

void SetConflictSink(ConflictSink sink) {
    ConflictAnswers() = std::move(sink);
}

RefusedChoice AskAboutRefused(QWidget* parent, const QString& text) {
    // A sink's answer is returned as it is: a Discard from it is not asked again, and the text it
    // gets still has its "\r".
    if (RefusedAnswers())
        return RefusedAnswers()(text);
    QString shown = text;
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QMessageBox box(QMessageBox::Warning, QString::fromUtf8(kAppTitle), shown, QMessageBox::NoButton, parent);
    QPushButton* open = box.addButton(QStringLiteral("열기"), QMessageBox::AcceptRole);
    QPushButton* copy = box.addButton(QStringLiteral("내용 복사"), QMessageBox::ActionRole);
    QPushButton* discard = box.addButton(QStringLiteral("버리기"), QMessageBox::DestructiveRole);
    QPushButton* later = box.addButton(QStringLiteral("나중에"), QMessageBox::RejectRole);
    box.setDefaultButton(open);
    box.setEscapeButton(later);
    box.exec();
    if (box.clickedButton() == open)
        return RefusedChoice::Open;
    if (box.clickedButton() == copy)
        return RefusedChoice::CopyText;
    // Throwing text away is asked once more.
    if (box.clickedButton() == discard &&
        AskYesNo(parent, QStringLiteral("이 메모를 버릴까요? 서비스에 저장되지 않은 내용은 되살릴 수 없습니다")))
        return RefusedChoice::Discard;
    // A no to the second question also lands here, so the answer is then Later and not Discard.
    return RefusedChoice::Later;
}

void SetRefusedSink(RefusedSink sink) {
    RefusedAnswers() = std::move(sink);
}

void CopyToClipboard(const QString& text) {
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(text);
}

std::optional<QString> AskPassword(QWidget* parent, const QString& text) {
    if (PasswordAnswers())
        return PasswordAnswers()(text);
    QString shown = text;
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    bool given = false;
    const QString password =
        QInputDialog::getText(parent, QString::fromUtf8(kAppTitle), shown, QLineEdit::Password, {}, &given);
    // OK on an empty field counts as cancelling, so a password from the box is never empty; a
    // sink's answer is not checked this way.
    if (!given || password.isEmpty())
        return std::nullopt;
    return password;
}

void SetPasswordSink(PasswordSink sink) {
    PasswordAnswers() = std::move(sink);
}

} // namespace tuvo::ui
