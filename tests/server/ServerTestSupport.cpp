/*
 * Runs the service under test in two ways, inside the test process on its own thread or as a
 * forked child, and talks to it through raw sockets or the real client. A fixture creates a
 * temporary directory, then a database, then the server, and tears them down in reverse because
 * each later piece uses the earlier ones. Raw helpers gather bytes until a close, a quiet spell or
 * a deadline, then cut them into replies by HTTP framing. A raw connection keeps all it has
 * received, so successive reads return the earlier replies again. The child's constructor returns
 * only once the service has printed its port, which the tests need to connect.
 */
#include "ServerTestSupport.h"

#include "Database.h"
#include "PgDatabase.h"
#include "TextOps.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

namespace tuvo::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tuvo-server-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string and
    // holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_path, ignored);
}

std::string EngineName(Engine engine) {
    return engine == Engine::Sqlite ? "sqlite" : "postgresql";
}

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// Engine for failure messages to show the name.
void PrintTo(Engine engine, std::ostream* os) {
    *os << EngineName(engine);
}

std::string PgTestUri() {
    const char* uri = std::getenv("TUVO_TEST_PG_URI");
    // getenv gives null for an unset variable, and building a string from null is undefined, hence
    // the fallback to an empty text.
    return uri != nullptr ? uri : "";
}

std::string WithDatabase(std::string_view uri, std::string_view name) {
    const auto authority = uri.find("://");
    // The search starts after "://" so that its own slashes are not taken for the path. A '?' also
    // ends the host part, so a URI with a query but no path gets "/name" inserted before the '?'.
    const auto path = uri.find_first_of("/?", authority == std::string_view::npos ? 0 : authority + 3);
    if (path == std::string_view::npos)
        return std::string(uri) + "/" + std::string(name);
    // Without a query, find gives npos; min turns that into the end of the string, and the substr
    // below then yields nothing.
    const auto pathEnd = std::min(uri.find('?', path), uri.size());
    return std::string(uri.substr(0, path)) + "/" + std::string(name) + std::string(uri.substr(pathEnd));
}

TestDatabase::TestDatabase(Engine engine, const std::string& dir) : m_engine(engine) {
    if (engine == Engine::Sqlite) {
        m_where = dir + "/memo.db";
        return;
    }
    // The process id separates test processes running at once and the counter separates databases
    // within one process; the random token guards against names left by an earlier process with
    // the same id.
    static std::atomic<int> counter{0};
    // A name of our own making (identifiers cannot be bound parameters): letters, digits, '_'.
    m_name = "tuvo_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + server::RandomToken(8);
    // PostgreSQL folds unquoted identifiers to lower case in CREATE DATABASE, but the URI and the
    // datname comparison use the name exactly as written. A capital letter left here would make
    // those two miss the database.
    std::transform(m_name.begin(), m_name.end(), m_name.begin(), [](unsigned char c) { return std::tolower(c); });
    Admin().Execute(("CREATE DATABASE " + m_name).c_str());
    m_where = WithDatabase(PgTestUri(), m_name);
}

TestDatabase::~TestDatabase() {
    // A SQLite database has no name here; its file goes away with the directory that holds it.
    if (m_engine != Engine::Postgres || m_name.empty())
        return;
    try {
        // FORCE ends sessions still connected to the database, which would otherwise make the drop
        // fail.
        Admin().Execute(("DROP DATABASE IF EXISTS " + m_name + " WITH (FORCE)").c_str());
    } catch (const std::exception& e) {
        // A destructor must not throw, so a failed drop is recorded as a test failure instead.
        ADD_FAILURE() << "cannot drop " << m_name << ": " << e.what();
    }
}

server::PgConnection& TestDatabase::Admin() {
    // Opened on first use and then kept, so creating, inspecting and dropping the database share
    // one connection. It goes to the cluster's own database, since a session cannot drop the
    // database it is connected to.
    if (!m_admin)
        m_admin = std::make_unique<server::PgConnection>(PgTestUri());
    return *m_admin;
}

void TestDatabase::Execute(const char* sql) {
    // Either branch opens a connection for this one statement and closes it again, so it leaves
    // nothing behind for ReadersLeftOpen to count.
    if (m_engine == Engine::Sqlite)
        server::Connection(m_where).Prepare(sql).Run();
    else
        server::PgConnection(m_where).Execute(sql);
}

