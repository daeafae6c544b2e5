#pragma once

// The bytes of a pad's draft file. Plain C++ with no Qt, so the reader can be built and fed alone.
//
//   tuvo-draft 2\n              magic and format version
//   <length>\n<bytes>\n         four times: memo key, colour index, title, body (code page 949)
//   <length>\n<bytes>\n         "open" (a pad holds it) or "waiting" (closed, to be stored later)
//   <length>\n<bytes>\n         "read" when the memo was read from the service, else empty; then
//   <length>\n<bytes>\n         three times: colour index, title, body as read (empty when not)
//   <length>\n<bytes>\n         "sent" when a store of this new memo went out and its reply was
//                               lost, else empty
//   end <crc32>\n               8 lowercase hex digits, CRC-32 (IEEE) of every byte before "end"
//
// Version 1 files (the first four fields only) still read, as open drafts of unread memos; version
// 2 files (no sent mark) as drafts never sent.
// Lengths are decimal without leading zeros, so any byte (NUL, LF) may stand in a field; the end
// line and its checksum catch a file cut short or changed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tuvo {

inline constexpr int kDraftVersion = 3;

// A memo as the service gave it when it was read.
struct DraftBase {
    std::string colorIndex;
    std::string title;
    std::string body;

    friend bool operator==(const DraftBase&, const DraftBase&) = default;
};

// A pad's unsaved state; every field holds code page 949 bytes as they would go to the service.
struct Draft {
    std::string memoKey;
    std::string colorIndex;
    std::string title;
    std::string body;
    // Closed by the member while the service could not be reached: stored by the program later,
    // not reopened as a pad.
    bool waiting = false;
    // What the memo was when it was read, to tell a change made elsewhere since; nullopt for a new
    // memo or one never read.
    std::optional<DraftBase> base = std::nullopt;
    // A new memo whose store went out without a reply coming back: the service may hold it already,
    // so the next try looks for it before writing it again.
    bool sent = false;

    friend bool operator==(const Draft&, const Draft&) = default;
};

[[nodiscard]] std::string EncodeDraft(const Draft& draft);

// nullopt for anything that is not one whole draft of this version; `why` (if given) says what is
// wrong.
[[nodiscard]] std::optional<Draft> DecodeDraft(std::string_view bytes, std::string* why = nullptr);

// CRC-32 (IEEE 802.3, reflected, as zlib computes it) of the bytes.
[[nodiscard]] std::uint32_t DraftChecksum(std::string_view bytes);

} // namespace tuvo
