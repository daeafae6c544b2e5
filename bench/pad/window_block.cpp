// How long the window thread stands still while the service holds a store. A pad is closed with a
// change against the loopback fake service, which answers the store only after HOLD seconds; a
// 1 ms timer on the window thread meanwhile notes every gap between its ticks. Prints the longest
// gap (the longest stretch the window thread was blocked) and the 99th percentile, and apart from
// them the close call itself, which syncs the draft to disk before the store goes out. Goal: the
// longest gap under 16 ms, one frame. Run it on a quiet machine: a busy one adds its own gaps.
//
//   tuvo_window_block_bench [HOLD_SECONDS]     (default 10; offscreen unless QT_QPA_PLATFORM says)

#include "DraftFiles.h"
#include "FakeService.h"
#include "MemoPad.h"
#include "ServiceConfig.h"
#include "SyncEngine.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QInputMethodEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Runs events until done() or the deadline.
template <typename Done> bool RunUntil(Done done, int timeoutMs) {
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    return done();
}

} // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int holdSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;

    tuvo::test::FakeService fake;
    const std::string read = "brenvash-20f-title[t]newxhs;zqeq brenvash-20f-content[text]newxhs;zqeq "
                             "brenvash-20f-color[2]newxhs;zqeq";
    fake.Push(tuvo::test::FakeService::Ok(read));
    // The pad reads the memo again before it stores, to see nobody changed it meanwhile.
    fake.Push(tuvo::test::FakeService::Ok(read));
    tuvo::test::FakeService::Reply held = tuvo::test::FakeService::Ok("[OK]");
    held.delay = std::chrono::seconds(holdSeconds);
    fake.Push(held);
    tuvo::ServiceConfig config = tuvo::BuiltInServiceConfig();
    config.connectTo = fake.connectTo();
    config.stallTimeout = std::chrono::seconds(holdSeconds + 30);
    tuvo::sync::SyncEngine engine(config, tuvo::TuvoStateFolder());

    QPointer<MemoPad> pad = OpenPad(engine, tuvo::Session{"bench", "pw", "k"}, "7");
    auto* contents = pad->findChild<QPlainTextEdit*>(QStringLiteral("contents"));
    if (!RunUntil([&] { return contents->isVisible(); }, 5000))
        return std::fprintf(stderr, "the pad never showed its editor\n"), 1;
    QInputMethodEvent typed;
    typed.setCommitString(QStringLiteral("더"));
    QApplication::sendEvent(contents, &typed);

    // The probe: a gap between ticks is time the window thread spent on something else.
    std::vector<qint64> gapsUs;
    QElapsedTimer sinceTick;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(1);
    QObject::connect(&probe, &QTimer::timeout, &probe, [&] {
        gapsUs.push_back(sinceTick.nsecsElapsed() / 1000);
        sinceTick.restart();
    });
    QElapsedTimer storeTook;
    storeTook.start();
    sinceTick.start();
    probe.start();
    // The close itself writes the draft to disk (synced) before the store goes out: timed on its own.
    pad->close();
    const double closeMs = static_cast<double>(sinceTick.nsecsElapsed()) / 1e6;
    sinceTick.restart();
    if (!RunUntil([&] { return pad.isNull(); }, (holdSeconds + 20) * 1000))
        return std::fprintf(stderr, "the store never finished\n"), 1;
    probe.stop();
    const double storeMs = static_cast<double>(storeTook.elapsed());

    std::sort(gapsUs.begin(), gapsUs.end());
    const auto at = [&](double q) {
        return static_cast<double>(gapsUs[std::min(gapsUs.size() - 1,
                                                   static_cast<std::size_t>(q * static_cast<double>(gapsUs.size())))]) /
               1000.0;
    };
    std::printf("store held by the service    %.0f ms\n", storeMs);
    std::printf("the close call (draft synced) %.2f ms\n", closeMs);
    std::printf("probe ticks                  %zu\n", gapsUs.size());
    std::printf("window thread gap, p99       %.2f ms\n", at(0.99));
    std::printf("window thread gap, longest   %.2f ms  (goal: under 16 ms)\n",
                static_cast<double>(gapsUs.back()) / 1000.0);
    return 0;
}
