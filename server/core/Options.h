#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tuvo::server {

struct ListenAddress {
    std::string host;
    int port = 0;
};

// "127.0.0.1:8080", "[::1]:8080" or "localhost:0"; nullopt when not of that form.
[[nodiscard]] std::optional<ListenAddress> ParseListen(std::string_view text);

struct CommandLine {
    ListenAddress listen{"127.0.0.1", 8080};
    std::string dbPath; // empty: DefaultDbPath()
    bool demo = false;
    bool help = false;
    bool version = false;
    std::size_t threads = 8;
    std::size_t dbConnections = 0;
    // --require-sync-standby on|off: PostgreSQL writes refused while the primary has no
    // synchronous standby. nullopt: on for a URI naming several hosts, off otherwise.
    std::optional<bool> requireSyncStandby;
    // The HTTP core's; 0 I/O threads: one per core. Empty TLS files: plain HTTP.
    std::size_t ioThreads = 0;
    std::size_t maxConnections = 10'000;
    // Of those, from one peer address (IPv6 by its /64); trusted proxies are not counted. 0: none.
    std::size_t maxConnectionsPerPeer = 256;
    // Long lists going out at once: in all, to one peer address, of one member.
    std::size_t maxStreams = 256;
    std::size_t maxStreamsPerPeer = 16;
    std::size_t maxStreamsPerMember = 4;
    // Bytes a second a long list must go out at on average, past the write deadline; 0: none.
    std::size_t minStreamRate = 4096;
    std::chrono::milliseconds headTimeout{10'000};
    std::chrono::milliseconds bodyTimeout{30'000};
    std::chrono::milliseconds idleTimeout{5'000};
    std::chrono::milliseconds writeTimeout{30'000};
    std::chrono::milliseconds drainTimeout{10'000};
    std::string tlsCert;
    std::string tlsKey;
    std::vector<std::string> trustedProxies;
    std::chrono::days sessionDays{30};
    std::size_t maxMemos = 10'000;
    std::size_t maxBytes = std::size_t{64} << 20;
    // Replaced texts and deleted memos kept for the history page; 0 days keeps none.
    std::chrono::days historyDays{30};
    std::size_t maxHistoryBytes = 0; // 0: the same as maxBytes
    // --signup open|closed, and whom the closed join page says to ask.
    bool signUpOpen = true;
    std::string signUpContact;
    // Join-page sign-ups an hour from one address (IPv6 by its /64) and in all; 0: no limit.
    std::size_t signUpsPerAddress = 5;
    std::size_t signUpsPerHour = 100;
    // Stores that grow memos, and sign-ups, refused past every member's bytes together (0: no cap)
    // or below this much free disk beside a SQLite database (0: not looked at).
    std::size_t maxTotalBytes = 0;
    std::size_t minFreeDisk = std::size_t{256} << 20;
    // --metrics-listen: /metrics on an address of its own; none by default.
    std::optional<ListenAddress> metricsListen;
};

// Throws std::invalid_argument with a message for the user.
[[nodiscard]] CommandLine ParseCommandLine(const std::vector<std::string>& args);

// $XDG_DATA_HOME/tuvo/tuvo-service.db, or ~/.local/share/tuvo/tuvo-service.db when it is unset
// or not absolute (as the XDG base directory rules say).
[[nodiscard]] std::string DefaultDbPath();

[[nodiscard]] std::string_view Usage();

// The project's version, as CMake's project() states it: "0.9.0".
[[nodiscard]] std::string_view Version();

} // namespace tuvo::server
