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
    double wallMicros = 0;          // spawning curl until it has exited
    std::vector<double> curlMicros; // curl's own time_total per request: connect, request and reply
};

// Runs curl once for `count` requests of the same kind our client sends (same Host, Accept and
// User-Agent lines, same loopback connection) and reads back its own timing of each.
CurlRun RunCurl(const std::string& connectTo, int count) {
    CurlRun run;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return run;
    const std::string connectArg = std::string(kHost) + ":80:" + connectTo;
    const std::string url = std::string("http://") + kHost + kTarget;
    std::vector<const char*> argv = {"curl",
                                     "-q",
                                     "-s",
                                     "-o",
                                     "/dev/null",
                                     "-w",
                                     "%{http_code} %{time_total}\n",
                                     "--noproxy",
                                     "*",
                                     "--connect-to",
                                     connectArg.c_str(),
                                     "-H",
                                     "Accept: text/html, */*",
                                     "-A",
                                     "Mozilla/3.0 (compatible; Indy Library)"};
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            argv.insert(argv.end(), {"-o", "/dev/null"});
        argv.push_back(url.c_str());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const auto started = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string written;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        written.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return run;
    run.wallMicros = Micros(Clock::now() - started);
    for (std::size_t at = 0; at < written.size();) {
        const auto end = std::min(written.find('\n', at), written.size());
        const std::string line = written.substr(at, end - at);
        if (!line.starts_with("200 "))
            return run;
        run.curlMicros.push_back(std::strtod(line.c_str() + 4, nullptr) * 1e6);
        at = end + 1;
    }
    run.ok = run.curlMicros.size() == static_cast<std::size_t>(count);
    return run;
}

// One curl process per request: what a script calling the tool per request would see.
void BM_GetCurlCommandLine(benchmark::State& state) {
    Loopback& service = Service();
    const std::string connectTo = service.fake.connectTo();
    std::vector<double> wall;
    std::vector<double> inside;
    for (auto _ : state) {
        const CurlRun run = RunCurl(connectTo, 1);
        if (!run.ok) {
            state.SkipWithError("curl failed");
            break;
        }
        wall.push_back(run.wallMicros);
        inside.push_back(run.curlMicros.front());
    }
    service.fake.ClearRequests();
    state.counters["median_us"] = Median(wall);
    state.counters["curl_time_total_median_us"] = Median(inside);
}
BENCHMARK(BM_GetCurlCommandLine)->Iterations(kRequests)->Unit(benchmark::kMicrosecond);

// All requests from one curl process, each on its own connection (the fake closes every one):
// the tool's per-request time without its start-up.
void BM_GetCurlOneProcess(benchmark::State& state) {
    Loopback& service = Service();
    const std::string connectTo = service.fake.connectTo();
    CurlRun run;
    for (auto _ : state) {
        run = RunCurl(connectTo, kRequests);
        if (!run.ok) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    service.fake.ClearRequests();
    state.counters["requests"] = kRequests;
    state.counters["wall_per_request_us"] = run.wallMicros / kRequests;
    state.counters["curl_time_total_median_us"] = Median(run.curlMicros);
}
BENCHMARK(BM_GetCurlOneProcess)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
