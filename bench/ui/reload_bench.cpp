// The memo list with 100 000 memos: the whole reload from a loopback service, and showing
// records already received (cutting the reply, filling the list, painting the visible rows).
#include "FakeService.h"
#include "MainWindow.h"
#include "MemoListView.h"
#include "MemoProtocol.h"
#include "ServiceConfig.h"

#include <QApplication>
#include <QTableView>

#include <benchmark/benchmark.h>

namespace {

constexpr int kRecords = 100'000;

// Writes one record for each i: the number goes into the subject and the key, and the colour runs
// from 0 to 6 and starts over, so record 8 has colour 1. Each record ends with the list separator.
std::string BigListReply() {
    std::string reply;
    for (int i = 0; i < kRecords; ++i) {
        const std::string n = std::to_string(i);
        reply += ">z<[msubject!]\xC0\xE5\xBA\xB8\xB1\xE2 " + n + "[/msubject!]>z<>z<[mdate!]2024-05-01[/mdate!]>z<" +
                 ">z<[mkey!]" + n + "[/mkey!]>z<>z<[mcol!]" + std::to_string(i % 7) + "[/mcol!]>z<" +
                 std::string(tuvo::kListSeparator) + "\r\n";
    }
    return reply;
}

// Built on the first call and shared by both benchmarks. A function static is initialized once
// even if that first call comes from another thread.
const std::string& Reply() {
    static const std::string reply = BigListReply();
    return reply;
}

void BM_ReloadMemoList100k(benchmark::State& state) {
    tuvo::test::FakeService service;
    service.SetHandler([](const std::string&) { return tuvo::test::FakeService::Ok(Reply()); });
    tuvo::ServiceConfig config = tuvo::BuiltInServiceConfig();
    config.connectTo = service.connectTo();
    MainWindow form(config, [](QString*) -> tuvo::ui::PaneProvider* { return nullptr; });
    auto* list = form.findChild<QTableView*>(QStringLiteral("memoList"));
    form.show();
    for (auto _ : state) {
        form.ReloadMemoList();
        // repaint() paints before it returns; update() would only queue the painting and leave it
        // out of the measured time.
        list->viewport()->repaint();
        benchmark::DoNotOptimize(list->model()->rowCount());
    }
    state.counters["rows"] = list->model()->rowCount();
}
BENCHMARK(BM_ReloadMemoList100k)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ShowReceivedRecords100k(benchmark::State& state) {
    tuvo::ui::MemoListView view;
    tuvo::ui::MemoListModel model;
    view.setModel(&model);
    view.resize(193, 214);
    // repaint() does nothing on a hidden widget, so the view has to be shown before the loop.
    view.show();
    for (auto _ : state) {
        std::vector<tuvo::MemoRecord> rows;
        tuvo::CutMemoList(Reply(), [&rows](tuvo::MemoRecord&& r) { rows.push_back(std::move(r)); });
        model.Replace(std::move(rows));
        view.viewport()->repaint();
    }
    state.counters["rows"] = model.rowCount();
}
BENCHMARK(BM_ShowReceivedRecords100k)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char* argv[]) {
    // Must come before QApplication, which loads its platform plugin while it is constructed. The
    // offscreen plugin needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
