// tuvo-fake-service: a small memo service on a loopback port for tests that run the real tuvo
// binary. One member, memos kept in memory, every request logged to standard output.
//
//   tuvo-fake-service --port 28517 [--id tester] [--password secret]
#include <httplib.h>

#include <iconv.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

// List() ends each memo's record with this marker and a CR LF, which is what tells one record from
// the next.
const std::string kSeparator = "==0058==forverlover==::";

// Fields hold text as the bytes that go on the wire: the seeded memos are converted once by
// Cp949(), stored ones stay as the client sent them after percent-decoding, and replies copy them
// unchanged.
struct Memo {
    std::string key;
    std::string subject;
    std::string date;
    std::string color;
    std::string body;
};

// Code page 949 bytes of UTF-8 text.
std::string Cp949(std::string_view utf8) {
    iconv_t cd = iconv_open("CP949", "UTF-8");
    // Oversized on purpose, then cut to what iconv wrote: a two-syllable Hangul word is 6 bytes of
    // UTF-8, so out starts at 16, 4 bytes are written, dstLeft ends at 12 and the resize leaves 4.
    std::string out(utf8.size() * 2 + 4, '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t inLeft = utf8.size();
    char* dst = out.data();
    std::size_t dstLeft = out.size();
    iconv(cd, &in, &inLeft, &dst, &dstLeft);
    iconv_close(cd);
    out.resize(out.size() - dstLeft);
    return out;
}

// Returns -1 for a character that is no hex digit, so a caller can test both digits of an escape
// before combining them.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// A '%' without two hex digits after it is kept as it stands, and '+' stays a plus sign rather
// than becoming a space.
std::string PercentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bounds test comes first so that neither digit is read past the end: in "%41" the
        // last digit is at index 2 of 3 and passes, while "%4" fails and is copied literally.
        if (text[i] == '%' && i + 2 < text.size() + 0 && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The store body: name=value pairs split at '&' (escaped inside titles and texts), each value
// split off at its first '='.
std::map<std::string, std::string> StoreFields(std::string_view body) {
    // Raw line ends after the last pair would otherwise become part of its value. This runs before
    // decoding, so an escaped %0D%0A at the end of a text survives.
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r'))
        body.remove_suffix(1);
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    // Start may equal the size, for an empty body or after a final '&'; that gives one empty pair,
    // which has no '=' and is skipped. When no '&' is left, end is the size and start passes it,
    // ending the loop.
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string_view::npos)
            end = body.size();
        const std::string_view pair = body.substr(start, end - start);
        const std::size_t eq = pair.find('=');
        // Decoding after the split keeps an escaped '&' inside its value: "TITLE=a%26b=c" gives
        // TITLE the value "a&b=c". A repeated name keeps its last value.
        if (eq != std::string_view::npos)
            fields[std::string(pair.substr(0, eq))] = PercentDecoded(pair.substr(eq + 1));
        start = end + 1;
    }
    return fields;
}

// Both strings go in unescaped, so the text can carry its own markup.
std::string Page(const char* title, const char* text) {
    return std::string("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>") + title +
           "</title></head><body style=\"margin:2px;font:12px sans-serif\">" + text + "</body></html>";
}

class MemoStore {
public:
    MemoStore(std::string id, std::string password) : m_id(std::move(id)), m_password(std::move(password)) {
        // The seeded memos get the keys 101, 102 and 103 in this order, so the first one a client
        // writes is 104.
        Add(Cp949("장보기"), "2024-05-01", "2", Cp949("우유\r\n빵"));
        Add(Cp949("회의 준비"), "2024-05-02", "4", Cp949("자료 세 부"));
        Add("Hello", "2024-05-03", "1", "first memo");
    }

    // The reply hands out a fixed token in the PW field, not the password. Later requests must
    // send that token as PASS, together with IDKEY, to get through Allowed().
    std::string Login(const std::string& id, const std::string& password) const {
        if (id != m_id || password != m_password)
            return "AUTH[NO]";
        return "AUTH[OK]ID[" + m_id + "]PW[" + kToken + "]IDKEY[" + kKey + "]";
    }

