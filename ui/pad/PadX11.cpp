#include "PadX11.h"

#include "PadLookup.h"

#include <QGuiApplication>
#include <QWidget>

#include <algorithm>
#include <string>
#include <vector>

// Xlib's macros (None, Bool, Status, ...) clash with Qt's names: include it after Qt.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tuvo::ui {

namespace {

// Tiling window managers (sway and i3, through XWayland or X11) tile a normal window, a pad
// filling the screen; they float one whose type list names a utility window. The others take the
// first type of the list they know, which stays Qt's own (KDE's borderless override, then normal):
// on a stacking desktop the pad keeps its taskbar button, its place in Alt+Tab and its focus.
void AddUtilityType(Display* display, Window window) {
    const Atom typeList = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    const Atom normal = XInternAtom(display, "_NET_WM_WINDOW_TYPE_NORMAL", False);
    const Atom utility = XInternAtom(display, "_NET_WM_WINDOW_TYPE_UTILITY", False);
    std::vector<Atom> types;
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, typeList, 0, 32, False, XA_ATOM, &actualType, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
        if (actualType == XA_ATOM && format == 32) {
            const auto* atoms = reinterpret_cast<const Atom*>(data);
            types.assign(atoms, atoms + count);
        }
        XFree(data);
    }
    // Qt leaves the list out for a plain normal window.
    if (std::find(types.begin(), types.end(), normal) == types.end())
        types.push_back(normal);
    if (std::find(types.begin(), types.end(), utility) == types.end())
        types.push_back(utility);
    XChangeProperty(display, window, typeList, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(types.data()), static_cast<int>(types.size()));
}

} // namespace

void SetPadWindowHints(QWidget* pad) {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    Display* display = x11 ? x11->display() : nullptr;
    if (display == nullptr)
        return;
    const auto window = static_cast<Window>(pad->winId());
    // Xlib takes non-const strings; it does not write to them.
    std::string name = kPadClass;
    XClassHint hint;
    hint.res_name = name.data();
    hint.res_class = name.data();
    XSetClassHint(display, window, &hint);
    AddUtilityType(display, window);
    XFlush(display);
}

} // namespace tuvo::ui
