#include "HttpCore.h"

#include "KeyFile.h"
#include "WorkerPool.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <linux/sockios.h>
#include <net/if.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>

namespace tuvo::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A streamed body that ends within this many bytes goes out as one reply with a Content-Length.
constexpr std::size_t kSmallReply = 64 * 1024;
// A reply goes out in writes of at most this many bytes, each within the write deadline: a slow
// but steady reader gets a long reply whole, one that stops reading is cut.
constexpr std::size_t kWriteSlice = 64 * 1024;
// The send buffer of a long stream's socket, fixed: grown by the kernel it would hold megabytes for
// each slow reader, and a slice could wait on all of them.
constexpr int kStreamSendBuffer = 256 * 1024;
// The read that waits for a request's first byte: all an idle connection holds besides its socket.
constexpr std::size_t kFirstRead = 1024;
// Closing after an error while the peer may still be sending: shut our side, then read and drop
// until it goes quiet, so that our close does not turn into a reset that destroys the reply
// before the peer has read it (RFC 9112 section 9.6).
constexpr auto kLingerQuiet = std::chrono::milliseconds(500);
constexpr auto kLingerTotal = std::chrono::seconds(2);
constexpr std::size_t kLingerRead = 64 * 1024;
// After the drain deadline: how long handlers already running may take to finish and answer, and
// how long the cut connections then get to go.
constexpr auto kStopGrace = std::chrono::milliseconds(4000);
constexpr auto kCutWait = std::chrono::milliseconds(200);
// Accepting waits this long when the connection limit or the process's open files are reached.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

void AppendPrintable(std::string& out, std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        out += (b < 0x20 || b >= 0x7F) ? '?' : c;
    }
}

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendPrintable(out, text);
    return out;
}

std::string Str(beast::string_view s) {
    return std::string(s.data(), s.size());
}

std::string_view PathOf(std::string_view target) {
    return target.substr(0, target.find('?'));
}

std::string_view ReasonOf(int status) {
    if (status == 413)
        return "Payload Too Large";
    const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
    return reason.empty() || reason == "<unknown-status>" ? std::string_view("Error")
                                                          : std::string_view(reason.data(), reason.size());
}

HttpReply ErrorReply(int status, std::string body = {}) {
    HttpReply reply;
    reply.status = status;
    reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    reply.body = body.empty() ? std::to_string(status) + " " + std::string(ReasonOf(status)) + "\n" : std::move(body);
    return reply;
}

// Without the blanks around it.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool AllDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Every line of a field, in order, as one comma-separated list (RFC 9110 section 5.3): a proxy
// that appends a line of its own says no less than one that appends to the last line.
template <class Fields> std::string FieldList(const Fields& fields, std::string_view name) {
    std::string list;
    const auto [first, end] = fields.equal_range(beast::string_view(name.data(), name.size()));
    for (auto field = first; field != end; ++field) {
        if (field != first)
            list += ", ";
        list += Str(field->value());
    }
    return list;
}

// The status line and fields of a reply; the body's length or framing is given here, never by a
// handler. Field values come from our own handlers; line breaks are dropped all the same.
std::string HeadText(const HttpReply& reply, std::optional<std::size_t> contentLength, bool chunked, bool keepAlive,
                     bool http10, std::string_view coreFields) {
    const auto clean = [](std::string_view text) {
        std::string out(text);
        std::erase_if(out, [](char c) { return c == '\r' || c == '\n'; });
        return out;
    };
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(ReasonOf(reply.status)) + "\r\n";
    head.append(coreFields);
    for (const auto& [name, value] : reply.headers)
        head.append(clean(name)).append(": ").append(clean(value)).append("\r\n");
    if (contentLength)
        head.append("Content-Length: ").append(std::to_string(*contentLength)).append("\r\n");
    if (chunked)
        head.append("Transfer-Encoding: chunked\r\n");
    if (!keepAlive)
        head.append("Connection: close\r\n");
    else if (http10)
        head.append("Connection: keep-alive\r\n");
    head.append("\r\n");
    return head;
}

// "Date: ...\r\n" for now (RFC 9110 section 6.6.1: a server with a clock sends it), in the fixed
// IMF-fixdate form, made once a second per thread; names spelled out so no locale changes them.
const std::string& DateField() {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    thread_local std::time_t made = -1;
    thread_local std::string field;
    const std::time_t now = std::time(nullptr);
    if (now != made) {
        std::tm utc{};
        ::gmtime_r(&now, &utc);
        char text[64];
        const int n = std::snprintf(text, sizeof text, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n",
                                    kDays[utc.tm_wday % 7], utc.tm_mday, kMonths[utc.tm_mon % 12], utc.tm_year + 1900,
                                    utc.tm_hour, utc.tm_min, utc.tm_sec);
        field.assign(text, static_cast<std::size_t>(std::max(n, 0)));
        made = now;
    }
    return field;
}

// Over the service's own TLS a browser is told to come back over HTTPS only (RFC 6797), for a
// year; subdomains are left to their own servers.
constexpr std::string_view kStrictTransport = "Strict-Transport-Security: max-age=31536000\r\n";

void AppendChunk(std::string& out, std::string_view data) {
    if (data.empty())
        return; // a chunk of size 0 would end the body
    char size[24];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    out.append(size, static_cast<std::size_t>(n)).append(data).append("\r\n");
}

// A reply kept whole, serialized once: for each of keep-alive or close, HTTP/1.1 or 1.0, the exact
// bytes that go out (a HEAD sends the first headBytes of them), less the fields that change with
// every reply (Date), which go out after the first statusBytes. Serving it formats one short line.
struct PrebuiltReply {
    int status = 200;
    std::array<std::string, 4> bytes; // index: keepAlive * 2 + http10
    std::array<std::size_t, 4> headBytes{};
    std::size_t statusBytes = 0; // the status line, CR LF included

    static std::size_t Variant(bool keepAlive, bool http10) { return (keepAlive ? 2U : 0U) + (http10 ? 1U : 0U); }
};

// The replies of a route whose reply depends on the request target alone, by target: at most
// kMaxTargets of them (targets up to kMaxTargetBytes), so made-up queries cannot fill memory;
// past that a request runs the handler as any other.
class TargetCache {
public:
    static constexpr std::size_t kMaxTargets = 64;
    static constexpr std::size_t kMaxTargetBytes = 256;