std::string TestDatabase::ReadersLeftOpen() {
    if (m_engine == Engine::Sqlite) {
        server::Connection other(m_where);
        auto q = other.Prepare("PRAGMA wal_checkpoint(TRUNCATE)");
        if (!q.Step() || q.Int(0) != 0)
            return "a checkpoint could not get past a reader";
        return {};
    }
    // IS DISTINCT FROM also counts rows whose state is null, which a plain <> would drop. Here the
    // database name is a compared value, not an identifier, so it can be a bound parameter.
    const auto busy = Admin().Run("SELECT COUNT(*)::bigint FROM pg_stat_activity WHERE datname = $1"
                                  " AND state IS DISTINCT FROM 'idle'",
                                  server::PgParams().Text(m_name));
    if (busy.Int(0, 0) != 0)
        return std::to_string(busy.Int(0, 0)) + " connections inside a statement or transaction";
    return {};
}

namespace {

// The fields of a reply's head (status line and fields, without the blank line) in order, names
// in lower case.
std::vector<std::pair<std::string, std::string>> HeaderLines(std::string_view head) {
    std::vector<std::pair<std::string, std::string>> fields;
    head.remove_prefix(std::min(head.size(), head.find("\r\n") + 2));
    while (!head.empty()) {
        const auto lineEnd = head.find("\r\n");
        const std::string_view line = head.substr(0, lineEnd);
        // The last field has no CR LF, because the caller cuts the head just before the blank
        // line; the rest of the view is then consumed and the loop ends.
        head.remove_prefix(lineEnd == std::string_view::npos ? head.size() : lineEnd + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string name(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        fields.emplace_back(std::move(name), std::string(Trimmed(line.substr(colon + 1))));
    }
    return fields;
}

// The same, a repeated field keeping its last value.
std::map<std::string, std::string> HeaderFields(std::string_view head) {
    std::map<std::string, std::string> fields;
    for (auto& [name, value] : HeaderLines(head))
        fields[name] = std::move(value);
    return fields;
}

// Built from the ordered list and not from the map, since a reply may set several cookies and the
// map would keep only the last.
std::vector<std::string> SetCookieFields(std::string_view head) {
    std::vector<std::string> values;
    for (const auto& [name, value] : HeaderLines(head))
        if (name == "set-cookie")
            values.push_back(value);
    return values;
}

} // namespace

int ConnectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // These bound each single call, not a whole exchange: a peer that sends a byte every few
    // seconds can keep a reader going.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// An end of stream, an error and a timeout all end the reading alike. A server that keeps the
// connection open therefore costs the full 5 s wait, which is why requests should ask for
// "Connection: close". Chunked bodies are returned with their framing; CutReplies decodes them.
RawReply RawExchange(int port, std::string_view request, bool halfClose) {
    RawReply reply;
    const int fd = ConnectLoopback(port);
    if (fd < 0)
        return reply;
    std::size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the test process. send may also take only part of the bytes, hence the
        // loop.
        const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break; // the server may refuse early (413) and close: read what it said
        sent += static_cast<std::size_t>(n);
    }
    if (halfClose)
        ::shutdown(fd, SHUT_WR);
    std::string raw;
    char buffer[65536];
    for (;;) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);

    const auto headEnd = raw.find("\r\n\r\n");
    if (!raw.starts_with("HTTP/") || headEnd == std::string::npos)
        return reply;
    // The code follows the first space: in "HTTP/1.1 200 OK" the space is at 8, so atoi reads from
    // 9 and stops after 200.
    reply.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
    reply.headers = HeaderFields(std::string_view(raw.data(), headEnd));
    reply.cookies = SetCookieFields(std::string_view(raw.data(), headEnd));
    reply.body = raw.substr(headEnd + 4);
    // Cuts off bytes beyond the declared length. A body that came up short keeps its real size,
    // since growing it would pad it with zero bytes and hide the truncation.
    if (const auto it = reply.headers.find("content-length"); it != reply.headers.end())
        reply.body.resize(std::min(reply.body.size(), static_cast<std::size_t>(std::stoull(it->second))));
    return reply;
}

