#pragma once

// Inputs shared by the benchmarks: memo text and list replies shaped like the service's.
#include "MemoProtocol.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

namespace tuvo::bench {

// A small fixed-seed generator so every run cuts and escapes the same bytes.
class Lcg {
public:
    std::uint32_t Next() {
        m_state = m_state * 1664525u + 1013904223u;
        return m_state >> 8;
    }

private:
    std::uint32_t m_state = 12345;
};

// Code page 949 syllables (가 나 다 라 메 모 한 글 장 보 기) and ASCII words, with spaces, line
// breaks and punctuation the way memo text mixes them.
inline const char* const kHangul[] = {"\xB0\xA1", "\xB3\xAA", "\xB4\xD9", "\xB6\xF3", "\xB8\xDE", "\xB8\xF0",
                                      "\xC7\xD1", "\xB1\xDB", "\xC0\xE5", "\xBA\xB8", "\xB1\xE2"};
inline const char* const kAscii[] = {"milk", "bread", "2004-05-12", "call", "kim", "&", "50%", "(tel)", "ok.", "a+b"};
inline const char* const kBreaks[] = {" ", " ", " ", "\r\n", ", "};

inline std::string MixedText(std::size_t size) {
    Lcg rng;
    std::string text;
    text.reserve(size + 16);
    while (text.size() < size) {
        if (rng.Next() % 2 == 0) {
            const auto syllables = 1 + rng.Next() % 4;
            for (std::uint32_t i = 0; i < syllables; ++i)
                text += kHangul[rng.Next() % std::size(kHangul)];
        } else {
            text += kAscii[rng.Next() % std::size(kAscii)];
        }
        text += kBreaks[rng.Next() % std::size(kBreaks)];
    }
    text.resize(size);
    return text;
}

// A list reply as the service writes it: records of four tagged fields, each followed by the
// separator and a line break.
inline std::string ListReply(std::size_t records) {
    Lcg rng;
    std::string reply;
    for (std::size_t i = 0; i < records; ++i) {
        std::string subject = MixedText(8 + rng.Next() % 40);
        reply += ">z<[msubject!]" + subject + "[/msubject!]>z<";
        reply += ">z<[mdate!]2004-05-" + std::to_string(10 + i % 20) + " 13:22[/mdate!]>z<";
        reply += ">z<[mkey!]" + std::to_string(100000 + i) + "[/mkey!]>z<";
        reply += ">z<[mcol!]" + std::to_string(1 + rng.Next() % 6) + "[/mcol!]>z<";
        reply += tuvo::kListSeparator;
        reply += "\r\n";
    }
    return reply;
}

} // namespace tuvo::bench