    std::shared_ptr<const PrebuiltReply> Find(std::string_view target) const {
        std::shared_lock lock(m_mutex);
        const auto at = m_replies.find(target);
        return at == m_replies.end() ? nullptr : at->second;
    }
    std::shared_ptr<const PrebuiltReply> Keep(std::string_view target, const HttpReply& reply) {
        auto built = std::make_shared<PrebuiltReply>();
        built->status = reply.status;
        for (const bool keepAlive : {false, true})
            for (const bool http10 : {false, true}) {
                const std::size_t v = PrebuiltReply::Variant(keepAlive, http10);
                built->bytes[v] = HeadText(reply, reply.body.size(), false, keepAlive, http10, {});
                built->headBytes[v] = built->bytes[v].size();
                built->statusBytes = built->bytes[v].find("\r\n") + 2;
                built->bytes[v] += reply.body;
            }
        if (target.size() <= kMaxTargetBytes) {
            std::unique_lock lock(m_mutex);
            if (m_replies.size() < kMaxTargets)
                m_replies.emplace(std::string(target), built);
        }
        return built;
    }

private:
    mutable std::shared_mutex m_mutex;
    std::map<std::string, std::shared_ptr<const PrebuiltReply>, std::less<>> m_replies;
};

struct Route {
    Pool pool;
    HttpHandler handler;
    bool logged = true;
    std::shared_ptr<TargetCache> byTarget; // set: the reply depends on the target alone
    HeadJudge beforeBody;                  // set: asked once the head is in, before any body
};

class SessionBase : public std::enable_shared_from_this<SessionBase> {
public:
    virtual ~SessionBase() = default;
    // Closes the connection if it waits for a next request; otherwise it closes after its reply.
    virtual void Drain() = 0;
    // Ends the connection with a reset, so that no peer takes a reply cut short for a whole one
    // (an HTTP/1.0 body ends where the connection closes). One waiting for its handler is left
    // alone unless evenHandling: its handler still answers.
    virtual void Cut(bool evenHandling) = 0;
};

// Everything the connections share. Members that sessions touch in their destructors come before
// the io_context, which may destroy the last sessions when it goes.
struct Core {
    Core(HttpOptions o, std::function<void(std::string_view)> logTo)
        : options(std::move(o)), log(std::move(logTo)),
          ioc(static_cast<int>(options.ioThreads != 0 ? options.ioThreads
                                                      : std::max(1u, std::thread::hardware_concurrency()))),
          acceptStrand(net::make_strand(ioc)), acceptor(acceptStrand), acceptPause(acceptStrand),
          workers(std::max<std::size_t>(1, options.workerThreads)),
          hashers(std::max<std::size_t>(1, options.hashThreads)) {
        if (!options.tlsCertFile.empty() || !options.tlsKeyFile.empty())
            SetUpTls();
    }

    void SetUpTls() {
        try {
            tls.emplace(ssl::context::tls_server);
            tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
            SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
            // TLS 1.2: forward secrecy and AEAD only (no static RSA, no CBC); TLS 1.3's suites are
            // all of that kind and stay as OpenSSL has them.
            if (SSL_CTX_set_cipher_list(tls->native_handle(), "ECDHE+AESGCM:ECDHE+CHACHA20") != 1)
                throw std::runtime_error("no TLS 1.2 cipher suite left");
            RefuseSharedKey(options.tlsKeyFile);
            tls->use_certificate_chain_file(options.tlsCertFile);
            tls->use_private_key_file(options.tlsKeyFile, ssl::context::pem);
        } catch (const std::exception& e) {
            throw std::runtime_error("cannot use TLS certificate " + options.tlsCertFile + " with key " +
                                     options.tlsKeyFile + ": " + e.what());
        }
    }

    // A private key that anyone but the service's user and root may read is refused: whoever else
    // can read it can pose as the service. Its ACL counts as the kernel weighs it.
    static void RefuseSharedKey(const std::string& keyFile) {
        struct stat st {};
        if (::stat(keyFile.c_str(), &st) != 0)
            return; // loading it says what is wrong
        const std::string who = OthersWithAccess(keyFile, ::geteuid());
        if (!who.empty()) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            throw std::runtime_error("the private key is open to " + who + " (mode " + mode +
                                     "); make it readable by the service's user alone: chmod 600 " + keyFile +
                                     ", owned by that user (or by root, with an ACL entry for the user)");
        }
    }

    void Log(std::string_view line) const {
        if (log) {
            log(line);
            return;
        }
        // One write per line, so lines from parallel threads never interleave.
        std::string text(line);
        text += '\n';
        [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
    }

    const Route* Find(std::string_view method, std::string_view path) const {
        const auto p = routes.find(path);
        if (p == routes.end())
            return nullptr;
        const auto m = p->second.find(method);
        return m == p->second.end() ? nullptr : &m->second;
    }

    HttpReply Run(const Route& route, const HttpRequest& request) const {
        std::string what = "unknown failure";
        int status = 500;
        try {
            return route.handler(request);
        } catch (const std::exception& e) {
            what = e.what();
            if (options.failureStatus)
                status = options.failureStatus(e).value_or(500);
        } catch (...) {
        }
        Log(Printable(request.peer) + " error: " + Printable(what));
        HttpReply reply = ErrorReply(status);
        if (status == 503)
            reply.headers.emplace_back("Retry-After", "1");
        return reply;
    }

    WorkerPool& PoolFor(Pool pool) { return pool == Pool::Hashing ? hashers : workers; }

    void Register(const std::shared_ptr<SessionBase>& session, const std::string& group) {
        std::lock_guard lock(mutex);
        sessions.emplace(session.get(), session);
        if (!group.empty())
            ++connectionsByPeer[group];
    }
    void Unregister(SessionBase* session, const std::string& group) {
        std::lock_guard lock(mutex);
        sessions.erase(session);
        if (const auto at = connectionsByPeer.find(group); !group.empty() && at != connectionsByPeer.end())
            if (--at->second == 0)
                connectionsByPeer.erase(at);
        if (sessions.empty())
            changed.notify_all();
    }
    std::size_t OpenCount() {
        std::lock_guard lock(mutex);
        return sessions.size();
    }

    // A place for one more long streamed body of this peer (and owner, when not empty); false
    // when a limit is reached. peer is PeerGroup's.
    bool TakeStreamSlot(const std::string& peer, const std::string& owner) {
        std::lock_guard lock(streamMutex);
        const auto count = [](const auto& counts, const std::string& key) {
            const auto at = counts.find(key);
            return at == counts.end() ? std::size_t{0} : at->second;
        };
        if (streams >= options.maxStreams || count(streamsByPeer, peer) >= options.maxStreamsPerPeer ||
            (!owner.empty() && count(streamsByOwner, owner) >= options.maxStreamsPerOwner))
            return false;
        ++streams;
        ++streamsByPeer[peer];
        if (!owner.empty())
            ++streamsByOwner[owner];
        return true;
    }
    void ReleaseStreamSlot(const std::string& peer, const std::string& owner) {
        std::lock_guard lock(streamMutex);
        const auto drop = [](auto& counts, const std::string& key) {
            const auto at = counts.find(key);
            if (at != counts.end() && --at->second == 0)
                counts.erase(at);
        };
        --streams;
        drop(streamsByPeer, peer);
        if (!owner.empty())
            drop(streamsByOwner, owner);
    }

    void DoAccept();
    void OnAccept(const beast::error_code& ec, tcp::socket socket);
    void BeginDrain();
    void CutAll(bool evenHandling);

    HttpOptions options;
    std::function<void(std::string_view)> log;
    std::map<std::string, std::map<std::string, Route, std::less<>>, std::less<>> routes;

    std::mutex streamMutex;
    std::size_t streams = 0;
    std::unordered_map<std::string, std::size_t> streamsByPeer;
    std::unordered_map<std::string, std::size_t> streamsByOwner;

    std::mutex mutex;
    std::condition_variable changed;
    bool stopRequested = false;
    bool drainBegun = false;
    std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
    // Open connections per PeerGroup, of peers that count against maxConnectionsPerPeer.
    std::unordered_map<std::string, std::size_t> connectionsByPeer;
    std::atomic<bool> draining{false};

    std::optional<ssl::context> tls;
    net::io_context ioc;
    net::strand<net::io_context::executor_type> acceptStrand;
    tcp::acceptor acceptor;
    net::steady_timer acceptPause;
    WorkerPool workers;
    WorkerPool hashers;
};

