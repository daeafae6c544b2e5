/*
 * Answers the memo client and browsers over HTTP, turning requests into MemoStore calls and the
 * results into wire text or HTML pages. The constructor opens the database, builds the store on it
 * and registers the routes; after that Bind has to come before Serve, and Stop ends the loop from
 * another thread. A memo request passes the pre-routing check, has its parameters split and its
 * session authenticated, and then reaches the store; SendWire writes the reply and the logger
 * prints one line. The browser forms skip the session and hand the typed password to the store
 * instead, and they report failures with real status codes.
 */
#include "MemoServer.h"

#include "Pages.h"
#include "Protocol.h"

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace tuvo::server {
namespace {

// The client reads these replies as raw code page 949 bytes; the label is for anyone else looking.
constexpr const char* kWireType = "text/plain; charset=windows-949";
constexpr const char* kHtmlType = "text/html; charset=utf-8";

// Set by the pre-routing handler and read by the logger on the same worker thread. The zero value
// means that no start was noted, and the logger then prints "-" instead of a time.
thread_local std::chrono::steady_clock::time_point t_requestStart{};

// The body must already be in the wire encoding: nothing is converted here, only the label is
// attached.
void SendWire(httplib::Response& res, std::string body) {
    res.status = 200;
    // Login replies carry session secrets: nothing on the way may keep them.
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(body), kWireType);
}

// Success and failure pages both go out through here, so they carry the same headers.
void SendHtml(httplib::Response& res, int status, std::string page) {
    res.status = status;
    // Browsers must take the declared type and not guess another one from the content.
    res.set_header("X-Content-Type-Options", "nosniff");
    // Scripts, images and frames are all blocked; only inline styles apply, and forms may post
    // only to this server. A page that needs more needs this policy widened first, or browsers
    // will drop the extra part.
    res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
    // Pages can name a member ID, so caches must not keep them.
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(page), kHtmlType);
}

// For parameters that could not be split. Handlers return right after it, before the store is
// touched.
void SendBadRequest(httplib::Response& res) {
    res.status = 400;
    res.set_content("400 Bad Request: malformed %-escape\n", "text/plain; charset=utf-8");
}

// A missing parameter and an empty one look the same to the caller; where the difference matters,
// use find, as the store handler does for TITLE and CONTENTS. The result points into params, which
// must outlive it.
std::string_view Param(const Params& params, std::string_view name) {
    const auto it = params.find(name);
    return it == params.end() ? std::string_view{} : std::string_view(it->second);
}

// Used for replies that reach the error handler without a body. A status not listed still gets a
// line, such as "403 Error".
std::string ReasonPhrase(int status) {
    switch (status) {
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 500:
        return "Internal Server Error";
    default:
        return "Error";
    }
}

// Log lines carry request paths, which are the client's bytes: keep them to printable ASCII.
std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        out += (b < 0x20 || b >= 0x7F) ? '?' : c;
    }
    return out;
}

} // namespace

// The initialisers read m_options, because the parameter has been moved from by then. Database,
// store and HTTP server are declared in the order they depend on each other, so destruction takes
// them down in reverse.
MemoServer::MemoServer(ServerOptions options)
    : m_options(std::move(options)), m_db(std::make_unique<Database>(m_options.dbPath, m_options.dbConnections)),
      m_store(std::make_unique<MemoStore>(*m_db, m_options.cost, m_options.limits,
                                          [this](std::string_view line) { Log(line); })),
      m_http(std::make_unique<httplib::Server>()) {
    // A pool without workers would never answer anybody, so 0 becomes 1.
    const std::size_t threads = m_options.threads == 0 ? 1 : m_options.threads;
    // The library calls this when it starts listening and owns the pool it gets. The count is
    // captured by value because the local is gone by then.
    m_http->new_task_queue = [threads] {
        return new httplib::ThreadPool(threads);
    };
    // Replies go out as a header write and a body write; with Nagle's algorithm the body then
    // waits for the client's delayed ACK (40 ms on Linux).
    m_http->set_tcp_nodelay(true);
    // The same limit as in the pre-routing check: that one judges the announced length, this one
    // is the library's own while it reads.
    m_http->set_payload_max_length(kMaxBodyBytes);
    m_http->set_keep_alive_max_count(1000);
    // An open connection holds a worker, so an idle one has to give it back after 2 seconds.
    m_http->set_keep_alive_timeout(2);
    // Seconds, then microseconds. A peer that stalls for longer than this loses the connection,
    // which frees its worker.
    m_http->set_read_timeout(10, 0);
    m_http->set_write_timeout(10, 0);
    Route();
}

