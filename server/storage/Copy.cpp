/*
 * Copies one storage into another, empty one and checks the result by row counts and digests.
 * Survey does all the reading: with sinks it imports each page while counting it, without them it
 * only counts, so the copy and both later readings are tallied by the same code. CopyDatabase
 * refuses a target that holds anything, copies, reserves the keys, then compares the first tally
 * with a fresh one of the target and another of the source. RunCopy wraps this for the command
 * line and turns exceptions into messages and an exit status.
 */
#include "Copy.h"

#include "PgConninfo.h"

#include <sodium.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <stdexcept>

namespace tuvo::server {
namespace {

// Memos, versions and deleted memos are read a few at a time: each may hold a megabyte.
constexpr std::size_t kMemberPage = 500;
constexpr std::size_t kMemoPage = 64;
constexpr std::size_t kSessionPage = 500;

// Every field length-prefixed, so that no two different rows hash the same bytes.
class RowHash {
public:
    RowHash() { crypto_generichash_init(&m_state, nullptr, 0, kBytes); }
    RowHash& Field(std::string_view bytes) {
        // The length goes in first: "ab","c" gives 2 ab 1 c and "a","bc" gives 1 a 2 bc, where the
        // bare bytes would be abc for both.
        Field(static_cast<long long>(bytes.size()));
        crypto_generichash_update(&m_state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        return *this;
    }
    // Shifts the bytes out lowest first, so the digest does not depend on the machine's byte
    // order: 258 becomes 02 01 and six zeros. The cast to unsigned makes a negative value eight
    // well-defined bytes too.
    RowHash& Field(long long value) {
        unsigned char raw[8];
        for (int i = 0; i < 8; ++i)
            raw[i] = static_cast<unsigned char>(static_cast<unsigned long long>(value) >> (8 * i));
        crypto_generichash_update(&m_state, raw, sizeof raw);
        return *this;
    }
    // Finishes the hash, so one RowHash serves exactly one row. The bytes argument is the caller's
    // count of content for the report and does not go into the hash.
    void AddTo(RowDigest& digest, long long bytes) {
        unsigned char out[kBytes];
        crypto_generichash_final(&m_state, out, kBytes);
        for (int word = 0; word < 4; ++word) {
            unsigned long long value = 0;
            for (int i = 0; i < 8; ++i)
                value |= static_cast<unsigned long long>(out[word * 8 + i]) << (8 * i);
            // Addition makes the order of rows irrelevant, and unlike XOR it does not let a row
            // that appears twice cancel itself out.
            digest.sum[word] += value; // wraps: a sum modulo 2^64 per word
        }
        ++digest.rows;
        digest.bytes += bytes;
    }

private:
    // Must stay 32: AddTo splits the hash into the four 8-byte words of RowDigest::sum.
    static constexpr std::size_t kBytes = 32;
    crypto_generichash_state m_state{};
};

// A live memo's columns, and a deleted one's.
RowHash& MemoFields(RowHash&& hash, const MemoData& m) {
    // Returns a reference to the caller's temporary, which lives only to the end of the full
    // expression: finish the chain with AddTo in the same statement.
    return hash.Field(m.key).Field(m.member).Field(m.title).Field(m.body).Field(m.colour).Field(m.date).Field(m.stored);
}

// Probes each table for a single row and stops at the first that has one, leaving its name in
// what, which must come in empty. The key counter is tested last, as it can have moved on although
// no row is left.
bool Empty(Storage& storage, std::string& what) {
    if (!storage.Members(0, 1).empty())
        what = "members";
    else if (!storage.Memos(0, 1).empty())
        what = "memos";
    else if (!storage.AllVersions(0, 1).empty())
        what = "versions";
    else if (!storage.AllTrash(0, 1).empty())
        what = "deleted memos";
    else if (!storage.Sessions({}, 1).empty())
        what = "sessions";
    else if (storage.LastKey() != 0)
        what = "memo keys handed out already";
    return what.empty();
}

// Where the rows read go: each table's pages in turn (an empty one drops them).
struct Sinks {
    std::function<void(std::vector<MemberData>&)> members;
    std::function<void(std::vector<MemoData>&)> memos;
    std::function<void(std::vector<VersionData>&)> versions;
    std::function<void(std::vector<TrashData>&)> trash;
    std::function<void(std::vector<SessionData>&)> sessions;
};

// Every row of one table, a page at a time in key order: read(after) gives the page after a key,
// keyOf a row's key. Each row is counted into digest before its page goes to sink.
template <class Read, class KeyOf, class Row>
void Walk(const Read& read, const KeyOf& keyOf, RowDigest& digest, const std::function<void(std::vector<Row>&)>& sink) {
    // Starts after key 0 and stops at an empty page, not at a short one: 130 memos in pages of 64
    // come as 64, 64 and 2, then one more read ends the loop.
    for (std::vector<Row> page = read(0); !page.empty();) {
        for (const auto& row : page)
            digest.Add(row);
        // Taken before the sink runs, since the sink gets the page by mutable reference and may
        // move its rows away.
        const long long after = keyOf(page.back());
        if (sink)
            sink(page);
        page = read(after);
    }
}

// Reads every row of storage, handing each page on to sinks. Members come first, as every other
// row names one.
CopyTally Survey(Storage& storage, long long liveSince, const Sinks& sinks = {}) {
    CopyTally tally;
    Walk([&](long long after) { return storage.Members(after, kMemberPage); }, [](const MemberData& m) { return m.id; },
         tally.members, sinks.members);
    Walk([&](long long after) { return storage.Memos(after, kMemoPage); }, [](const MemoData& m) { return m.key; },
         tally.memos, sinks.memos);
    Walk([&](long long after) { return storage.AllVersions(after, kMemoPage); },
         [](const VersionData& v) { return v.version.id; }, tally.versions, sinks.versions);
    Walk([&](long long after) { return storage.AllTrash(after, kMemoPage); },
         [](const TrashData& t) { return t.memo.key; }, tally.trash, sinks.trash);
    // Sessions are paged by a text key and filtered by age, so they have their own loop instead of
    // Walk.
    for (auto page = storage.Sessions({}, kSessionPage); !page.empty();) {
        // Copied before the loop below moves the rows out of the page. It comes from the
        // unfiltered page, so a page of ended sessions still moves the reading on.
        const std::string after = page.back().pwDigest;
        std::vector<SessionData> live;
        for (auto& s : page) {
            // A session last used exactly at liveSince still counts as live.
            if (s.lastUsed < liveSince) {
                ++tally.expiredSessions;
                continue;
            }
            // Hashed before the move, which would leave its strings unspecified.
            tally.sessions.Add(s);
            live.push_back(std::move(s));
        }
        if (sinks.sessions && !live.empty())
            sinks.sessions(live);
        page = storage.Sessions(after, kSessionPage);
    }
    tally.lastKey = storage.LastKey();
    return tally;
}

std::string Mismatch(std::string_view what, const RowDigest& expected, const RowDigest& found) {
    return std::string(what) + ": " + std::to_string(expected.rows) + " rows (" + std::to_string(expected.bytes) +
           " bytes, checksum " + expected.Hex() + ") against " + std::to_string(found.rows) + " rows (" +
           std::to_string(found.bytes) + " bytes, checksum " + found.Hex() + ")";
}

// Collects every difference before throwing, so one error names all the tables that differ.
// expiredSessions is left out on purpose: ended sessions are counted in the source but never reach
// the target.
void Compare(std::string_view whose, const CopyTally& expected, const CopyTally& found, bool keysMayGrow) {
    std::string wrong;
    const auto check = [&](std::string_view what, const RowDigest& a, const RowDigest& b) {
        if (!(a == b))
            wrong += "\n  " + Mismatch(what, a, b);
    };
    check("members", expected.members, found.members);
    check("memos", expected.memos, found.memos);
    check("versions", expected.versions, found.versions);
    check("trash", expected.trash, found.trash);
    check("sessions", expected.sessions, found.sessions);
    // With 40 expected, 42 passes only when keysMayGrow is set, and 39 fails either way.
    if (keysMayGrow ? found.lastKey < expected.lastKey : found.lastKey != expected.lastKey)
        wrong +=
            "\n  highest memo key " + std::to_string(expected.lastKey) + " against " + std::to_string(found.lastKey);
    if (!wrong.empty())
        throw CopyError(std::string(whose) + wrong);
}

// Both names are applied because RunCopy has one handler for errors from either database.
std::string Scrubbed(std::string message, const CopyOptions& options) {
    for (const auto& uri : {options.from, options.to})
        message = WithoutSecretsOf(std::move(message), uri);
    return message;
}

std::string Where(const std::string& where) {
    return IsPostgres(where) ? MaskPassword(where) : where;
}

} // namespace

void RowDigest::Add(const MemberData& m) {
    RowHash().Field(m.id).Field(m.login).Field(m.pwHash).Field(m.created).AddTo(*this, 0);
}

void RowDigest::Add(const MemoData& m) {
    MemoFields(RowHash(), m).AddTo(*this, static_cast<long long>(m.title.size() + m.body.size()));
}

void RowDigest::Add(const VersionData& d) {
    const VersionRow& v = d.version;
    RowHash()
        .Field(v.id)
        .Field(d.member)
        .Field(v.key)
        .Field(v.title)
        .Field(v.body)
        .Field(v.colour)
        .Field(v.date)
        .Field(v.stored)
        .Field(v.replaced)
        .AddTo(*this, static_cast<long long>(v.title.size() + v.body.size()));
}

void RowDigest::Add(const TrashData& t) {
    MemoFields(RowHash(), t.memo)
        .Field(t.deleted)
        .AddTo(*this, static_cast<long long>(t.memo.title.size() + t.memo.body.size()));
}

// lastUsed is hashed as well, so a session merely used on the source during the copy shows up as a
// change.
void RowDigest::Add(const SessionData& s) {
    RowHash().Field(s.pwDigest).Field(s.idKeyDigest).Field(s.member).Field(s.created).Field(s.lastUsed).AddTo(*this, 0);
}

std::string RowDigest::Hex() const {
    std::string out;
    for (const auto word : sum) {
        char buffer[17];
        // Padded to 16 digits, so 255 gives 00000000000000ff and the whole text is always 64
        // characters; the 17th byte is for the terminator.
        std::snprintf(buffer, sizeof buffer, "%016llx", word);
        out += buffer;
    }
    return out;
}

CopyOptions ParseCopyCommandLine(const std::vector<std::string>& args) {
    CopyOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Advances the loop's i past the value, so the loop goes on with the next option. An
        // option given twice keeps its last value.
        const auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size() || args[i + 1].empty())
                throw std::invalid_argument(arg + " needs a value");
            return args[++i];
        };
        if (arg == "--from") {
            options.from = value();
        } else if (arg == "--to") {
            options.to = value();
        } else if (arg == "--session-days") {
            const std::string& text = value();
            int days = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
            // Checking end refuses trailing text such as "30d", and ec catches both non-numbers
            // and numbers too large for an int.
            if (ec != std::errc{} || end != text.data() + text.size() || days < 1 || days > 36'500)
                throw std::invalid_argument("--session-days wants a number of days from 1 to 36500");
            options.sessionDays = std::chrono::days(days);
        } else {
            throw std::invalid_argument("copy: unknown argument " + arg);
        }
    }
    if (options.from.empty() || options.to.empty())
        throw std::invalid_argument("copy needs --from PATH and --to URI");
    // Compares the texts only; another spelling of the same database gets past here and meets the
    // emptiness check in CopyDatabase.
    if (options.from == options.to)
        throw std::invalid_argument("copy: --from and --to name the same database");
    return options;
}