// A streamed reply between its pieces: the producer, the reply's status and fields, and the
// place it takes among long streams (given back when the last piece is written or the
// connection goes).
struct StreamJob {
    StreamJob(Core& c, BodyProducer p, HttpReply m) : core(c), produce(std::move(p)), meta(std::move(m)) {}
    ~StreamJob() {
        if (counted)
            core.ReleaseStreamSlot(peer, owner);
    }
    StreamJob(const StreamJob&) = delete;
    StreamJob& operator=(const StreamJob&) = delete;

    Core& core;
    BodyProducer produce;
    HttpReply meta;
    bool counted = false;
    std::string peer;
    std::string owner;
};

} // namespace

namespace {

bool IsTrustedProxy(const net::ip::address& address, const std::vector<std::string>& trustedProxies) {
    return std::any_of(trustedProxies.begin(), trustedProxies.end(), [&](const std::string& proxy) {
        beast::error_code bad;
        const auto named = net::ip::make_address(proxy, bad);
        return !bad && named == address;
    });
}

bool FromTrustedProxy(const std::string& peer, const std::vector<std::string>& trustedProxies) {
    if (trustedProxies.empty())
        return false;
    beast::error_code ec;
    const auto peerAddress = net::ip::make_address(peer, ec);
    return !ec && IsTrustedProxy(peerAddress, trustedProxies);
}

// The entries of a comma-separated list, right to left, blanks trimmed. Empty elements are
// skipped, as RFC 9110 section 5.6.1 asks of a recipient.
std::vector<std::string_view> EntriesFromTheRight(std::string_view list) {
    std::vector<std::string_view> entries;
    for (;;) {
        const auto comma = list.rfind(',');
        const std::string_view entry = Trimmed(comma == std::string_view::npos ? list : list.substr(comma + 1));
        if (!entry.empty())
            entries.push_back(entry);
        if (comma == std::string_view::npos)
            return entries;
        list = list.substr(0, comma);
    }
}

// True when an address's zone (RFC 4007 section 11), if it has one, is what Asio made of it. Asio
// reads a zone as an interface's name or else as a number, and quietly drops what it cannot read:
// "%7evil" would stand as zone 7, an unknown name or an empty zone as none.
bool ZoneTakenWhole(std::string_view entry, const net::ip::address& address) {
    const auto percent = entry.find('%');
    if (percent == std::string_view::npos)
        return true;
    const std::string zone(entry.substr(percent + 1));
    const unsigned long scope = address.is_v6() ? address.to_v6().scope_id() : 0;
    return scope != 0 && (zone == std::to_string(scope) || ::if_nametoindex(zone.c_str()) == scope);
}

} // namespace

std::string PeerGroup(const std::string& peer) {
    beast::error_code ec;
    const auto address = net::ip::make_address(peer, ec);
    if (ec || !address.is_v6() || address.to_v6().is_v4_mapped())
        return peer;
    auto bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), static_cast<unsigned char>(0));
    return net::ip::address_v6(bytes).to_string() + "/64";
}

std::string RequestPeer(const std::string& peer, std::string_view forwardedFor,
                        const std::vector<std::string>& trustedProxies) {
    if (forwardedFor.empty() || !FromTrustedProxy(peer, trustedProxies))
        return peer;
    // Each proxy appends the address it got the request from, so the list is read from the right:
    // entries our own proxies wrote are passed over, and the first one that is not a proxy of ours
    // is the client. What stands left of it is the client's own say. An entry that is no address
    // stops the walk at the last proxy that vouched for what came before.
    std::string standsFor = peer;
    for (const std::string_view entry : EntriesFromTheRight(forwardedFor)) {
        // Asio reads a C string: what follows a NUL would go unseen.
        if (entry.find('\0') != std::string_view::npos)
            return standsFor;
        beast::error_code ec;
        const auto forwarded = net::ip::make_address(std::string(entry), ec);
        if (ec || !ZoneTakenWhole(entry, forwarded))
            return standsFor;
        standsFor = forwarded.to_string();
        if (!IsTrustedProxy(forwarded, trustedProxies))
            return standsFor;
    }
    return standsFor;
}

bool ForwardedOverTls(const std::string& peer, std::string_view forwardedProto,
                      const std::vector<std::string>& trustedProxies) {
    if (forwardedProto.empty() || !FromTrustedProxy(peer, trustedProxies))
        return false;
    const auto entries = EntriesFromTheRight(forwardedProto);
    return !entries.empty() && beast::iequals(entries.front(), "https");
}

namespace {

enum class Framing { Length, Chunked, Close };

// One connection: reads requests one after the other (pipelined ones in order), hands each to its
// handler and writes the reply. Everything here runs on the connection's strand except Produce.
template <class Stream> class Session final : public SessionBase {
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

public:
    Session(Core& core, Stream stream, std::string peer)
        : m_core(core), m_stream(std::move(stream)), m_buffer(core.options.maxHeadBytes + 64 * 1024),
          m_peer(std::move(peer)), m_requestPeer(m_peer) {}
    ~Session() override { m_core.Unregister(this, m_group); }
    // The PeerGroup the connection counts against; empty: none (a trusted proxy).
    void CountAgainst(std::string group) { m_group = std::move(group); }

    void Start() {
        net::dispatch(m_stream.get_executor(), [self = Self()] { self->Begin(); });
    }

    void Drain() override {
        net::post(m_stream.get_executor(), [self = Self()] {
            if (self->m_stage == Stage::Idle)
                self->Tcp().cancel();
        });
    }

    void Cut(bool evenHandling) override {
        net::post(m_stream.get_executor(), [self = Self(), evenHandling] {
            if (self->m_stage != Stage::Closed && (evenHandling || self->m_stage != Stage::Handling))
                self->Reset();
        });
    }

private:
    enum class Stage { Handshake, Idle, Head, Body, Handling, Writing, Closing, Closed };

    std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }
    // Fields every reply of this connection carries, whoever made it.
    static void AppendCoreFields(std::string& out) {
        out.append(DateField());
        if constexpr (kTls)
            out.append(kStrictTransport);
    }
    static std::string CoreFields() {
        std::string fields;
        AppendCoreFields(fields);
        return fields;
    }
    beast::tcp_stream& Tcp() { return beast::get_lowest_layer(m_stream); }

