/*
 * Hands events to Qt's own delivery and reports whatever exception comes back out.
 */
#include "TuvoApplication.h"

#include "Dialogs.h"

#include <exception>

bool TuvoApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        tuvo::ui::ShowError(nullptr, QString::fromUtf8(e.what()));
    } catch (...) {
        tuvo::ui::ShowError(nullptr, QStringLiteral("unknown failure"));
    }
    // Reached only after a catch: the event counts as not handled.
    return false;
}
