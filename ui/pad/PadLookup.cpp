#include "PadLookup.h"

#include "CodePage.h"
#include "MemoPad.h"

#include <QApplication>
#include <QWidget>

#include <cstring>

namespace tuvo::ui {
namespace {

// A pad that has been closed lingers until its deferred delete runs, no longer counting as open.
// By class name, as the window system finds windows by class: whatever calls itself a pad is one.
bool IsPad(const QWidget* w) {
    return std::strcmp(w->metaObject()->className(), MemoPad::staticMetaObject.className()) == 0;
}

bool IsOpenPad(const QWidget* w) {
    const auto* pad = qobject_cast<const MemoPad*>(w);
    return IsPad(w) && (pad == nullptr || !pad->IsClosed());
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

bool IsPadWindow(const QWidget* window) {
    return IsPad(window);
}

bool AnyPadOpen() {
    for (const QWidget* w : QApplication::topLevelWidgets()) {
        if (IsOpenPad(w))
            return true;
    }
    return false;
}

} // namespace tuvo::ui