    void Begin() {
        if constexpr (kTls) {
            m_stage = Stage::Handshake;
            Tcp().expires_after(m_core.options.headTimeout);
            m_stream.async_handshake(ssl::stream_base::server, [self = Self()](const beast::error_code& ec) {
                if (ec)
                    return self->CloseNow();
                self->WaitForRequest();
            });
        } else {
            WaitForRequest();
        }
    }

    void WaitForRequest() {
        m_parser.reset();
        m_method.clear();
        m_path.clear();
        m_quiet = false;
        if (m_core.draining)
            return CloseGracefully();
        if (m_buffer.size() > 0)
            return ReadHead(); // pipelined: the next request is already here
        m_stage = Stage::Idle;
        if (m_buffer.capacity() > kFirstRead)
            m_buffer.shrink_to_fit();
        Tcp().expires_after(m_core.options.idleTimeout);
        m_stream.async_read_some(m_buffer.prepare(kFirstRead),
                                 [self = Self()](const beast::error_code& ec, std::size_t n) {
                                     if (ec)
                                         return self->CloseNow(); // idle too long, peer gone, or draining
                                     self->m_buffer.commit(n);
                                     self->ReadHead();
                                 });
    }

    void ReadHead() {
        m_stage = Stage::Head;
        m_start = Clock::now();
        m_parser.emplace();
        m_parser->header_limit(static_cast<std::uint32_t>(m_core.options.maxHeadBytes));
        m_parser->body_limit(m_core.options.maxBodyBytes);
        // Set once: bytes that trickle in do not move it.
        Tcp().expires_after(m_core.options.headTimeout);
        http::async_read_header(m_stream, m_buffer, *m_parser,
                                [self = Self()](const beast::error_code& ec, std::size_t) { self->OnHead(ec); });
    }

    void OnHead(const beast::error_code& ec) {
        NoteRequestLine();
        if (ec)
            return OnReadError(ec);
        const auto& msg = m_parser->get();
        if (static_cast<std::size_t>(std::distance(msg.begin(), msg.end())) > m_core.options.maxHeaderFields)
            return Fail(431);
        // Framing Beast lets through but a proxy in front might read differently (RFC 9112
        // sections 6.1 and 6.3): a list or a repeat of Content-Length, a transfer coding other
        // than chunked alone. Beast itself refuses Content-Length beside chunked and bad chunks.
        const auto lengths = msg.count(http::field::content_length);
        if (lengths > 1 || (lengths == 1 && !AllDigits(Str(msg[http::field::content_length]))))
            return Fail(400);
        if (msg.count(http::field::transfer_encoding) > 0 &&
            (msg.count(http::field::transfer_encoding) > 1 ||
             !beast::iequals(Trimmed(Str(msg[http::field::transfer_encoding])), "chunked")))
            return Fail(400);
        // RFC 9112 section 3.2: an HTTP/1.1 request has exactly one Host; so does any that names one.
        const auto hosts = msg.count(http::field::host);
        if (hosts > 1 || (hosts == 0 && msg.version() >= 11))
            return Fail(400);
        if (JudgeHead())
            return;
        if (m_parser->is_done())
            return Dispatch();

        m_stage = Stage::Body;
        Tcp().expires_after(m_core.options.bodyTimeout);
        if (msg.version() >= 11 && beast::iequals(msg[http::field::expect], "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            return net::async_write(m_stream, net::buffer(kContinue.data(), kContinue.size()),
                                    [self = Self()](const beast::error_code& wec, std::size_t) {
                                        if (wec)
                                            return self->CloseNow();
                                        self->ReadBody();
                                    });
        }
        ReadBody();
    }

    // A route that may refuse on its head alone does so before the body is read or a 100 Continue
    // invites it; the connection then closes, since the body left unread would be taken for the
    // next request. True when it refused.
    bool JudgeHead() {
        const auto& msg = m_parser->get();
        const Route* route = m_core.Find(
            msg.method() == http::verb::head ? std::string_view("GET") : std::string_view(m_method), m_path);
        if (route == nullptr || !route->beforeBody)
            return false;
        std::optional<HttpReply> refusal;
        try {
            refusal = route->beforeBody(HeadOf(msg));
        } catch (const std::exception& e) {
            m_core.Log(Printable(m_requestPeer) + " error: " + Printable(e.what()));
            refusal = ErrorReply(500);
        }
        if (!refusal)
            return false;
        m_stage = Stage::Handling;
        m_quiet = !route->logged;
        m_http10 = msg.version() < 11;
        m_head = msg.method() == http::verb::head;
        m_keepAlive =
            msg.keep_alive() && m_parser->is_done() && !(m_http10 && msg.count(http::field::transfer_encoding));
        m_parser.reset();
        SendReply(std::move(*refusal));
        return true;
    }

    // What a handler gets of the request, its body aside; m_requestPeer is set from it.
    HttpRequest HeadOf(const http::request<http::string_body>& msg) {
        HttpRequest request;
        request.method = m_method;
        request.target = Str(msg.target());
        request.path = m_path;
        request.contentType = Str(msg[http::field::content_type]);
        m_requestPeer = RequestPeer(m_peer, FieldList(msg, "X-Forwarded-For"), m_core.options.trustedProxies);
        request.peer = m_requestPeer;
        request.host = Str(msg[http::field::host]);
        request.origin = Str(msg[http::field::origin]);
        request.secFetchSite = Str(msg["Sec-Fetch-Site"]);
        // RFC 6265 section 5.4 sends one Cookie field; a client that splits it still gets every pair.
        const auto [firstCookie, endCookie] = msg.equal_range(http::field::cookie);
        for (auto field = firstCookie; field != endCookie; ++field) {
            if (!request.cookie.empty())
                request.cookie += "; ";
            request.cookie += Str(field->value());
        }
        request.secure =
            kTls || ForwardedOverTls(m_peer, FieldList(msg, "X-Forwarded-Proto"), m_core.options.trustedProxies);
        return request;
    }

