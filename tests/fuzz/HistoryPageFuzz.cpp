// The history page's Get and Post on a real SQLite store (in memory, made anew for every input):
// two members, each with a memo that has a version, a deleted memo and a web session; then a few
// browser requests built from the input, right and wrong tokens, cookies, origins and forms mixed.
// A 303 (the only answer that does something) comes only to a POST from the page's own site whose
// form carries the token of its cookie: a live session's, or for a login the login cookie's and the
// right password; anything else leaves every memo, version and deleted memo as it was. After a 303
// the store holds exactly what the action says for the session's own member (a restore of one of
// its deleted memos, a revert of one of its memos to one of its versions) and the other member's
// holdings are untouched: a key of another member's works as one that does not exist. A request
// another site had a browser send is refused with 403 (a GET that only followed a link gets the
// login form and nothing of a member); every reply carries the page's guarding headers, and every
// cookie it sets holds letters and digits only.
#include "FuzzCheck.h"
#include "HistoryModel.h"
#include "HistoryPage.h"
#include "MemoStore.h"
#include "Secrets.h"
#include "SqliteStorage.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace tuvo::server;
using tuvo::fuzz::FromAnotherSite;

constexpr std::string_view kHost = "memo.example";

struct Member {
    std::string id;
    std::string password;
    long long row = 0;
    long long live = 0;    // a memo with one version
    long long version = 0; // that version
    long long trashed = 0; // a deleted memo
    std::string token;     // a web session's cookie
};

// A memo as the page may change it: where it is, its key (and a version's id) and its text.
struct Memo {
    long long key = 0;
    long long version = 0;
    std::string title;
    std::string body;
    int colour = 0;
    bool operator==(const Memo&) const = default;
    auto operator<=>(const Memo&) const = default;
};

// Everything a request can change of one member: live memos, the trash and kept versions.
struct Holdings {
    std::vector<Memo> live;
    std::vector<Memo> trash;
    std::vector<Memo> versions;
    bool operator==(const Holdings&) const = default;
};

// Both members' holdings, in member order.
using Snapshot = std::vector<Holdings>;

const Memo* Find(const std::vector<Memo>& memos, std::string_view key) {
    for (const Memo& m : memos)
        if (std::to_string(m.key) == key)
            return &m;
    return nullptr;
}

// What the store must hold after the page said (303) that it did the action for a member: a
// restore moves that member's deleted memo back among its live ones; a revert makes the version
// the memo's text and keeps the text it replaces as a version of the memo, under an id not seen
// before. Any other member's holdings stay exactly as they were. Empty when the action could not
// have been done for this member, so a 303 for it is wrong.
std::optional<Snapshot> Done(const Snapshot& before, const Snapshot& after, std::size_t member, std::string_view action,
                             std::string_view key, std::string_view version) {
    Snapshot expected = before;
    Holdings& mine = expected[member];
    if (action == "restore") {
        const Memo* deleted = Find(mine.trash, key);
        if (deleted == nullptr)
            return std::nullopt;
        Memo back = *deleted;
        std::erase(mine.trash, back);
        mine.live.push_back(back);
    } else if (action == "revert") {
        const Memo* live = Find(mine.live, key);
        const auto kept = std::find_if(mine.versions.begin(), mine.versions.end(), [&](const Memo& v) {
            return std::to_string(v.version) == version && std::to_string(v.key) == key;
        });
        if (live == nullptr || kept == mine.versions.end())
            return std::nullopt;
        Memo now = *live;
        Memo taken = *kept;
        mine.versions.erase(kept);
        for (Memo& m : mine.live)
            if (m.key == now.key)
                m = {now.key, 0, taken.title, taken.body, taken.colour};
        // The replaced text is kept under the one new id the store gave it.
        const Holdings& got = after[member];
        const auto added = std::find_if(got.versions.begin(), got.versions.end(), [&](const Memo& v) {
            return std::none_of(before[member].versions.begin(), before[member].versions.end(),
                                [&](const Memo& old) { return old.version == v.version; });
        });
        if (added == got.versions.end())
            return std::nullopt;
        mine.versions.push_back({now.key, added->version, now.title, now.body, now.colour});
    }
    for (Holdings& h : expected) {
        std::sort(h.live.begin(), h.live.end());
        std::sort(h.trash.begin(), h.trash.end());
        std::sort(h.versions.begin(), h.versions.end());
    }
    return expected;
}