std::string RawGet(std::string_view target) {
    std::string out = "GET ";
    out.append(target).append(" HTTP/1.1\r\nHost: localhost\r\nAccept: text/html, */*\r\n");
    out.append("User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\nConnection: close\r\n\r\n");
    return out;
}

std::string RawStore(std::string_view target, std::string_view bodyLine) {
    std::string out = "POST ";
    out.append(target).append(" HTTP/1.0\r\nHost: localhost\r\nAccept: text/html, */*\r\n");
    out.append("User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n");
    out.append("Content-Type: application/x-www-form-urlencoded\r\n");
    // The 2 is for the CR LF appended after the body line: "A=1" is announced as 5 bytes.
    out.append("Content-Length: ").append(std::to_string(bodyLine.size() + 2)).append("\r\n\r\n");
    out.append(bodyLine).append("\r\n");
    return out;
}

RawConnection::RawConnection(int port, int receiveBuffer) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return;
    // Must precede connect, because TCP settles its window scaling during the handshake.
    if (receiveBuffer > 0)
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    // Without this, Nagle's algorithm could hold back and merge small writes, and tests that split
    // a request would not control when the pieces leave.
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Only sending gets a timeout; the read methods wait in poll with limits of their own.
    timeval timeout{5, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // A failed connect is only recorded, so tests should check connected(). The descriptor stays
    // owned here and is closed by the destructor.
    m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawConnection::~RawConnection() {
    if (m_fd >= 0)
        ::close(m_fd);
}

bool RawConnection::Send(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The quiet period starts again after each piece received, so a server that keeps trickling is
// read for as long as it does. The result covers the connection's whole stream, not just the newly
// read part.
std::vector<RawReply> RawConnection::Read(std::chrono::milliseconds quiet) {
    char buffer[65536];
    while (!m_closed) {
        pollfd pfd{m_fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(quiet.count())) <= 0)
            break;
        const auto n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            // Remembered across calls: later reads return at once, and CutReplies may then accept
            // a body that ends with the connection.
            m_closed = true;
            break;
        }
        m_received.append(buffer, static_cast<std::size_t>(n));
    }
    return CutReplies(m_received, m_closed);
}

