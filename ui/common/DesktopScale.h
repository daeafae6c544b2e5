#pragma once

#include <optional>
#include <string>

// The desktop's scale, for a program that runs under X11 (or XWayland). Qt follows Xft.dpi, which
// GNOME and KDE set for 200 %, and its own QT_SCALE_FACTOR and QT_SCREEN_SCALE_FACTORS, which KDE
// sets; GNOME's GDK_SCALE it does not know.
namespace tuvo::ui {

struct ScaleHints {
    const char* gdkScale = nullptr; // GDK_SCALE, as set (null: not set)
    double xftDpi = 0;              // Xft.dpi of the X resources; 0: not set
    bool qtScaleSet = false;        // QT_SCALE_FACTOR, QT_SCREEN_SCALE_FACTORS or QT_ENABLE_HIGHDPI_SCALING set
};

// The QT_SCALE_FACTOR that brings the program to GDK_SCALE, or nothing when Qt is already told
// (its own variables, or an Xft.dpi that gives that scale or more) or GDK_SCALE is not a whole
// number from 1 to 8.
[[nodiscard]] std::optional<double> QtScaleForGdk(const ScaleHints& hints);

// Reads the hints from the environment and the X server named by DISPLAY, and sets
// QT_SCALE_FACTOR from them. Before the application object exists.
void FollowDesktopScale();

// The Xft.dpi line of X resources as the server holds them ("Xft.dpi:\t192\n..."); 0 when absent.
[[nodiscard]] double XftDpiOf(const std::string& resources);

} // namespace tuvo::ui
