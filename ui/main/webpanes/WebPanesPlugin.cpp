// The browser panes over Qt WebEngine, in a library of their own so that the program starts
// without the browser engine and loads it only at the first login.
#include "WebPanes.h"

#include <QFrame>
#include <QObject>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <memory>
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
            auto* view = NewView(parent);
            view->settings()->setAttribute(QWebEngineSettings::ShowScrollBars, false);
            return view;
        }
        // The notice and links panes keep a sunken border, scroll bars as needed.
        auto* frame = new QFrame(parent);
        frame->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
        auto* layout = new QVBoxLayout(frame);
        layout->setContentsMargins(frame->frameWidth(), frame->frameWidth(), frame->frameWidth(), frame->frameWidth());
        layout->addWidget(NewView(frame));
        return frame;
    }

    void SetNewWindowHandler(tuvo::ui::NewWindowHandler handler) override { *m_newWindow = std::move(handler); }

    void Navigate(QWidget* pane, const QUrl& url) override {
        QWebEngineView* view = ViewOf(pane);
        if (!view)
            throw std::runtime_error("not a browser pane");
        if (!url.isValid())
            throw std::runtime_error("invalid address: " + url.toString().toStdString());
        view->load(url);
    }

private:
    // A request that nobody opens in a page of its own fails, so the pane keeps its page; the
    // address goes to the handler instead.
    QWebEngineView* NewView(QWidget* parent) {
        auto* view = new QWebEngineView(parent);
        QObject::connect(view->page(), &QWebEnginePage::newWindowRequested, view,
                         [handler = m_newWindow](QWebEngineNewWindowRequest& request) {
                             if (*handler)
                                 (*handler)(request.requestedUrl());
                         });
        return view;
    }

    // Shared with the views' connections, which may outlive a handler set later.
    std::shared_ptr<tuvo::ui::NewWindowHandler> m_newWindow = std::make_shared<tuvo::ui::NewWindowHandler>();
};

#include "WebPanesPlugin.moc"
