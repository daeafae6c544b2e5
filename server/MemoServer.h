#pragma once

#include "Database.h"
#include "MemoStore.h"
#include "Secrets.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace httplib {
class Server;
}

namespace tuvo::server {

// The largest request body taken: a memo's text with its escapes fits many times over.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 20;

struct ServerOptions {
    std::string dbPath;
    // Worker threads. A keep-alive connection holds its worker while open, so this bounds the
    // connections served at once; the rest wait in the accept queue.
    std::size_t threads = 64;
    // SQLite connections: 0 gives one per busy worker (WAL readers then run side by side), 1 a
    // single connection under a lock.
    std::size_t dbConnections = 0;
    PasswordCost cost = InteractiveCost();
    StoreLimits limits;
    // Receives one line per request (no line end). Empty: the lines go to stderr.
    std::function<void(std::string_view line)> log;
};

// The memo service over HTTP: the client's memo endpoints, the sign-up and profile scripts and the
// small pages of the panes.
class MemoServer {
public:
    explicit MemoServer(ServerOptions options);
    ~MemoServer();
    MemoServer(const MemoServer&) = delete;
    MemoServer& operator=(const MemoServer&) = delete;

    // Binds the listening socket; port 0 picks a free one. Gives the bound port, throws
    // std::runtime_error when the address cannot be bound.
    int Bind(const std::string& host, int port);
    // Serves until Stop; call after Bind.
    void Serve();
    // Safe from any thread, also before Serve has started.
    void Stop();

    [[nodiscard]] MemoStore& store() { return *m_store; }

private:
    void Route();
    void Log(std::string_view line) const;

    ServerOptions m_options;
    std::unique_ptr<Database> m_db;
    std::unique_ptr<MemoStore> m_store;
    std::unique_ptr<httplib::Server> m_http;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_serving{false};
};

} // namespace tuvo::server