namespace {

// Reads into `received` until done() holds, the peer closes, or the deadline passes.
void ReadWhile(int fd, bool& closed, std::string& received, const std::function<bool()>& done,
               std::chrono::milliseconds deadline) {
    // Fixed once before the loop, so arriving bytes do not extend the total wait.
    const auto end = std::chrono::steady_clock::now() + deadline;
    char buffer[65536];
    // done() is asked before waiting, so bytes already buffered by an earlier read can satisfy it
    // without touching the socket.
    while (!closed && !done()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd pfd{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the clock check above decides
        // whether to stop.
        if (::poll(&pfd, 1, static_cast<int>(left)) <= 0)
            continue;
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            closed = true;
            break;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace

std::vector<RawReply> RawConnection::ReadReplies(std::size_t count, std::chrono::milliseconds deadline) {
    // The count is a total for the connection: after two replies, ask for 3 to wait for one more.
    // Interim 1xx replies count too. Passing closed as false keeps a body without framing from
    // counting before its end is known; once the peer closes, the final cut includes it.
    ReadWhile(
        m_fd, m_closed, m_received, [&] { return CutReplies(m_received, false, false).size() >= count; }, deadline);
    return CutReplies(m_received, m_closed);
}

std::vector<RawReply> RawConnection::ReadToClose(std::chrono::milliseconds deadline) {
    ReadWhile(
        m_fd, m_closed, m_received, [] { return false; }, deadline);
    return CutReplies(m_received, m_closed);
}

std::vector<RawReply> CutReplies(std::string_view bytes, bool closed) {
    return CutReplies(bytes, closed, true);
}

// Walks the stream reply by reply. Each early return drops the reply being parsed because its
// bytes have not all come, and keeps those before it. Bytes that do not start with "HTTP/" where a
// reply should begin also end the walk.
std::vector<RawReply> CutReplies(std::string_view bytes, bool closed, bool bodies) {
    std::vector<RawReply> replies;
    while (bytes.starts_with("HTTP/")) {
        const auto headEnd = bytes.find("\r\n\r\n");
        if (headEnd == std::string_view::npos)
            break;
        RawReply reply;
        reply.status = std::atoi(std::string(bytes.substr(bytes.find(' ') + 1, 3)).c_str());
        reply.headers = HeaderFields(bytes.substr(0, headEnd));
        reply.cookies = SetCookieFields(bytes.substr(0, headEnd));
        std::string_view rest = bytes.substr(headEnd + 4);
        const auto length = reply.headers.find("content-length");
        // The order of these cases matters: a 1xx reply never has a body, and transfer-encoding
        // takes precedence over content-length when both are present.
        if (reply.status / 100 == 1) {
            // Interim reply: no body.
        } else if (const auto te = reply.headers.find("transfer-encoding"); te != reply.headers.end()) {
            // RFC 9112 section 7.1: hex size, CR LF, data, CR LF; a size of 0 ends the body.
            bool done = false;
            while (!done) {
                const auto sizeEnd = rest.find("\r\n");
                if (sizeEnd == std::string_view::npos)
                    return replies;
                // stoul stops at the first non-hex character, so a chunk extension is ignored:
                // "1a;x" gives 26.
                const std::size_t size = std::stoul(std::string(rest.substr(0, sizeEnd)), nullptr, 16);
                // Counts the size line, its CR LF, the data and the closing CR LF. For "5", CR LF,
                // "hello", CR LF that is 1 + 2 + 5 + 2 = 10 bytes. The final zero chunk passes the
                // same check with 5 bytes.
                if (rest.size() < sizeEnd + 2 + size + 2)
                    return replies;
                if (bodies)
                    reply.body.append(rest.substr(sizeEnd + 2, size));
                rest.remove_prefix(sizeEnd + 2 + size + 2);
                done = size == 0;
            }
        } else if (length != reply.headers.end()) {
            const auto size = static_cast<std::size_t>(std::stoull(length->second));
            if (rest.size() < size)
                return replies;
            if (bodies)
                reply.body = std::string(rest.substr(0, size));
            rest.remove_prefix(size);
        } else {
            if (!closed)
                return replies; // ends where the connection does
            if (bodies)
                reply.body = std::string(rest);
            // Such a body takes everything left, so the loop finds no further reply.
            rest = {};
        }
        replies.push_back(std::move(reply));
        bytes = rest;
    }
    return replies;
}

ServiceChild::ServiceChild(const std::string& dir, const std::vector<std::string>& flags, const std::string& where)
    : m_logPath(dir + "/requests.log") {
    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of the service. The copy that dup2 makes
    // on stdout does not inherit the flag and survives the exec.
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const std::string db = where.empty() ? dir + "/memo.db" : where;
    // The array only borrows the strings' memory, so db and flags must stay alive and unchanged
    // until the exec. It is built before fork because a child forked from a threaded process
    // should make only async-signal-safe calls, which excludes allocation.
    std::vector<const char*> args{TUVO_SERVICE_BINARY, "--listen", "127.0.0.1:0", "--db", db.c_str()};
    for (const auto& flag : flags)
        args.push_back(flag.c_str());
    args.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        // Standard error goes to a file and not to a pipe, so the service cannot block on log
        // output that no one is reading.
        const int log = ::open(m_logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ::dup2(log, STDERR_FILENO);
        ::execv(args[0], const_cast<char* const*>(args.data()));
        ::_exit(127);
    }
    ::close(out[1]);
    m_out = out[0];
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{m_out, POLLIN, 0};
        if (::poll(&pfd, 1, 200) <= 0)
            continue;
        char buffer[512];
        const auto n = ::read(m_out, buffer, sizeof buffer);
        // Zero means the write end is closed, normally because the service exited; waiting out the
        // deadline would gain nothing.
        if (n <= 0)
            break;
        // A read may end in the middle of a line, so the text is gathered and searched again from
        // the start each time.
        text.append(buffer, static_cast<std::size_t>(n));
        // The database line comes right after the listening line.
        if (const auto at = text.find("listening on 127.0.0.1:"); at != std::string::npos) {
            const auto line = text.find("\ndatabase ", at);
            // Also requires the newline that ends the database line, so neither line is parsed
            // half received. The search starts one past the match because the match itself begins
            // with a newline.
            if (line != std::string::npos && text.find('\n', line + 1) != std::string::npos) {
                m_port = std::stoi(text.substr(at + 23));
                m_said = text;
                return;
            }
        }
    }
    throw std::runtime_error("tuvo-service did not start; it said: " + text + Log());
}

ServiceChild::~ServiceChild() {
    // WaitForExit sets the pid to -1 once it has reaped the child, so a process id the system may
    // have reused is not signalled here.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    ::close(m_out);
}

void ServiceChild::Signal(int signal) const {
    // The guard matters: kill with pid -1 would signal every process this user may signal.
    if (m_pid > 0)
        ::kill(m_pid, signal);
}

// Gives waitpid's raw status, to be read with WIFEXITED and the like: exit code 3 arrives as 768.
// The child can be reaped once; a later call waits out its timeout and returns -1.
int ServiceChild::WaitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string ServiceChild::Log() const {
    // The service writes its log lines in batches, every 50 ms: what was logged before this call
    // is in the file once that has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    std::ifstream in(m_logPath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reads the VmRSS line of Linux's /proc; atol skips the blanks after the 6-character label and
// stops before the unit. The result is 0 when the process is gone.
long ServiceChild::RssKib() const {
    std::ifstream in("/proc/" + std::to_string(m_pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:"))
            return std::atol(line.c_str() + 6);
    return 0;
}

// The id and password go into the form and the query unencoded, so they must consist of characters
// that need no escaping. A failed step is recorded by EXPECT but does not stop the function, so
// the session returned then may be unusable.
Session JoinOver(int port, const std::string& id, const std::string& password) {
    const std::string form = "ID=" + id + "&PW=" + password + "&PW2=" + password;
    const auto joined = RawExchange(port, "POST /login/join.php HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                              std::to_string(form.size()) + "\r\n\r\n" + form);
    EXPECT_EQ(joined.status, 200) << id;
    const auto login = RawExchange(port, RawGet("/tuvo/module-login.php?CHKID=" + id + "&CHKPASS=" + password));
    EXPECT_EQ(ExtractBetween(login.body, "AUTH[", "]"), "OK") << login.body;
    return {ExtractBetween(login.body, "ID[", "]"), ExtractBetween(login.body, "PW[", "]"),
            ExtractBetween(login.body, "IDKEY[", "]")};
}

void ServerFixture::SetUp() {
    // The macro's skip returns from the function it stands in, so it must be used directly here.
    // TearDown still runs after a skip and has to cope with members that were never set.
    TUVO_SKIP_WITHOUT_CLUSTER(engine());
    m_dir = std::make_unique<TempDir>();
    m_database = std::make_unique<TestDatabase>(engine(), m_dir->path());
    server::ServerOptions options;
    options.dbPath = m_database->where();
    options.threads = 4;
    options.cost = server::MinimumCost();
    // Tests sign many members up from 127.0.0.1; those about the sign-up limits set their own.
    options.limits.signUpsPerAddress = 0;
    options.limits.signUpsPerHour = 0;
    // May be called from the server's threads while a test reads the log, hence the lock. It
    // captures the fixture, so the server must be gone before the fixture is.
    options.log = [this](std::string_view line) {
        std::lock_guard lock(m_logMutex);
        m_log.emplace_back(line);
    };
    // Comes after the defaults, so a derived fixture's changes win, and before the server is
    // constructed from the options.
    Configure(options);
    m_server = std::make_unique<server::MemoServer>(options);
    // Port 0 lets the system choose a free port, so tests can run side by side. Binding before the
    // thread starts means m_port is set before any test body uses it.
    m_port = m_server->Bind("127.0.0.1", 0);
    m_thread = std::thread([this] { m_server->Serve(); });
}

void ServerFixture::TearDown() {
    if (m_server) {
        // The thread runs inside m_server, so it must be stopped and joined before the server is
        // destroyed. The database follows once the server no longer uses it, and the directory
        // goes last because it may hold the database file.
        m_server->Stop();
        m_thread.join();
    }
    m_server.reset();
    m_database.reset();
    m_dir.reset();
}

ServiceConfig ServerFixture::Config() const {
    ServiceConfig config;
    config.host = "localhost";
    config.port = m_port;
    config.connectTo = "127.0.0.1:" + std::to_string(m_port);
    config.connectTimeout = std::chrono::seconds(5);
    config.stallTimeout = std::chrono::seconds(10);
    return config;
}

int ServerFixture::SignUp(std::string_view id, std::string_view password, std::string_view confirm) {
    // A browser's form encoding: '+' for a space, %XX for the rest outside the unreserved set.
    const auto form = [](std::string_view value) {
        std::string out;
        // Works byte by byte, so a multi-byte UTF-8 character becomes one escape per byte, as
        // forms expect.
        for (const char c : value)
            out += c == ' ' ? std::string("+") : EncodeQueryValue(std::string_view(&c, 1));
        return out;
    };
    // An empty confirm repeats the password, so a form with an empty confirmation cannot be sent
    // through this helper.
    const std::string body =
        "ID=" + form(id) + "&PW=" + form(password) + "&PW2=" + form(confirm.empty() ? password : confirm);
    std::string request = "POST /login/join.php HTTP/1.1\r\nHost: localhost\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    return RawExchange(m_port, request).status;
}

Session ServerFixture::Join(const std::string& id, const std::string& password) {
    EXPECT_EQ(SignUp(id, password), 200) << id;
    auto http = MainClient();
    const std::optional<Session> session = Login(http, id, password);
    EXPECT_TRUE(session) << "login refused: " << id;
    // A refused login leaves an empty session here, not the previous member's, so later helpers do
    // not act for the wrong one.
    m_session = session.value_or(Session{});
    return m_session;
}

ProgramRun RunService(const std::vector<std::string>& args, std::string_view input) {
    return RunProgram(TUVO_SERVICE_BINARY, args, input);
}

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args, std::string_view input) {
    int outFds[2];
    int inFds[2];
    // Close-on-exec matters for the input pipe: if the child kept a copy of its write end, it
    // would never see the end of its own standard input.
    if (::pipe2(outFds, O_CLOEXEC) != 0 || ::pipe2(inFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<const char*> argv{program.c_str()};
    for (const auto& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(inFds[0], STDIN_FILENO);
        ::dup2(outFds[1], STDOUT_FILENO);
        ::dup2(outFds[1], STDERR_FILENO);
        ::execv(argv[0], const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    ::close(outFds[1]);
    ::close(inFds[0]);
    // Small inputs only: they fit the pipe's buffer, so writing them never waits on the reader.
    [[maybe_unused]] const auto written = ::write(inFds[1], input.data(), input.size());
    ::close(inFds[1]);
    ProgramRun run;
    char buffer[4096];
    // Reads to the end before waiting for the exit; the other way round, a child with more output
    // than the pipe holds would block and never finish.
    for (ssize_t n; (n = ::read(outFds[0], buffer, sizeof buffer)) > 0;)
        run.out.append(buffer, static_cast<std::size_t>(n));
    ::close(outFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program ended by a signal gives -1. 127 is what the child above returns when exec fails,
    // though a program may also exit with it itself.
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

ServiceConfig LoopbackConfig(int port, std::chrono::seconds stall) {
    ServiceConfig config;
    config.host = "localhost";
    config.port = port;
    config.connectTo = "127.0.0.1:" + std::to_string(port);
    config.connectTimeout = std::chrono::seconds(5);
    config.stallTimeout = stall;
    return config;
}

bool ServerFixture::Store(std::string_view key, std::string_view colour, std::string_view title,
                          std::string_view body) {
    auto http = PadClient();
    return StoreMemo(http, m_session, key, colour, title, body);
}

std::vector<MemoRecord> ServerFixture::List() {
    auto http = MainClient();
    std::vector<MemoRecord> out;
    FetchMemoList(http, m_session, [&out](MemoRecord&& r) { out.push_back(std::move(r)); });
    return out;
}

std::string ServerFixture::KeyOf(std::string_view subject) {
    // Fetches the list anew on each call and returns the first match in list order, so tests that
    // need a particular key should use distinct subjects.
    for (const auto& r : List())
        if (r.subject == subject)
            return r.key;
    return {};
}

std::string ServerFixture::LogText() const {
    // The server may still be appending; the lock gives a consistent copy, and the mutex is
    // mutable so that this const method can take it.
    std::lock_guard lock(m_logMutex);
    std::string out;
    for (const auto& line : m_log)
        out.append(line).append("\n");
    return out;
}

} // namespace tuvo::test
