// The browser panes over Qt WebEngine, in a library of their own so that the program starts
// without the browser engine and loads it only at the first login.
#include "WebPanes.h"

#include <QFrame>
#include <QObject>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <stdexcept>

namespace {

QWebEngineView* ViewOf(QWidget* pane) {
    if (auto* view = qobject_cast<QWebEngineView*>(pane))
        return view;
    return pane ? pane->findChild<QWebEngineView*>() : nullptr;
}

} // namespace

class WebPanesPlugin : public QObject, public tuvo::ui::PaneProvider {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TuvoPaneProvider_iid)
    Q_INTERFACES(tuvo::ui::PaneProvider)

public:
    QWidget* CreatePane(tuvo::ui::PaneKind kind, QWidget* parent) override {
        if (kind == tuvo::ui::PaneKind::Banner) {
            // The banner sits flush in its panel: no border, no scroll bars.
            auto* view = new QWebEngineView(parent);
            view->settings()->setAttribute(QWebEngineSettings::ShowScrollBars, false);
            return view;
        }
        // The notice and links panes keep a sunken border, scroll bars as needed.
        auto* frame = new QFrame(parent);
        frame->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
        auto* layout = new QVBoxLayout(frame);
        layout->setContentsMargins(frame->frameWidth(), frame->frameWidth(), frame->frameWidth(), frame->frameWidth());
        layout->addWidget(new QWebEngineView(frame));
        return frame;
    }

    void Navigate(QWidget* pane, const QUrl& url) override {
        QWebEngineView* view = ViewOf(pane);
        if (!view)
            throw std::runtime_error("not a browser pane");
        if (!url.isValid())
            throw std::runtime_error("invalid address: " + url.toString().toStdString());
        view->load(url);
    }
};

#include "WebPanesPlugin.moc"
