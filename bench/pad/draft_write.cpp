// A pad's draft: writing it for a 32000-byte memo (encode, temporary file, fsync, rename, fsync
// of the folder: the pool thread's work), encoding alone, and what a keystroke in such a pad costs
// on the window thread now that it keeps a draft (the write is not in it). Medians of repetitions.
//
//   tuvo_draft_bench [google benchmark flags]
// Files go to a fresh folder under TUVO_BENCH_DIR, else under the current folder, so the figure is
// that of a real disk (not a tmpfs /tmp).

#include "CodePage.h"
#include "DraftFiles.h"
#include "DraftFormat.h"
#include "MemoPad.h"
#include "MemoProtocol.h"
#include "ServiceConfig.h"
#include "SyncEngine.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QInputMethodEvent>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

QString BenchFolder() {
    const QByteArray dir = qgetenv("TUVO_BENCH_DIR");
    return dir.isEmpty() ? QDir::currentPath() : QString::fromLocal8Bit(dir);
}

// A 32000-byte memo: Hangul syllables with a line break every 60 bytes.
tuvo::Draft Memo32000() {
    std::string body;
    while (body.size() < 32000)
        body += body.size() % 62 == 60 ? std::string("\r\n") : std::string("\xC7\xD1");
    body.resize(32000);
    return {"0", "3", "\xC0\xE5\xBA\xB8\xB1\xE2 \xB8\xF1\xB7\xCF", body};
}

void BM_WriteDraft32000(benchmark::State& state) {
    QTemporaryDir dir(BenchFolder() + QStringLiteral("/draft-bench-XXXXXX"));
    const std::string path = tuvo::NewDraftPath(dir.filePath(QStringLiteral("tuvo/drafts/bench")).toStdString());
    const tuvo::Draft draft = Memo32000();
    for (auto _ : state) {
        if (!tuvo::WriteDraftFile(path, tuvo::EncodeDraft(draft)))
            state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 32000);
}
BENCHMARK(BM_WriteDraft32000)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_EncodeDraft32000(benchmark::State& state) {
    const tuvo::Draft draft = Memo32000();
    for (auto _ : state)
        benchmark::DoNotOptimize(tuvo::EncodeDraft(draft));
}
BENCHMARK(BM_EncodeDraft32000)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

// One committed syllable in the text of a pad holding a 32000-byte memo: with a member logged in
// (the pad keeps a draft) and without (no draft), so the difference is what the draft adds to a
// keystroke. Pending events (the draft timer among them) run outside the timing.
void BM_KeystrokeIn32000BytePad(benchmark::State& state) {
    QTemporaryDir dir(BenchFolder() + QStringLiteral("/draft-bench-XXXXXX"));
    qputenv("XDG_STATE_HOME", dir.path().toLocal8Bit());
    const tuvo::Session member{state.range(0) != 0 ? "bench" : "", "pw", "k"};
    // Nothing answers at this address: the pad is never stored.
    tuvo::ServiceConfig config = tuvo::BuiltInServiceConfig();
    config.connectTo = "127.0.0.1:9";
    tuvo::sync::SyncEngine engine(config, tuvo::TuvoStateFolder());
    MemoPad* pad = OpenPad(engine, member, "0");
    auto* contents = pad->findChild<QPlainTextEdit*>(QStringLiteral("contents"));
    QElapsedTimer waited;
    waited.start();
    while (!contents->isVisible() && waited.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    contents->setPlainText(tuvo::ui::FromWire(Memo32000().body));
    for (auto _ : state) {
        QInputMethodEvent event;
        event.setCommitString(QStringLiteral("한"));
        QApplication::sendEvent(contents, &event);
        state.PauseTiming();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    state.SetLabel(pad->DraftPath().empty() ? "no draft" : "keeps a draft");
    delete pad;
}
BENCHMARK(BM_KeystrokeIn32000BytePad)
    ->ArgName("draft")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
