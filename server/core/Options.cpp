/*
 * Turns the service's command line into a CommandLine of checked settings, and supplies the usage
 * text, version and default database path that go with it. ParseCommandLine walks the arguments
 * once, left to right, and passes values to small parsers that answer with an empty or false
 * result when the text is malformed. It turns such a result into std::invalid_argument with a
 * message for the user, so a caller gets either a complete set of settings or an exception. Rules
 * that tie two options together are checked after the walk, which lets options come in any order.
 */
#include "Options.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <stdexcept>

namespace tuvo::server {
namespace {

// Accepts a whole decimal number from 0 to max and nothing else. For an unsigned type from_chars
// takes no sign and no leading blank, and it reports overflow, so "+5", " 5", "-1" and a number
// too large for size_t all give nullopt. Zero is a valid result; options that forbid it test for
// it themselves.
std::optional<std::size_t> ParseCount(std::string_view text, std::size_t max) {
    std::size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit and still succeeds: "80x" gives 80
    // with end at the x. Comparing end with the end of the text is what refuses it.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > max)
        return std::nullopt;
    return value;
}

// Shown on the join page (escaped there); one line of printable UTF-8.
bool ValidContact(std::string_view text) {
    // The limit counts bytes, not characters: 200 bytes hold only 100 two-byte characters.
    if (text.empty() || text.size() > 200)
        return false;
    // Continuation bytes still owed to the character being read. For the bytes C3 A9, C3 sets it
    // to 1 and A9 brings it back to 0.
    std::size_t follow = 0;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (follow > 0) {
            // A continuation byte has 10 as its top two bits; any other byte here means the
            // character before it was cut short.
            if ((b & 0xC0) != 0x80)
                return false;
            --follow;
        } else if (b < 0x20 || b == 0x7F) {
            return false;
        } else if (b >= 0x80) {
            // A lead byte must lie between C2 and F4. 80 to BF are continuation bytes without a
            // lead, C0 and C1 could only begin overlong forms, and F5 upwards would go past
            // U+10FFFF.
            if (b >= 0xF5 || (b & 0xC0) == 0x80 || b < 0xC2)
                return false;
            // The lead byte tells how many bytes follow: three from F0, two from E0, one from C2.
            follow = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
        }
    }
    // Text that ends inside a character, such as a lone C3, leaves follow above zero and is
    // refused.
    return follow == 0;
}

} // namespace

// Splits at the last colon, so the colons of a bracketed IPv6 address stay with the host:
// "[::1]:8080" gives host "::1" and port 8080. The host is not resolved or checked as an address
// here, which is why a name such as localhost passes.
std::optional<ListenAddress> ParseListen(std::string_view text) {
    const auto colon = text.rfind(':');
    // Refusing a colon at position 0 also means that host has at least one character when front()
    // reads it below.
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.front() == '[') {
        // Three characters are the least that leave something between the brackets. A bracketed
        // address without a port fails here too: "[::1]" is split at its last colon, which leaves
        // "[:" as host.
        if (host.size() < 3 || host.back() != ']')
            return std::nullopt;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt; // a bare IPv6 address needs brackets
    }
    // An empty port, as in "localhost:", is refused by ParseCount, while 0 passes. The upper bound
    // makes the cast to int below lossless.
    const auto port = ParseCount(text.substr(colon + 1), 65535);
    if (!port)
        return std::nullopt;
    return ListenAddress{std::string(host), static_cast<int>(*port)};
}

