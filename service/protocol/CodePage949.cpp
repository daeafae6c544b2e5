#include "CodePage949.h"

#include <iconv.h>

#include <cerrno>
#include <stdexcept>

namespace tuvo {
namespace {

// glibc's "CP949" is Microsoft's table, extension syllables included (Qt's codec of that name is
// IBM's, and "EUC-KR" lacks the extension area).
class Iconv {
public:
    Iconv(const char* to, const char* from) : m_cd(iconv_open(to, from)) {
        if (m_cd == reinterpret_cast<iconv_t>(-1))
            throw std::runtime_error("iconv cannot convert code page 949");
    }
    ~Iconv() { iconv_close(m_cd); }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    // Converts all of in; on a sequence that cannot be converted calls onBad(out, taken, src,
    // srcLeft), which must step past it (or return false to give up). taken is what iconv took in
    // during the call that failed: glibc's CP949 decoder takes in the pair A2 E8 and still fails,
    // so the bad sequence may be the end of taken rather than the start of src.
    template <typename OnBad> bool Convert(std::string_view in, std::string& out, OnBad onBad) {
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        out.clear();
        out.reserve(in.size() * 2 + 16);
        auto* src = const_cast<char*>(in.data());
        std::size_t srcLeft = in.size();
        char buf[4096];
        while (srcLeft > 0) {
            const char* const taken = src;
            char* dst = buf;
            std::size_t dstLeft = sizeof buf;
            const std::size_t r = iconv(m_cd, &src, &srcLeft, &dst, &dstLeft);
            out.append(buf, static_cast<std::size_t>(dst - buf));
            if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
                if (!onBad(out, std::string_view(taken, static_cast<std::size_t>(src - taken)), src, srcLeft))
                    return false;
            }
        }
        return true;
    }

    // True when bytes convert on their own, whole.
    [[nodiscard]] bool Converts(std::string_view bytes) {
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        std::string copy(bytes);
        char* src = copy.data();
        std::size_t srcLeft = copy.size();
        char buf[16];
        char* dst = buf;
        std::size_t dstLeft = sizeof buf;
        return iconv(m_cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<std::size_t>(-1);
    }

private:
    iconv_t m_cd;
};

Iconv& Encoder() {
    thread_local Iconv cd("CP949", "UTF-8");
    return cd;
}

// The pair check runs in the middle of a decode, so it has a converter of its own.
Iconv& PairChecker() {
    thread_local Iconv cd("UTF-8", "CP949");
    return cd;
}

Iconv& Decoder() {
    thread_local Iconv cd("UTF-8", "CP949");
    return cd;
}

// True when the last character iconv took in (whole characters: an ASCII byte alone, any other
// byte with the one after it) is a pair that makes none.
bool TookBadPair(std::string_view taken) {
    std::size_t last = taken.size();
    for (std::size_t i = 0; i < taken.size(); i += static_cast<unsigned char>(taken[i]) < 0x80 ? 1 : 2)
        last = i;
    return taken.size() - last == 2 && !PairChecker().Converts(taken.substr(last));
}

} // namespace

std::optional<std::string> Utf8ToCp949(std::string_view utf8) {
    std::string out;
    if (!Encoder().Convert(utf8, out, [](std::string&, std::string_view, char*&, std::size_t&) { return false; }))
        return std::nullopt;
    return out;
}

std::string Cp949ToUtf8(std::string_view cp949) {
    std::string out;
    Decoder().Convert(cp949, out, [](std::string& o, std::string_view taken, char*& src, std::size_t& left) {
        o += "\xEF\xBF\xBD"; // U+FFFD
        // A bad pair taken in already stands for itself; the bytes after it are still to come.
        if (left == 0 || TookBadPair(taken))
            return true;
        // Skip a lead byte and its non-ASCII trail byte, or a single stray byte: an ASCII byte
        // after a lead byte stands on its own, as browsers decode it.
        const auto lead = static_cast<unsigned char>(*src);
        const bool pair = lead >= 0x81 && lead <= 0xFE && left >= 2 && static_cast<unsigned char>(src[1]) >= 0x80;
        const std::size_t step = pair ? 2 : 1;
        src += step;
        left -= step;
        return true;
    });
    return out;
}

} // namespace tuvo