    void ReadBody() {
        http::async_read(m_stream, m_buffer, *m_parser, [self = Self()](const beast::error_code& ec, std::size_t) {
            if (ec)
                return self->OnReadError(ec);
            self->Dispatch();
        });
    }

    // Method and path for the log line, as far as the parser got.
    void NoteRequestLine() {
        if (!m_parser || !m_method.empty())
            return;
        const auto& msg = m_parser->get();
        m_method = Str(msg.method_string());
        m_path = std::string(PathOf(Str(msg.target())));
    }

    void OnReadError(const beast::error_code& ec) {
        if (ec == http::error::header_limit)
            return Fail(431);
        if (ec == http::error::body_limit)
            return Fail(413, "413 Payload Too Large: the limit is 1 MiB\n");
        if (ec == beast::error::timeout) {
            // Too slow for the stage's deadline; the stream has closed the socket already.
            m_status = 408;
            LogRequest();
            return CloseNow();
        }
        if (ec == http::error::end_of_stream || ec == http::error::partial_message)
            return CloseNow(); // the peer left mid-request: nobody to answer
        if (ec == http::error::bad_content_length)
            return Fail(400, "400 Bad Request: Content-Length is not a number\n");
        if (ec.category() == http::make_error_code(http::error::bad_method).category())
            return Fail(400);
        CloseNow(); // reset, cancelled, TLS failure
    }

    // An answer of the core's own, after which the connection closes.
    void Fail(int status, std::string body = {}) {
        m_keepAlive = false;
        m_http10 = false;
        m_head = false;
        SendReply(ErrorReply(status, std::move(body)));
    }

    void Dispatch() {
        m_stage = Stage::Handling;
        auto& msg = m_parser->get();
        m_keepAlive = msg.keep_alive();
        m_http10 = msg.version() < 11;
        // RFC 9112 section 6.1: an HTTP/1.0 request with a Transfer-Encoding has framing an
        // HTTP/1.0 party in between may read otherwise; the connection closes after its answer.
        if (m_http10 && msg.count(http::field::transfer_encoding) > 0)
            m_keepAlive = false;
        m_head = msg.method() == http::verb::head;
        // A page kept whole for this very target: nothing of the request is copied, nothing run.
        if (msg.method() == http::verb::get || m_head) {
            const Route* kept = m_core.Find("GET", m_path);
            if (kept != nullptr && kept->byTarget) {
                if (auto reply = kept->byTarget->Find(std::string_view(msg.target().data(), msg.target().size()))) {
                    m_quiet = !kept->logged;
                    m_requestPeer =
                        RequestPeer(m_peer, FieldList(msg, "X-Forwarded-For"), m_core.options.trustedProxies);
                    m_parser.reset();
                    return SendPrebuilt(std::move(reply));
                }
            }
        }
        HttpRequest request = HeadOf(msg);
        // A body on GET or HEAD has been read to its end and is dropped here: it is never taken
        // for a request of its own.
        if (msg.method() != http::verb::get && !m_head)
            request.body = std::move(msg.body());
        m_parser.reset();

        const Route* route = m_core.Find(m_head ? std::string_view("GET") : std::string_view(m_method), request.path);
        if (route == nullptr)
            return SendReply(ErrorReply(404));
        m_quiet = !route->logged;
        if (route->byTarget) {
            const HttpReply reply = m_core.Run(*route, request);
            if (reply.stream || reply.status != 200)
                return SendReply(HttpReply(reply));
            return SendPrebuilt(route->byTarget->Keep(request.target, reply));
        }
        if (route->pool == Pool::Io) {
            HttpReply reply = m_core.Run(*route, request);
            if (!reply.stream || m_head)
                return SendReply(std::move(reply));
            // A producer may read the database: never on an I/O thread.
            return m_core.workers.Post(
                [self = Self(), reply = std::move(reply)]() mutable { self->BeginStream(std::move(reply)); });
        }
        m_core.PoolFor(route->pool).Post([self = Self(), route, request = std::move(request)]() mutable {
            HttpReply reply = self->m_core.Run(*route, request);
            if (reply.stream && !self->m_head) {
                if (route->pool == Pool::Worker)
                    return self->BeginStream(std::move(reply));
                // The first pieces read the database too: on the worker pool, never on the hashing
                // pool's threads, which logins wait for.
                return self->m_core.workers.Post(
                    [self, reply = std::move(reply)]() mutable { self->BeginStream(std::move(reply)); });
            }
            net::post(self->m_stream.get_executor(),
                      [self, reply = std::move(reply)]() mutable { self->SendReply(std::move(reply)); });
        });
    }

    void SendReply(HttpReply reply) {
        m_stage = Stage::Writing;
        m_status = reply.status;
        if (m_core.draining)
            m_keepAlive = false;
        if (reply.stream) {
            // HEAD of a streamed reply: the head a GET would get, without producing the body.
            m_out = HeadText(reply, std::nullopt, !m_http10, m_keepAlive && !m_http10, m_http10, CoreFields());
            m_keepAlive = m_keepAlive && !m_http10;
            m_body.clear();
        } else {
            m_out = HeadText(reply, reply.body.size(), false, m_keepAlive, m_http10, CoreFields());
            m_body = m_head ? std::string() : std::move(reply.body);
        }
        WriteSlices([self = Self()](const beast::error_code& ec) { self->OnWritten(ec); });
    }

    void SendPrebuilt(std::shared_ptr<const PrebuiltReply> reply) {
        m_stage = Stage::Writing;
        m_status = reply->status;
        if (m_core.draining)
            m_keepAlive = false;
        const std::size_t v = PrebuiltReply::Variant(m_keepAlive, m_http10);
        const std::string_view bytes(reply->bytes[v]);
        m_out.assign(bytes.substr(0, reply->statusBytes));
        AppendCoreFields(m_out);
        m_prebuilt = bytes.substr(reply->statusBytes,
                                  m_head ? reply->headBytes[v] - reply->statusBytes : std::string_view::npos);
        m_prebuiltHeld = std::move(reply);
        WriteSlices([self = Self()](const beast::error_code& ec) { self->OnWritten(ec); });
    }

