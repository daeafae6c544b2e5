// MaskPassword against libpq's own reading (PQconninfoParse): a string libpq reads gives one it
// reads as the same connection with every password "***", so no password libpq would use
// survives and host and database still show (a URI's password with a raw '@' in it is masked to
// the last '@', and the string then reads as one with only what follows that); one without a password comes back
// unchanged; and a password made of bytes found nowhere else in the string appears nowhere in the output, however it
// was written.
#include "FuzzCheck.h"
#include "Storage.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace {

using Values = std::map<std::string, std::optional<std::string>>;

bool IsSecret(const std::string& keyword) {
    return keyword == "password" || keyword == "sslpassword";
}

// What libpq reads: every option's value, null where unset; nullopt when it refuses the string.
std::optional<Values> Read(const std::string& conninfo) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    PQfreemem(error);
    if (options == nullptr)
        return std::nullopt;
    Values values;
    for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o)
        values[o->keyword] = o->val == nullptr ? std::nullopt : std::optional<std::string>(o->val);
    PQconninfoFree(options);
    return values;
}

void CheckAgainstLibpq(const std::string& conninfo) {
    const std::string shown = tuvo::server::MaskPassword(conninfo);
    const auto given = Read(conninfo);
    if (!given)
        return;
    bool secrets = false;
    for (const auto& [keyword, value] : *given)
        secrets = secrets || (IsSecret(keyword) && value);
    if (!secrets) {
        TUVO_FUZZ_CHECK(shown == conninfo);
        return;
    }
    // A password in the user part followed by more '@'s: everything up to the last '@' went with it
    // (no host holds one), so the masked string reads as one written with the rest of it alone,
    // if that reads at all (what libpq made of the whole may not be left).
    std::optional<Values> expected = given;
    if (const std::size_t scheme = conninfo.find("://");
        scheme != std::string::npos && (conninfo.starts_with("postgresql://") || conninfo.starts_with("postgres://"))) {
        const std::size_t designator = conninfo.find_first_of("@/", scheme + 3);
        const std::size_t colon = conninfo.find(':', scheme + 3);
        const std::size_t lastAt = conninfo.rfind('@');
        if (designator != std::string::npos && conninfo[designator] == '@' && lastAt != designator &&
            colon < designator && colon + 1 < designator) {
            // A secret parameter that holds the last '@' goes with it, to its own end.
            TUVO_FUZZ_CHECK(shown.starts_with(conninfo.substr(0, colon) + ":***"));
            if (!shown.starts_with(conninfo.substr(0, colon) + ":***@"))
                return;
            expected = Read(conninfo.substr(0, colon) + ":***" + conninfo.substr(lastAt));
            if (!expected) {
                TUVO_FUZZ_CHECK(!Read(shown).has_value());
                return;
            }
        }
    }
    const auto masked = Read(shown);
    TUVO_FUZZ_CHECK(masked.has_value());
    for (const auto& [keyword, value] : *expected) {
        const auto& now = masked->at(keyword);
        if (IsSecret(keyword))
            TUVO_FUZZ_CHECK(now == (value ? std::optional<std::string>("***") : std::nullopt));
        else
            TUVO_FUZZ_CHECK(now == value);
    }
}

enum class Place { UserInfo, Parameter, Word, Quoted };

// A password's bytes as a string may carry them in that place: each raw where that reads the
// same, or escaped (%XX in a URI, a backslash in key=value pairs).
std::string Written(FuzzedDataProvider& input, std::string_view password, Place place) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const std::string_view special = place == Place::UserInfo    ? "%@/"
                                     : place == Place::Parameter ? "%&="
                                     : place == Place::Word      ? "\\' \t\n\r\v\f"
                                                                 : "\\'";
    const bool uri = place == Place::UserInfo || place == Place::Parameter;
    std::string out;
    for (const char c : password) {
        const auto b = static_cast<unsigned char>(c);
        if (special.find(c) == std::string_view::npos && input.ConsumeBool())
            out += c;
        else if (uri)
            out += {'%', kHex[b >> 4], kHex[b & 0x0F]};
        else
            out += {'\\', c};
    }
    return out;
}

// Strings built around one password that starts with a byte nothing else in them holds.
void CheckWrittenPassword(FuzzedDataProvider& input) {
    std::string password = "\x01" + input.ConsumeRandomLengthString(24);
    std::erase(password, '\0');
    const std::string user = input.PickValueInArray({"tuvo", "", "a:b"});
    const std::string host = input.PickValueInArray({"db.example", "", "[2001:db8::1]:5432", "h1,h2:5433"});
    const std::string where = input.PickValueInArray({"/memos", "", "/", "/me#mos", "/memos?sslmode=require"});
    std::string written;
    std::string conninfo;
    switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
        written = Written(input, password, Place::UserInfo);
        conninfo = "postgresql://" + user + ":" + written + "@" + host + where;
        break;
    case 1:
        written = Written(input, password, Place::Parameter);
        conninfo = "postgres://" + user + "@" + host + where + (where.find('?') == std::string::npos ? "?" : "&") +
                   input.PickValueInArray({"password=", "pass%77ord=", "%70assword=", "sslpassword="}) + written;
        break;
    case 2:
        written = Written(input, password, Place::Word);
        conninfo = "host=db.example password=" + written + " dbname=memos";
        break;
    default:
        written = Written(input, password, Place::Quoted);
        conninfo = "password = '" + written + "' user=tuvo";
        break;
    }
    const std::string shown = tuvo::server::MaskPassword(conninfo);
    TUVO_FUZZ_CHECK(shown.find('\x01') == std::string::npos);
    TUVO_FUZZ_CHECK(shown.find(written) == std::string::npos);
    CheckAgainstLibpq(conninfo);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    if (input.ConsumeBool()) {
        CheckWrittenPassword(input);
    } else {
        // libpq reads a C string.
        std::string conninfo = input.ConsumeRemainingBytesAsString();
        conninfo.resize(std::min(conninfo.size(), conninfo.find('\0')));
        CheckAgainstLibpq(conninfo);
    }
    return 0;
}
