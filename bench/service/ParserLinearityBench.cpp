// The byte parsers on hostile replies of 1 MiB and 16 MiB: many separators, tags that never
// close, runs of '['. Time must grow with the size (16 MiB / 1 MiB near 16); bench/parser-linearity
// runs these and prints the ratios.
#include "MemoProtocol.h"
#include "TextOps.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Repeats unit up to size bytes, then adds ending.
std::string Repeated(std::string_view unit, std::size_t size, std::string_view ending = {}) {
    std::string text;
    text.reserve(size + ending.size());
    while (text.size() + unit.size() <= size)
        text += unit;
    text += ending;
    return text;
}

std::size_t Size(const benchmark::State& state) {
    return static_cast<std::size_t>(state.range(0)) * kMiB;
}

// The input over and over in copies of 32 MiB together, taken in turn. A 1 MiB input alone would
// stay in the core's cache and a 16 MiB one would not, which skews the ratio (up to four times
// here) with nothing to do with the parser; in turn, both sizes come from the same level.
class Copies {
public:
    explicit Copies(const std::string& input) : m_copies(std::max<std::size_t>(2, (32 * kMiB) / input.size()), input) {}

    [[nodiscard]] const std::string& Next() {
        const std::string& copy = m_copies[m_next];
        m_next = (m_next + 1) % m_copies.size();
        return copy;
    }

private:
    std::vector<std::string> m_copies;
    std::size_t m_next = 0;
};

void Report(benchmark::State& state, const std::string& input) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input.size()));
}

enum class ListShape {
    Separators,     // a one-byte record before every separator
    NearSeparators, // the separator less its last byte, over and over
    UnclosedTags,   // one record of opening tags that never close
    Brackets,       // one record of '[' runs broken by tag prefixes
};

std::string ListReply(ListShape shape, std::size_t size) {
    const std::string separator(tuvo::kListSeparator);
    switch (shape) {
    case ListShape::Separators:
        return Repeated("x" + separator, size);
    case ListShape::NearSeparators:
        return Repeated(separator.substr(0, separator.size() - 1), size, separator);
    case ListShape::UnclosedTags:
        return Repeated(std::string(tuvo::kSubjectOpen) + std::string(tuvo::kDateOpen) + ">z<[m", size, separator);
    case ListShape::Brackets:
        return Repeated(std::string(61, '[') + ">z<", size, separator);
    }
    throw std::logic_error("unknown shape");
}

void BM_CutMemoListAdversarial(benchmark::State& state, ListShape shape) {
    const std::string reply = ListReply(shape, Size(state));
    Copies copies(reply);
    std::size_t records = 0;
    for (auto _ : state) {
        records = 0;
        tuvo::CutMemoList(copies.Next(), [&records](tuvo::MemoRecord&& record) {
            benchmark::DoNotOptimize(record.subject.data());
            ++records;
        });
    }
    Report(state, reply);
    state.counters["records"] = static_cast<double>(records);
}
BENCHMARK_CAPTURE(BM_CutMemoListAdversarial, separators, ListShape::Separators)->Arg(1)->Arg(16);
BENCHMARK_CAPTURE(BM_CutMemoListAdversarial, near_separators, ListShape::NearSeparators)->Arg(1)->Arg(16);
BENCHMARK_CAPTURE(BM_CutMemoListAdversarial, unclosed_tags, ListShape::UnclosedTags)->Arg(1)->Arg(16);
BENCHMARK_CAPTURE(BM_CutMemoListAdversarial, brackets, ListShape::Brackets)->Arg(1)->Arg(16);

enum class ReadShape {
    UnclosedTags, // every opening tag over and over, no close tag: refused
    NearCloses,   // whole fields, the body full of close tags less their last byte
    Brackets,     // whole fields, the title a run of '['
};

std::string ReadReply(ReadShape shape, std::size_t size) {
    const std::string title(tuvo::kReadTitle);
    const std::string content(tuvo::kReadContent);
    const std::string color(tuvo::kReadColor);
    const std::string close(tuvo::kReadClose);
    switch (shape) {
    case ReadShape::UnclosedTags:
        return Repeated(title + content + color, size);
    case ReadShape::NearCloses:
        return title + "t" + close + color + "3" + close + content +
               Repeated(close.substr(0, close.size() - 1), size, close);
    case ReadShape::Brackets:
        return content + "b" + close + color + "3" + close + title + Repeated("[", size, close);
    }
    throw std::logic_error("unknown shape");
}

void BM_CutMemoReplyAdversarial(benchmark::State& state, ReadShape shape) {
    const std::string reply = ReadReply(shape, Size(state));
    Copies copies(reply);
    bool refused = false;
    for (auto _ : state) {
        try {
            const tuvo::MemoContent memo = tuvo::CutMemoReply(copies.Next());
            benchmark::DoNotOptimize(memo.body.data());
            refused = false;
        } catch (const tuvo::ServiceError&) {
            refused = true;
        }
    }
    Report(state, reply);
    state.counters["refused"] = refused ? 1 : 0;
}
BENCHMARK_CAPTURE(BM_CutMemoReplyAdversarial, unclosed_tags, ReadShape::UnclosedTags)->Arg(1)->Arg(16);
BENCHMARK_CAPTURE(BM_CutMemoReplyAdversarial, near_closes, ReadShape::NearCloses)->Arg(1)->Arg(16);
BENCHMARK_CAPTURE(BM_CutMemoReplyAdversarial, brackets, ReadShape::Brackets)->Arg(1)->Arg(16);

// The markers the login reply and the store verdict are read with.
void BM_ExtractBetweenAdversarial(benchmark::State& state, std::string_view unit, std::string_view start,
                                  std::string_view end) {
    const std::string data = Repeated(unit, Size(state));
    Copies copies(data);
    for (auto _ : state) {
        std::string found = tuvo::ExtractBetween(copies.Next(), start, end);
        benchmark::DoNotOptimize(found.data());
    }
    Report(state, data);
}
// The store verdict: one '[' opens, no ']' ever closes.
BENCHMARK_CAPTURE(BM_ExtractBetweenAdversarial, brackets_unclosed, "[", "[", "]")->Arg(1)->Arg(16);
// The login verdict: the start marker less its last byte, over and over.
BENCHMARK_CAPTURE(BM_ExtractBetweenAdversarial, near_start, "AUTH", "AUTH[", "]")->Arg(1)->Arg(16);
// A read tag opens, then close tags less their last byte.
BENCHMARK_CAPTURE(BM_ExtractBetweenAdversarial, near_end, "brenvash-20f-title[]newxhs;zqe", tuvo::kReadTitle,
                  tuvo::kReadClose)
    ->Arg(1)
    ->Arg(16);

} // namespace
