#include "Dialogs.h"

#include <QWidget>

namespace tuvo::ui {
namespace {

MessageSink& Sink() {
    static MessageSink sink;
    return sink;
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

void SetMessageSink(MessageSink sink) {
    Sink() = std::move(sink);
}

} // namespace tuvo::ui
