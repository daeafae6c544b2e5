// Cutting the list reply and escaping memo text: the two loops that grow with the member's data.
#include "BenchData.h"
#include "MemoProtocol.h"
#include "TextOps.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using tuvo::bench::ListReply;
using tuvo::bench::MixedText;

// Times the cutting alone: the callback adds up field lengths and keeps no record, so storing them
// stays out of the figure. The reply is built before the loop and is not timed either.
void BM_CutMemoList(benchmark::State& state) {
    const std::string reply = ListReply(static_cast<std::size_t>(state.range(0)));
    std::size_t fieldBytes = 0;
    for (auto _ : state) {
        tuvo::CutMemoList(reply, [&fieldBytes](tuvo::MemoRecord&& record) {
            fieldBytes += record.subject.size() + record.date.size() + record.key.size() + record.color.size();
        });
        // Gives the sum a visible use; without one the optimizer could drop the field reads in the
        // callback.
        benchmark::DoNotOptimize(fieldBytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(reply.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    // The record count is the N that Complexity(oN) fits the three sizes against, so a cut that is
    // not linear shows up as a poor fit.
    state.SetComplexityN(state.range(0));
    state.counters["reply_bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_CutMemoList)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

// The same with a consumer that keeps every record, as the memo list does: the strings it takes
// are allocated anew for each record.
void BM_CutMemoListKeepingRecords(benchmark::State& state) {
    const std::string reply = ListReply(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // Starts empty in each iteration, so the vector's growth and the freeing of its records
        // are part of the measured time.
        std::vector<tuvo::MemoRecord> records;
        tuvo::CutMemoList(reply, [&records](tuvo::MemoRecord&& record) { records.push_back(std::move(record)); });
        benchmark::DoNotOptimize(records.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(reply.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CutMemoListKeepingRecords)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

void BM_EncodeFormText(benchmark::State& state) {
    const std::string text = MixedText(std::size_t{1} << 20);
    for (auto _ : state) {
        std::string encoded = tuvo::EncodeFormText(text);
        benchmark::DoNotOptimize(encoded.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    std::size_t high = 0;
    // Counts the bytes from 0x80 up after the timed loop, so that a throughput can be read
    // together with the mix of the text it was measured on.
    for (const char c : text)
        high += static_cast<unsigned char>(c) >= 0x80;
    state.counters["hangul_byte_share"] = static_cast<double>(high) / static_cast<double>(text.size());
}
BENCHMARK(BM_EncodeFormText)->Unit(benchmark::kMicrosecond);

} // namespace
