#pragma once

#include <QString>

#include <functional>

class QAbstractItemView;
class QWidget;

// What assistive technology (AT-SPI on Linux) is told about the controls Qt cannot describe by
// itself: labels that act as links, the pad's colour chip, the pad window; and tab bars, whose
// tabs Qt calls focused whenever they are current.
namespace tuvo::ui {

// Kinds a widget may be marked with (MarkAccessible) before the factory is installed or after.
enum class AccessibleKind {
    Link,         // a label that acts on a click: role link, action "Press"
    Button,       // a painted control that acts on a click: role push button, action "Press"
    Window,       // a top-level window of ours that Qt would call a filler
    Notification, // a hidden label whose showing a screen reader reads out (Announce)
};

// Marks widget as kind; press is what the "Press" action does (Link, Button).
void MarkAccessible(QWidget* widget, AccessibleKind kind);

// Installs the factory that describes marked widgets and single-line fields (LineEditAccessible),
// and the filter every accessibility event passes: text changes of a password edit go out as one
// "*" a character; only the field whose focus was reported reports its caret (screen readers took
// a caret moving in another field, one about to take the focus or one filled by the program, for
// the focus, and then passed over the focus in silence); and a row list's events name its rows
// (MarkRowList). Once, after the application exists; safe to call again.
void InstallAccessibility();

// Says text to screen readers now, from a hidden notification label of the window's.
void Announce(QWidget* window, const QString& text);

// The view (a table whose rows are the items, cells hidden) is described as a list of rows: each
// row one item named by rowName(row), the current row its focus; Tab leaves it.
void MarkRowList(QAbstractItemView* view, std::function<QString(int row)> rowName);

// Tells assistive technology that widget's name changed (a status painted on it, say).
void AnnounceName(QWidget* widget);

} // namespace tuvo::ui