StoreClock FixedClock() {
    return [] {
        return std::chrono::system_clock::time_point(std::chrono::hours(24 * 20'000));
    };
}

// The database every input starts from, made once and copied for each input: every input meets
// the same members, memos and sessions, and none pays for the schema and the sign-ups. On tmpfs
// where there is one, so that the commits' syncs cost nothing.
class Template {
public:
    Template() {
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
        m_folder = base / ("tuvo-fuzz-history-" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
        {
            SqliteStorage storage(path().string(), 1);
            MemoStore store(
                storage, MinimumCost(), {}, [](std::string_view) {}, FixedClock());
            m_members = {Add(store, "kim", "password1"), Add(store, "lee", "password2")};
        }
    }
    ~Template() { std::filesystem::remove_all(m_folder); }

    [[nodiscard]] std::filesystem::path path() const { return m_folder / "template.db"; }
    [[nodiscard]] std::filesystem::path work() const { return m_folder / "input.db"; }
    [[nodiscard]] const std::vector<Member>& members() const { return m_members; }

private:
    static Member Add(MemoStore& store, const std::string& id, const std::string& password) {
        Member m;
        m.id = id;
        m.password = password;
        TUVO_FUZZ_CHECK(store.SignUp(id, password) == SignUpResult::Created);
        m.token = store.LoginWeb(id, password, "192.0.2.1").token;
        m.row = store.AuthenticateWeb(m.token).value().member;
        m.live = store.Write(m.row, {"<b>" + id + "</b>", "first & <i>", 2}).value();
        TUVO_FUZZ_CHECK(store.Modify(m.row, m.live, {"now", "second", 3}));
        m.version = store.History(m.row, m.live).value().versions.at(0).id;
        m.trashed = store.Write(m.row, {"gone", "\"deleted\"", 5}).value();
        TUVO_FUZZ_CHECK(store.Delete(m.row, m.trashed));
        return m;
    }

    std::filesystem::path m_folder;
    std::vector<Member> m_members;
};

// One input's store: a fresh copy of the template.
class World {
public:
    explicit World(const Template& from)
        : m_members(from.members()), m_storage(Fresh(from), 1),
          m_store(
              m_storage, MinimumCost(), {}, [](std::string_view) {}, FixedClock()),
          m_page(m_store) {}

    HistoryPage& page() { return m_page; }
    MemoStore& store() { return m_store; }
    const std::vector<Member>& members() const { return m_members; }

    Snapshot Take() {
        Snapshot s;
        for (const Member& m : m_members) {
            const MemberExport all = m_store.Export(m.row);
            const auto memos = [](const std::vector<MemberExport::Memo>& from) {
                std::vector<Memo> out;
                for (const MemberExport::Memo& e : from)
                    out.push_back({e.key, e.version, e.memo.title, e.memo.body, e.memo.colour});
                std::sort(out.begin(), out.end());
                return out;
            };
            s.push_back({memos(all.memos), memos(all.trash), memos(all.versions)});
        }
        return s;
    }

private:
    static std::string Fresh(const Template& from) {
        for (const char* suffix : {"-wal", "-shm"})
            std::filesystem::remove(from.work().string() + suffix);
        std::filesystem::copy_file(from.path(), from.work(), std::filesystem::copy_options::overwrite_existing);
        return from.work().string();
    }

    std::vector<Member> m_members;
    SqliteStorage m_storage;
    MemoStore m_store;
    HistoryPage m_page;
};

// A form value as a browser posts it: letters and digits raw, a space as '+', the rest %XX.
std::string FormEncoded(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b))
            out += c;
        else if (c == ' ')
            out += '+';
        else
            out += {'%', kHex[b >> 4], kHex[b & 0x0F]};
    }
    return out;
}

