/*
 * Turns a Draft into the bytes of a draft file and back. EncodeDraft writes the magic line, then
 * length-prefixed fields in a fixed order, then an end line with a checksum of all before it.
 * DecodeDraft walks the same order through a Reader, which keeps a position in the caller's bytes,
 * and gives up at the first mismatch with a reason. The checksum is compared only once the whole
 * layout has been read, and the state and marks are judged after that, so both functions must
 * change together when a field is added.
 */
#include "DraftFormat.h"

#include <array>
#include <cstddef>

namespace tuvo {
namespace {

constexpr std::string_view kMagic = "tuvo-draft ";
constexpr std::string_view kEnd = "end ";
constexpr std::string_view kOpen = "open";
constexpr std::string_view kWaiting = "waiting";
constexpr std::string_view kRead = "read";
constexpr std::string_view kSent = "sent";
constexpr std::size_t kChecksumDigits = 8;
// A length or version longer than this is not ours (and would overflow).
constexpr std::size_t kMaxDigits = 10;

// Built at compile time: entry n is the remainder of byte n after eight shifts of the reflected
// polynomial, which lets DraftChecksum take a whole byte per step.
constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}();

constexpr char kHex[] = "0123456789abcdef";

// "abc" becomes "3\nabc\n" and an empty field "0\n\n", so a field with nothing in it still keeps
// its place in the order.
void AppendField(std::string& out, std::string_view field) {
    out += std::to_string(field.size());
    out += '\n';
    out += field;
    out += '\n';
}

// Reads the bytes left to right; every read checks what is left first.
class Reader {
public:
    explicit Reader(std::string_view bytes) : m_bytes(bytes) {}

    [[nodiscard]] std::size_t Position() const { return m_pos; }
    [[nodiscard]] std::size_t Left() const { return m_bytes.size() - m_pos; }
    [[nodiscard]] bool AtEnd() const { return m_pos == m_bytes.size(); }

    // Moves on only when the text matches. When fewer bytes are left than expected, substr gives a
    // shorter view, which compares unequal.
    [[nodiscard]] bool Take(std::string_view expected) {
        if (m_bytes.substr(m_pos, expected.size()) != expected)
            return false;
        m_pos += expected.size();
        return true;
    }

    // Gives fewer bytes than asked when the input runs out, so callers check what is left before
    // or the size after.
    [[nodiscard]] std::string_view Bytes(std::size_t count) {
        const std::string_view part = m_bytes.substr(m_pos, count);
        m_pos += part.size();
        return part;
    }

    // A decimal number ended by LF: no sign, no leading zero, at most kMaxDigits digits.
    [[nodiscard]] std::optional<std::uint64_t> Number() {
        std::size_t digits = 0;
        std::uint64_t value = 0;
        // Lets one digit more than kMaxDigits through, so that an overlong number is told from one
        // of exactly ten digits; eleven digits still fit in 64 bits.
        while (m_pos + digits < m_bytes.size() && digits <= kMaxDigits) {
            const char c = m_bytes[m_pos + digits];
            if (c < '0' || c > '9')
                break;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            ++digits;
        }
        // "0" passes, "07" does not, so each value has one spelling only.
        if (digits == 0 || digits > kMaxDigits || (digits > 1 && m_bytes[m_pos] == '0'))
            return std::nullopt;
        if (m_pos + digits >= m_bytes.size() || m_bytes[m_pos + digits] != '\n')
            return std::nullopt;
        m_pos += digits + 1;
        return value;
    }

private:
    std::string_view m_bytes;
    std::size_t m_pos = 0;
};

std::optional<Draft> Refuse(std::string* why, std::string reason) {
    if (why != nullptr)
        *why = std::move(reason);
    return std::nullopt;
}

} // namespace

// Starts from all ones and inverts at the end, as CRC-32 asks; the cast keeps bytes of 0x80 and
// above from being sign-extended.
std::uint32_t DraftChecksum(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFU;
    for (const char c : bytes)
        crc = kCrcTable[(crc ^ static_cast<unsigned char>(c)) & 0xFFU] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFU;
}

std::string EncodeDraft(const Draft& draft) {
    std::string out;
    out.reserve(64 + draft.memoKey.size() + draft.colorIndex.size() + draft.title.size() + draft.body.size());
    out += kMagic;
    out += std::to_string(kDraftVersion);
    out += '\n';
    for (const std::string* field : {&draft.memoKey, &draft.colorIndex, &draft.title, &draft.body})
        AppendField(out, *field);
    AppendField(out, draft.waiting ? kWaiting : kOpen);
    // Stands in for a missing base, so the three read fields are still written, empty. The read
    // mark alone tells this from a memo that was read and had empty fields.
    const DraftBase none;
    const DraftBase& base = draft.base ? *draft.base : none;
    AppendField(out, draft.base ? kRead : std::string_view());
    for (const std::string* field : {&base.colorIndex, &base.title, &base.body})
        AppendField(out, *field);
    AppendField(out, draft.sent ? kSent : std::string_view());
    // Taken before "end " is appended, as the checksum covers the fields and not its own line.
    const std::uint32_t crc = DraftChecksum(out);
    out += kEnd;
    // Highest four bits first, leading zeros kept: 0x1A2B becomes "00001a2b".
    for (int shift = 28; shift >= 0; shift -= 4)
        out += kHex[(crc >> shift) & 0xFU];
    out += '\n';
    return out;
}