    // Writes m_out, then m_prebuilt, then m_body, kWriteSlice bytes at a time, each slice within
    // the write deadline.
    void WriteSlices(std::function<void(const beast::error_code&)> done) {
        const std::array<std::string_view, 3> parts{m_out, m_prebuilt, m_body};
        std::array<net::const_buffer, 3> buffers;
        std::size_t skip = m_sent;
        std::size_t room = kWriteSlice;
        std::size_t used = 0;
        for (const std::string_view part : parts) {
            if (skip >= part.size()) {
                skip -= part.size();
                continue;
            }
            const std::size_t take = std::min(room, part.size() - skip);
            buffers[used++] = net::buffer(part.data() + skip, take);
            skip = 0;
            room -= take;
            if (room == 0)
                break;
        }
        if (used == 0) {
            m_sent = 0;
            return done(beast::error_code());
        }
        Clock::duration deadline = m_core.options.writeTimeout;
        if (m_streamStart && m_core.options.minStreamRate != 0) {
            // A long stream also keeps to the minimum rate on average, one write deadline to spare.
            // What the peer took is what went out less what still waits in our socket's send queue,
            // which may hold megabytes the peer never read.
            int queued = 0;
            if (::ioctl(Tcp().socket().native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0)
                queued = 0;
            const std::size_t taken = m_streamSent - std::min(m_streamSent, static_cast<std::size_t>(queued));
            const auto due = *m_streamStart + m_core.options.writeTimeout +
                             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                 static_cast<double>(taken) / static_cast<double>(m_core.options.minStreamRate)));
            const auto left = due - Clock::now();
            if (left <= Clock::duration::zero()) {
                m_sent = 0;
                return done(beast::error::timeout);
            }
            // What the socket holds already (up to its send buffer) goes out before this slice can:
            // more than a peer well above the minimum rate may take within one write deadline. It
            // may take them at the minimum rate.
            const auto drain = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                static_cast<double>(queued) / static_cast<double>(m_core.options.minStreamRate)));
            deadline = std::min(deadline + drain, left);
        }
        Tcp().expires_after(deadline);
        net::async_write(m_stream, buffers,
                         [self = Self(), done = std::move(done)](const beast::error_code& ec, std::size_t n) mutable {
                             if (ec) {
                                 self->m_sent = 0;
                                 return done(ec);
                             }
                             self->m_sent += n;
                             self->m_streamSent += n;
                             self->WriteSlices(std::move(done));
                         });
    }

    void OnWritten(const beast::error_code& ec) {
        if (m_streamStart && !ec)
            ResetOnClose(false); // whole: a close after it is an orderly one again
        m_streamStart.reset();
        if (ec)
            m_cut = ec == beast::error::timeout ? "cut: not read in time" : "cut: the peer left";
        LogRequest();
        m_prebuilt = {};
        m_prebuiltHeld.reset();
        m_out.clear();
        if (m_out.capacity() > kFirstRead)
            m_out.shrink_to_fit();
        m_body.clear();
        m_body.shrink_to_fit();
        if (ec)
            return Reset(); // not read within the write deadline, or the peer is gone: the reply is cut
        if (!m_keepAlive)
            return CloseGracefully();
        WaitForRequest();
    }

    // On the worker pool: the first pieces decide the framing. A body that ends within
    // kSmallReply goes out whole with a Content-Length; a longer one takes a place among the long
    // streams (or gets 503) and goes out a piece at a time.
    void BeginStream(HttpReply reply) {
        HttpReply meta;
        meta.status = reply.status;
        meta.headers = std::move(reply.headers);
        auto job = std::make_shared<StreamJob>(m_core, std::move(reply.stream), std::move(meta));
        std::string body;
        bool more = true;
        try {
            while (more && body.size() < kSmallReply)
                more = job->produce(body);
        } catch (const std::exception& e) {
            return Abort(e.what(), false);
        } catch (...) {
            return Abort("unknown failure", false);
        }
        if (more) {
            if (!m_core.TakeStreamSlot(PeerGroup(m_requestPeer), reply.streamOwner)) {
                HttpReply busy = ErrorReply(503, "503 Service Unavailable: too many long replies at once; try again\n");
                busy.headers.emplace_back("Retry-After", "5");
                return net::post(m_stream.get_executor(), [self = Self(), busy = std::move(busy)]() mutable {
                    self->SendReply(std::move(busy));
                });
            }
            job->counted = true;
            job->peer = PeerGroup(m_requestPeer);
            job->owner = reply.streamOwner;
        }
        net::post(m_stream.get_executor(), [self = Self(), job, body = std::move(body), more]() mutable {
            self->StartStream(job, std::move(body), more);
        });
    }

    void StartStream(const std::shared_ptr<StreamJob>& job, std::string body, bool more) {
        if (m_stage == Stage::Closed)
            return;
        m_stage = Stage::Writing;
        m_status = job->meta.status;
        if (m_core.draining)
            m_keepAlive = false;
        m_body.clear();
        if (!more) {
            m_framing = Framing::Length;
            m_out = HeadText(job->meta, body.size(), false, m_keepAlive, m_http10, CoreFields());
            m_body = std::move(body);
        } else if (m_http10) {
            m_streamStart = Clock::now();
            m_streamSent = 0;
            ResetOnClose(true);
            FixSendBuffer();
            m_framing = Framing::Close; // HTTP/1.0 knows no chunks: the body ends where we close
            m_keepAlive = false;
            m_out = HeadText(job->meta, std::nullopt, false, false, true, CoreFields());
            m_body = std::move(body);
        } else {
            m_streamStart = Clock::now();
            m_streamSent = 0;
            ResetOnClose(true);
            FixSendBuffer();
            m_framing = Framing::Chunked;
            m_out = HeadText(job->meta, std::nullopt, true, m_keepAlive, false, CoreFields());
            AppendChunk(m_body, body);
        }
        WriteSlices(
            [self = Self(), job, last = !more](const beast::error_code& ec) { self->OnPieceWritten(ec, job, last); });
    }

    // The piece before is out: the next one is asked for, on the pool.
    void OnPieceWritten(const beast::error_code& ec, const std::shared_ptr<StreamJob>& job, bool last) {
        if (ec || last)
            return OnWritten(ec);
        m_out.clear();
        m_body.clear();
        m_core.workers.Post([self = Self(), job] { self->ProduceNext(job); });
    }

    // On the pool.
    void ProduceNext(const std::shared_ptr<StreamJob>& job) {
        std::string piece;
        bool more = false;
        try {
            more = job->produce(piece);
        } catch (const std::exception& e) {
            return Abort(e.what(), true);
        } catch (...) {
            return Abort("unknown failure", true);
        }
        net::post(m_stream.get_executor(), [self = Self(), job, piece = std::move(piece), more]() mutable {
            self->WritePiece(job, std::move(piece), more);
        });
    }

    void WritePiece(const std::shared_ptr<StreamJob>& job, std::string piece, bool more) {
        if (m_stage == Stage::Closed)
            return;
        m_body.clear();
        if (m_framing == Framing::Chunked) {
            AppendChunk(m_body, piece);
            if (!more)
                m_body.append("0\r\n\r\n");
        } else {
            m_body = std::move(piece);
        }
        if (m_body.empty() && more)
            return m_core.workers.Post([self = Self(), job] { self->ProduceNext(job); });
        WriteSlices(
            [self = Self(), job, last = !more](const beast::error_code& ec) { self->OnPieceWritten(ec, job, last); });
    }

    // A producer threw: a 500 if nothing went out yet, else the connection is cut (a chunked body
    // without its last chunk, or one short of its length, reads as incomplete).
    void Abort(std::string_view what, bool started) {
        m_core.Log(Printable(m_requestPeer) + " error: " + Printable(what));
        net::post(m_stream.get_executor(), [self = Self(), started] {
            if (self->m_stage == Stage::Closed)
                return;
            if (!started)
                return self->SendReply(ErrorReply(500));
            self->m_status = 500;
            self->LogRequest();
            self->Reset();
        });
    }

    void LogRequest() {
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - m_start);
        if (m_core.options.observe) {
            const bool routed = !m_path.empty() && m_core.routes.find(m_path) != m_core.routes.end();
            m_core.options.observe(routed ? std::string_view(m_path) : std::string_view{}, m_status, took);
        }
        if (m_quiet)
            return;
        const auto us = took.count();
        char tail[64];
        const int n = std::snprintf(tail, sizeof tail, " %d %.3fms", m_status, static_cast<double>(us) / 1000.0);
        // One buffer kept by the connection: a line costs no allocation once it has grown.
        std::string& line = m_logLine;
        line.clear();
        AppendPrintable(line, m_requestPeer);
        line.push_back(' ');
        AppendPrintable(line, m_method.empty() ? std::string_view("-") : std::string_view(m_method));
        line.push_back(' ');
        AppendPrintable(line, m_path.empty() ? std::string_view("-") : std::string_view(m_path));
        line.append(tail, static_cast<std::size_t>(std::max(n, 0)));
        // A reply cut short says so after its status: the status is what was sent, not what was read.
        if (!m_cut.empty())
            line.append(" ").append(m_cut);
        m_core.Log(line);
        m_requestPeer = m_peer;
        m_cut = {};
    }

    void CloseGracefully() {
        m_stage = Stage::Closing;
        if constexpr (kTls) {
            Tcp().expires_after(std::min<Clock::duration>(m_core.options.writeTimeout, kLingerTotal));
            m_stream.async_shutdown([self = Self()](const beast::error_code&) { self->CloseNow(); });
        } else {
            beast::error_code ignored;
            Tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
            m_lingerEnd = Clock::now() + kLingerTotal;
            Linger();
        }
    }

    void Linger() {
        const auto left = m_lingerEnd - Clock::now();
        if (left <= Clock::duration::zero())
            return CloseNow();
        m_buffer.clear();
        Tcp().expires_after(std::min<Clock::duration>(kLingerQuiet, left));
        m_stream.async_read_some(m_buffer.prepare(kLingerRead),
                                 [self = Self()](const beast::error_code& ec, std::size_t) {
                                     if (ec)
                                         return self->CloseNow();
                                     self->Linger();
                                 });
    }

    void CloseNow() {
        m_stage = Stage::Closed;
        beast::error_code ignored;
        Tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
        Tcp().close();
    }

    // While a long stream goes out, any close of the socket (a deadline's, which the stream makes
    // itself, included) is a reset: the kernel would otherwise send what it still holds and then
    // an orderly end, and an HTTP/1.0 body ending at the close would read as whole.
    void ResetOnClose(bool on) {
        beast::error_code ignored;
        Tcp().socket().set_option(net::socket_base::linger(on, 0), ignored);
    }

    void FixSendBuffer() {
        beast::error_code ignored;
        Tcp().socket().set_option(net::socket_base::send_buffer_size(kStreamSendBuffer), ignored);
    }

    // A close with SO_LINGER 0: the peer gets a reset, never the end of stream that would make a
    // cut body delimited by the close (HTTP/1.0) read as whole (RFC 9112 section 6.3).
    void Reset() {
        m_stage = Stage::Closed;
        beast::error_code ignored;
        Tcp().socket().set_option(net::socket_base::linger(true, 0), ignored);
        Tcp().close();
    }

    Core& m_core;
    Stream m_stream;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::string m_peer;        // the connection's
    std::string m_group;       // the PeerGroup counted for it, if any
    std::string m_requestPeer; // the request's: the forwarded address behind a trusted proxy
    Stage m_stage = Stage::Handshake;
    Clock::time_point m_start = Clock::now();
    Clock::time_point m_lingerEnd;
    std::string m_method;
    std::string m_path;
    int m_status = 0;
    std::string_view m_cut; // set: the reply was cut short, and why
    std::string m_logLine;
    bool m_quiet = false; // a route that writes no request line
    bool m_keepAlive = false;
    bool m_http10 = false;
    bool m_head = false;
    Framing m_framing = Framing::Length;
    std::string m_out; // the reply's head
    // A kept reply going out after m_out's status line and fields: its bytes (m_prebuilt) and their owner.
    std::string_view m_prebuilt;
    std::shared_ptr<const PrebuiltReply> m_prebuiltHeld;
    std::string m_body;     // the reply's body (when streaming, the framed piece going out)
    std::size_t m_sent = 0; // of m_out, m_prebuilt and m_body, by WriteSlices
    // A long stream: when it started, and how many bytes of it went out since (minStreamRate).
    std::optional<Clock::time_point> m_streamStart;
    std::size_t m_streamSent = 0;
};