// An option that is not given keeps the default from CommandLine, and one given twice keeps its
// last value, except --trusted-proxy, which collects. The walk starts at index 0, so args must not
// hold the program's name: it would be refused as an unknown argument.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine cl;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Moves i on as it reads, so the loop does not take the value for an option; a second call
        // within one branch would consume the next argument as well. The next argument is taken
        // whatever it looks like: "--db --demo" sets the path to "--demo". arg keeps naming the
        // option, since it refers to the element and not to i.
        const auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size())
                throw std::invalid_argument(arg + " needs a value");
            return args[++i];
        };
        if (arg == "--listen") {
            const auto listen = ParseListen(value());
            if (!listen)
                throw std::invalid_argument("--listen wants ADDR:PORT, e.g. 127.0.0.1:8080 or [::1]:8080");
            cl.listen = *listen;
        } else if (arg == "--db") {
            cl.dbPath = value();
            // Left empty, dbPath stands for the default path, so an explicit empty value would
            // look the same as no --db at all.
            if (cl.dbPath.empty())
                throw std::invalid_argument("--db needs a file path or a postgresql:// URI");
        } else if (arg == "--demo") {
            cl.demo = true;
        } else if (arg == "--threads") {
            const auto n = ParseCount(value(), 1024);
            // nullopt covers malformed text and values over the maximum; the test for zero adds
            // the lower bound.
            if (!n || *n == 0)
                throw std::invalid_argument("--threads wants a number from 1 to 1024");
            cl.threads = *n;
        } else if (arg == "--db-connections") {
            const auto n = ParseCount(value(), 1024);
            // Zero is let through because it has a meaning of its own for this option, unlike for
            // --threads.
            if (!n)
                throw std::invalid_argument("--db-connections wants a number from 0 (one per worker) to 1024");
            cl.dbConnections = *n;
        } else if (arg == "--session-days") {
            const auto n = ParseCount(value(), 36'500);
            if (!n || *n == 0)
                throw std::invalid_argument("--session-days wants a number of days from 1 to 36500");
            cl.sessionDays = std::chrono::days(static_cast<int>(*n));
        } else if (arg == "--max-memos") {
            const auto n = ParseCount(value(), 1'000'000'000);
            if (!n || *n == 0)
                throw std::invalid_argument("--max-memos wants a number from 1 to 1000000000");
            cl.maxMemos = *n;
        } else if (arg == "--max-bytes") {
            // The shift is done in std::size_t because 2^50 does not fit an int.
            const auto n = ParseCount(value(), std::size_t{1} << 50);
            if (!n || *n == 0)
                throw std::invalid_argument("--max-bytes wants a number of bytes from 1 to 2^50");
            cl.maxBytes = *n;
        } else if (arg == "--history-days") {
            const auto n = ParseCount(value(), 36'500);
            if (!n)
                throw std::invalid_argument("--history-days wants a number of days from 0 (keep no history) to 36500");
            cl.historyDays = std::chrono::days(static_cast<int>(*n));
        } else if (arg == "--max-history-bytes") {
            const auto n = ParseCount(value(), std::size_t{1} << 50);
            if (!n || *n == 0)
                throw std::invalid_argument("--max-history-bytes wants a number of bytes from 1 to 2^50");
            // Since 0 cannot be given, a 0 left in this field can only mean that the option was
            // absent, which stands for the value of maxBytes.
            cl.maxHistoryBytes = *n;
        } else if (arg == "--signups-per-address" || arg == "--signups-per-hour") {
            // Both options share one range and one check. The conditional expression below yields
            // the field itself, not a copy, so the assignment reaches the one that arg names.
            const auto n = ParseCount(value(), 1'000'000);
            if (!n)
                throw std::invalid_argument(arg + " wants a number of sign-ups an hour from 0 (no limit) to 1000000");
            (arg == "--signups-per-address" ? cl.signUpsPerAddress : cl.signUpsPerHour) = *n;
        } else if (arg == "--max-total-bytes" || arg == "--min-free-disk") {
            const auto n = ParseCount(value(), std::size_t{1} << 60);
            // Zero switches either limit off, so only malformed or oversized numbers are refused.
            if (!n)
                throw std::invalid_argument(arg + " wants a number of bytes from 0 (none) to 2^60");
            (arg == "--max-total-bytes" ? cl.maxTotalBytes : cl.minFreeDisk) = *n;
        } else if (arg == "--io-threads") {
            const auto n = ParseCount(value(), 256);
            if (!n)
                throw std::invalid_argument("--io-threads wants a number from 0 (one per core) to 256");
            cl.ioThreads = *n;
        } else if (arg == "--max-connections") {
            const auto n = ParseCount(value(), 1'000'000);
            // A limit of 0 would be reached with no connection open, and Core::DoAccept would then
            // never accept one.
            if (!n || *n == 0)
                throw std::invalid_argument("--max-connections wants a number from 1 to 1000000");
            cl.maxConnections = *n;
        } else if (arg == "--max-connections-per-peer") {
            const auto n = ParseCount(value(), 1'000'000);
            // Here 0 is allowed: Core::OnAccept skips the count per peer when its limit is 0.
            if (!n)
                throw std::invalid_argument("--max-connections-per-peer wants a number from 0 (no limit) to 1000000");
            cl.maxConnectionsPerPeer = *n;
        } else if (arg == "--min-stream-rate") {
            const auto n = ParseCount(value(), std::size_t{1} << 30);
            // Zero means no minimum; Session::WriteSlices tests for it before it divides by the
            // rate.
            if (!n)
                throw std::invalid_argument("--min-stream-rate wants bytes a second from 0 (none) to 2^30");
            cl.minStreamRate = *n;
        } else if (arg == "--max-streams" || arg == "--max-streams-per-peer" || arg == "--max-streams-per-member") {
            const auto n = ParseCount(value(), 1'000'000);
            // Zero does not mean "no limit" for these three: Core::TakeStreamSlot compares with
            // >=, so a limit of 0 would turn away each long reply it applies to.
            if (!n || *n == 0)
                throw std::invalid_argument(arg + " wants a number from 1 to 1000000");
            (arg == "--max-streams"            ? cl.maxStreams
             : arg == "--max-streams-per-peer" ? cl.maxStreamsPerPeer
                                               : cl.maxStreamsPerMember) = *n;
        } else if (arg == "--head-timeout-ms" || arg == "--body-timeout-ms" || arg == "--idle-timeout-ms" ||
                   arg == "--write-timeout-ms" || arg == "--drain-timeout-ms") {
            // The five deadlines share a ceiling of one hour. Zero is refused, as such a deadline
            // would have passed the moment it was set.
            const auto n = ParseCount(value(), 3'600'000);
            if (!n || *n == 0)
                throw std::invalid_argument(arg + " wants milliseconds from 1 to 3600000");
            const std::chrono::milliseconds ms(static_cast<long long>(*n));
            (arg == "--head-timeout-ms"    ? cl.headTimeout
             : arg == "--body-timeout-ms"  ? cl.bodyTimeout
             : arg == "--idle-timeout-ms"  ? cl.idleTimeout
             : arg == "--write-timeout-ms" ? cl.writeTimeout
                                           : cl.drainTimeout) = ms;
        } else if (arg == "--tls-cert" || arg == "--tls-key") {
            (arg == "--tls-cert" ? cl.tlsCert : cl.tlsKey) = value();
            // Reads back the field just written. An empty path must be caught here: two empty
            // values would satisfy the pairing check after the loop and select plain HTTP.
            if ((arg == "--tls-cert" ? cl.tlsCert : cl.tlsKey).empty())
                throw std::invalid_argument(arg + " needs a file path");
        } else if (arg == "--trusted-proxy") {
            const std::string proxy = value();
            // One buffer serves both families, as its 16 bytes also hold the 4 that AF_INET
            // writes. The bytes are not used, only whether the text could be read.
            in6_addr any{};
            if (::inet_pton(AF_INET, proxy.c_str(), &any) != 1 && ::inet_pton(AF_INET6, proxy.c_str(), &any) != 1)
                throw std::invalid_argument("--trusted-proxy wants an IPv4 or IPv6 address, not " + proxy);
            cl.trustedProxies.push_back(proxy);
        } else if (arg == "--metrics-listen") {
            cl.metricsListen = ParseListen(value());
            // The parser's nullopt is the same value as "no metrics", so without this check a
            // mistyped address would silently turn them off.
            if (!cl.metricsListen)
                throw std::invalid_argument("--metrics-listen wants ADDR:PORT, e.g. 127.0.0.1:9464");
        } else if (arg == "--require-sync-standby") {
            const std::string& mode = value();
            if (mode != "on" && mode != "off")
                throw std::invalid_argument("--require-sync-standby wants on or off");
            // Either word gives the optional a value, which keeps an explicit "off" apart from
            // nullopt, where the form of --db decides.
            cl.requireSyncStandby = mode == "on";
        } else if (arg == "--signup") {
            const std::string& mode = value();
            // The match is exact: "Open" or "yes" throws instead of falling into one of the two
            // modes.
            if (mode != "open" && mode != "closed")
                throw std::invalid_argument("--signup wants open or closed");
            cl.signUpOpen = mode == "open";
        } else if (arg == "--signup-contact") {
            cl.signUpContact = value();
            // The field is filled before it is checked, but a bad value never reaches the caller,
            // since the throw discards cl.
            if (!ValidContact(cl.signUpContact))
                throw std::invalid_argument("--signup-contact wants 1 to 200 bytes of UTF-8 text without control "
                                            "characters, e.g. an e-mail address");
        } else if (arg == "--version") {
            // Like --help, this only sets a flag and the walk goes on, so a bad argument after it
            // still throws. Acting on the flag is left to the caller.
            cl.version = true;
        } else if (arg == "--help" || arg == "-h") {
            cl.help = true;
        } else {
            throw std::invalid_argument("unknown argument " + arg);
        }
    }
    // The two results differ exactly when one file is given without the other. Inside the loop
    // this would fail on whichever option came first.
    if (cl.tlsCert.empty() != cl.tlsKey.empty())
        throw std::invalid_argument("--tls-cert and --tls-key go together");
    // The metrics never share the members' port: they are for the operator's scraper alone.
    if (cl.metricsListen && cl.metricsListen->port != 0 && cl.metricsListen->port == cl.listen.port)
        throw std::invalid_argument("--metrics-listen needs a port of its own, not --listen's");
    return cl;
}

// Only puts the path together; no directory is looked at or created here.
std::string DefaultDbPath() {
    std::string base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // Testing the first character also rules out an empty value, whose first character is the
    // terminating NUL.
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        // With HOME unset or empty the result is relative to the working directory:
        // ./.local/share/tuvo/tuvo-service.db.
        base = std::string(home != nullptr && home[0] != '\0' ? home : ".") + "/.local/share";
    }
    return base + "/tuvo/tuvo-service.db";
}

