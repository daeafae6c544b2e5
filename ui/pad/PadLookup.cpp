#include "PadLookup.h"

#include "CodePage.h"

#include <QApplication>
#include <QWidget>

#include <cstring>

namespace tuvo::ui {
namespace {

// A pad that has been closed lingers until its deferred delete runs; it marks itself with the
// "tuvoPadClosed" property so it no longer counts as open.
bool IsOpenPad(const QWidget* w) {
    return std::strcmp(w->metaObject()->className(), kPadClass) == 0 && !w->property("tuvoPadClosed").toBool();
}

} // namespace

QString PadTitle(std::string_view memoKey) {
    return QStringLiteral("투보 - [") + FromWire(memoKey) + QLatin1Char(']');
}

QWidget* FindPad(const QString& title) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (IsOpenPad(w) && w->windowTitle() == title)
            return w;
    }
    return nullptr;
}

bool AnyPadOpen() {
    for (const QWidget* w : QApplication::topLevelWidgets()) {
        if (IsOpenPad(w))
            return true;
    }
    return false;
}

} // namespace tuvo::ui