std::string_view CopyUsage() {
    return "usage: tuvo-service copy --from PATH|URI --to URI|PATH [--session-days N]\n"
           "  copy                 copy a database (a SQLite file, say) into an empty one (PostgreSQL, say):\n"
           "                       members, memos, keys, kept versions, deleted memos and the sessions\n"
           "                       used within --session-days (default 30), then check the counts and\n"
           "                       checksums of both; stop the service on --from first\n";
}

CopyTally CopyDatabase(Storage& from, Storage& to, std::chrono::days sessionDays, long long now) {
    // Comes before any write, so CopyRefused can promise an untouched target.
    if (std::string what; !Empty(to, what))
        throw CopyRefused("refusing to copy into " + to.Describe() + ": it holds " + what +
                          " already; copy only into an empty database");
    // 30 days are 2,592,000,000,000 microseconds. The limit is computed once and used for all
    // three surveys, so no session can end between them and cause a false mismatch.
    const long long liveSince = now - std::chrono::duration_cast<std::chrono::microseconds>(sessionDays).count();
    // Each engine's Import* keeps ids and keys (and counts each member's bytes again).
    const CopyTally copied = Survey(from, liveSince,
                                    {[&](std::vector<MemberData>& page) { to.ImportMembers(page); },
                                     [&](std::vector<MemoData>& page) { to.ImportMemos(page); },
                                     [&](std::vector<VersionData>& page) { to.ImportVersions(page); },
                                     [&](std::vector<TrashData>& page) { to.ImportTrash(page); },
                                     [&](std::vector<SessionData>& page) {
                                         to.ImportSessions(page);
                                     }});
    // The highest key handed out can lie above every memo copied, so it is passed on by itself
    // rather than left to follow from the imported rows.
    to.ReserveKeysThrough(copied.lastKey);

    // These surveys have no sinks and only count. The target's key counter may be higher than the
    // source's, hence true here; the source's own must not have moved at all, hence false below.
    Compare("the copy in " + to.Describe() + " does not match what was read from " + from.Describe() + ":", copied,
            Survey(to, liveSince), true);
    // A service still writing to the source would leave the copy behind.
    Compare(from.Describe() + " changed while it was copied (stop the service on it first):", copied,
            Survey(from, liveSince), false);
    return copied;
}

