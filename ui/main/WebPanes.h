#pragma once

#include <QString>
#include <QtPlugin>

#include <functional>

class QUrl;
class QWidget;

// The browser panes as the main window sees them. The browser engine itself lives in a library
// of its own (tuvo_webpanes) that is loaded at the first login, so start-up never pays for it.
namespace tuvo::ui {

enum class PaneKind {
    Banner, // no border, no scroll bars
    Notice,
    Links,
};

// Where a pane's page asks for a new window (a link with target="_blank", window.open).
using NewWindowHandler = std::function<void(const QUrl& url)>;

class PaneProvider {
public:
    virtual ~PaneProvider() = default;
    // A blank pane of the given kind, a child of parent.
    virtual QWidget* CreatePane(PaneKind kind, QWidget* parent) = 0;
    // Sends the pane to the address; throws std::runtime_error when the pane refuses it at once.
    virtual void Navigate(QWidget* pane, const QUrl& url) = 0;
    // Pages in the panes never open windows of their own: what they ask to open in one goes to
    // the handler, and the pane stays where it was.
    virtual void SetNewWindowHandler(NewWindowHandler handler) = 0;
};

// Gives the provider, or nullptr with the reason in *error. Called once, at the first login.
using PaneLoader = std::function<PaneProvider*(QString* error)>;

// Loads tuvo_webpanes from beside the program, the install folder or the build tree.
[[nodiscard]] PaneLoader PluginPaneLoader();

} // namespace tuvo::ui

#define TuvoPaneProvider_iid "org.tuvo.PaneProvider/2"
Q_DECLARE_INTERFACE(tuvo::ui::PaneProvider, TuvoPaneProvider_iid)
