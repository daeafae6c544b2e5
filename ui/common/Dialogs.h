#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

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

} // namespace tuvo::ui
