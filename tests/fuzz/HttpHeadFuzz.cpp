// The HTTP core's reading of requests (request line, fields, Content-Length, Transfer-Encoding,
// chunks, pipelining) through a real HttpCore on loopback, against a strict reader of RFC 9112
// written here. Each input is one connection's bytes: requests made of well-formed and faulty
// parts, or bytes from the fuzzer. The reader says of each request in turn what it must get:
// - a well-formed one is answered by its route, having read exactly the body the reader reads
//   (the echo route sends it back) and standing for the address the X-Forwarded-For lines name,
//   every line of the field in order, as ForwardedForModel.h finds it (in the route's reply and
//   in the log line of a kept page);
// - framing a proxy in front might read otherwise is refused with a 4xx and nothing after it is
//   answered: Content-Length beside Transfer-Encoding, Content-Length twice or not a number, any
//   coding but chunked alone, a blank before a field's colon, a chunk not ended by CRLF, no Host
//   or two on HTTP/1.1, a head, a field count or a body past the limits;
// - what the reader does not know for sure (obsolete line folding, bare LF, bytes outside the
//   grammar, a request cut short) may go either way, and nothing after it is weighed.
// After the connection ends the core holds nothing of it.
#include "ForwardedForModel.h"
#include "FuzzCheck.h"
#include "HttpCore.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace tuvo::server;

constexpr std::size_t kMaxHead = 2048;
constexpr std::size_t kMaxFields = 16;
constexpr std::size_t kMaxBody = 2048;
const std::vector<std::string> kProxies = {"127.0.0.1"};

std::string Lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The service on loopback, started once: /echo answers GET and POST with what it was given, /page
// is a page kept whole.
class Service {
public:
    Service() : m_core(Options(), [this](std::string_view line) { Note(line); }) {
        const auto echo = [](const HttpRequest& request) {
            HttpReply reply;
            reply.body = request.method + "\n" + request.target + "\n" + request.peer + "\n" + request.body;
            return reply;
        };
        m_core.Handle("GET", "/echo", Pool::Io, echo);
        m_core.Handle("POST", "/echo", Pool::Worker, echo);
        m_core.HandlePage("/page", [](const HttpRequest&) {
            HttpReply reply;
            reply.body = "page";
            return reply;
        });
        m_port = m_core.Bind("127.0.0.1", 0);
        m_thread = std::thread([this] { m_core.Serve(); });
    }

    [[nodiscard]] int port() const { return m_port; }
    [[nodiscard]] std::size_t open() const { return m_core.openConnections(); }
    std::vector<std::string> TakeLog() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_log, {});
    }

private:
    static HttpOptions Options() {
        HttpOptions o;
        o.ioThreads = 1;
        o.workerThreads = 1;
        o.hashThreads = 1;
        o.maxHeadBytes = kMaxHead;
        o.maxHeaderFields = kMaxFields;
        o.maxBodyBytes = kMaxBody;
        o.trustedProxies = kProxies;
        return o;
    }
    void Note(std::string_view line) {
        std::lock_guard lock(m_mutex);
        m_log.emplace_back(line);
    }

    HttpCore m_core;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_log;
};

// What a request must get.
struct Expected {
    enum class Kind { Echo, Page, NotFound, Refused, Unknown } kind = Kind::Unknown;
    bool head = false; // a HEAD: the reply has no body
    std::string method;
    std::string target;
    std::string body;
    std::string peer;
    bool last = false; // the connection ends after it
    // Refused, or left unanswered when the connection ends: the core may wait for more bytes
    // before it weighs the fault (the end of a chunk's data, read with the next size line).
    bool mayGoUnanswered = false;
};

bool IsTchar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsFieldByte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x21 && b <= 0x7E) || b == ' ' || b == '\t';
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Tokens separated by commas and blanks; empty elements are allowed.
bool IsTokenList(std::string_view value) {
    while (true) {
        const auto comma = value.find(',');
        const std::string_view element = Trimmed(value.substr(0, comma));
        if (!std::all_of(element.begin(), element.end(), IsTchar))
            return false;
        if (comma == std::string_view::npos)
            return true;
        value.remove_prefix(comma + 1);
    }
}

