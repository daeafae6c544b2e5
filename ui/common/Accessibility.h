#pragma once

class QWidget;

// What assistive technology (AT-SPI on Linux) is told about the controls Qt cannot describe by
// itself: labels that act as links, the pad's colour chip, the pad window; and tab bars, whose
// tabs Qt calls focused whenever they are current.
namespace tuvo::ui {

// Kinds a widget may be marked with (MarkAccessible) before the factory is installed or after.
enum class AccessibleKind {
    Link,   // a label that acts on a click: role link, action "Press"
    Button, // a painted control that acts on a click: role push button, action "Press"
    Window, // a top-level window of ours that Qt would call a filler
};

// Marks widget as kind; press is what the "Press" action does (Link, Button).
void MarkAccessible(QWidget* widget, AccessibleKind kind);

// Installs the factory that describes marked widgets. Once, after the application exists; safe to
// call again.
void InstallAccessibility();

// Tells assistive technology that widget's name changed (a status painted on it, say).
void AnnounceName(QWidget* widget);

} // namespace tuvo::ui
