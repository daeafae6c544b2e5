#pragma once

// What the engine's tests share: readable names for the engine's outcomes in failure messages, a
// service configuration pointing at the loopback fake, and MemoDesk, a memo service in miniature
// behind the fake that keeps memos, answers reads, lists and stores as the service does, and can
// lose a store's reply after committing it.

#include "FakeService.h"
#include "MemoProtocol.h"
#include "ServiceConfig.h"
#include "StoreFlow.h"
#include "SyncRules.h"

#include <QStringList>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tuvo::sync {

inline char* toString(StoreStep step) {
    static const char* const names[] = {"StoreOver", "StoreNew",     "AlreadyStored", "Ask",
                                        "KeepBoth",  "KeepForLater", "Refused"};
    return qstrdup(names[static_cast<int>(step)]);
}

inline char* toString(StoreVerdict verdict) {
    static const char* const names[] = {"Stored", "Lost", "Refused"};
    return qstrdup(names[static_cast<int>(verdict)]);
}

inline char* toString(CheckRead::Kind kind) {
    static const char* const names[] = {"Unreachable", "Refused", "Gone", "Found"};
    return qstrdup(names[static_cast<int>(kind)]);
}

inline char* toString(StoreResult::End end) {
    static const char* const names[] = {"Stored", "KeptForLater", "Refused", "BackToPad", "Stopped"};
    return qstrdup(names[static_cast<int>(end)]);
}

} // namespace tuvo::sync

namespace tuvo::test {

// The service's replies to a store.
inline constexpr std::string_view kAccepted = "[OK]";
inline constexpr std::string_view kRefusalReply = "[\xBD\xC7\xC6\xD0]"; // "[실패]"

inline ServiceConfig FakeServiceConfig(const FakeService& fake) {
    ServiceConfig config;
    config.host = "localhost";
    config.connectTo = fake.connectTo();
    return config;
}

// %XX escapes undone; nothing else changes (the service reads a store's values as they stand).
inline std::string PercentDecoded(std::string_view text) {
    const auto hex = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                      : -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// name=value pairs of a query or a store body, values decoded; the first '=' ends a name.
inline std::map<std::string, std::string> FieldsOf(std::string_view text) {
    std::map<std::string, std::string> fields;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos)
            fields[std::string(pair.substr(0, eq))] = PercentDecoded(pair.substr(eq + 1));
        if (amp == std::string_view::npos)
            break;
        text.remove_prefix(amp + 1);
    }
    return fields;
}

// One request as the tests look at it: which endpoint, and every field of its query or body.
struct SeenRequest {
    std::string raw;
    bool post = false;
    std::string path;
    std::map<std::string, std::string> fields;

    explicit SeenRequest(const std::string& request) : raw(request) {
        post = request.rfind("POST ", 0) == 0;
        const std::string target = FakeService::TargetOf(request);
        const auto question = target.find('?');
        path = target.substr(0, question);
        if (post) {
            std::string body = FakeService::BodyOf(request);
            if (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0)
                body.resize(body.size() - 2);
            fields = FieldsOf(body);
        } else if (question != std::string::npos) {
            fields = FieldsOf(std::string_view(target).substr(question + 1));
        }
    }

    [[nodiscard]] std::string Field(const std::string& name) const {
        const auto it = fields.find(name);
        return it == fields.end() ? std::string() : it->second;
    }

    // "read 17", "list", "write", "modify 17": enough to tell the steps of a store apart.
    [[nodiscard]] QString Step() const {
        if (path == kReadPath)
            return QStringLiteral("read ") + QString::fromStdString(Field("MKEY"));
        if (path == kListPath)
            return QStringLiteral("list");
        if (path == kWritePath)
            return QStringLiteral("write");
        if (path == kModifyPath)
            return QStringLiteral("modify ") + QString::fromStdString(Field("MKEY"));
        return QString::fromStdString(path);
    }

    // The login the request was made with.
    [[nodiscard]] Session Login() const { return {Field("ID"), Field("PASS"), Field("IDKEY")}; }
};

inline std::vector<SeenRequest> Seen(const FakeService& fake) {
    std::vector<SeenRequest> seen;
    for (const std::string& raw : fake.Requests())
        seen.emplace_back(raw);
    return seen;
}

inline QStringList Steps(const FakeService& fake) {
    QStringList steps;
    for (const SeenRequest& request : Seen(fake))
        steps << request.Step();
    return steps;
}

// A store request the service's PHP pages would not fill their form fields from.
inline bool UnlabelledStore(const SeenRequest& request) {
    return request.post &&
           request.raw.substr(0, request.raw.find("\r\n\r\n") + 2)
                   .find("\r\nContent-Type: application/x-www-form-urlencoded\r\n") == std::string::npos;
}

class MemoDesk {
public:
    enum class StoreReply {
        Accept,          // store, answer [OK]
        CommitThenCut,   // store, then reset the connection without a word
        CutBeforeCommit, // reset the connection; nothing stored
        Refuse,          // answer [실패]; nothing stored
        GatewayDown,     // a gateway's 503; nothing stored
    };

    explicit MemoDesk(FakeService& fake) {
        fake.SetHandler([this](const std::string& request) { return Answer(request); });
    }

