/*
 * Wraps libsodium for two kinds of secret. Passwords get a slow, salted hash that can only be
 * verified, while random tokens get a fast, unkeyed digest that is repeatable and so can serve as
 * a lookup key. InitSecrets belongs before the rest.
 */
#include "Secrets.h"

#include <sodium.h>

#include <stdexcept>

namespace tuvo::server {
namespace {

// An empty string_view may hold a null pointer; libsodium wants a valid one even for no bytes.
const char* Bytes(std::string_view text) {
    return text.empty() ? "" : text.data();
}

} // namespace

PasswordCost InteractiveCost() {
    return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

PasswordCost MinimumCost() {
    return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
}

void InitSecrets() {
    // A repeated call returns 1, not an error, so only negative values count as failure.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium failed to initialise");
}

std::string HashPassword(std::string_view password, const PasswordCost& cost) {
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, Bytes(password), password.size(), cost.opsLimit, cost.memLimit,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("password hashing ran out of memory");
    // The buffer is NUL-terminated and holds salt and cost, which is why VerifyPassword needs
    // neither.
    return out;
}

bool VerifyPassword(const std::string& hash, std::string_view password) {
    return crypto_pwhash_str_verify(hash.c_str(), Bytes(password), password.size()) == 0;
}

std::string RandomToken(std::size_t length) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out(length, '\0');
    for (auto& c : out)
        c = kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
    return out;
}

std::string TokenDigest(std::string_view token) {
    // Raw bytes, possibly with zeros among them: use the size, not c_str().
    std::string out(crypto_generichash_BYTES, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                       reinterpret_cast<const unsigned char*>(Bytes(token)), token.size(), nullptr, 0);
    return out;
}

} // namespace tuvo::server
