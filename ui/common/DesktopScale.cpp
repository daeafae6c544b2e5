/*
 * Carries the desktop's GDK_SCALE over to Qt through QT_SCALE_FACTOR, unless a Qt scaling variable
 * is already set. The environment and the X resources are gathered first, then the factor is
 * computed from them. It has to run before the application object exists, because Qt reads the
 * variable at startup.
 */
#include "DesktopScale.h"

#include <QByteArray>
#include <QtGlobal>

#include <X11/Xlib.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace tuvo::ui {

std::optional<double> QtScaleForGdk(const ScaleHints& hints) {
    if (hints.qtScaleSet || hints.gdkScale == nullptr)
        return std::nullopt;
    const std::string_view text(hints.gdkScale);
    int gdk = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), gdk);
    // The whole text must be a number from 1 to 8, so "2x" and "1.5" are refused.
    if (error != std::errc() || end != text.data() + text.size() || gdk < 1 || gdk > 8)
        return std::nullopt;
    // Xft.dpi already scales the program by dpi / 96: only what it leaves out is asked for, so that
    // a desktop that sets both does not get the square of its scale.
    const double fromDpi = hints.xftDpi > 0 ? hints.xftDpi / 96.0 : 1.0;
    // With GDK_SCALE 2, 192 dpi leaves nothing to add, while 144 dpi gives 2 / 1.5, about 1.333.
    if (gdk <= fromDpi + 0.01)
        return std::nullopt;
    return gdk / fromDpi;
}

double XftDpiOf(const std::string& resources) {
    constexpr std::string_view kName = "Xft.dpi:";
    std::string_view rest(resources);
    while (!rest.empty()) {
        const auto eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        if (line.substr(0, kName.size()) != kName)
            continue;
        line.remove_prefix(kName.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        double dpi = 0;
        const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), dpi);
        // The first matching line decides, even when unusable; 0 stands for unknown and counts as
        // no dpi scaling.
        return error == std::errc() && dpi > 0 && dpi < 10'000 ? dpi : 0;
    }
    return 0;
}

void FollowDesktopScale() {
    ScaleHints hints;
    const QByteArray gdk = qgetenv("GDK_SCALE");
    if (gdk.isEmpty())
        return;
    hints.gdkScale = gdk.constData();
    hints.qtScaleSet = qEnvironmentVariableIsSet("QT_SCALE_FACTOR") ||
                       qEnvironmentVariableIsSet("QT_SCREEN_SCALE_FACTORS") ||
                       qEnvironmentVariableIsSet("QT_ENABLE_HIGHDPI_SCALING");
    if (hints.qtScaleSet)
        return;
    if (Display* display = XOpenDisplay(nullptr)) {
        // The string belongs to the display connection, so it is parsed before closing.
        if (const char* resources = XResourceManagerString(display))
            hints.xftDpi = XftDpiOf(resources);
        XCloseDisplay(display);
    }
    if (const std::optional<double> factor = QtScaleForGdk(hints))
        qputenv("QT_SCALE_FACTOR", QByteArray::number(*factor, 'g', 4));
}

} // namespace tuvo::ui