int RunCopy(const CopyOptions& options, std::ostream& out, std::ostream& err) {
    // Tells the handler whether the failure came before or after writing to the target could have
    // begun.
    bool copying = false;
    try {
        // Opening a SQLite path creates a missing file, so without this a mistyped name would be
        // copied as an empty database.
        if (!IsPostgres(options.from) && !std::filesystem::is_regular_file(options.from)) {
            err << "tuvo-service copy: no database file at " << options.from << "\n";
            return 1;
        }
        out << "copying " << Where(options.from) << "\n   into " << Where(options.to) << std::endl;
        const auto from = OpenStorage(options.from, 1);
        const auto to = OpenStorage(options.to, 2);
        const auto now =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        copying = true;
        const CopyTally tally = CopyDatabase(*from, *to, options.sessionDays, now);
        // Reached only when both comparisons passed, as CopyDatabase throws otherwise; the closing
        // "checked" line relies on that.
        out << "members:  " << tally.members.rows << " (checksum " << tally.members.Hex() << ")\n"
            << "memos:    " << tally.memos.rows << ", " << tally.memos.bytes << " bytes of titles and texts (checksum "
            << tally.memos.Hex() << ")\n"
            << "versions: " << tally.versions.rows << ", " << tally.versions.bytes << " bytes (checksum "
            << tally.versions.Hex() << ")\n"
            << "trash:    " << tally.trash.rows << " deleted memos, " << tally.trash.bytes << " bytes (checksum "
            << tally.trash.Hex() << ")\n"
            << "sessions: " << tally.sessions.rows << " live (checksum " << tally.sessions.Hex() << "), "
            << tally.expiredSessions << " ended and left behind\n"
            << "new memo keys come after " << tally.lastKey << "\n"
            << "checked: the target holds exactly these rows, and the source did not change meanwhile" << std::endl;
        return 0;
    } catch (const std::exception& e) {
        err << "tuvo-service copy: " << Scrubbed(e.what(), options) << "\n";
        // A refusal wrote nothing, so it gets no advice to empty the target, which would cost the
        // user the data already there.
        if (copying && dynamic_cast<const CopyRefused*>(&e) == nullptr)
            err << "tuvo-service copy: the target may hold part of the copy: empty it before copying again\n";
        return 1;
    }
}

} // namespace tuvo::server