std::optional<Draft> DecodeDraft(std::string_view bytes, std::string* why) {
    Reader in(bytes);
    if (bytes.empty())
        return Refuse(why, "empty file");
    if (!in.Take(kMagic))
        return Refuse(why, bytes.size() < kMagic.size() && kMagic.starts_with(bytes) ? "cut short in the magic line"
                                                                                     : "not a draft (no magic line)");
    const std::optional<std::uint64_t> version = in.Number();
    if (!version)
        return Refuse(why, "no format version");
    if (*version < 1 || *version > static_cast<std::uint64_t>(kDraftVersion))
        return Refuse(why, "format version " + std::to_string(*version) + ", this program reads 1 to " +
                               std::to_string(kDraftVersion));

    Draft draft;
    std::string state;
    std::string read;
    std::string sent;
    DraftBase base;
    constexpr const char* kNames[] = {"memo key",  "colour index", "title",      "body",      "state",
                                      "read mark", "read colour",  "read title", "read body", "sent mark"};
    // Same order as EncodeDraft writes and as kNames lists; a new field goes last, since older
    // versions are read as a shorter run of this list.
    const std::initializer_list<std::string*> fields = {
        &draft.memoKey, &draft.colorIndex, &draft.title, &draft.body, &state,
        &read,          &base.colorIndex,  &base.title,  &base.body,  &sent};
    // Version 1 stops after the body and version 2 after the read body. Fields not reached stay
    // empty, which for the sent mark means not sent.
    const std::size_t count = *version == 1 ? 4 : *version == 2 ? 9 : fields.size();
    std::size_t n = 0;
    for (std::string* field : fields) {
        if (n == count)
            break;
        const std::string name = kNames[n++];
        if (in.AtEnd())
            return Refuse(why, "cut short before the " + name);
        const std::optional<std::uint64_t> length = in.Number();
        if (!length)
            return Refuse(why, "bad length of the " + name);
        // The field and its LF must be there.
        if (*length >= in.Left())
            return Refuse(why, "cut short in the " + name);
        // The length is below what is left, so the cast loses nothing and Bytes gives the full
        // count. With 4 bytes left, a length of 3 passes and 4 is refused, as its LF would be
        // missing.
        field->assign(in.Bytes(static_cast<std::size_t>(*length)));
        if (!in.Take("\n"))
            return Refuse(why, "no line end after the " + name);
    }

    // Where "end " should begin, and so the length of the part the checksum covers.
    const std::size_t checked = in.Position();
    if (in.AtEnd())
        return Refuse(why, "cut short before the end line");
    if (!in.Take(kEnd))
        return Refuse(why, "no end line after the body");
    const std::string_view digits = in.Bytes(kChecksumDigits);
    // Eight digits with nothing after them also count as cut short, as the closing LF is missing.
    if (digits.size() < kChecksumDigits || in.AtEnd())
        return Refuse(why, "cut short in the end line");
    std::uint32_t stored = 0;
    for (const char c : digits) {
        const std::string_view hex(kHex);
        const std::size_t value = hex.find(c);
        if (value == std::string_view::npos)
            return Refuse(why, "bad checksum digits");
        stored = (stored << 4) | static_cast<std::uint32_t>(value);
    }
    if (!in.Take("\n"))
        return Refuse(why, "no line end after the checksum");
    if (!in.AtEnd())
        return Refuse(why, "bytes after the end line");
    if (stored != DraftChecksum(bytes.substr(0, checked)))
        return Refuse(why, "checksum does not match");
    // The state was never read here and is empty, so the check below would refuse it; the defaults
    // give an open draft without a base.
    if (*version == 1)
        return draft;
    if (state != kOpen && state != kWaiting)
        return Refuse(why, "unknown state \"" + state + "\"");
    if (!read.empty() && read != kRead)
        return Refuse(why, "unknown read mark");
    if (!sent.empty() && sent != kSent)
        return Refuse(why, "unknown sent mark");
    draft.waiting = state == kWaiting;
    draft.sent = !sent.empty();
    // Without the read mark the base fields are dropped, whatever they hold.
    if (!read.empty())
        draft.base = std::move(base);
    return draft;
}

} // namespace tuvo
