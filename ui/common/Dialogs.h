#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace tuvo::ui {

// Caption of the application and of every message box.
inline constexpr char kAppTitle[] = "TUVO v 0.9x";

// Every message to the member goes through here: a modal box with one OK button and the
// application title as caption; "\r" in the text separates lines.
void ShowMessage(QWidget* parent, const QString& text);
// The default error report: the same box with the error icon.
void ShowError(QWidget* parent, const QString& text);

// Tests answer message boxes here instead of seeing a modal box: while a sink is set, messages
// go to it (text with "\r" already turned into line breaks) and nothing blocks.
using MessageSink = std::function<void(QMessageBox::Icon icon, const QString& text)>;
void SetMessageSink(MessageSink sink);

// Asks a yes-or-no question; no is the default and Escape. While a message sink is set, the text
// goes to it (with the question icon) and the answer is yes.
[[nodiscard]] bool AskYesNo(QWidget* parent, const QString& text);

// What the member does about a memo that was changed elsewhere since the pad read it.
enum class ConflictChoice { KeepBoth, Overwrite, BackToPad };

// Asks, showing the other version (its title and the start of its text). Keeping both is the
// default; Escape goes back to the pad.
[[nodiscard]] ConflictChoice AskAboutConflict(QWidget* parent, const QString& otherTitle, const QString& otherBody);

// Tests answer the question here: while a sink is set, the text goes to it and nothing blocks.
using ConflictSink = std::function<ConflictChoice(const QString& text)>;
void SetConflictSink(ConflictSink sink);

// What the member does with a change kept for later that the service refused.
enum class RefusedChoice { Open, CopyText, Discard, Later };

// Asks (text says which memo and why); opening it is the default, Escape leaves it for later.
// Discarding is confirmed once more.
[[nodiscard]] RefusedChoice AskAboutRefused(QWidget* parent, const QString& text);

// Tests answer the question here: while a sink is set, the text goes to it and nothing blocks.
using RefusedSink = std::function<RefusedChoice(const QString& text)>;
void SetRefusedSink(RefusedSink sink);

void CopyToClipboard(const QString& text);

// Asks for the password again (hidden as it is typed); nullopt when the member cancels.
[[nodiscard]] std::optional<QString> AskPassword(QWidget* parent, const QString& text);

// Tests answer the question here: while a sink is set, the text goes to it and nothing blocks.
using PasswordSink = std::function<std::optional<QString>(const QString& text)>;
void SetPasswordSink(PasswordSink sink);

} // namespace tuvo::ui