    // A memo at the top of the list (the newest).
    void Put(const std::string& key, const MemoContent& memo) {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_memos, [&key](const Entry& e) { return e.key == key; });
        m_memos.insert(m_memos.begin(), {key, memo});
    }
    void Remove(const std::string& key) {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_memos, [&key](const Entry& e) { return e.key == key; });
    }
    void Change(const std::string& key, const MemoContent& memo) {
        std::lock_guard lock(m_mutex);
        for (Entry& e : m_memos)
            if (e.key == key)
                e.memo = memo;
    }
    [[nodiscard]] std::optional<MemoContent> Get(const std::string& key) const {
        std::lock_guard lock(m_mutex);
        for (const Entry& e : m_memos)
            if (e.key == key)
                return e.memo;
        return std::nullopt;
    }
    [[nodiscard]] std::size_t Count() const {
        std::lock_guard lock(m_mutex);
        return m_memos.size();
    }
    // The key of the newest memo.
    [[nodiscard]] std::string Newest() const {
        std::lock_guard lock(m_mutex);
        return m_memos.empty() ? std::string() : m_memos.front().key;
    }

    void SetStoreReply(StoreReply reply) {
        std::lock_guard lock(m_mutex);
        m_storeReply = reply;
    }
    void SetReadDelay(std::chrono::milliseconds delay) {
        std::lock_guard lock(m_mutex);
        m_readDelay = delay;
    }
    // Reads answered with a reset connection.
    void SetReadsCut(bool cut) {
        std::lock_guard lock(m_mutex);
        m_readsCut = cut;
    }
    // Runs on the fake's thread for every request, before it is answered.
    void OnRequest(std::function<void(const SeenRequest&)> hook) {
        std::lock_guard lock(m_mutex);
        m_onRequest = std::move(hook);
    }

private:
    struct Entry {
        std::string key;
        MemoContent memo;
    };

    FakeService::Reply Answer(const std::string& raw) {
        const SeenRequest request(raw);
        std::function<void(const SeenRequest&)> hook;
        {
            std::lock_guard lock(m_mutex);
            hook = m_onRequest;
        }
        if (hook)
            hook(request);
        std::lock_guard lock(m_mutex);
        if (request.path == kReadPath) {
            FakeService::Reply reply = FakeService::Ok("");
            for (const Entry& e : m_memos)
                if (e.key == request.Field("MKEY"))
                    reply = FakeService::Ok(ReadReply(e.memo));
            if (m_readsCut) {
                reply.bytes.clear();
                reply.then = FakeService::Reply::Then::Reset;
            }
            reply.delay = m_readDelay;
            return reply;
        }
        if (request.path == kListPath) {
            std::string list;
            for (const Entry& e : m_memos)
                list += ">z<[msubject!]" + e.memo.title + "[/msubject!]>z<>z<[mdate!]2024-06-01[/mdate!]>z<" +
                        ">z<[mkey!]" + e.key + "[/mkey!]>z<>z<[mcol!]" + e.memo.color + "[/mcol!]>z<" +
                        std::string(kListSeparator) + "\r\n";
            return FakeService::Ok(list);
        }
        if (request.path == kWritePath || request.path == kModifyPath)
            return Store(request);
        return FakeService::Status("HTTP/1.1 404 Not Found", "");
    }

    // Under m_mutex.
    FakeService::Reply Store(const SeenRequest& request) {
        FakeService::Reply cut;
        cut.then = FakeService::Reply::Then::Reset;
        switch (m_storeReply) {
        case StoreReply::CutBeforeCommit:
            return cut;
        case StoreReply::Refuse:
            return FakeService::Ok(kRefusalReply);
        case StoreReply::GatewayDown:
            return FakeService::Status("HTTP/1.1 503 Service Unavailable", "");
        case StoreReply::Accept:
        case StoreReply::CommitThenCut:
            break;
        }
        const MemoContent memo{request.Field("TITLE"), request.Field("CONTENTS"), request.Field("COL")};
        if (request.path == kWritePath) {
            m_memos.insert(m_memos.begin(), {std::to_string(m_nextKey++), memo});
        } else {
            auto it = std::find_if(m_memos.begin(), m_memos.end(),
                                   [&request](const Entry& e) { return e.key == request.Field("MKEY"); });
            if (it == m_memos.end())
                return FakeService::Ok(kRefusalReply);
            it->memo = memo;
        }
        return m_storeReply == StoreReply::CommitThenCut ? cut : FakeService::Ok(kAccepted);
    }

    static std::string ReadReply(const MemoContent& memo) {
        const std::string close(kReadClose);
        return std::string(kReadTitle) + memo.title + close + " " + std::string(kReadContent) + memo.body + close +
               " " + std::string(kReadColor) + memo.color + close;
    }

    mutable std::mutex m_mutex;
    std::vector<Entry> m_memos;
    int m_nextKey = 100;
    StoreReply m_storeReply = StoreReply::Accept;
    std::chrono::milliseconds m_readDelay{0};
    bool m_readsCut = false;
    std::function<void(const SeenRequest&)> m_onRequest;
};

} // namespace tuvo::test
