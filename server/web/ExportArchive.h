#pragma once

#include "MemoStore.h"

#include <string>

// A member's export, "모든 메모 내려받기" on the history page: one ZIP with memos.json (UTF-8, an
// array of {key, title, text, colour, date, stored}) and a .txt per memo in memos/, the trash in
// trash/ (with trash.json, each entry's deleted moment), earlier versions in versions/ (with
// versions.json, each one's version id). Texts are converted from code page 949 to UTF-8 once,
// here; line breaks stay as stored (CR LF).
namespace tuvo::server {

[[nodiscard]] std::string ExportArchive(const MemberExport& all, long long now);

// JSON string contents (RFC 8259 section 7) of UTF-8 text: quote, backslash and control
// characters escaped, everything else as it is.
[[nodiscard]] std::string JsonEscape(std::string_view utf8);

// A file name for a memo: its key, then its title with what no file system takes ('/', '\', ':',
// '*', '?', '"', '<', '>', '|', control characters) as '_', at most 80 bytes of it, never cut inside
// a character.
[[nodiscard]] std::string ExportFileName(long long key, std::string_view utf8Title);

} // namespace tuvo::server
