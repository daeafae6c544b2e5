#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Passwords and session secrets, all through libsodium.
namespace tuvo::server {

// Argon2id work factors. The defaults are libsodium's interactive level; tests pass the minimum
// so that dozens of logins stay fast (the stored hash records its own factors either way).
struct PasswordCost {
    unsigned long long opsLimit;
    std::size_t memLimit;
};
[[nodiscard]] PasswordCost InteractiveCost();
[[nodiscard]] PasswordCost MinimumCost();

// Calls sodium_init once; throws std::runtime_error when libsodium cannot start.
void InitSecrets();

// An Argon2id hash string (crypto_pwhash_str). Throws std::runtime_error when out of memory.
[[nodiscard]] std::string HashPassword(std::string_view password, const PasswordCost& cost);
[[nodiscard]] bool VerifyPassword(const std::string& hash, std::string_view password);

// A random text of [A-Za-z0-9] (safe raw in queries, store bodies and the login reply's brackets).
[[nodiscard]] std::string RandomToken(std::size_t length);

// The 32-byte BLAKE2b digest under which a session secret is stored and looked up, so the database
// never holds a usable secret and lookups compare digests, not secrets.
[[nodiscard]] std::string TokenDigest(std::string_view token);

} // namespace tuvo::server
