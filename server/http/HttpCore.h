#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// An HTTP/1.1 server core on Boost.Beast over Boost.Asio: a few I/O threads run every connection
// asynchronously, handlers run on bounded worker pools. It knows nothing of memos; MemoServer puts
// the routes on it. Beast stays inside HttpCore.cpp.
namespace tuvo::server {

struct HttpOptions {
    // Deadlines per stage (RFC 9112 leaves them to the server). A stage's deadline is set once when
    // it starts, so a peer that trickles bytes cannot push it back.
    std::chrono::milliseconds headTimeout{10'000};  // the whole head, from its first byte
    std::chrono::milliseconds bodyTimeout{30'000};  // the whole body, from the end of the head
    std::chrono::milliseconds idleTimeout{5'000};   // waiting for the first byte of a request
    std::chrono::milliseconds writeTimeout{30'000}; // every 64 KiB of a reply
    // On Stop: how long requests in flight may take to finish.
    std::chrono::milliseconds drainTimeout{10'000};

    std::size_t ioThreads = 0;     // 0: one per core
    std::size_t workerThreads = 8; // Pool::Worker (database work)
    // Pool::Hashing (login, sign-up, password change). The store lets two Argon2 runs go at a time
    // (their memory); the other threads answer what needs no hashing, a throttled login above all,
    // at once instead of queueing behind hashes.
    std::size_t hashThreads = 16;
    std::size_t maxConnections = 10'000;
    // Of those, from one peer address (PeerGroup: IPv6 by its /64): what one party can hold,
    // replies up to about 1 MiB each among it. Trusted proxies are not counted. 0: no limit.
    std::size_t maxConnectionsPerPeer = 256;
    // Long streamed bodies going out at once (each holds up to about a piece and 64 KiB while its
    // peer reads): in all, from one peer address, and of one owner (HttpReply::streamOwner). Past
    // a limit the request gets 503.
    std::size_t maxStreams = 256;
    std::size_t maxStreamsPerPeer = 16;
    std::size_t maxStreamsPerOwner = 4;
    // A long streamed body must go out at this many bytes a second on average, with one write
    // deadline to spare: a reader taking 64 KiB just before each deadline would hold its place for
    // hours. 0: no such floor.
    std::size_t minStreamRate = 4096;

    std::size_t maxHeadBytes = 16 * 1024;            // request line and fields, else 431
    std::size_t maxHeaderFields = 100;               // else 431
    std::size_t maxBodyBytes = std::size_t{1} << 20; // else 413

    // Both set: HTTPS only (TLS 1.2 and later), PEM files.
    std::string tlsCertFile;
    std::string tlsKeyFile;

    // Reverse proxies in front of the service. A request arriving from one of these addresses is
    // taken to come from the right-most address of its X-Forwarded-For (every line of it, in
    // order) that is not one of them; from any other peer that field is ignored, since anyone can
    // write it.
    std::vector<std::string> trustedProxies;

    // Called once per request as its log line would be written (quiet routes too), from any
    // thread: the route's path (empty when no route has the path, so that made-up paths never
    // become names of their own), the status (408 for a request never read whole) and the time
    // from its first byte to the end of the reply. For the metrics; empty: nothing is called.
    std::function<void(std::string_view route, int status, std::chrono::microseconds took)> observe;

    // A handler that threw: the status its failure calls for instead of 500, for failures that
    // leave nothing done and pass (a write the database refuses for now: 503, with Retry-After).
    // Empty, or nullopt: 500.
    std::function<std::optional<int>(const std::exception& failure)> failureStatus;
};

// What a per-peer limit counts an address as: an IPv6 address by its /64 ("2001:db8::/64"), the
// block one subscriber is usually given, so that one party cannot pass as many; IPv4 (also
// IPv4-mapped IPv6) and anything else as it is.
[[nodiscard]] std::string PeerGroup(const std::string& peer);

// The address a request stands for: the peer itself, or, when the peer is a trusted proxy, the
// right-most address of its X-Forwarded-For list (every line of the field joined by commas) that
// is not a trusted proxy. An entry that is not an address and nothing more ends the walk at the
// proxy to its right.
[[nodiscard]] std::string RequestPeer(const std::string& peer, std::string_view forwardedFor,
                                      const std::vector<std::string>& trustedProxies);

// True when a trusted proxy says (in the last entry of its X-Forwarded-Proto, every line of the
// field joined by commas) that the request reached it over HTTPS; from any other peer the field
// says nothing.
[[nodiscard]] bool ForwardedOverTls(const std::string& peer, std::string_view forwardedProto,
                                    const std::vector<std::string>& trustedProxies);

struct HttpRequest {
    std::string method;
    std::string target; // as sent, query included
    std::string path;   // target up to its '?'
    std::string contentType;
    std::string body; // empty for GET and HEAD: a body there is read and dropped
    std::string peer; // the peer's address, for logs and per-peer limits
    // Fields a browser page weighs; empty when not sent.
    std::string host;
    std::string origin;
    std::string secFetchSite;
    std::string cookie; // every Cookie field, joined by "; "
    // Came over TLS: the service's own, or a trusted proxy's (ForwardedOverTls).
    bool secure = false;
};

// Produces a streamed reply body a piece at a time: each call appends the next piece to `out` and
// gives false once that was the last. It is called on the worker pool (whatever pool ran the
// handler), and only once the connection has written the piece before, so a peer that stops
// reading holds a piece of memory, never a thread. A throw ends the reply: a 500 if nothing went
// out yet, else the connection is cut (a chunked body without its last chunk reads as incomplete).
using BodyProducer = std::function<bool(std::string& out)>;

struct HttpReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers; // Content-Length is the core's
    std::string body;
    // When set, the body comes from here instead. A body that ends within 64 KiB still goes out
    // with a Content-Length; a longer one chunked (RFC 9112 section 7.1), or delimited by closing
    // the connection when the request was HTTP/1.0.
    BodyProducer stream;
    // Whom a long streamed body counts against besides the peer address (a member, say): at most
    // HttpOptions::maxStreamsPerOwner such bodies of one owner go out at once. Empty: nobody.
    std::string streamOwner;
};

// Where a handler runs: on the I/O thread (only for work that never blocks), on the worker pool
// (database work), or on the small pool for password hashing.
enum class Pool { Io, Worker, Hashing };

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

// Looks at a request's head (its body empty, not yet read) on the I/O thread and never blocks: a
// reply refuses the request at once, nullopt lets it go on to its handler.
using HeadJudge = std::function<std::optional<HttpReply>(const HttpRequest& head)>;

class HttpCore {
public:
    // log receives one line per request (no line end), from any thread.
    HttpCore(HttpOptions options, std::function<void(std::string_view line)> log);
    ~HttpCore();
    HttpCore(const HttpCore&) = delete;
    HttpCore& operator=(const HttpCore&) = delete;

    // Before Serve. HEAD is served by the GET handler, without the body. Unknown pairs get 404.
    // logged false: its requests write no request line (a load balancer's probe every second).
    void Handle(std::string method, std::string path, Pool pool, HttpHandler handler, bool logged = true);

    // Before or after Handle for the same pair: a request the judge refuses gets its reply before
    // its body is read, and no 100 Continue asks for it; the connection then closes.
    void RefuseBeforeBody(const std::string& method, const std::string& path, HeadJudge judge);

    // A GET page whose reply depends on the request target alone (path and query) and never
    // blocks: run on the I/O thread once per target, its 200 reply kept serialized (for up to 64
    // targets) and sent from then on without running the handler or copying the request.
    void HandlePage(std::string path, HttpHandler handler);

    // Binds and listens; port 0 picks a free one. Gives the bound port; throws std::runtime_error.
    int Bind(const std::string& host, int port);
    // Serves until Stop, then lets requests in flight finish (at most drainTimeout) and returns
    // once the worker pools are idle. Call once, after Bind.
    void Serve();
    // Stops accepting and starts the drain. Safe from any thread, also before Serve.
    void Stop();

    [[nodiscard]] std::size_t openConnections() const;
    // Long streamed bodies going out now (HttpOptions::maxStreams counts them).
    [[nodiscard]] std::size_t streamsInUse() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace tuvo::server