bool HasToken(const std::vector<std::string>& values, std::string_view token) {
    for (const std::string& value : values) {
        std::string_view rest = value;
        while (true) {
            const auto comma = rest.find(',');
            if (Lowered(Trimmed(rest.substr(0, comma))) == token)
                return true;
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

// Reads one line ending in CRLF from at; nullopt when there is none, or a bare CR or LF comes first
// (a line the reader will not guess at).
std::optional<std::string_view> Line(std::string_view bytes, std::size_t& at) {
    const auto end = bytes.find("\r\n", at);
    if (end == std::string_view::npos)
        return std::nullopt;
    const std::string_view line = bytes.substr(at, end - at);
    if (line.find_first_of("\r\n") != std::string_view::npos)
        return std::nullopt;
    at = end + 2;
    return line;
}

// A chunked body from at (RFC 9112 section 7.1), extensions ";name[=value]" of tokens only.
// Unknown: the reader is unsure; Refused: a framing fault.
Expected::Kind ReadChunked(std::string_view bytes, std::size_t& at, std::string& body, bool& mayGoUnanswered) {
    for (;;) {
        // A size line is weighed once it is whole: till then the peer may still be sending it.
        const auto line = Line(bytes, at);
        if (!line)
            return Expected::Kind::Unknown;
        if (line->empty() || !std::isxdigit(static_cast<unsigned char>(line->front())))
            return Expected::Kind::Refused;
        const auto digits = std::find_if(line->begin(), line->end(),
                                         [](char c) { return !std::isxdigit(static_cast<unsigned char>(c)); });
        const std::string_view size = line->substr(0, static_cast<std::size_t>(digits - line->begin()));
        for (std::string_view ext = line->substr(size.size()); !ext.empty();) {
            if (ext.front() != ';')
                return Expected::Kind::Unknown;
            ext.remove_prefix(1);
            const auto end = std::find_if(ext.begin(), ext.end(), [](char c) { return !IsTchar(c) && c != '='; });
            if (end == ext.begin())
                return Expected::Kind::Unknown;
            ext.remove_prefix(static_cast<std::size_t>(end - ext.begin()));
        }
        const std::string_view significant = size.substr(std::min(size.find_first_not_of('0'), size.size()));
        if (significant.size() > 4)
            return Expected::Kind::Refused; // past the body limit whatever the rest
        const std::size_t n = significant.empty() ? 0 : std::stoul(std::string(significant), nullptr, 16);
        if (body.size() + n > kMaxBody)
            return Expected::Kind::Refused;
        if (n == 0) {
            // The trailer section: fields as in the head, then an empty line.
            for (;;) {
                const auto trailer = Line(bytes, at);
                if (!trailer)
                    return Expected::Kind::Unknown;
                if (trailer->empty())
                    return Expected::Kind::Echo;
                const auto colon = trailer->find(':');
                if (colon == 0 || colon == std::string_view::npos ||
                    !std::all_of(trailer->begin(), trailer->begin() + static_cast<std::ptrdiff_t>(colon), IsTchar) ||
                    !std::all_of(trailer->begin() + static_cast<std::ptrdiff_t>(colon) + 1, trailer->end(),
                                 IsFieldByte))
                    return Expected::Kind::Unknown;
            }
        }
        if (at + n + 2 > bytes.size())
            return Expected::Kind::Unknown;
        body.append(bytes.substr(at, n));
        at += n;
        if (bytes.substr(at, 2) != "\r\n") {
            mayGoUnanswered = true;
            return Expected::Kind::Refused;
        }
        at += 2;
    }
}

// What each request of a connection's bytes must get, in order, up to the first that ends it.
std::vector<Expected> Reference(std::string_view bytes) {
    std::vector<Expected> out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        Expected e;
        e.last = true;
        const std::size_t start = at;
        const auto headEnd = bytes.find("\r\n\r\n", at);
        if (headEnd != std::string_view::npos && headEnd + 4 - start > kMaxHead + 64) {
            e.kind = Expected::Kind::Refused;
            out.push_back(e);
            return out;
        }
        const auto requestLine = Line(bytes, at);
        if (headEnd == std::string_view::npos || headEnd + 4 - start > kMaxHead - 64 || !requestLine) {
            out.push_back(e);
            return out;
        }
        // method SP request-target SP HTTP-version (RFC 9112 section 3)
        const auto sp1 = requestLine->find(' ');
        const auto sp2 = sp1 == std::string_view::npos ? sp1 : requestLine->find(' ', sp1 + 1);
        if (sp2 == std::string_view::npos) {
            out.push_back(e);
            return out;
        }
        e.method = std::string(requestLine->substr(0, sp1));
        e.target = std::string(requestLine->substr(sp1 + 1, sp2 - sp1 - 1));
        const std::string_view version = requestLine->substr(sp2 + 1);
        if (e.method.empty() || !std::all_of(e.method.begin(), e.method.end(), IsTchar) || e.target.empty() ||
            !std::all_of(e.target.begin(), e.target.end(), [](char c) { return c > 0x20 && c < 0x7F; }) ||
            (version != "HTTP/1.1" && version != "HTTP/1.0")) {
            out.push_back(e);
            return out;
        }
        const bool http10 = version == "HTTP/1.0";
        std::vector<std::string> lengths, codings, connection, hosts, forwardedFor;
        std::size_t fields = 0;
        bool unsure = false;
        bool blankBeforeColon = false;
        for (;;) {
            const auto line = Line(bytes, at);
            if (!line) {
                unsure = true;
                break;
            }
            if (line->empty())
                break;
            ++fields;
            const auto colon = line->find(':');
            if (colon == std::string_view::npos || colon == 0 || line->front() == ' ' || line->front() == '\t') {
                unsure = true; // obsolete folding, or no field at all
                break;
            }
            std::string_view name = line->substr(0, colon);
            if (name.back() == ' ' || name.back() == '\t') {
                blankBeforeColon = true; // RFC 9112 section 5.1: must be refused
                name = Trimmed(name);
            }
            const std::string_view value = Trimmed(line->substr(colon + 1));
            if (!std::all_of(name.begin(), name.end(), IsTchar) ||
                !std::all_of(value.begin(), value.end(), IsFieldByte)) {
                unsure = true;
                break;
            }
            const std::string lowered = Lowered(name);
            // A connection option list must be tokens (RFC 9110 section 7.6.1); the core may refuse
            // one that is not, or read what it can of it.
            if ((lowered == "connection" || lowered == "proxy-connection") && !IsTokenList(value)) {
                unsure = true;
                break;
            }
            std::vector<std::string>* into = lowered == "content-length"      ? &lengths
                                             : lowered == "transfer-encoding" ? &codings
                                             : lowered == "connection"        ? &connection
                                             : lowered == "host"              ? &hosts
                                             : lowered == "x-forwarded-for"   ? &forwardedFor
                                                                              : nullptr;
            if (into != nullptr)
                into->emplace_back(value);
        }
        if (unsure) {
            out.push_back(e);
            return out;
        }
        const bool badLength =
            lengths.size() > 1 ||
            (lengths.size() == 1 &&
             (lengths[0].empty() || lengths[0].find_first_not_of("0123456789") != std::string::npos));
        const bool badCoding = codings.size() > 1 || (codings.size() == 1 && Lowered(codings[0]) != "chunked");
        if (blankBeforeColon || fields > kMaxFields || badLength || badCoding ||
            (!lengths.empty() && !codings.empty()) || hosts.size() > 1 || (hosts.empty() && !http10)) {
            e.kind = Expected::Kind::Refused;
            out.push_back(e);
            return out;
        }
        std::string body;
        if (!codings.empty()) {
            const Expected::Kind framing = ReadChunked(bytes, at, body, e.mayGoUnanswered);
            if (framing != Expected::Kind::Echo) {
                e.kind = framing;
                out.push_back(e);
                return out;
            }
        } else if (!lengths.empty()) {
            const std::string_view digits = lengths[0];
            const std::string_view significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
            if (significant.size() > 5 || (!significant.empty() && std::stoul(std::string(significant)) > kMaxBody)) {
                e.kind = Expected::Kind::Refused;
                out.push_back(e);
                return out;
            }
            const std::size_t n = significant.empty() ? 0 : std::stoul(std::string(significant));
            if (at + n > bytes.size()) {
                out.push_back(e); // cut short
                return out;
            }
            body = std::string(bytes.substr(at, n));
            at += n;
        }
        const std::string path = e.target.substr(0, e.target.find('?'));
        e.head = e.method == "HEAD";
        const bool get = e.method == "GET" || e.head;
        e.kind = path == "/echo" && (get || e.method == "POST") ? Expected::Kind::Echo
                 : path == "/page" && get                       ? Expected::Kind::Page
                                                                : Expected::Kind::NotFound;
        e.body = e.method == "POST" ? body : std::string();
        std::string joined;
        for (const std::string& line : forwardedFor)
            joined += (joined.empty() ? "" : ", ") + line;
        e.peer = tuvo::fuzz::ExpectedPeer("127.0.0.1", joined, [](const std::string& address) {
            return tuvo::fuzz::SameWrittenAddress(address, kProxies[0]);
        });
        // RFC 9112 section 9.3: "close" ends the connection whatever else the field says; an
        // HTTP/1.0 one stays open only when asked to, and never after a transfer coding.
        e.last = HasToken(connection, "close") || (http10 && (!HasToken(connection, "keep-alive") || !codings.empty()));
        out.push_back(e);
        if (e.last)
            return out;
    }
    return out;
}

struct Reply {
    int status = 0;
    std::string body;
};

// The replies on the connection to the requests the reader knows, read as those requests say (a
// HEAD's has no body, unless refused); interim 1xx replies are passed over.
std::vector<Reply> Replies(std::string_view bytes, const std::vector<Expected>& requests) {
    std::vector<Reply> out;
    std::size_t at = 0;
    while (out.size() < requests.size() && requests[out.size()].kind != Expected::Kind::Unknown && at < bytes.size()) {
        const auto end = bytes.find("\r\n\r\n", at);
        TUVO_FUZZ_CHECK(end != std::string_view::npos && bytes.substr(at).starts_with("HTTP/1.1 ") && end - at >= 12);
        const std::string status(bytes.substr(at + 9, 3));
        TUVO_FUZZ_CHECK(std::all_of(status.begin(), status.end(), [](char c) { return c >= '0' && c <= '9'; }));
        Reply reply;
        reply.status = std::stoi(status);
        const std::string head = Lowered(bytes.substr(at, end - at));
        at = end + 4;
        if (reply.status < 200)
            continue;
        const auto field = head.find("\r\ncontent-length: ");
        TUVO_FUZZ_CHECK(field != std::string::npos);
        const std::size_t length = std::stoul(head.substr(field + 18));
        const Expected& request = requests[out.size()];
        if (!request.head || request.kind == Expected::Kind::Refused) {
            TUVO_FUZZ_CHECK(at + length <= bytes.size());
            reply.body = std::string(bytes.substr(at, length));
            at += length;
        }
        out.push_back(std::move(reply));
    }
    return out;
}

// One connection: the bytes go out, the writing side is shut, and all that comes back is read.
std::string Exchange(int port, std::string_view request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    TUVO_FUZZ_CHECK(fd >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // libFuzzer's alarm (-timeout) interrupts these calls now and then: a socket with a receive
    // timeout is never restarted after a signal, and a connect so cut goes on by itself.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        TUVO_FUZZ_CHECK(errno == EINTR);
        pollfd done{fd, POLLOUT, 0};
        while (::poll(&done, 1, 10'000) < 0)
            TUVO_FUZZ_CHECK(errno == EINTR);
        int error = -1;
        socklen_t length = sizeof error;
        TUVO_FUZZ_CHECK(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0);
    }
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // the service stopped reading: refused, and gone
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string got;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            std::fprintf(stderr, "no end of the connection within 10 s\n");
            std::abort();
        }
        if (n <= 0)
            break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    // Closed with a reset once all is read: an orderly close would leave every connection in
    // TIME_WAIT here, and a long run would use up the ephemeral ports.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return got;
}

// A field line as a client may write it, right or with a fault.
std::string Field(FuzzedDataProvider& input, std::size_t bodySize) {
    const std::string size = std::to_string(bodySize);
    switch (input.ConsumeIntegralInRange(0, 9)) {
    case 0:
        return "Content-Length: " +
               input.PickValueInArray<std::string>({size, size, "0" + size, "+" + size, size + ", " + size, "-1",
                                                    "0x10", "", "99999999999999999999", std::to_string(bodySize + 1)});
    case 1:
        return input.PickValueInArray<std::string>(
            {"Transfer-Encoding: chunked", "Transfer-Encoding: Chunked ", "Transfer-Encoding: gzip, chunked",
             "Transfer-Encoding: chunked, gzip", "Transfer-Encoding: identity", "Transfer-Encoding: xchunked"});
    case 2:
        return input.PickValueInArray<std::string>(
            {"Host: memo.example", "Host: memo.example", "host: 127.0.0.1:1", "Host:"});
    case 3:
        return "X-Forwarded-For: " +
               input.PickValueInArray<std::string>(
                   {"203.0.113.9", "198.51.100.7", "127.0.0.1", "2001:db8::1, 127.0.0.1", "junk", "", "fe80::1%1"});
    case 4:
        return input.PickValueInArray<std::string>(
            {"Connection: close", "Connection: keep-alive", "Connection: Keep-Alive, x", "connection: CLOSE"});
    case 5:
        return input.PickValueInArray<std::string>({"Content-Length : 0", "Transfer-Encoding : chunked",
                                                    " X-Folded: yes", "Bad Name: x", std::string("X-Nul: a\0b", 10),
                                                    "X-Cr: a\rb", "X-Lf: a\nb", "NoColon",
                                                    "X-Long: " + std::string(2100, 'a')});
    case 6:
        return "Expect: 100-continue";
    default:
        return input.ConsumeRandomLengthString(24);
    }
}

// A chunked body of the given bytes, cut into chunks as the input says, faults and all.
std::string Chunked(FuzzedDataProvider& input, std::string_view body) {
    std::string out;
    while (!body.empty()) {
        const std::size_t n = input.ConsumeIntegralInRange<std::size_t>(1, body.size());
        char size[20];
        std::snprintf(size, sizeof size, input.ConsumeBool() ? "%zx" : "%zX", n);
        out += input.PickValueInArray<std::string>({size, size, std::string("0") + size, std::string(size) + ";a=b",
                                                    std::string(size) + " ", std::string(size) + ";",
                                                    "0x" + std::string(size), std::string(size) + "\n"});
        out += "\r\n";
        out.append(body.substr(0, n));
        out += input.PickValueInArray<std::string>({"\r\n", "\r\n", "\r\n", "\n", "", "xx"});
        body.remove_prefix(n);
    }
    return out + input.PickValueInArray<std::string>(
                     {"0\r\n\r\n", "0\r\n\r\n", "0\r\nX-T: 1\r\n\r\n", "000\r\n\r\n", "0\r\n", "0;e\r\n\r\n"});
}

std::string Request(FuzzedDataProvider& input) {
    std::string method = input.PickValueInArray<std::string>({"GET", "POST", "HEAD", "PUT", "get", "G ET", "GET\t"});
    std::string target = input.PickValueInArray<std::string>(
        {"/echo", "/echo?a=1", "/page", "/page?x", "/none", "*", "http://memo.example/echo", "/echo#f", "/e\x7f"});
    std::string version = input.PickValueInArray<std::string>(
        {"HTTP/1.1", "HTTP/1.1", "HTTP/1.0", "HTTP/1.2", "http/1.1", "HTTP/2.0", "HTTP/1.1 "});
    const std::string body = input.ConsumeRandomLengthString(64);
    std::string out = method + " " + target + " " + version + "\r\n";
    if (input.ConsumeIntegralInRange(0, 3) != 0)
        out += "Host: memo.example\r\n";
    for (int i = input.ConsumeIntegralInRange(0, 5); i > 0; --i)
        out += Field(input, body.size()) + input.PickValueInArray<std::string>({"\r\n", "\r\n", "\r\n", "\n"});
    const bool chunked = out.find("ransfer-") != std::string::npos && input.ConsumeBool();
    out += "\r\n";
    out += chunked ? Chunked(input, body) : body;
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Service* const service = new Service; // lives for the run
    FuzzedDataProvider input(data, size);
    std::string bytes;
    if (input.ConsumeIntegralInRange(0, 7) == 0) {
        bytes = input.ConsumeRemainingBytesAsString();
    } else {
        for (int i = input.ConsumeIntegralInRange(1, 3); i > 0; --i)
            bytes += Request(input);
    }

    const std::vector<Expected> expected = Reference(bytes);
    const std::string got = Exchange(service->port(), bytes);
    const std::vector<Reply> replies = Replies(got, expected);

    // Nothing of the connection is held once it has ended.
    for (int i = 0; service->open() != 0; ++i) {
        TUVO_FUZZ_CHECK(i < 2000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::vector<std::string> log = service->TakeLog();

    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Expected& e = expected[i];
        if (e.kind == Expected::Kind::Unknown)
            break;
        // Refused: a 4xx, and nothing more after it.
        if (e.kind == Expected::Kind::Refused) {
            if (e.mayGoUnanswered && replies.size() == i)
                break;
            TUVO_FUZZ_CHECK(i < replies.size() && replies[i].status >= 400 && replies[i].status < 500);
            TUVO_FUZZ_CHECK(replies.size() == i + 1);
            break;
        }
        TUVO_FUZZ_CHECK(i < replies.size());
        const Reply& r = replies[i];
        if (e.kind == Expected::Kind::NotFound) {
            TUVO_FUZZ_CHECK(r.status == 404);
        } else {
            TUVO_FUZZ_CHECK(r.status == 200);
            if (e.kind == Expected::Kind::Echo && !e.head) {
                const std::string start = e.method + "\n" + e.target + "\n";
                TUVO_FUZZ_CHECK(r.body.starts_with(start));
                const auto peerEnd = r.body.find('\n', start.size());
                TUVO_FUZZ_CHECK(peerEnd != std::string::npos);
                TUVO_FUZZ_CHECK(
                    tuvo::fuzz::SameWrittenAddress(r.body.substr(start.size(), peerEnd - start.size()), e.peer));
                TUVO_FUZZ_CHECK(r.body.substr(peerEnd + 1) == e.body);
            }
            if (e.kind == Expected::Kind::Page && !e.head)
                TUVO_FUZZ_CHECK(r.body == "page");
            // The log line names whom the request stands for.
            TUVO_FUZZ_CHECK(i < log.size() &&
                            tuvo::fuzz::SameWrittenAddress(log[i].substr(0, log[i].find(' ')), e.peer));
        }
        if (e.last)
            TUVO_FUZZ_CHECK(replies.size() == i + 1);
    }
    return 0;
}
