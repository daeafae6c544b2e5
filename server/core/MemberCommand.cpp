/*
 * Carries out member administration: arguments are parsed into MemberOptions, a password is
 * fetched when the action sets one, and the work goes through a MemoStore on the named database.
 * Parsing reports a bad command line by throwing, while RunMember turns refusals and standard
 * exceptions into a line on err and the result 1. The cheap checks come first, then the password,
 * then the schema check for a list, and the storage is opened last. Password prompts turn terminal
 * echo off through a scoped object, which also keeps the saved state in globals because a signal
 * handler has no other way to reach it.
 */
#include "MemberCommand.h"

#include "Database.h"
#include "MemoStore.h"
#include "PgDatabase.h"
#include "PgStorage.h"
#include "Protocol.h"
#include "Secrets.h"
#include "SqliteStorage.h"
#include "Storage.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>

#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>

namespace tuvo::server {
namespace {

// One line from the descriptor, without its line end; nullopt at once-empty end of input.
std::optional<std::string> ReadLine(int fd) {
    std::string line;
    char c = 0;
    ssize_t n = 0;
    // One byte per read, so nothing past the newline is consumed and a second call starts at the
    // next line.
    while ((n = ::read(fd, &c, 1)) == 1 && c != '\n')
        line += c;
    // A last line without a newline still counts: "abc" and then end of input gives "abc". An
    // empty line gives an empty string, not nullopt.
    if (n <= 0 && line.empty())
        return std::nullopt;
    // Input with CRLF line ends would otherwise leave the carriage return as the last character of
    // the password.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// The terminal as it was before echo went off, for a signal that ends the program meanwhile.
int g_echoFd = -1;
termios g_echoSaved{};
// The position in this array is also the index into EchoOff::m_before, so installing and restoring
// must walk it in the same order.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Puts the terminal back (tcsetattr is async-signal-safe), then ends as the signal would have.
extern "C" void RestoreEchoAndEnd(int signal) {
    ::tcsetattr(g_echoFd, TCSANOW, &g_echoSaved);
    // The signal is blocked while its own handler runs, so the raise below stays pending until the
    // handler returns; the default action then ends the program, and its parent sees a death by
    // that signal.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Echo off on the terminal for as long as it lives; Ctrl-C (or another ending signal) meanwhile
// gives the terminal its echo back before the program ends.
class EchoOff {
public:
    explicit EchoOff(int fd) : m_fd(fd) {
        // Not a terminal, or its state can't be read: m_active stays false and no handler was
        // installed, so there is nothing to undo.
        if (::tcgetattr(fd, &m_saved) != 0)
            return;
        // The globals are filled before the handlers go in, and the handlers go in before echo
        // goes off. In any other order a signal could find echo off with no handler, or a handler
        // with no saved state to put back.
        g_echoFd = fd;
        g_echoSaved = m_saved;
        struct sigaction restore {};
        restore.sa_handler = &RestoreEchoAndEnd;
        sigemptyset(&restore.sa_mask);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
            ::sigaction(kEndingSignals[i], &restore, &m_before[i]);
        termios quiet = m_saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also drops input typed but not yet read, so keys hit before the prompt don't
        // end up in the password.
        m_active = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (m_active)
            ::tcsetattr(m_fd, TCSAFLUSH, &m_saved);
        // Tested apart from m_active, because the handlers are in place even when switching echo
        // off failed. They go back only after the terminal has been restored, so a signal in
        // between still finds them.
        if (g_echoFd == m_fd) {
            for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
                ::sigaction(kEndingSignals[i], &m_before[i], nullptr);
            g_echoFd = -1;
        }
    }
    // A copy would restore the terminal and the signal handlers a second time, possibly after
    // something else had changed them.
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int m_fd;
    termios m_saved{};
    struct sigaction m_before[std::size(kEndingSignals)]{};
    bool m_active = false;
};

std::optional<std::string> AskWithoutEcho(const char* prompt) {
    // Prompts go to stderr, which keeps them out of whatever standard output is piped into.
    std::cerr << prompt << std::flush;
    EchoOff quiet(STDIN_FILENO);
    auto line = ReadLine(STDIN_FILENO);
    // With echo off the Enter key doesn't move the cursor, so the line is ended here.
    std::cerr << "\n";
    return line;
}

// The schema version a database holds, read without changing anything; 0 for one never migrated.
long long StoredSchemaVersion(const std::string& db) {
    if (IsPostgres(db)) {
        PgConnection connection(db);
        try {
            return connection.Run("SELECT COALESCE(MAX(version), 0)::bigint FROM schema_migrations").Int(0, 0);
        } catch (const PgError&) {
            return 0; // no such table yet
        }
    }
    Connection connection(db);
    try {
        auto q = connection.Prepare("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
        if (q.Step() && q.Int(0) > 0)
            return q.Int(0);
    } catch (const SqliteError&) {
    }
    // Files from before the table carry their version here.
    auto q = connection.Prepare("PRAGMA user_version");
    return q.Step() ? q.Int(0) : 0;
}

// Callers come here only with a result other than Done; Done has a case so that the switch names
// each value it knows, and would read as "refused".
const char* AdminFailure(AdminResult result) {
    switch (result) {
    case AdminResult::Done:
        break;
    case AdminResult::NoSuchMember:
        return "no such member";
    case AdminResult::BadPassword:
        return "a password is 4 to 128 bytes (in code page 949)";
    case AdminResult::BadCharacters:
        return "a password may not hold a space, % & # or +: the client sends its login query as it stands";
    }
    return "refused";
}

} // namespace

MemberOptions ParseMemberCommandLine(const std::vector<std::string>& args) {
    MemberOptions options;
    if (args.empty())
        throw std::invalid_argument("member wants add, passwd, remove or list");
    options.action = args[0];
    if (options.action != "add" && options.action != "passwd" && options.action != "remove" && options.action != "list")
        throw std::invalid_argument("member wants add, passwd, remove or list, not " + options.action);
    // The switches may stand before or after the ID. A switch that belongs to another action, a
    // second ID, or an ID given to list ends in the last branch and is refused.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--db") {
            if (i + 1 >= args.size() || args[i + 1].empty())
                throw std::invalid_argument("--db needs a file path or a postgresql:// URI");
            // The increment steps over the value, so the loop doesn't take the path for a member
            // ID. If --db is given twice, the last one counts.
            options.db = args[++i];
        } else if (arg == "--delete-memos" && options.action == "remove") {
            options.deleteMemos = true;
        } else if (arg == "--end-sessions" && options.action == "passwd") {
            options.endSessions = true;
        } else if (!arg.empty() && arg[0] != '-' && options.id.empty() && options.action != "list") {
            options.id = arg;
        } else {
            throw std::invalid_argument("member " + options.action + ": unexpected argument " + arg);
        }
    }
    if (options.db.empty())
        throw std::invalid_argument("member " + options.action + " needs --db PATH|URI");
    if (options.action != "list" && options.id.empty())
        throw std::invalid_argument("member " + options.action + " needs a member ID");
    return options;
}

std::string_view MemberCommandUsage() {
    return "usage: tuvo-service member add|passwd|remove|list --db PATH|URI [ID]\n"
           "  add ID               a new member; the password is read from standard input (one line),\n"
           "                       or asked twice without echo on a terminal\n"
           "  passwd ID [--end-sessions]  a new password the same way; live sessions are kept unless\n"
           "                       --end-sessions; a login closed by remove opens again\n"
           "  remove ID [--delete-memos]  ends the member's sessions and login; its memos are kept\n"
           "                       (the ID stays taken) unless --delete-memos removes them with the member\n"
           "  list                 one member a line: ID, memos, last login (UTC), and \"login closed\"\n";
}

std::string ReadPassword(bool confirm) {
    // Without a terminal there is no prompt and no second entry, whatever confirm says; end of
    // input becomes an empty string, which RunMember refuses.
    if (::isatty(STDIN_FILENO) == 0)
        return ReadLine(STDIN_FILENO).value_or(std::string());
    const auto first = AskWithoutEcho("password: ");
    if (!first || !confirm)
        return first.value_or(std::string());
    const auto again = AskWithoutEcho("password again: ");
    // Both are optionals, so end of input at the second prompt also differs from a first entry and
    // is refused.
    if (again != first)
        throw std::invalid_argument("the two passwords differ");
    return *first;
}

std::string LoginTimeText(long long micros) {
    if (micros <= 0)
        return "never";
    // Whole seconds, with the fraction cut off: 1'500'000 microseconds becomes 1 and prints as
    // 1970-01-01T00:00:01Z.
    const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

int RunMember(const MemberOptions& options, PasswordSource password, std::ostream& out, std::ostream& err) {
    // Returns the exit code along with writing the reason, so a refusal anywhere below is a single
    // return statement.
    const auto fail = [&err, &options](const std::string& why) {
        err << "tuvo-service member " << options.action << ": " << why << "\n";
        return 1;
    };
    try {
        // Opening a SQLite path creates the file: a mistyped path must not become an empty database.
        if (!IsPostgres(options.db) && !std::filesystem::exists(options.db))
            return fail("no database at " + options.db);
        // Checked before the password is asked for, so nobody types one for an ID that can't be
        // used.
        if ((options.action == "add" || options.action == "passwd") && !IsValidMemberId(options.id))
            return fail("an ID is 1 to 32 of A-Z a-z 0-9 _ . -");
        // Read before the database is opened, so nothing waits on a person typing.
        std::string cp949;
        if (options.action == "add" || options.action == "passwd") {
            const std::string typed = password(true);
            if (typed.empty())
                return fail("no password given (one line on standard input)");
            // The store is handed the password in code page 949, not in the UTF-8 it was typed in;
            // a character with no place there is refused rather than replaced.
            const auto converted = Utf8ToCp949(typed);
            if (!converted)
                return fail("the password holds a character outside code page 949");
            cp949 = *converted;
        }
        // A list only reads: a database at an older schema, which older instances may still be
        // serving from, is left as it is rather than migrated under them.
        if (options.action == "list") {
            const long long ours = IsPostgres(options.db) ? PgStorage::kSchemaVersion : SqliteStorage::kSchemaVersion;
            // Only an older schema is refused here; an equal or newer one goes on to OpenStorage.
            if (const long long stored = StoredSchemaVersion(options.db); stored < ours)
                return fail("the database's schema is version " + std::to_string(stored) + ", older than this " +
                            "tuvo-service's (" + std::to_string(ours) + "), and a list changes nothing: run the " +
                            "tuvo-service its instances run, or list once they are upgraded");
        }
        // One connection is enough, as the command does one thing at a time. The store's own log
        // lines go to err, so the output of a list stays plain rows.
        auto storage = OpenStorage(options.db, 1);
        MemoStore store(*storage, InteractiveCost(), {}, [&err](std::string_view line) { err << line << "\n"; });
        if (options.action == "list") {
            for (const MemberSummary& m : store.Members())
                out << m.login << "\t" << m.memos << "\t" << LoginTimeText(m.lastLogin)
                    << (m.loginClosed ? "\tlogin closed" : "") << "\n";
            return 0;
        }
        if (options.action == "add") {
            switch (store.SignUp(options.id, cp949)) {
            case SignUpResult::Created:
                out << "member " << options.id << " added\n";
                return 0;
            case SignUpResult::Taken:
                return fail("the ID " + options.id + " is taken (in some letter case)");
            case SignUpResult::BadId:
                return fail("an ID is 1 to 32 of A-Z a-z 0-9 _ . -");
            case SignUpResult::BadPassword:
                return fail(AdminFailure(AdminResult::BadPassword));
            case SignUpResult::BadCharacters:
                return fail(AdminFailure(AdminResult::BadCharacters));
            case SignUpResult::Throttled:
            case SignUpResult::NoRoom:
                break; // the join page's refusals: the administrator's sign-up meets neither
            }
        }
        if (options.action == "passwd") {
            // The initializer keeps the result in scope for the message: anything but Done is
            // refused with its reason and leaves with 1.
            if (const auto r = store.ResetPassword(options.id, cp949, options.endSessions); r != AdminResult::Done)
                return fail(AdminFailure(r));
            out << "member " << options.id << ": password changed"
                << (options.endSessions ? ", every session ended\n" : "\n");
            return 0;
        }
        if (const auto r = store.RemoveMember(options.id, options.deleteMemos); r != AdminResult::Done)
            return fail(AdminFailure(r));
        out << "member " << options.id << " removed: sessions ended, login closed, "
            << (options.deleteMemos ? "memos, versions and trash deleted\n"
                                    : "memos kept (--delete-memos removes them)\n");
        return 0;
    } catch (const std::exception& e) {
        // Failures to open or query the database arrive here, and so does the mismatch
        // ReadPassword throws when the two entries differ.
        return fail(e.what());
    }
}

} // namespace tuvo::server
