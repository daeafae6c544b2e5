#include "WebPanes.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPluginLoader>
#include <QStringList>

#include <unistd.h>

namespace tuvo::ui {
namespace {

// Beside the program first, then where it is installed next to it, then the build tree (tests
// run from there).
QStringList PaneLibraryCandidates() {
    const QString file = QStringLiteral("libtuvo_webpanes.so");
    const QString bin = QCoreApplication::applicationDirPath();
    QStringList candidates{bin + QLatin1Char('/') + file};
#ifdef TUVO_PANES_FROM_BIN
    candidates << bin + QStringLiteral("/" TUVO_PANES_FROM_BIN "/") + file;
#endif
#ifdef TUVO_PANES_BUILD_DIR
    candidates << QStringLiteral(TUVO_PANES_BUILD_DIR "/") + file;
#endif
    return candidates;
}

// Settings the browser engine reads once, when it starts: Chromium cannot sandbox itself as root,
// and one renderer with software drawing serves three small panes of one site at a fraction of
// the memory. The engine's second zygote, the unsandboxed one, only starts GPU and utility
// processes, which the panes never have (no GPU, the network service runs in this process): it
// would hold some 20 MB for nothing. Renderers keep their sandboxed zygote. Settings the user
// gave are kept.
void PrepareBrowserEngine() {
    if (geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    for (const char* flag : {"--renderer-process-limit=1", "--disable-gpu", "--no-unsandboxed-zygote"}) {
        const QByteArray name = QByteArray(flag).split('=').first();
        if (!flags.contains(name))
            flags += (flags.isEmpty() ? "" : " ") + QByteArray(flag);
    }
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    // The windows run without the X11 GL integration (see main): the panes' scene is drawn by
    // Qt Quick's software renderer.
    if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
}

} // namespace

PaneLoader PluginPaneLoader() {
    return [](QString* error) -> PaneProvider* {
        PrepareBrowserEngine();
        QStringList reasons;
        for (const QString& path : PaneLibraryCandidates()) {
            if (!QFileInfo::exists(path))
                continue;
            // The loader stays for the program's life: unloading the browser engine is not supported.
            auto* loader = new QPluginLoader(path, QCoreApplication::instance());
            if (auto* provider = qobject_cast<PaneProvider*>(loader->instance()))
                return provider;
            reasons << loader->errorString();
            delete loader;
        }
        if (error)
            *error = reasons.isEmpty() ? QStringLiteral("libtuvo_webpanes.so not found") : reasons.join(u'\n');
        return nullptr;
    };
}

} // namespace tuvo::ui