std::string Pick(FuzzedDataProvider& input, const std::vector<std::string>& choices) {
    const std::size_t at = input.ConsumeIntegralInRange<std::size_t>(0, choices.size());
    return at < choices.size() ? choices[at] : input.ConsumeRandomLengthString(40);
}

// A browser request to the page: right and wrong tokens, cookies, origins and forms, or bytes.
HttpRequest Build(FuzzedDataProvider& input, const World& world, const std::vector<std::string>& ended,
                  const std::string& loginToken) {
    const Member& kim = world.members()[0];
    const Member& lee = world.members()[1];
    HttpRequest r;
    r.method = input.ConsumeBool() ? "POST" : "GET";
    r.host = input.ConsumeIntegralInRange(0, 7) == 0 ? "evil.example" : std::string(kHost);
    r.origin = Pick(input, {"", "http://memo.example", "HTTPS://Memo.Example", "null", "http://evil.example",
                            "http://memo.example:8080", "http://memo.example.evil.example"});
    r.secFetchSite = Pick(input, {"", "same-origin", "none", "same-site", "cross-site", "Cross-Site"});
    r.secure = input.ConsumeBool();
    r.peer = "198.51.100.7";

    const std::vector<std::string> sessions = {
        kim.token, lee.token, ended.empty() ? "" : ended.back(), RandomToken(32), "", kim.token + " ", kim.token + "x"};
    const std::vector<std::string> logins = {loginToken, "", "a b", std::string(200, 'a')};
    for (int i = input.ConsumeIntegralInRange(0, 4); i > 0; --i) {
        std::string pair;
        switch (input.ConsumeIntegralInRange(0, 3)) {
        case 0:
            pair = std::string(kSessionCookie) + "=" + Pick(input, sessions);
            break;
        case 1:
            pair = std::string(kLoginCookie) + "=" + Pick(input, logins);
            break;
        case 2:
            pair = input.ConsumeRandomLengthString(60);
            break;
        default:
            pair = "theme=dark";
            break;
        }
        r.cookie += (r.cookie.empty() ? "" : input.PickValueInArray({"; ", ";", ";\t "})) + pair;
    }

    const std::string k = std::to_string(kim.live);
    r.target = "/login/history.php";
    if (input.ConsumeBool())
        r.target += "?" + Pick(input, {"MKEY=" + k, "MKEY=" + std::to_string(lee.live), "done=restored",
                                       "MKEY=" + std::to_string(kim.trashed), "MKEY=%zz"});
    if (r.method == "GET")
        return r;
    if (input.ConsumeIntegralInRange(0, 7) == 0) {
        r.body = input.ConsumeRandomLengthString(300);
        return r;
    }
    const std::string loginCookie(CookieValue(r.cookie, kLoginCookie));
    const std::string fields[][2] = {
        {"ACTION", Pick(input, {"login", "logout", "restore", "revert"})},
        {"CSRF", Pick(input, {MemoStore::CsrfToken(kim.token), MemoStore::CsrfToken(lee.token),
                              MemoStore::CsrfToken(loginToken), MemoStore::CsrfToken(loginCookie), ""})},
        {"ID", Pick(input, {"kim", "KIM", "lee", ""})},
        {"PW", Pick(input, {"password1", "password2", "password 1"})},
        {"MKEY", Pick(input, {k, std::to_string(kim.trashed), std::to_string(lee.live), std::to_string(lee.trashed),
                              "0", "-1", k + "0"})},
        {"VERSION", Pick(input, {std::to_string(kim.version), std::to_string(lee.version), "0"})}};
    for (const auto& [name, value] : fields)
        if (input.ConsumeIntegralInRange(0, 5) != 0) // else left out
            r.body += (r.body.empty() ? "" : "&") + name + "=" + FormEncoded(value);
    return r;
}