MemoServer::~MemoServer() {
    Stop();
}

// Workers call this at the same time, so a log function given in the options must cope with
// parallel calls.
void MemoServer::Log(std::string_view line) const {
    if (m_options.log) {
        m_options.log(line);
        return;
    }
    // One write per line, so lines from parallel workers never interleave.
    std::string text(line);
    text += '\n';
    // A failed or short write is ignored: logging must not fail a request.
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

// Only takes the port; requests are answered once Serve runs. With port 0 the result is the number
// the system chose, otherwise it is the port passed in.
int MemoServer::Bind(const std::string& host, int port) {
    if (port == 0) {
        const int bound = m_http->bind_to_any_port(host);
        // The library reports failure as -1, and 0 is no usable port either.
        if (bound <= 0)
            throw std::runtime_error("cannot listen on " + host);
        return bound;
    }
    if (!m_http->bind_to_port(host, port))
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
    return port;
}

void MemoServer::Serve() {
    // m_serving is raised before m_stopRequested is read, while Stop sets m_stopRequested before
    // it reads m_serving. Whatever the timing, at least one side sees the other: either Serve
    // skips listening, or Stop waits for the loop and ends it. Swapping the two steps would let a
    // stop get lost.
    m_serving = true;
    if (!m_stopRequested)
        m_http->listen_after_bind();
    // Also releases a Stop that waits for a loop which never began or has already ended.
    m_serving = false;
}

// A stop is lasting: m_stopRequested is not set back, so a Serve called afterwards returns without
// listening.
void MemoServer::Stop() {
    m_stopRequested = true;
    // Serve may be between its check and the listening loop: wait until it is in or out.
    while (m_serving && !m_http->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_http->stop();
}

// Runs once, from the constructor, before anything is served. The GET handlers split the raw
// target with ParseParams instead of taking the library's decoded parameters, so this server's own
// rules for escapes and '+' apply.
void MemoServer::Route() {
    auto& http = *m_http;

    http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        // Taken before the body is read, so the logged time covers receiving it as well as the
        // work.
        t_requestStart = std::chrono::steady_clock::now();
        // Judge the announced length before any of the body is read: a bad or oversized one is
        // answered at once instead of after waiting for bytes that may never come.
        if (req.has_header("Content-Length")) {
            const std::string length = req.get_header_value("Content-Length");
            // Nineteen digits fit an unsigned 64-bit number whatever they are, so stoull cannot go
            // out of range. An empty value, a sign or a twentieth digit gives 400; 1048576 passes
            // and 1048577 gives 413.
            const bool digits =
                !length.empty() && length.size() <= 19 && length.find_first_not_of("0123456789") == std::string::npos;
            if (!digits || std::stoull(length) > kMaxBodyBytes) {
                res.status = digits ? 413 : 400;
                // The refused body is still unread, and on a reused connection its bytes would be
                // taken for the next request.
                res.set_header("Connection", "close");
                res.set_content(digits ? "413 Payload Too Large: the limit is 1 MiB\n"
                                       : "400 Bad Request: Content-Length is not a number\n",
                                "text/plain; charset=utf-8");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Path without its query (secrets travel in queries and bodies), status and time taken.
    http.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        char took[32] = "-";
        if (t_requestStart != std::chrono::steady_clock::time_point{}) {
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t_requestStart)
                    .count();
            // 1234 microseconds print as "1.234ms".
            std::snprintf(took, sizeof took, "%.3fms", static_cast<double>(us) / 1000.0);
        }
        // Cleared so that a later request on this worker which fails before the pre-routing
        // handler does not show this one's start.
        t_requestStart = {};
        Log(Printable(req.remote_addr) + " " + Printable(req.method) + " " + Printable(req.path) + " " +
            std::to_string(res.status) + " " + took);
    });
    // Exceptions thrown in a handler, such as by the store, end here: the text goes to the log
    // only, and the client gets a bare 500.
    http.set_exception_handler([this](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        // Stays when something other than a std::exception was thrown.
        std::string what = "unknown failure";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        Log("error: " + Printable(what));
        res.status = 500;
        res.set_content("500 Internal Server Error\n", "text/plain; charset=utf-8");
    });
    // The library also calls this for error statuses the handlers set themselves, so a body that
    // is already there must stay. An unknown path gets "404 Not Found".
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty())
            res.set_content(std::to_string(res.status) + " " + ReasonPhrase(res.status) + "\n",
                            "text/plain; charset=utf-8");
    });

    // Memo endpoints. A request the client could have sent gets a protocol answer (refusals
    // included) with status 200; only bytes the client never produces (a broken %-escape) get 400.
    http.Get("/tuvo/module-login.php", [this](const httplib::Request& req, httplib::Response& res) {
        const auto q = ParseParams(QueryOf(req.target));
        if (!q)
            return SendBadRequest(res);
        // The peer address goes along because failures are counted by address as well as by ID. An
        // unknown ID, a wrong password and a throttled attempt all come back as nullopt and get
        // the same answer.
        const auto keys = m_store->Login(Param(*q, "CHKID"), Param(*q, "CHKPASS"), req.remote_addr);
        SendWire(res, keys ? LoginReply(keys->id, keys->pw, keys->idKey) : std::string(kAuthRefused));
    });

    http.Get("/tuvo/module-list.php", [this](const httplib::Request& req, httplib::Response& res) {
        const auto q = ParseParams(QueryOf(req.target));
        if (!q)
            return SendBadRequest(res);
        // All three session values are checked anew on each request; no login state hangs on the
        // connection.
        const auto member = m_store->Authenticate(Param(*q, "ID"), Param(*q, "PASS"), Param(*q, "IDKEY"));
        SendWire(res, member ? ListReply(m_store->List(*member)) : std::string());
    });

    http.Get("/tuvo/module-read.php", [this](const httplib::Request& req, httplib::Response& res) {
        const auto q = ParseParams(QueryOf(req.target));
        if (!q)
            return SendBadRequest(res);
        const auto member = m_store->Authenticate(Param(*q, "ID"), Param(*q, "PASS"), Param(*q, "IDKEY"));
        // A refused session, an unreadable key and a memo of another member all end in the same
        // empty reply.
        const auto key = ParseMemoKey(Param(*q, "MKEY"));
        std::optional<StoredMemo> memo;
        if (member && key)
            memo = m_store->Read(*member, *key);
        SendWire(res, memo ? ReadReply(memo->title, memo->body, memo->colour) : std::string());
    });

    // Stores take their body through a content reader: httplib's own body handling refuses any
    // x-www-form-urlencoded body over 8 KiB (the client's content type), and would decode it as a
    // browser form besides.
    const auto store = [this](bool isNew) {
        // isNew is captured by value because this handler lives on in the router after Route has
        // returned.
        return [this, isNew](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
            std::string raw;
            bool tooLarge = false;
            const bool complete = reader([&raw, &tooLarge](const char* data, std::size_t size) {
                // Tested before the append, so raw does not grow past the limit; exactly
                // kMaxBodyBytes still passes. Returning false also makes the reader report
                // failure, which is why tooLarge is looked at before complete below.
                if (raw.size() + size > kMaxBodyBytes) {
                    tooLarge = true;
                    return false;
                }
                raw.append(data, size);
                return true;
            });
            // The library sets 413 itself when its own limit strikes first.
            if (tooLarge || res.status == 413) {
                res.status = 413;
                res.set_content("413 Payload Too Large: the limit is 1 MiB\n", "text/plain; charset=utf-8");
                return;
            }
            // The connection broke off in the middle: half a memo must not reach the store.
            if (!complete) {
                res.status = 400;
                res.set_content("400 Bad Request: body cut short\n", "text/plain; charset=utf-8");
                return;
            }
            const auto body = ParseStoreBody(raw);
            if (!body)
                return SendBadRequest(res);
            // A bad session, a bad colour, a missing field and a full quota look alike to the
            // client.
            const auto refuse = [&res] {
                SendWire(res, std::string(kStoreRefusedReply));
            };
            const auto member = m_store->Authenticate(Param(*body, "ID"), Param(*body, "PASS"), Param(*body, "IDKEY"));
            const auto colour = ParseColour(Param(*body, "COL"));
            // Looked up with find because an empty title or text goes on to the next check, while
            // an absent field is refused.
            const auto title = body->find("TITLE");
            const auto text = body->find("CONTENTS");
            if (!member || !colour || title == body->end() || text == body->end())
                return refuse();
            if (!ReadsBackIntact(title->second, text->second))
                return refuse();
            const StoredMemo memo{title->second, text->second, *colour};
            if (isNew) {
                // A new memo has no key yet, so MKEY may be absent, empty or "0". Any other value
                // is refused, so that a change sent to the wrong address does not add a second
                // copy.
                const auto mkey = Param(*body, "MKEY");
                if (!mkey.empty() && mkey != "0")
                    return refuse();
                // The new memo's key is not sent back; the client gets the same answer as for a
                // change.
                if (!m_store->Write(*member, memo))
                    return refuse();
                return SendWire(res, std::string(kStoreAccepted));
            }
            const auto key = ParseMemoKey(Param(*body, "MKEY"));
            // Modify is also false for a memo that was deleted meanwhile or belongs to another
            // member; no new memo is made in its place.
            if (!key || !m_store->Modify(*member, *key, memo))
                return refuse();
            SendWire(res, std::string(kStoreAccepted));
        };
    };
    http.Post("/tuvo/module-write.php", store(true));
    http.Post("/tuvo/module-modify.php", store(false));

    http.Get("/tuvo/module-delete.php", [this](const httplib::Request& req, httplib::Response& res) {
        const auto q = ParseParams(QueryOf(req.target));
        if (!q)
            return SendBadRequest(res);
        const auto member = m_store->Authenticate(Param(*q, "ID"), Param(*q, "PASS"), Param(*q, "IDKEY"));
        const auto key = ParseMemoKey(Param(*q, "MKEY"));
        // Deleting the same memo twice gives a refusal the second time, because its row is gone.
        const bool deleted = member && key && m_store->Delete(*member, *key);
        SendWire(res, std::string(deleted ? kStoreAccepted : kStoreRefusedReply));
    });

    // Pages of the panes and the external browser.
    http.Get("/tuvo/notice.php", [](const httplib::Request& req, httplib::Response& res) {
        // A query that cannot be split still gets the page, as if VERSION were absent.
        const auto q = ParseParams(QueryOf(req.target));
        SendHtml(res, 200, NoticePage(q ? Param(*q, "VERSION") : std::string_view{}));
    });
    http.Get("/tuvo/link.php",
             [](const httplib::Request&, httplib::Response& res) { SendHtml(res, 200, LinksPage()); });
    http.Get("/tuvo/ad.php", [](const httplib::Request&, httplib::Response& res) { SendHtml(res, 200, BannerPage()); });
    http.Get("/util/help_tuvo.php", [](const httplib::Request& req, httplib::Response& res) {
        const auto q = ParseParams(QueryOf(req.target));
        SendHtml(res, 200, HelpPage(q ? Param(*q, "VERSION") : std::string_view{}));
    });

    // Sign-up and password change: browser forms from our UTF-8 pages ('+' is a space there).
    http.Get("/login/join.htm",
             [](const httplib::Request&, httplib::Response& res) { SendHtml(res, 200, JoinPage()); });
    http.Post("/login/join.php", [this](const httplib::Request& req, httplib::Response& res) {
        const auto form = ParseParams(req.body, true);
        // For failures only: the success page below leads to the help page instead of back to the
        // form.
        const auto page = [&res](int status, std::string_view heading, std::string_view message) {
            SendHtml(res, status, ResultPage(heading, message, "/login/join.htm", "신규가입으로 돌아가기"));
        };
        if (!form)
            return page(400, "가입 실패", "보낸 내용을 읽을 수 없습니다.");
        const std::string_view id = Param(*form, "ID");
        // The login endpoint hands CHKPASS to the store byte for byte, so a password typed on a
        // UTF-8 page is turned into code page 949 first; otherwise the same password would hash
        // differently. nullopt means a letter has no place in that code page.
        const auto pw = Utf8ToCp949(Param(*form, "PW"));
        const auto pw2 = Utf8ToCp949(Param(*form, "PW2"));
        if (!pw || !pw2)
            return page(400, "가입 실패", "비밀번호에 쓸 수 없는 글자가 있습니다.");
        // Compared before SignUp, so a typing slip costs no hashing.
        if (*pw != *pw2)
            return page(400, "가입 실패", "비밀번호와 비밀번호 확인이 서로 다릅니다.");
        // There is no default, so a compiler can warn when a result is added without a page of its
        // own.
        switch (m_store->SignUp(id, *pw)) {
        case SignUpResult::Created:
            return SendHtml(res, 200,
                            ResultPage("가입 완료",
                                       "가입되었습니다. 투보에서 아이디 " + std::string(id) + " 로 로그인하세요.",
                                       "/util/help_tuvo.php?VERSION=0.9x", "투보란?"));
        case SignUpResult::Taken:
            return page(409, "가입 실패", "이미 쓰이고 있는 아이디입니다.");
        case SignUpResult::BadId:
            return page(400, "가입 실패", "아이디는 영문, 숫자, _ . - 로 1자에서 32자까지입니다.");
        case SignUpResult::BadPassword:
            return page(400, "가입 실패", "비밀번호는 4자에서 128바이트까지입니다.");
        case SignUpResult::BadCharacters:
            return page(400, "가입 실패", kMsgPasswordCharacters);
        }
    });

    http.Get("/login/modify.php", [](const httplib::Request& req, httplib::Response& res) {
        const auto q = ParseParams(QueryOf(req.target));
        // The ID comes from the address without a session, and the store is not asked about it.
        // Proof comes with the POST, which checks the current password.
        const std::string_view id = q ? Param(*q, "ID") : std::string_view{};
        if (id.empty())
            return SendHtml(res, 400,
                            ResultPage("자기정보변경", "아이디가 없습니다. 투보에서 로그인한 뒤 다시 여세요.",
                                       "/login/join.htm", "신규가입"));
        SendHtml(res, 200, ProfilePage(id));
    });
    http.Post("/login/modify.php", [this](const httplib::Request& req, httplib::Response& res) {
        const auto form = ParseParams(req.body, true);
        const std::string id = form ? std::string(Param(*form, "ID")) : std::string();
        // Only a well-formed ID goes into the link. Otherwise it stays empty, and the page it
        // leads to says that the ID is missing.
        const std::string back = "/login/modify.php?ID=" + (IsValidMemberId(id) ? id : std::string());
        const auto page = [&](int status, std::string_view heading, std::string_view message) {
            SendHtml(res, status, ResultPage(heading, message, back, "자기정보변경으로 돌아가기"));
        };
        if (!form)
            return page(400, "변경 실패", "보낸 내용을 읽을 수 없습니다.");
        const auto current = Utf8ToCp949(Param(*form, "PW"));
        const auto next = Utf8ToCp949(Param(*form, "NEWPW"));
        const auto next2 = Utf8ToCp949(Param(*form, "NEWPW2"));
        if (!current || !next || !next2)
            return page(400, "변경 실패", "비밀번호에 쓸 수 없는 글자가 있습니다.");
        if (*next != *next2)
            return page(400, "변경 실패", "새 비밀번호와 확인이 서로 다릅니다.");
        // Browsers send nothing for an unticked box, so any non-empty ENDSESSIONS counts as a yes.
        switch (m_store->ChangePassword(id, *current, *next, !Param(*form, "ENDSESSIONS").empty(), req.remote_addr)) {
        case ChangeResult::Changed:
            return page(200, "변경 완료", "비밀번호가 바뀌었습니다.");
        // Also covers an unknown ID and a password that was changed by somebody else in the
        // meantime.
        case ChangeResult::Refused:
            return page(403, "변경 실패", "아이디 또는 현재 비밀번호가 맞지 않습니다.");
        case ChangeResult::BadPassword:
            return page(400, "변경 실패", "새 비밀번호는 4자에서 128바이트까지입니다.");
        case ChangeResult::BadCharacters:
            return page(400, "변경 실패", kMsgPasswordCharacters);
        // Unlike the memo login, this form tells a throttled attempt apart from a wrong password.
        case ChangeResult::Throttled:
            return page(429, "변경 실패", kMsgTooManyAttempts);
        }
    });
}

} // namespace tuvo::server
