// tuvo: one copy per user logon, the application object and the main window.
#include "Accessibility.h"
#include "DesktopScale.h"
#include "Dialogs.h"
#include "MainWindow.h"
#include "MemoPad.h"
#include "ServiceSettings.h"
#include "ShowRequests.h"
#include "SingleInstance.h"
#include "TuvoApplication.h"
#include "UiSupport.h"

#include <QSocketNotifier>

#include <fontconfig/fontconfig.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// The desktop ends the program with SIGTERM (systemd and the desktops at log out and shutdown): the
// handler only writes a byte here, and the window thread, reading it, ends the session as it ought.
int endSignalPair[2] = {-1, -1};

extern "C" void OnEndSignal(int) {
    const int saved = errno;
    const char byte = 1;
    const ssize_t written = ::write(endSignalPair[1], &byte, 1);
    static_cast<void>(written);
    errno = saved;
}

// SIGTERM and SIGHUP: the pads are stored (or kept for later) and remembered, then the program ends.
void EndSessionOnSignal(MainWindow& window) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, endSignalPair) != 0)
        return;
    auto* notifier = new QSocketNotifier(endSignalPair[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window, notifier] {
        notifier->setEnabled(false);
        window.EndSession(true);
        QCoreApplication::exit(0);
    });
    struct sigaction action {};
    action.sa_handler = OnEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
}

} // namespace

int main(int argc, char* argv[]) {
    // A second start ends here, silently, before any window.
    const tuvo::ui::SingleInstance guard("TuvoMutex");
    const std::string showPath = guard.path() + ".show";
    if (!guard.acquired()) {
        // ...but first asks the running copy for its window: hidden in the tray or minimised, the
        // member who starts tuvo again is looking for it.
        tuvo::ui::AskRunningCopyToShow(showPath);
        return 0;
    }

    // The browser panes, loaded at the first login, need a GL context shared with the windows,
    // said before the application exists. Creating that context at start-up would load the whole
    // GL stack (Mesa and LLVM, some 50 MB); the windows and the panes draw in software
    // (--disable-gpu), so the X11 GL integration stays off unless the user asks for it.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    // Pads stay on top and open where the program puts them only under X11: on a Wayland session
    // the program goes through XWayland when there is one.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM") && qEnvironmentVariableIsSet("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    // GNOME's GDK_SCALE, which Qt does not read, as Qt's own scale.
    tuvo::ui::FollowDesktopScale();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    tuvo::ui::QuietEngineReports();
    // fontconfig reads its configuration and the caches of every installed font before the first
    // text is measured: 20 to 40 ms that need nothing of Qt, so they run beside the application's
    // start (the X connection, the platform plugin) instead of after it. From here on the
    // environment stays as it is (fontconfig reads it), except for DESKTOP_STARTUP_ID, which Qt
    // takes out of it: with that set, fontconfig waits for its turn.
    std::thread fontconfig;
    if (!qEnvironmentVariableIsSet("DESKTOP_STARTUP_ID"))
        fontconfig = std::thread([] { FcInit(); });
    TuvoApplication app(argc, argv);
    if (fontconfig.joinable())
        fontconfig.join();
    tuvo::ui::InstallKoreanQtTexts();
    tuvo::ui::UseAltForMenus();
    tuvo::ui::InstallAccessibility();

    // The service the settings files name, else the build's. A setting that does not read stops
    // the program: talking to another host than the member meant would be worse.
    tuvo::ServiceConfig service = tuvo::BuiltInServiceConfig();
    if (const std::string fault = tuvo::ApplyServiceSettings(service); !fault.empty()) {
        tuvo::ui::ShowError(nullptr, QString::fromStdString(fault));
        return 1;
    }
    QApplication::setApplicationName(QStringLiteral("tuvo"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tuvo"));
    // The window lives on in the tray and pads outlive it on screen: only "끝내기" ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setFont(tuvo::ui::TuvoFont());
    QApplication::setWindowIcon(TuvoWindowIcon());

    MainWindow window(std::move(service));
    // A desktop session that ends stores the changed pads first, and remembers the open ones.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &window, &MainWindow::CommitSessionData);
    EndSessionOnSignal(window);
    tuvo::ui::ShowRequests requests(showPath);
    QObject::connect(&requests, &tuvo::ui::ShowRequests::Asked, &window,
                     [&window](const QString& token) { window.ShowForAnotherStart(token); });
    window.show();
    return QApplication::exec();
}