    bool Allowed(const std::string& id, const std::string& pass, const std::string& key) const {
        return id == m_id && pass == kToken && key == kKey;
    }

    // An empty store gives an empty string, the same body the list handler sends to a refused
    // caller.
    std::string List() {
        std::lock_guard lock(m_mutex);
        std::string reply;
        for (const Memo& m : m_memos) {
            reply += ">z<[msubject!]" + m.subject + "[/msubject!]>z<>z<[mdate!]" + m.date + "[/mdate!]>z<>z<[mkey!]" +
                     m.key + "[/mkey!]>z<>z<[mcol!]" + m.color + "[/mcol!]>z<" + kSeparator + "\r\n";
        }
        return reply;
    }

    // An unknown key gives an empty reply rather than an error text.
    std::string Read(const std::string& key) {
        std::lock_guard lock(m_mutex);
        for (const Memo& m : m_memos) {
            if (m.key == key)
                return "brenvash-20f-title[" + m.subject + "]newxhs;zqeq brenvash-20f-content[" + m.body +
                       "]newxhs;zqeq brenvash-20f-color[" + m.color + "]newxhs;zqeq";
        }
        return {};
    }

    // Replaces the memo with this key, leaving its key and date alone; key "0" or an unknown key
    // appends a new memo with a fixed date, so test results don't depend on the clock.
    void Store(const std::string& key, const std::string& color, const std::string& title, const std::string& body) {
        std::lock_guard lock(m_mutex);
        for (Memo& m : m_memos) {
            if (m.key == key && key != "0") {
                m.subject = title;
                m.color = color;
                m.body = body;
                return;
            }
        }
        // The lock is already held and std::mutex is not recursive, so calling Add() here would
        // lock it twice.
        AddLocked(title, "2024-06-01", color, body);
    }

    void Delete(const std::string& key) {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_memos, [&](const Memo& m) { return m.key == key; });
    }

private:
    void Add(std::string subject, std::string date, std::string color, std::string body) {
        std::lock_guard lock(m_mutex);
        AddLocked(std::move(subject), std::move(date), std::move(color), std::move(body));
    }
    // The caller must hold m_mutex, which guards both the list and the key counter.
    void AddLocked(std::string subject, std::string date, std::string color, std::string body) {
        m_memos.push_back(
            {std::to_string(++m_lastKey), std::move(subject), std::move(date), std::move(color), std::move(body)});
    }

    inline static const std::string kToken = "pw-token";
    inline static const std::string kKey = "idkey-1";
    std::string m_id;
    std::string m_password;
    // httplib runs handlers on a pool of threads, so the memos need a lock. The id and password
    // don't change after construction and are read without it.
    std::mutex m_mutex;
    std::vector<Memo> m_memos;
    // Only ever counts up, so the key of a deleted memo is not given out again.
    int m_lastKey = 100;
};

