// tuvo-first-window: starts a program and tells how long it took until its first top-level
// window was mapped, and its peak resident memory shortly after (before anything else happens).
//
//   tuvo-first-window SETTLE_MS PROGRAM [ARGS...]
// prints "first_window_ms=<ms> peak_rss_kb=<kB> cpu_ms=<ms>" and ends the program; cpu_ms is the
// processor time its threads had used when the window was mapped, which a busy machine disturbs
// less than the wall time.
#include <X11/Xlib.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

long PeakRssKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Time on a processor of the running threads, from the scheduler's own accounting (nanoseconds).
double CpuMs(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr)
        return -1;
    double ns = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
        double onCpu = 0;
        if (stat >> onCpu)
            ns += onCpu;
    }
    closedir(dir);
    return ns / 1e6;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SETTLE_MS PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    const int settleMs = std::atoi(argv[1]);
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no X display\n");
        return 2;
    }
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[2], argv + 2);
        _exit(127);
    }

    double ms = -1;
    double cpuMs = -1;
    pollfd pfd{ConnectionNumber(display), POLLIN, 0};
    while (ms < 0) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            // Menus and tooltips bypass the window manager; the first real window does not.
            if (event.type == MapNotify && !event.xmap.override_redirect) {
                ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                cpuMs = CpuMs(child);
                break;
            }
        }
        if (ms >= 0)
            break;
        if (poll(&pfd, 1, 20000) <= 0) {
            std::fprintf(stderr, "no window within 20 s\n");
            kill(child, SIGKILL);
            return 1;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    const long peak = PeakRssKb(child);
    std::printf("first_window_ms=%.1f peak_rss_kb=%ld cpu_ms=%.1f\n", ms, peak, cpuMs);
    kill(child, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    XCloseDisplay(display);
    return 0;
}
