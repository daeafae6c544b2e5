// tuvo-service: the self-hostable reference memo service.
#include "Backup.h"
#include "Copy.h"
#include "MemberCommand.h"
#include "MemoServer.h"
#include "Options.h"
#include "Secrets.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void MakeParentDirectory(const std::string& path) {
    const auto parent = std::filesystem::path(path).parent_path();
    if (parent.empty() || std::filesystem::exists(parent))
        return;
    std::filesystem::create_directories(parent);
    // Only the owner reads the member list and everybody's memos.
    std::filesystem::permissions(parent, std::filesystem::perms::owner_all);
}

// Every connection is a descriptor: the soft limit (often 1024) would cap them far below
// --max-connections, while the hard limit is ours to take.
void RaiseOpenFilesLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// How much longer than --drain-timeout-ms a stop may take before the process ends regardless:
// the handlers already running get 4 s after the drain (HttpCore), this is a little more.
constexpr std::chrono::milliseconds kStopSlack{5000};

// Ends the process now, saying why if stderr takes it at once (it may be a pipe nobody reads).
[[noreturn]] void EndAtOnce(std::string_view why) {
    pollfd pfd{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLOUT) != 0) [[maybe_unused]]
        const auto written = ::write(STDERR_FILENO, why.data(), why.size());
    std::_Exit(1);
}

// A command beside serving (copy, backup, member): its own command line, then its run. A bad command
// line ends with status 2 and the command's usage.
template <class Options, class Run>
int RunCommand(const std::vector<std::string>& args, Options (*parse)(const std::vector<std::string>&),
               std::string_view usage, Run run) {
    Options options;
    try {
        options = parse(args);
    } catch (const std::invalid_argument& e) {
        std::cerr << "tuvo-service: " << e.what() << "\n" << usage;
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    return run(options);
}

} // namespace

int main(int argc, char** argv) {
    using namespace tuvo::server;
    if (argc > 1) {
        const std::string_view command = argv[1];
        const std::vector<std::string> rest(argv + 2, argv + argc);
        if (command == "copy")
            return RunCommand(rest, &ParseCopyCommandLine, CopyUsage(),
                              [](const CopyOptions& o) { return RunCopy(o, std::cout, std::cerr); });
        if (command == "backup")
            return RunCommand(rest, &ParseBackupCommandLine, BackupUsage(),
                              [](const BackupOptions& o) { return RunBackup(o, std::cout, std::cerr); });
        if (command == "member")
            return RunCommand(rest, &ParseMemberCommandLine, MemberCommandUsage(),
                              [](const MemberOptions& o) { return RunMember(o, &ReadPassword, std::cout, std::cerr); });
    }
    CommandLine cl;
    try {
        cl = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::invalid_argument& e) {
        std::cerr << "tuvo-service: " << e.what() << "\n"
                  << Usage() << CopyUsage() << MemberCommandUsage() << BackupUsage();
        return 2;
    }
    if (cl.help) {
        std::cout << Usage() << CopyUsage() << MemberCommandUsage() << BackupUsage();
        return 0;
    }
    if (cl.version) {
        std::cout << "tuvo-service " << Version() << "\n";
        return 0;
    }

    // Termination signals are taken by one waiting thread; every other thread blocks them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        ServerOptions options;
        options.dbPath = cl.dbPath.empty() ? DefaultDbPath() : cl.dbPath;
        options.threads = cl.threads;
        options.dbConnections = cl.dbConnections;
        if (cl.requireSyncStandby)
            options.syncStandby = *cl.requireSyncStandby ? SyncStandby::Required : SyncStandby::NotRequired;
        options.limits.sessionLifetime = cl.sessionDays;
        options.limits.maxMemos = cl.maxMemos;
        options.limits.maxBytes = cl.maxBytes;
        options.limits.historyDays = cl.historyDays;
        options.limits.maxHistoryBytes = cl.maxHistoryBytes;
        options.limits.signUpsPerAddress = cl.signUpsPerAddress;
        options.limits.signUpsPerHour = cl.signUpsPerHour;
        options.limits.maxTotalBytes = cl.maxTotalBytes;
        options.limits.minFreeDisk = cl.minFreeDisk;
        // PostgreSQL's disk is the database server's, out of sight from here.
        if (!IsPostgres(options.dbPath))
            options.limits.diskPath = std::filesystem::path(options.dbPath).parent_path().string();
        if (!IsPostgres(options.dbPath) && options.limits.diskPath.empty())
            options.limits.diskPath = ".";
        options.signUp = {cl.signUpOpen, cl.signUpContact};
        options.metrics = cl.metricsListen.has_value();
        options.http.ioThreads = cl.ioThreads;
        options.http.maxConnections = cl.maxConnections;
        options.http.maxConnectionsPerPeer = cl.maxConnectionsPerPeer;
        options.http.minStreamRate = cl.minStreamRate;
        options.http.maxStreams = cl.maxStreams;
        options.http.maxStreamsPerPeer = cl.maxStreamsPerPeer;
        options.http.maxStreamsPerOwner = cl.maxStreamsPerMember;
        options.http.headTimeout = cl.headTimeout;
        options.http.bodyTimeout = cl.bodyTimeout;
        options.http.idleTimeout = cl.idleTimeout;
        options.http.writeTimeout = cl.writeTimeout;
        options.http.drainTimeout = cl.drainTimeout;
        options.http.tlsCertFile = cl.tlsCert;
        options.http.tlsKeyFile = cl.tlsKey;
        options.http.trustedProxies = cl.trustedProxies;
        RaiseOpenFilesLimit();
        if (!IsPostgres(options.dbPath))
            MakeParentDirectory(options.dbPath);
        MemoServer server(options);

        if (cl.demo) {
            const std::string password = RandomToken(10);
            server.store().SetPassword("demo", password);
            std::cout << "demo ID: demo\ndemo password: " << password << "\n";
        }
        if (cl.metricsListen) {
            const int metricsPort = server.BindMetrics(cl.metricsListen->host, cl.metricsListen->port);
            const bool v6 = cl.metricsListen->host.find(':') != std::string::npos;
            std::cout << "metrics on " << (v6 ? "[" + cl.metricsListen->host + "]" : cl.metricsListen->host) << ":"
                      << metricsPort << "/metrics\n";
        }
        const int port = server.Bind(cl.listen.host, cl.listen.port);
        const bool v6 = cl.listen.host.find(':') != std::string::npos;
        std::cout << "listening on " << (v6 ? "[" + cl.listen.host + "]" : cl.listen.host) << ":" << port
                  << "\ndatabase " << server.storage().Describe() << std::endl;

        // The first signal starts the stop. A second one, or the stop's bound passing (the drain
        // and the few seconds handlers already running may take), ends the process at once: an
        // operator or systemd asking again is not kept waiting.
        const auto bound = options.http.drainTimeout + kStopSlack;
        std::thread([&server, stopSignals, bound] {
            int signal = 0;
            sigwait(&stopSignals, &signal);
            server.Stop();
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound);
            const timespec wait{static_cast<time_t>(seconds.count()),
                                static_cast<long>(std::chrono::nanoseconds(bound - seconds).count())};
            int got = -1;
            while ((got = sigtimedwait(&stopSignals, nullptr, &wait)) < 0 && errno == EINTR) {
            }
            const bool again = got > 0;
            EndAtOnce(again ? "tuvo-service: a second signal: ending at once\n"
                            : "tuvo-service: the stop outlasted its bound: ending at once\n");
        }).detach();
        server.Serve();
        server.Log("tuvo-service: stopped");
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "tuvo-service: " << e.what() << "\n";
        return 1;
    }
}