// The path comes without its query, and a body is logged by size alone, so credentials and memo
// texts stay out of the output.
void Log(const httplib::Request& req) {
    if (req.method == "POST")
        std::printf("%s %s %zu bytes\n", req.method.c_str(), req.path.c_str(), req.body.size());
    else
        std::printf("%s %s\n", req.method.c_str(), req.path.c_str());
    // Output to a pipe is buffered in blocks; without the flush a test reading it would not see
    // the line in time.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[]) {
    int port = 0;
    std::string id = "tester";
    std::string password = "secret";
    // Options are read in pairs: an unknown one is skipped along with its value, and a last option
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        if (option == "--port")
            port = std::atoi(argv[i + 1]);
        else if (option == "--id")
            id = argv[i + 1];
        else if (option == "--password")
            password = argv[i + 1];
    }
    // Catches a missing --port as well as a value that is not a number, for which atoi gives 0.
    if (port <= 0) {
        std::fprintf(stderr, "usage: %s --port N [--id ID] [--password PW]\n", argv[0]);
        return 2;
    }

    // Declared before the server because the handlers hold references to it, so it must outlive
    // them.
    MemoStore store(id, password);
    httplib::Server server;
    // httplib's own choice, SO_REUSEPORT alone, leaves TIME_WAIT sockets that keep a later
    // SO_REUSEADDR bind of the same port (the real service, in the next test) failing for a minute.
    server.set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_logger([](const httplib::Request& req, const httplib::Response&) { Log(req); });
    const auto param = [](const httplib::Request& req, const char* name) {
        return req.get_param_value(name);
    };
    const auto allowed = [&](const httplib::Request& req) {
        return store.Allowed(param(req, "ID"), param(req, "PASS"), param(req, "IDKEY"));
    };
    const auto text = [](httplib::Response& res, const std::string& body) {
        res.set_content(body, "text/html; charset=euc-kr");
    };

    server.Get("/tuvo/module-login.php", [&](const httplib::Request& req, httplib::Response& res) {
        text(res, store.Login(param(req, "CHKID"), param(req, "CHKPASS")));
    });
    server.Get("/tuvo/module-list.php", [&](const httplib::Request& req, httplib::Response& res) {
        text(res, allowed(req) ? store.List() : std::string());
    });
    server.Get("/tuvo/module-read.php", [&](const httplib::Request& req, httplib::Response& res) {
        text(res, allowed(req) ? store.Read(param(req, "MKEY")) : std::string());
    });
    // Answers OK whether or not a memo was removed.
    server.Get("/tuvo/module-delete.php", [&](const httplib::Request& req, httplib::Response& res) {
        if (allowed(req))
            store.Delete(param(req, "MKEY"));
        text(res, "OK");
    });
    const auto storeHandler = [&](const httplib::Request& req, httplib::Response& res) {
        // Not const, because operator[] adds an empty string for a missing field; a request
        // without PASS or IDKEY is therefore refused instead of throwing.
        auto fields = StoreFields(req.body);
        if (!store.Allowed(fields["ID"], fields["PASS"], fields["IDKEY"])) {
            // The refusal goes out with the ordinary success status, so a client has to read the
            // body to tell it from "[OK]".
            std::string refused = "[";
            refused += Cp949("실패");
            refused += ']';
            text(res, refused);
            return;
        }
        // The write path ignores any MKEY sent and always adds a memo; the modify path uses the
        // one it is given.
        const std::string key = req.path == "/tuvo/module-write.php" ? "0" : fields["MKEY"];
        store.Store(key, fields["COL"], fields["TITLE"], fields["CONTENTS"]);
        text(res, "[OK]");
    };
    server.Post("/tuvo/module-write.php", storeHandler);
    server.Post("/tuvo/module-modify.php", storeHandler);

    const auto page = [&](const char* path, const char* title, const char* body) {
        // The pointers are captured by value because the parameters of page are gone by the time a
        // request arrives; the literals they point to last for the whole run.
        server.Get(path, [title, body](const httplib::Request&, httplib::Response& res) {
            res.set_content(Page(title, body), "text/html; charset=utf-8");
        });
    };
    page("/tuvo/notice.php", "notice", "<b>공지사항</b><br>투보 시험 서비스입니다.");
    page("/tuvo/link.php", "links", "<b>링크</b><br><a href=\"/login/join.htm\">가입</a>");
    page("/tuvo/ad.php", "banner",
         "<div style=\"background:#ffe080;height:34px;text-align:center;line-height:34px\">광고 자리</div>");
    page("/login/join.htm", "join", "가입");
    page("/login/modify.php", "profile", "정보 변경");
    page("/util/help_tuvo.php", "help", "투보란?");

    std::printf("listening on 127.0.0.1:%d\n", port);
    std::fflush(stdout);
    // Blocks while serving, and returns false when the port cannot be bound; that exits with 1,
    // apart from the 2 for wrong usage.
    if (!server.listen("127.0.0.1", port)) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    return 0;
}