void Core::DoAccept() {
    if (draining)
        return;
    if (OpenCount() >= options.maxConnections) {
        // Leave the rest in the listen queue until a connection closes.
        acceptPause.expires_after(kAcceptPause);
        acceptPause.async_wait([this](const beast::error_code& ec) {
            if (!ec)
                DoAccept();
        });
        return;
    }
    acceptor.async_accept(net::make_strand(ioc),
                          [this](const beast::error_code& ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void Core::OnAccept(const beast::error_code& ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open())
        return;
    if (ec) {
        // Out of file descriptors or memory: wait a little instead of spinning on the same error.
        const bool resources = ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
                               ec == net::error::no_memory || ec.value() == ENFILE;
        if (!resources)
            return DoAccept();
        acceptPause.expires_after(kAcceptPause);
        acceptPause.async_wait([this](const beast::error_code& wec) {
            if (!wec)
                DoAccept();
        });
        return;
    }
    beast::error_code ignored;
    // Replies go out in one write, but a streamed one in several: no waiting for delayed ACKs.
    socket.set_option(tcp::no_delay(true), ignored);
    const auto remote = socket.remote_endpoint(ignored);
    // An IPv4 peer of a dual-stack socket is written as IPv4, as --trusted-proxy and the logs name it.
    const auto address = remote.address().is_v6() && remote.address().to_v6().is_v4_mapped()
                             ? net::ip::address(net::ip::make_address_v4(net::ip::v4_mapped, remote.address().to_v6()))
                             : remote.address();
    std::string peer = ignored ? std::string("-") : address.to_string();
    // One peer holds at most so many connections (and the replies they hold); past it a new one
    // is reset at once. A trusted proxy speaks for many and is not counted.
    std::string group;
    if (options.maxConnectionsPerPeer != 0 && !FromTrustedProxy(peer, options.trustedProxies)) {
        group = PeerGroup(peer);
        bool full = false;
        {
            std::lock_guard lock(mutex);
            const auto at = connectionsByPeer.find(group);
            full = at != connectionsByPeer.end() && at->second >= options.maxConnectionsPerPeer;
        }
        if (full) {
            socket.set_option(net::socket_base::linger(true, 0), ignored);
            socket.close(ignored);
            return DoAccept();
        }
    }
    if (tls) {
        auto session = std::make_shared<Session<TlsStream>>(*this, TlsStream(std::move(socket), *tls), std::move(peer));
        session->CountAgainst(group);
        Register(session, group);
        session->Start();
    } else {
        auto session = std::make_shared<Session<PlainStream>>(*this, PlainStream(std::move(socket)), std::move(peer));
        session->CountAgainst(group);
        Register(session, group);
        session->Start();
    }
    DoAccept();
}

void Core::BeginDrain() {
    draining = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    acceptPause.cancel();
    std::vector<std::shared_ptr<SessionBase>> open;
    {
        std::lock_guard lock(mutex);
        drainBegun = true;
        for (const auto& [raw, weak] : sessions)
            if (auto session = weak.lock())
                open.push_back(std::move(session));
        changed.notify_all();
    }
    for (const auto& session : open)
        session->Drain();
}

void Core::CutAll(bool evenHandling) {
    std::vector<std::shared_ptr<SessionBase>> open;
    {
        std::lock_guard lock(mutex);
        for (const auto& [raw, weak] : sessions)
            if (auto session = weak.lock())
                open.push_back(std::move(session));
    }
    for (const auto& session : open)
        session->Cut(evenHandling);
}

} // namespace

struct HttpCore::Impl : Core {
    using Core::Core;
};

HttpCore::HttpCore(HttpOptions options, std::function<void(std::string_view line)> log)
    : m_impl(std::make_unique<Impl>(std::move(options), std::move(log))) {}

HttpCore::~HttpCore() {
    Stop();
}

void HttpCore::Handle(std::string method, std::string path, Pool pool, HttpHandler handler, bool logged) {
    Route& route = m_impl->routes[std::move(path)][std::move(method)];
    route = Route{pool, std::move(handler), logged, nullptr, std::move(route.beforeBody)};
}

void HttpCore::RefuseBeforeBody(const std::string& method, const std::string& path, HeadJudge judge) {
    m_impl->routes[path][method].beforeBody = std::move(judge);
}

void HttpCore::HandlePage(std::string path, HttpHandler handler) {
    m_impl->routes[std::move(path)]["GET"] =
        Route{Pool::Io, std::move(handler), true, std::make_shared<TargetCache>(), nullptr};
}

int HttpCore::Bind(const std::string& host, int port) {
    auto& core = *m_impl;
    const std::string where = host + ":" + std::to_string(port);
    try {
        tcp::resolver resolver(core.ioc);
        const auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive);
        if (results.empty())
            throw std::runtime_error("no address");
        const tcp::endpoint endpoint = *results.begin();
        core.acceptor.open(endpoint.protocol());
        core.acceptor.set_option(tcp::acceptor::reuse_address(true));
        // "::" is every address, IPv4 ones too (they arrive IPv4-mapped); a named IPv6 address is
        // that address alone.
        if (endpoint.address().is_v6())
            core.acceptor.set_option(net::ip::v6_only(!endpoint.address().is_unspecified()));
        core.acceptor.bind(endpoint);
        core.acceptor.listen(net::socket_base::max_listen_connections);
        return core.acceptor.local_endpoint().port();
    } catch (const std::exception& e) {
        beast::error_code ignored;
        core.acceptor.close(ignored);
        throw std::runtime_error("cannot listen on " + where + ": " + e.what());
    }
}

