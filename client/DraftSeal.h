#pragma once

// Drafts sealed with the member's copy key: a draft on disk reads only for whoever knows the
// member's password, like the copy itself.
//
//   tuvo-sealed-draft 1\n   magic and format version
//   <24 bytes>              nonce
//   <box>                   the draft's bytes (see DraftFormat.h), XSalsa20-Poly1305 with a key
//                           made from the copy key for drafts alone

#include "DraftFormat.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tuvo {

class DraftSeal {
public:
    // The key's bytes are copied into guarded memory, wiped when the seal goes.
    [[nodiscard]] static std::shared_ptr<const DraftSeal> FromKey(const unsigned char* key);

    DraftSeal(const DraftSeal&) = delete;
    DraftSeal& operator=(const DraftSeal&) = delete;
    ~DraftSeal();

    [[nodiscard]] std::string Seal(std::string_view plain) const;
    // nullopt when the bytes are not a sealed draft of this key (another key, cut short, changed).
    [[nodiscard]] std::optional<std::string> Open(std::string_view sealed) const;

    static constexpr std::size_t kKeyBytes = 32;

private:
    explicit DraftSeal(unsigned char* key) : m_key(key) {}
    unsigned char* m_key;
};

// True for the bytes of a sealed draft file (whatever its key).
[[nodiscard]] bool IsSealedDraft(std::string_view bytes);

// A draft file's bytes: sealed when there is a seal, else in the clear.
[[nodiscard]] std::string DraftFileBytes(const Draft& draft, const DraftSeal* seal);

// The draft in a file's bytes, sealed or not; nullopt, with the reason in `why`, for a sealed one
// without its seal and for anything that does not read as a draft.
[[nodiscard]] std::optional<Draft> DraftFromFile(std::string_view bytes, const DraftSeal* seal,
                                                 std::string* why = nullptr);

} // namespace tuvo
