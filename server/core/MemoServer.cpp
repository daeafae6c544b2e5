#include "MemoServer.h"

#include "HistoryHtml.h"
#include "HistoryPage.h"
#include "Pages.h"
#include "Protocol.h"

#include <unistd.h>

#include <memory>
#include <string>

namespace tuvo::server {
namespace {

// The client reads these replies as raw code page 949 bytes; the label is for anyone else looking.
constexpr const char* kWireType = "text/plain; charset=windows-949";
constexpr const char* kHtmlType = "text/html; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";
// A list goes out in pieces of about this size, read from the database one after the other.
constexpr std::size_t kListChunkBytes = 32 * 1024;

HttpReply Wire(std::string body) {
    HttpReply reply;
    // Login replies carry session secrets: nothing on the way may keep them.
    reply.headers = {{"Cache-Control", "no-store"}, {"Content-Type", kWireType}};
    reply.body = std::move(body);
    return reply;
}

HttpReply Html(int status, std::string page) {
    HttpReply reply;
    reply.status = status;
    // No other site may frame a page (clickjacking of the join and password forms), and nothing
    // is sniffed as another type.
    reply.headers = {{"Cache-Control", "no-store"},
                     {"Content-Security-Policy",
                      "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'"},
                     {"Content-Type", kHtmlType},
                     {"X-Content-Type-Options", "nosniff"},
                     {"X-Frame-Options", "DENY"}};
    reply.body = std::move(page);
    return reply;
}

HttpReply Text(int status, std::string body) {
    HttpReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", kTextType}};
    reply.body = std::move(body);
    return reply;
}

HttpReply BadRequest() {
    return Text(400, "400 Bad Request: malformed %-escape\n");
}

// Every body we take is one line of name=value pairs; a multipart body would be read as garbage.
bool IsMultipart(std::string_view contentType) {
    constexpr std::string_view kMultipart = "multipart/";
    if (contentType.size() < kMultipart.size())
        return false;
    for (std::size_t i = 0; i < kMultipart.size(); ++i)
        if (static_cast<char>(std::tolower(static_cast<unsigned char>(contentType[i]))) != kMultipart[i])
            return false;
    return true;
}

HttpReply Unsupported() {
    return Text(415, "415 Unsupported Media Type: send application/x-www-form-urlencoded\n");
}

} // namespace

MemoServer::MemoServer(ServerOptions options)
    : m_options(std::move(options)), m_storage(OpenStorage(m_options.dbPath, m_options.dbConnections)),
      m_store(std::make_unique<MemoStore>(
          *m_storage, m_options.cost, m_options.limits, [this](std::string_view line) { Log(line); }, m_options.clock)),
      m_history(*m_store) {
    HttpOptions http = m_options.http;
    http.workerThreads = m_options.threads == 0 ? 1 : m_options.threads;
    http.maxBodyBytes = kMaxBodyBytes;
    m_http = std::make_unique<HttpCore>(std::move(http), [this](std::string_view line) { Log(line); });
    Route();
}

MemoServer::~MemoServer() {
    Stop();
}

void MemoServer::Log(std::string_view line) const {
    if (m_options.log) {
        m_options.log(line);
        return;
    }
    // One write per line, so lines from parallel workers never interleave.
    std::string text(line);
    text += '\n';
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

int MemoServer::Bind(const std::string& host, int port) {
    return m_http->Bind(host, port);
}

void MemoServer::Serve() {
    std::thread purger([this] { PurgeHistory(); });
    // However serving ends, the purge thread ends with it.
    struct Joiner {
        MemoServer& server;
        std::thread& thread;
        ~Joiner() {
            server.Stop();
            thread.join();
        }
    } joiner{*this, purger};
    m_http->Serve();
}

void MemoServer::Stop() {
    {
        std::lock_guard lock(m_stopMutex);
        m_stopping = true;
    }
    m_stopped.notify_all();
    m_http->Stop();
}

void MemoServer::PurgeHistory() {
    std::unique_lock lock(m_stopMutex);
    while (!m_stopping) {
        lock.unlock();
        try {
            if (const std::size_t removed = m_store->PurgeExpired(); removed > 0)
                Log("history purge: " + std::to_string(removed) + " expired versions and deleted memos removed");
        } catch (const std::exception& e) {
            // The database may be away for a while; the next round tries again.
            Log(std::string("history purge failed: ") + e.what());
        }
        lock.lock();
        m_stopped.wait_for(lock, kHistoryPurgeInterval, [this] { return m_stopping; });
    }
}

void MemoServer::Route() {
    auto& http = *m_http;

    // Memo endpoints. A request the client could have sent gets a protocol answer (refusals
    // included) with status 200; only bytes the client never produces (a broken %-escape) get 4xx.
    http.Handle("GET", "/tuvo/module-login.php", Pool::Hashing, [this](const HttpRequest& req) {
        const auto q = ParseParams(QueryOf(req.target));
        if (!q)
            return BadRequest();
        const auto keys = m_store->Login(Param(*q, "CHKID"), Param(*q, "CHKPASS"), req.peer);
        return Wire(keys ? LoginReply(keys->id, keys->pw, keys->idKey) : std::string(kAuthRefused));
    });

    // The list is streamed: a member with many long titles never has the whole reply in memory.
    http.Handle("GET", "/tuvo/module-list.php", Pool::Worker, [this](const HttpRequest& req) {
        const auto q = ParseParams(QueryOf(req.target));
        if (!q)
            return BadRequest();
        const auto member = m_store->Authenticate(Param(*q, "ID"), Param(*q, "PASS"), Param(*q, "IDKEY"));
        HttpReply reply = Wire({});
        if (member) {
            // The next piece is read only once the last is sent: a reader that stops holds a piece.
            auto reader = std::make_shared<MemoStore::ListReader>(m_store->ReadList(*member, kListChunkBytes));
            reply.stream = [reader](std::string& out) {
                return reader->Next(out);
            };
            reply.streamOwner = "member " + std::to_string(*member);
        }
        return reply;
    });

    http.Handle("GET", "/tuvo/module-read.php", Pool::Worker, [this](const HttpRequest& req) {
        const auto q = ParseParams(QueryOf(req.target));
        if (!q)
            return BadRequest();
        const auto member = m_store->Authenticate(Param(*q, "ID"), Param(*q, "PASS"), Param(*q, "IDKEY"));
        const auto key = ParseMemoKey(Param(*q, "MKEY"));
        std::optional<StoredMemo> memo;
        if (member && key)
            memo = m_store->Read(*member, *key);
        return Wire(memo ? ReadReply(memo->title, memo->body, memo->colour) : std::string());
    });

    // Store bodies are the client's one line with raw CR, LF and '=' inside its values: read as
    // they stand, never decoded as a browser form.
    const auto store = [this](bool isNew) {
        return [this, isNew](const HttpRequest& req) {
            if (IsMultipart(req.contentType))
                return Unsupported();
            const auto body = ParseStoreBody(req.body);
            if (!body)
                return BadRequest();
            const auto refuse = [] {
                return Wire(std::string(kStoreRefusedReply));
            };
            const auto member = m_store->Authenticate(Param(*body, "ID"), Param(*body, "PASS"), Param(*body, "IDKEY"));
            const auto colour = ParseColour(Param(*body, "COL"));
            const auto title = body->find("TITLE");
            const auto text = body->find("CONTENTS");
            if (!member || !colour || title == body->end() || text == body->end())
                return refuse();
            if (!ReadsBackIntact(title->second, text->second))
                return refuse();
            const StoredMemo memo{title->second, text->second, *colour};
            if (isNew) {
                const auto mkey = Param(*body, "MKEY");
                if (!mkey.empty() && mkey != "0")
                    return refuse();
                if (!m_store->Write(*member, memo))
                    return refuse();
                return Wire(std::string(kStoreAccepted));
            }
            const auto key = ParseMemoKey(Param(*body, "MKEY"));
            if (!key || !m_store->Modify(*member, *key, memo))
                return refuse();
            return Wire(std::string(kStoreAccepted));
        };
    };
    http.Handle("POST", "/tuvo/module-write.php", Pool::Worker, store(true));
    http.Handle("POST", "/tuvo/module-modify.php", Pool::Worker, store(false));

    http.Handle("GET", "/tuvo/module-delete.php", Pool::Worker, [this](const HttpRequest& req) {
        const auto q = ParseParams(QueryOf(req.target));
        if (!q)
            return BadRequest();
        const auto member = m_store->Authenticate(Param(*q, "ID"), Param(*q, "PASS"), Param(*q, "IDKEY"));
        const auto key = ParseMemoKey(Param(*q, "MKEY"));
        const bool deleted = member && key && m_store->Delete(*member, *key);
        return Wire(std::string(deleted ? kStoreAccepted : kStoreRefusedReply));
    });

    // For a load balancer: 200 while the database answers and takes writes (after a failover the
    // old primary still answers, read-only), 503 otherwise. Asked every few seconds,
    // so it writes no log line.
    http.Handle(
        "GET", "/healthz", Pool::Worker,
        [this](const HttpRequest&) {
            return m_storage->Reachable() ? Text(200, "ok\n") : Text(503, "503 Service Unavailable: no database\n");
        },
        false);

    // Pages of the panes and the external browser: no database, answered on the I/O thread.
    http.Handle("GET", "/tuvo/notice.php", Pool::Io, [](const HttpRequest& req) {
        const auto q = ParseParams(QueryOf(req.target));
        return Html(200, NoticePage(q ? Param(*q, "VERSION") : std::string_view{}));
    });
    http.Handle("GET", "/tuvo/link.php", Pool::Io, [](const HttpRequest&) { return Html(200, LinksPage()); });
    http.Handle("GET", "/tuvo/ad.php", Pool::Io, [](const HttpRequest&) { return Html(200, BannerPage()); });
    http.Handle("GET", "/util/help_tuvo.php", Pool::Io, [](const HttpRequest& req) {
        const auto q = ParseParams(QueryOf(req.target));
        return Html(200, HelpPage(q ? Param(*q, "VERSION") : std::string_view{}));
    });

    // Sign-up and password change: browser forms from our UTF-8 pages ('+' is a space there).
    http.Handle("GET", "/login/join.htm", Pool::Io, [](const HttpRequest&) { return Html(200, JoinPage()); });
    http.Handle("POST", "/login/join.php", Pool::Hashing, [this](const HttpRequest& req) {
        if (IsMultipart(req.contentType))
            return Unsupported();
        const auto form = ParseParams(req.body, true);
        const auto page = [](int status, std::string_view heading, std::string_view message) {
            return Html(status, ResultPage(heading, message, "/login/join.htm", "신규가입으로 돌아가기"));
        };
        if (!form)
            return page(400, "가입 실패", "보낸 내용을 읽을 수 없습니다.");
        const std::string_view id = Param(*form, "ID");
        const auto pw = Utf8ToCp949(Param(*form, "PW"));
        const auto pw2 = Utf8ToCp949(Param(*form, "PW2"));
        if (!pw || !pw2)
            return page(400, "가입 실패", "비밀번호에 쓸 수 없는 글자가 있습니다.");
        if (*pw != *pw2)
            return page(400, "가입 실패", "비밀번호와 비밀번호 확인이 서로 다릅니다.");
        switch (m_store->SignUp(id, *pw)) {
        case SignUpResult::Created:
            return Html(200, ResultPage("가입 완료",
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
        return page(400, "가입 실패", "보낸 내용을 읽을 수 없습니다.");
    });

    // Deleted memos and earlier versions, for a member logged in with a browser. A login hashes;
    // the other actions are short database work the hashing pool's spare threads take at once.
    http.Handle("GET", std::string(kHistoryPath), Pool::Worker,
                [this](const HttpRequest& req) { return m_history.Get(req); });
    http.Handle("POST", std::string(kHistoryPath), Pool::Hashing,
                [this](const HttpRequest& req) { return m_history.Post(req); });
    http.Handle("GET", std::string(kHistoryStylePath), Pool::Io,
                [](const HttpRequest&) { return HistoryPage::StyleSheet(); });

    http.Handle("GET", "/login/modify.php", Pool::Io, [](const HttpRequest& req) {
        const auto q = ParseParams(QueryOf(req.target));
        const std::string_view id = q ? Param(*q, "ID") : std::string_view{};
        if (id.empty())
            return Html(400, ResultPage("자기정보변경", "아이디가 없습니다. 투보에서 로그인한 뒤 다시 여세요.",
                                        "/login/join.htm", "신규가입"));
        return Html(200, ProfilePage(id));
    });
    http.Handle("POST", "/login/modify.php", Pool::Hashing, [this](const HttpRequest& req) {
        if (IsMultipart(req.contentType))
            return Unsupported();
        const auto form = ParseParams(req.body, true);
        const std::string id = form ? std::string(Param(*form, "ID")) : std::string();
        const std::string back = "/login/modify.php?ID=" + (IsValidMemberId(id) ? id : std::string());
        const auto page = [&](int status, std::string_view heading, std::string_view message) {
            return Html(status, ResultPage(heading, message, back, "자기정보변경으로 돌아가기"));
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
        switch (m_store->ChangePassword(id, *current, *next, !Param(*form, "ENDSESSIONS").empty(), req.peer)) {
        case ChangeResult::Changed:
            return page(200, "변경 완료", "비밀번호가 바뀌었습니다.");
        case ChangeResult::Refused:
            return page(403, "변경 실패", "아이디 또는 현재 비밀번호가 맞지 않습니다.");
        case ChangeResult::BadPassword:
            return page(400, "변경 실패", "새 비밀번호는 4자에서 128바이트까지입니다.");
        case ChangeResult::BadCharacters:
            return page(400, "변경 실패", kMsgPasswordCharacters);
        case ChangeResult::Throttled:
            return page(429, "변경 실패", kMsgTooManyAttempts);
        }
        return page(400, "변경 실패", "보낸 내용을 읽을 수 없습니다.");
    });
}

} // namespace tuvo::server
