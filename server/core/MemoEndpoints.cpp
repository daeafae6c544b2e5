#include "MemoEndpoints.h"

#include "HttpReplies.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tuvo::server {
namespace {

// The client reads these replies as raw code page 949 bytes; the label is for anyone else looking.
constexpr const char* kWireType = "text/plain; charset=windows-949";
// A list goes out in pieces of about this size, read from the database one after the other.
constexpr std::size_t kListChunkBytes = 32 * 1024;

HttpReply Wire(std::string body) {
    HttpReply reply;
    // Login replies carry session secrets: nothing on the way may keep them.
    reply.headers = {{"Cache-Control", "no-store"}, {"Content-Type", kWireType}};
    reply.body = std::move(body);
    return reply;
}

HttpReply BadRequest() {
    return TextReply(400, "400 Bad Request: malformed %-escape\n");
}

} // namespace

void MemoEndpoints::Route(HttpCore& http) {
    const auto bound = [this](HttpReply (MemoEndpoints::*handler)(const HttpRequest&)) {
        return [this, handler](const HttpRequest& request) {
            return (this->*handler)(request);
        };
    };
    http.Handle("GET", std::string(kLoginPath), Pool::Hashing, bound(&MemoEndpoints::Login));
    http.Handle("GET", std::string(kListPath), Pool::Worker, bound(&MemoEndpoints::List));
    http.Handle("GET", std::string(kReadPath), Pool::Worker, bound(&MemoEndpoints::Read));
    http.Handle("POST", std::string(kWritePath), Pool::Worker,
                [this](const HttpRequest& request) { return Store(request, true); });
    http.Handle("POST", std::string(kModifyPath), Pool::Worker,
                [this](const HttpRequest& request) { return Store(request, false); });
    http.Handle("GET", std::string(kDeletePath), Pool::Worker, bound(&MemoEndpoints::Delete));
}

HttpReply MemoEndpoints::Login(const HttpRequest& request) {
    const auto q = ParseParams(QueryOf(request.target));
    if (!q)
        return BadRequest();
    const auto keys = m_store.Login(Param(*q, "CHKID"), Param(*q, "CHKPASS"), request.peer);
    return Wire(keys ? LoginReply(keys->id, keys->pw, keys->idKey) : std::string(kAuthRefused));
}

// The list is streamed: a member with many long titles never has the whole reply in memory.
HttpReply MemoEndpoints::List(const HttpRequest& request) {
    const auto q = ParseParams(QueryOf(request.target));
    if (!q)
        return BadRequest();
    const auto member = m_store.Authenticate(Param(*q, "ID"), Param(*q, "PASS"), Param(*q, "IDKEY"));
    HttpReply reply = Wire({});
    if (member) {
        // The next piece is read only once the last is sent: a reader that stops holds a piece.
        auto reader = std::make_shared<MemoStore::ListReader>(m_store.ReadList(*member, kListChunkBytes));
        reply.stream = [reader](std::string& out) {
            return reader->Next(out);
        };
        reply.streamOwner = "member " + std::to_string(*member);
    }
    return reply;
}

HttpReply MemoEndpoints::Read(const HttpRequest& request) {
    const auto q = ParseParams(QueryOf(request.target));
    if (!q)
        return BadRequest();
    const auto member = m_store.Authenticate(Param(*q, "ID"), Param(*q, "PASS"), Param(*q, "IDKEY"));
    const auto key = ParseMemoKey(Param(*q, "MKEY"));
    std::optional<StoredMemo> memo;
    if (member && key)
        memo = m_store.Read(*member, *key);
    return Wire(memo ? ReadReply(memo->title, memo->body, memo->colour) : std::string());
}

// Store bodies are the client's one line with raw CR, LF and '=' inside its values: read as they
// stand, never decoded as a browser form.
HttpReply MemoEndpoints::Store(const HttpRequest& request, bool isNew) {
    if (IsMultipart(request.contentType))
        return UnsupportedMediaReply();
    const auto body = ParseStoreBody(request.body);
    if (!body)
        return BadRequest();
    return Wire(std::string(StoreMemo(*body, isNew) ? kStoreAccepted : kStoreRefusedReply));
}

bool MemoEndpoints::StoreMemo(const Params& body, bool isNew) {
    const auto member = m_store.Authenticate(Param(body, "ID"), Param(body, "PASS"), Param(body, "IDKEY"));
    const auto colour = ParseColour(Param(body, "COL"));
    const auto title = body.find("TITLE");
    const auto text = body.find("CONTENTS");
    if (!member || !colour || title == body.end() || text == body.end())
        return false;
    if (!ReadsBackIntact(title->second, text->second))
        return false;
    const StoredMemo memo{title->second, text->second, *colour};
    if (isNew) {
        // A new memo has no key yet; one that names a key is no new memo.
        const auto mkey = Param(body, "MKEY");
        return (mkey.empty() || mkey == "0") && m_store.Write(*member, memo).has_value();
    }
    const auto key = ParseMemoKey(Param(body, "MKEY"));
    return key && m_store.Modify(*member, *key, memo);
}

HttpReply MemoEndpoints::Delete(const HttpRequest& request) {
    const auto q = ParseParams(QueryOf(request.target));
    if (!q)
        return BadRequest();
    const auto member = m_store.Authenticate(Param(*q, "ID"), Param(*q, "PASS"), Param(*q, "IDKEY"));
    const auto key = ParseMemoKey(Param(*q, "MKEY"));
    const bool deleted = member && key && m_store.Delete(*member, *key);
    return Wire(std::string(deleted ? kStoreAccepted : kStoreRefusedReply));
}

} // namespace tuvo::server
