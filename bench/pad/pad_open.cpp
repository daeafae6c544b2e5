// How long a stored memo's pad takes from ShowPad until its editor shows: the 100 ms load timer,
// one read request against the loopback fake service, and the pad's own work. Prints medians of
// the pad opening and of a bare read request, and what the pad adds on top of timer and request.
//
//   tuvo_pad_bench [runs]     (offscreen unless QT_QPA_PLATFORM says otherwise)

#include "DraftFiles.h"
#include "FakeService.h"
#include "HttpClient.h"
#include "MemoClient.h"
#include "MemoPad.h"
#include "ServiceConfig.h"
#include "SyncEngine.h"

#include <QApplication>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;

    tuvo::test::FakeService fake;
    // A memo of some 1 KB of Hangul text over several lines, colour 4.
    std::string body;
    for (int line = 0; line < 20; ++line)
        body +=
            "\xB0\xA1\xB3\xAA\xB4\xD9 \xB6\xF3\xB8\xB6\xB9\xD9 abcdefghijklm 0123456789 \xB0\xA1\xB3\xAA\xB4\xD9\r\n";
    const std::string reply = "brenvash-20f-title[\xC0\xE5\xBA\xB8\xB1\xE2]newxhs;zqeq brenvash-20f-content[" + body +
                              "]newxhs;zqeq brenvash-20f-color[4]newxhs;zqeq";
    fake.SetHandler([&reply](const std::string&) { return tuvo::test::FakeService::Ok(reply); });
    tuvo::ServiceConfig config = tuvo::BuiltInServiceConfig();
    config.connectTo = fake.connectTo();
    tuvo::sync::SyncEngine engine(config, tuvo::TuvoStateFolder());
    const tuvo::Session member{"bench", "pw", "k"};

    std::vector<double> request;
    tuvo::HttpClient http("application/x-www-form-urlencoded", config);
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        const tuvo::MemoContent memo = tuvo::ReadMemo(http, member, "123");
        request.push_back(Ms(Clock::now() - start));
        if (memo.color != "4")
            return std::fprintf(stderr, "unexpected read reply\n"), 1;
    }

    std::vector<double> open;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        MemoPad* pad = OpenPad(engine, member, "123");
        const QWidget* contents = pad->findChild<QWidget*>(QStringLiteral("contents"));
        while (!contents->isVisible())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        open.push_back(Ms(Clock::now() - start));
        delete pad;
    }

    const double openMedian = Median(open);
    const double requestMedian = Median(request);
    std::printf("runs                         %d\n", runs);
    std::printf("read request (median)        %.2f ms\n", requestMedian);
    std::printf("pad open to editor (median)  %.2f ms  (min %.2f, max %.2f)\n", openMedian,
                *std::min_element(open.begin(), open.end()), *std::max_element(open.begin(), open.end()));
    std::printf("beyond timer + request       %.2f ms  (goal: at most 5 ms)\n", openMedian - 100.0 - requestMedian);
    return 0;
}