// The view refers to a string literal and so stays valid for the whole run. Defaults and ranges in
// the text are typed by hand, not taken from CommandLine or the checks above, so a change there
// has to be repeated here: 67108864, for example, is the 64 << 20 of maxBytes.
std::string_view Usage() {
    return "usage: tuvo-service [--listen ADDR:PORT] [--db PATH|URI] [--demo] [--threads N] [--db-connections N]\n"
           "                    [--require-sync-standby on|off]\n"
           "                    [--session-days N] [--max-memos N] [--max-bytes N] [--version]\n"
           "                    [--history-days N] [--max-history-bytes N]\n"
           "                    [--io-threads N] [--max-connections N] [--tls-cert FILE --tls-key FILE]\n"
           "                    [--head-timeout-ms MS] [--body-timeout-ms MS] [--idle-timeout-ms MS]\n"
           "                    [--write-timeout-ms MS] [--drain-timeout-ms MS] [--trusted-proxy ADDR]...\n"
           "                    [--max-streams N] [--max-streams-per-peer N] [--max-streams-per-member N]\n"
           "                    [--max-connections-per-peer N] [--min-stream-rate BYTES]\n"
           "                    [--signup open|closed] [--signup-contact TEXT] [--metrics-listen ADDR:PORT]\n"
           "                    [--signups-per-address N] [--signups-per-hour N]\n"
           "                    [--max-total-bytes N] [--min-free-disk BYTES]\n"
           "  --listen ADDR:PORT   address to serve on (default 127.0.0.1:8080; port 0 picks a free one;\n"
           "                       [::]:PORT is every address, IPv6 and IPv4)\n"
           "  --db PATH|URI        SQLite database file (default $XDG_DATA_HOME/tuvo/tuvo-service.db), or\n"
           "                       postgresql://USER@HOST/DB or libpq's key=value pairs: PostgreSQL, shared\n"
           "                       by any number of instances (a password may come from PGPASSWORD or\n"
           "                       ~/.pgpass instead)\n"
           "  --require-sync-standby on|off  PostgreSQL: answer a write 503, keeping nothing of it, while the\n"
           "                       primary has no synchronous standby (default: on when --db names several\n"
           "                       hosts, as a failover formation's URI does; off for one server)\n"
           "  --demo               create the member \"demo\" with a fresh password and print both\n"
           "  --threads N          worker threads for database work (default 8)\n"
           "  --db-connections N   database connections; SQLite: 0 = one per busy worker (default),\n"
           "                       PostgreSQL: a pool of N, 0 = 8 (default)\n"
           "  --session-days N     a login not used for N days is over (default 30)\n"
           "  --max-memos N        memos one member may keep (default 10000)\n"
           "  --max-bytes N        title and text bytes one member may keep (default 67108864, 64 MiB)\n"
           "  --history-days N     replaced texts and deleted memos are kept N days, to be taken back on\n"
           "                       /login/history.php (default 30; 0 keeps none)\n"
           "  --max-history-bytes N  bytes of those one member may have kept; past it the oldest go\n"
           "                       (default: the value of --max-bytes)\n"
           "  --io-threads N       threads running the connections, 0 = one per core (default 0)\n"
           "  --max-connections N  connections open at once; more wait to be accepted (default 10000)\n"
           "  --tls-cert FILE      serve HTTPS (TLS 1.2 or later) with this PEM certificate chain...\n"
           "  --tls-key FILE       ...and this PEM private key\n"
           "  --head-timeout-ms MS a request's head must arrive within MS of its first byte (default 10000)\n"
           "  --body-timeout-ms MS its body within MS of the head's end (default 30000)\n"
           "  --idle-timeout-ms MS a connection waiting for a request closes after MS (default 5000)\n"
           "  --write-timeout-ms MS each 64 KiB of a reply the peer does not read within MS: the\n"
           "                       connection is dropped (default 30000)\n"
           "  --drain-timeout-ms MS on SIGTERM, requests in flight may take MS to finish; what is still\n"
           "                       open then is cut (default 10000)\n"
           "  --max-streams N      lists longer than 64 KiB going out at once, past which a list gets\n"
           "                       503 (default 256); --max-streams-per-peer N of them to one address\n"
           "                       (default 16), --max-streams-per-member N of one member (default 4)\n"
           "  --max-connections-per-peer N  connections from one address, IPv6 by its /64, trusted\n"
           "                       proxies aside (default 256; 0: no limit)\n"
           "  --min-stream-rate BYTES  a long list slower than this per second on average, past the\n"
           "                       write timeout, is cut (default 4096; 0: none)\n"
           "  --trusted-proxy ADDR a reverse proxy in front of the service (repeatable): its requests count\n"
           "                       as coming from the right-most X-Forwarded-For address not a proxy\n"
           "  --signup open|closed closed: the join page creates nobody and says whom to ask (default open);\n"
           "                       members are then added with \"tuvo-service member add\"\n"
           "  --signup-contact TEXT whom the closed join page names, e.g. an e-mail address\n"
           "  --signups-per-address N  join-page sign-ups an hour from one address, IPv6 by its /64\n"
           "                       (default 5; 0: no limit)\n"
           "  --signups-per-hour N join-page sign-ups an hour in all (default 100; 0: no limit)\n"
           "  --max-total-bytes N  every member's memo and history bytes together, past which sign-ups\n"
           "                       and stores that grow a memo are refused (default 0: no cap)\n"
           "  --min-free-disk BYTES  the same refusals while the SQLite database's file system has less\n"
           "                       free (default 268435456, 256 MiB; 0: not looked at)\n"
           "  --metrics-listen ADDR:PORT  serve GET /metrics (Prometheus text format) there, and only\n"
           "                       there; a port other than --listen's (default: no metrics)\n"
           "  --version            print \"tuvo-service VERSION\" and end\n"
           "Prints \"listening on ADDR:PORT\" on stdout once it serves; one line per request on stderr.\n";
}

std::string_view Version() {
    // The view does not own its characters, so TUVO_VERSION has to stand for a string that lives
    // as long as the program, such as a literal.
    return TUVO_VERSION;
}

} // namespace tuvo::server
