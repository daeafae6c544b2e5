#include "PadX11.h"

#include "PadLookup.h"

#include <QGuiApplication>
#include <QWidget>

#include <string>

// Xlib's macros (None, Bool, Status, ...) clash with Qt's names: include it after Qt.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tuvo::ui {

void SetPadWindowClass(QWidget* pad) {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    Display* display = x11 ? x11->display() : nullptr;
    if (display == nullptr)
        return;
    // Xlib takes non-const strings; it does not write to them.
    std::string name = kPadClass;
    XClassHint hint;
    hint.res_name = name.data();
    hint.res_class = name.data();
    XSetClassHint(display, static_cast<Window>(pad->winId()), &hint);
    XFlush(display);
}

} // namespace tuvo::ui
