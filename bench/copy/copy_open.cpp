// What opening this machine's sealed copy costs a login, now that a copy's key comes from
// Argon2id at libsodium's moderate limits (256 MiB) and no longer at the interactive ones (64 MiB):
// opening with the password (a login without the service; the hash is nearly all of it), a login
// with the service that seals an earlier copy anew (both hashes, and one header write), and the
// first login that makes the copy. Prints the median and the spread of RUNS openings of each,
// and the extra time of an opening at the new limits. Quiet machines give steady figures.
//
//   tuvo_copy_open_bench [RUNS]      (default 5; copies go to a fresh folder under /tmp)

#include "SealedCopy.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using tuvo::CopyStatus;
using tuvo::KeyCost;
using tuvo::SealedCopy;

constexpr std::string_view kPassword = "kim1"; // members may have 4-character passwords

struct Figures {
    double median = 0;
    double least = 0;
    double most = 0;
};

// Milliseconds of each run of `open`, after `prepare` (not timed); false from `open` ends it all.
Figures Measure(int runs, const std::function<void()>& prepare, const std::function<bool()>& open) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        prepare();
        const auto start = std::chrono::steady_clock::now();
        if (!open()) {
            std::fprintf(stderr, "an opening failed\n");
            std::exit(1);
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.front(), ms.back()};
}

void Print(const char* what, const Figures& figures) {
    std::printf("%-58s %8.0f ms  (%.0f to %.0f)\n", what, figures.median, figures.least, figures.most);
}

bool Is(SealedCopy::Opening opening, CopyStatus status) {
    return opening.status == status;
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("tuvo-copy-bench-" + std::to_string(::getpid()));
    const std::string state = root.string();
    const auto open = [&](const char* member, SealedCopy::IfMissing ifMissing, KeyCost cost) {
        return SealedCopy::Open(state, member, kPassword, ifMissing, cost);
    };
    // An earlier version's copy costs what one at the interactive limits costs.
    if (!Is(open("earlier", SealedCopy::IfMissing::Create, KeyCost::Interactive), CopyStatus::Created) ||
        !Is(open("now", SealedCopy::IfMissing::Create, KeyCost::Moderate), CopyStatus::Created)) {
        std::fprintf(stderr, "cannot make the copies under %s\n", state.c_str());
        return 1;
    }
    const fs::path earlierHeader = root / "offline" / "earlier" / "header";
    const fs::path keptHeader = root / "earlier-header";
    fs::copy_file(earlierHeader, keptHeader);
    const auto nothing = [] {
    };

    std::printf("%d runs each, medians\n", runs);
    const Figures interactive = Measure(runs, nothing, [&] {
        return Is(open("earlier", SealedCopy::IfMissing::Fail, KeyCost::Moderate), CopyStatus::Opened);
    });
    Print("offline login, copy at the interactive limits (before)", interactive);
    const Figures moderate = Measure(runs, nothing, [&] {
        return Is(open("now", SealedCopy::IfMissing::Fail, KeyCost::Moderate), CopyStatus::Opened);
    });
    Print("offline login, copy at the moderate limits (now)", moderate);
    Print(
        "online login sealing an earlier copy anew (once)",
        Measure(
            runs, [&] { fs::copy_file(keptHeader, earlierHeader, fs::copy_options::overwrite_existing); },
            [&] { return Is(open("earlier", SealedCopy::IfMissing::Create, KeyCost::Moderate), CopyStatus::Opened); }));
    Print(
        "first login, a new copy at the moderate limits",
        Measure(
            runs, [&] { fs::remove_all(root / "offline" / "first"); },
            [&] { return Is(open("first", SealedCopy::IfMissing::Create, KeyCost::Moderate), CopyStatus::Created); }));
    std::printf("%-58s %8.0f ms\n", "extra time of a login (median now - median before)",
                moderate.median - interactive.median);
    fs::remove_all(root);
    return 0;
}