void HttpCore::Serve() {
    auto& core = *m_impl;
    auto work = net::make_work_guard(core.ioc);
    net::post(core.acceptStrand, [&core] { core.DoAccept(); });
    const std::size_t threads =
        core.options.ioThreads != 0 ? core.options.ioThreads : std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> io;
    io.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i)
        io.emplace_back([&core] {
            for (;;) {
                try {
                    core.ioc.run();
                    return;
                } catch (const std::exception& e) {
                    core.Log(std::string("- error: ") + Printable(e.what()));
                }
            }
        });

    {
        std::unique_lock lock(core.mutex);
        core.changed.wait(lock, [&core] { return core.stopRequested; });
    }
    // Drain: no new connections; idle ones close; requests in flight finish and are answered.
    net::post(core.acceptStrand, [&core] { core.BeginDrain(); });
    const auto allClosed = [&core] {
        return core.drainBegun && core.sessions.empty();
    };
    {
        std::unique_lock lock(core.mutex);
        core.changed.wait_for(lock, core.options.drainTimeout, allClosed);
    }
    // Past the drain: requests whose handler has not started are dropped, never done, so nothing
    // is committed that is not answered; their connections close unanswered and a client may try
    // again. Every connection not waiting for a handler is cut. Handlers running finish within
    // the grace (the database's statement and lock timeouts bound them) and their answers go out.
    if (const std::size_t dropped = core.workers.DropQueued() + core.hashers.DropQueued(); dropped > 0)
        core.Log("- stop: " + std::to_string(dropped) + " requests not started were dropped unanswered");
    core.CutAll(false);
    const auto graceEnd = Clock::now() + kStopGrace;
    const bool idle = core.workers.WaitIdle(graceEnd) && core.hashers.WaitIdle(graceEnd);
    {
        std::unique_lock lock(core.mutex);
        core.changed.wait_until(lock, graceEnd, allClosed);
    }
    if (!idle)
        core.Log("- stop: handlers still running after the grace");
    core.CutAll(true);
    {
        std::unique_lock lock(core.mutex);
        core.changed.wait_until(lock, graceEnd + kCutWait, [&core] { return core.sessions.empty(); });
    }
    core.ioc.stop();
    for (auto& t : io)
        t.join();
    core.workers.Shutdown();
    core.hashers.Shutdown();
}

void HttpCore::Stop() {
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopRequested = true;
    }
    m_impl->changed.notify_all();
}

std::size_t HttpCore::openConnections() const {
    return m_impl->OpenCount();
}

std::size_t HttpCore::streamsInUse() const {
    std::lock_guard lock(m_impl->streamMutex);
    return m_impl->streams;
}

} // namespace tuvo::server
