#pragma once
// Secret material of the service: random tokens and codes from the system's secure source, password hashes,
// the broker's own password-file hash format, and constant-time comparison. Stateless; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrelo::service {

// Throws std::runtime_error when the secure random source fails; never falls back to a weaker one.
std::string random_bytes(std::size_t count);
// URL-safe Base64 without padding of `bytes` random bytes.
std::string random_token(std::size_t bytes);
// `count` characters drawn uniformly from `alphabet` (rejection sampling, no modulo bias).
std::string random_from_alphabet(std::string_view alphabet, std::size_t count);
// A random version-4 UUID in its 36-character lower-case text form.
std::string random_uuid();

std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);
// Strict standard Base64 (padding required); throws std::invalid_argument on malformed input.
std::string base64_decode(std::string_view text);
std::string sha256(std::string_view data);

// True when both texts are equal. Compares fixed-length digests so neither the contents nor the length of the
// secret leak through timing.
bool secrets_equal(std::string_view a, std::string_view b);

// Account passwords: salted PBKDF2-HMAC-SHA256, stored as "pbkdf2-sha256$<iterations>$<salt>$<hash>".
std::string hash_password(std::string_view password);
bool verify_password(std::string_view password, std::string_view stored);

// An entry of the broker's password file: "$7$<iterations>$<salt>$<hash>" (PBKDF2-HMAC-SHA512, 12-byte salt,
// standard Base64), the format the broker's own password tool writes.
std::string broker_password_hash(std::string_view password);

// Secrets the service must hand back later (an account's MQTT password, returned at every sign-in) are kept
// sealed at rest: AES-256-GCM under the data folder's own 32-byte key, stored as "sealed:v1:" and Base64 of
// nonce, ciphertext and tag. `open_secret` returns text stored before sealing unchanged and throws
// std::runtime_error on a damaged or foreign sealed value.
std::string seal_secret(std::string_view key, std::string_view plain);
std::string open_secret(std::string_view key, std::string_view stored);

// A file id is a UUID in its 8-4-4-4-12 hexadecimal text form; anything else never reaches the disk.
bool is_valid_file_id(std::string_view id);

} // namespace ostrelo::service
