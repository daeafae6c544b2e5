/*
 * Turns a draft into the bytes of its file and back, encrypting with libsodium's secretbox when a
 * seal is given and passing the encoded draft through when not. Reading goes by the magic at the
 * front, so sealed and clear files can lie side by side. A seal owns its copy of the key until it
 * is destroyed, and its const methods only read it.
 */
#include "DraftSeal.h"

#include <sodium.h>

#include <cstring>

namespace tuvo {
namespace {

constexpr std::string_view kMagic = "tuvo-sealed-draft 1\n";
constexpr std::size_t kNonceAt = kMagic.size();
constexpr std::size_t kBoxAt = kNonceAt + crypto_secretbox_NONCEBYTES;
static_assert(DraftSeal::kKeyBytes == crypto_secretbox_KEYBYTES);

const unsigned char* Data(std::string_view bytes) {
    return reinterpret_cast<const unsigned char*>(bytes.data());
}

unsigned char* Data(std::string& bytes) {
    return reinterpret_cast<unsigned char*>(bytes.data());
}

} // namespace

std::shared_ptr<const DraftSeal> DraftSeal::FromKey(const unsigned char* key) {
    if (sodium_init() < 0)
        return nullptr;
    auto* copy = static_cast<unsigned char*>(sodium_malloc(kKeyBytes));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, key, kKeyBytes);
    sodium_mprotect_readonly(copy);
    return std::shared_ptr<const DraftSeal>(new DraftSeal(copy));
}

DraftSeal::~DraftSeal() {
    sodium_free(m_key);
}

std::string DraftSeal::Seal(std::string_view plain) const {
    std::string file(kMagic);
    // Magic 20, nonce 24 and MAC 16 bytes: a draft of 100 encoded bytes gives a file of 160.
    file.resize(kBoxAt + crypto_secretbox_MACBYTES + plain.size());
    // The key stays the same from draft to draft, so each sealing needs a nonce of its own.
    randombytes_buf(Data(file) + kNonceAt, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(Data(file) + kBoxAt, Data(plain), plain.size(), Data(file) + kNonceAt, m_key);
    return file;
}

std::optional<std::string> DraftSeal::Open(std::string_view sealed) const {
    // The length check keeps the subtraction below from wrapping around on a file cut short.
    if (!IsSealedDraft(sealed) || sealed.size() < kBoxAt + crypto_secretbox_MACBYTES)
        return std::nullopt;
    std::string plain(sealed.size() - kBoxAt - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(Data(plain), Data(sealed) + kBoxAt, sealed.size() - kBoxAt, Data(sealed) + kNonceAt,
                                   m_key) != 0)
        return std::nullopt;
    return plain;
}

bool IsSealedDraft(std::string_view bytes) {
    return bytes.starts_with(kMagic);
}

std::string DraftFileBytes(const Draft& draft, const DraftSeal* seal) {
    std::string plain = EncodeDraft(draft);
    if (seal == nullptr)
        return plain;
    std::string sealed = seal->Seal(plain);
    // Wiped before the string gives its memory back; the clear text would otherwise linger on the
    // heap.
    sodium_memzero(plain.data(), plain.size());
    return sealed;
}

std::optional<Draft> DraftFromFile(std::string_view bytes, const DraftSeal* seal, std::string* why) {
    if (!IsSealedDraft(bytes))
        return DecodeDraft(bytes, why);
    if (seal == nullptr) {
        if (why)
            *why = "sealed; it opens once this machine's copy is open with the member's password";
        return std::nullopt;
    }
    std::optional<std::string> plain = seal->Open(bytes);
    if (!plain) {
        if (why)
            *why = "sealed with another key (an earlier password's copy), or damaged";
        return std::nullopt;
    }
    std::optional<Draft> draft = DecodeDraft(*plain, why);
    sodium_memzero(plain->data(), plain->size());
    return draft;
}

} // namespace tuvo
