// Sequential list requests against the loopback fake service: our client next to the curl
// command-line tool asking for the same thing in the same run. Each request opens its own
// connection, as the client always does.
#include "BenchData.h"
#include "FakeService.h"
#include "HttpClient.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using tuvo::test::FakeService;

constexpr int kRequests = 200;
constexpr const char* kHost = "memo.example.com";
constexpr const char* kTarget = "/tuvo/module-list.php?ID=kim&PASS=x1&IDKEY=k9";

// One fake for the whole run, answering every request with the same 20-record list.
struct Loopback {
    Loopback() : body(tuvo::bench::ListReply(20)) {
        fake.SetHandler([this](const std::string&) { return FakeService::Ok(body); });
    }
    std::string body;
    FakeService fake;
};

Loopback& Service() {
    static Loopback loopback;
    return loopback;
}

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

double Median(std::vector<double> values) {
    if (values.empty())
        return 0;
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    return *mid;
}

void BM_GetClient(benchmark::State& state) {
    Loopback& service = Service();
    tuvo::ServiceConfig config;
    config.host = kHost;
    config.port = 80;
    config.connectTo = service.fake.connectTo();
    tuvo::HttpClient http({}, config);
    std::vector<double> times;
    times.reserve(kRequests);
    for (auto _ : state) {
        const auto started = Clock::now();
        const std::string body = http.Get(kTarget);
        times.push_back(Micros(Clock::now() - started));
        if (body != service.body)
            state.SkipWithError("reply differs from what the fake sent");
    }
    service.fake.ClearRequests();
    state.counters["median_us"] = Median(times);
}
BENCHMARK(BM_GetClient)->Iterations(kRequests)->Unit(benchmark::kMicrosecond);

struct CurlRun {
    bool ok = false;
    double wallMicros = 0; // spawning curl until it has exited
    double curlMicros = 0; // curl's own time_total: connect, request and reply
};

// Runs curl once for the same request our client sends (same Host, Accept and User-Agent lines,
// same loopback connection) and reads back its own timing.
CurlRun RunCurl(const std::string& connectTo) {
    CurlRun run;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return run;
    const std::string connectArg = std::string(kHost) + ":80:" + connectTo;
    const std::string url = std::string("http://") + kHost + kTarget;
    const char* argv[] = {"curl",
                          "-q",
                          "-s",
                          "-o",
                          "/dev/null",
                          "-w",
                          "%{http_code} %{time_total}",
                          "--noproxy",
                          "*",
                          "--connect-to",
                          connectArg.c_str(),
                          "-H",
                          "Accept: text/html, */*",
                          "-A",
                          "Mozilla/3.0 (compatible; Indy Library)",
                          url.c_str(),
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const auto started = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string written;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        written.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return run;
    run.wallMicros = Micros(Clock::now() - started);
    run.ok = written.starts_with("200 ");
    run.curlMicros = std::strtod(written.c_str() + std::min<std::size_t>(4, written.size()), nullptr) * 1e6;
    return run;
}

void BM_GetCurlCommandLine(benchmark::State& state) {
    Loopback& service = Service();
    const std::string connectTo = service.fake.connectTo();
    std::vector<double> wall;
    std::vector<double> inside;
    for (auto _ : state) {
        const CurlRun run = RunCurl(connectTo);
        if (!run.ok) {
            state.SkipWithError("curl failed");
            break;
        }
        wall.push_back(run.wallMicros);
        inside.push_back(run.curlMicros);
    }
    service.fake.ClearRequests();
    state.counters["median_us"] = Median(wall);
    state.counters["curl_time_total_median_us"] = Median(inside);
}
BENCHMARK(BM_GetCurlCommandLine)->Iterations(kRequests)->Unit(benchmark::kMicrosecond);

} // namespace