std::string_view Header(const HttpReply& reply, std::string_view name) {
    for (const auto& [field, value] : reply.headers)
        if (field == name)
            return value;
    return {};
}

bool IsToken(std::string_view text) {
    return !text.empty() && text.size() <= 128 &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

bool RightPassword(const World& world, std::string_view id, std::string_view password) {
    for (const Member& m : world.members())
        if (tuvo::fuzz::Lowered(id) == m.id && password == m.password)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Template kTemplate;
    FuzzedDataProvider input(data, size);
    World world(kTemplate);
    const std::string loginToken = RandomToken(32);
    std::vector<std::string> ended;
    Snapshot state = world.Take();
    for (int i = input.ConsumeIntegralInRange(1, 6); i > 0 && input.remaining_bytes() > 0; --i) {
        const HttpRequest r = Build(input, world, ended, loginToken);
        // What the page reads from the request, by the readers the other harnesses check.
        const bool post = r.method == "POST";
        const std::string session(CookieValue(r.cookie, kSessionCookie));
        const std::string login(CookieValue(r.cookie, kLoginCookie));
        const Params form = ParseParams(r.body, true).value_or(Params{});
        const std::string_view action = Param(form, "ACTION");
        const std::string_view csrf = Param(form, "CSRF");
        const bool crossSite = FromAnotherSite(r.origin, r.host, r.secFetchSite, r.secure);
        const bool otherOrigin = FromAnotherSite(r.origin, r.host, {}, r.secure);
        const auto sessionOf = IsToken(session) ? world.store().AuthenticateWeb(session) : std::nullopt;
        const bool liveSession = sessionOf.has_value();

        const HttpReply reply = post ? world.page().Post(r) : world.page().Get(r);

        TUVO_FUZZ_CHECK(Header(reply, "Cache-Control") == "no-store");
        TUVO_FUZZ_CHECK(Header(reply, "X-Frame-Options") == "DENY");
        TUVO_FUZZ_CHECK(Header(reply, "Content-Security-Policy").starts_with("default-src 'none'"));
        for (const auto& [field, value] : reply.headers)
            if (field == "Set-Cookie")
                TUVO_FUZZ_CHECK(tuvo::fuzz::IsPageCookie(value, r.secure));
        // Another site's request: refused, or for a GET that only followed a link the login form.
        const bool memberShown = reply.body.find("id=\"account\"") != std::string::npos;
        if (post ? crossSite : otherOrigin)
            TUVO_FUZZ_CHECK(reply.status == 403);
        if (crossSite || !liveSession)
            TUVO_FUZZ_CHECK(!memberShown);
        if (!post && !crossSite && liveSession)
            TUVO_FUZZ_CHECK(memberShown || reply.status == 404);

        const Snapshot now = world.Take();
        if (reply.status != 303) {
            TUVO_FUZZ_CHECK(now == state);
            continue;
        }
        // Done: only for the page's own form with the token of its cookie.
        TUVO_FUZZ_CHECK(post && !crossSite);
        TUVO_FUZZ_CHECK(Header(reply, "Location").starts_with("/login/history.php"));
        if (action == "login") {
            TUVO_FUZZ_CHECK(IsToken(login) && csrf == MemoStore::CsrfToken(login));
            TUVO_FUZZ_CHECK(RightPassword(world, Param(form, "ID"), Param(form, "PW")));
        } else {
            TUVO_FUZZ_CHECK(liveSession && csrf == MemoStore::CsrfToken(session));
        }
        if (action == "logout") {
            TUVO_FUZZ_CHECK(!world.store().AuthenticateWeb(session));
            ended.push_back(session);
        }
        // Exactly what the action says, for the session's own member and nobody else.
        std::size_t member = 0;
        while (action != "login" && world.members()[member].row != sessionOf->member)
            ++member;
        const auto expected = Done(state, now, member, action, Param(form, "MKEY"), Param(form, "VERSION"));
        TUVO_FUZZ_CHECK(expected && *expected == now);
        state = now;
    }
    return 0;
}
