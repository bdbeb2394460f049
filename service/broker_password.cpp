/*
 * Builds and checks salted password entries with OpenSSL's PBKDF2. Writing derives a hash and
 * joins prefix, iteration count, salt and hash into one line; checking splits such a line, derives
 * again with its salt and count, and compares. No state is kept, so calls need no lock.
 */
#include "service/broker_password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <charconv>
#include <string>

namespace ostrelo::service {
namespace {

constexpr std::string_view PREFIX = "$7$";
constexpr int HASH_BYTES = 64;
constexpr int MAX_ITERATIONS = 10000000;

std::string encode(std::string_view bytes) {
    // Rounds up to whole groups of three bytes: a 64-byte hash gives 4 * (66 / 3) = 88 characters.
    // EVP_EncodeBlock also writes a terminating zero, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Empty for text that is not standard Base64.
std::string decode(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) {
        return {};
    }
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) {
        return {};
    }
    // EVP_DecodeBlock counts padding as decoded zero bytes, so each trailing '=' takes one off: 88
    // characters decode to 66, and two '=' leave 64.
    std::size_t size = static_cast<std::size_t>(n);
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) {
        --size;
    }
    out.resize(size);
    return out;
}

bool derive(std::string_view password, std::string_view salt, int iterations, std::size_t size, unsigned char* out) {
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                             reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                             iterations, EVP_sha512(), static_cast<int>(size), out) == 1;
}

} // namespace

std::string broker_password_entry(std::string_view password, std::string_view salt, int iterations) {
    unsigned char hash[HASH_BYTES];
    if (!derive(password, salt, iterations, sizeof hash, hash)) {
        return {};
    }
    return std::string(PREFIX) + std::to_string(iterations) + "$" + encode(salt) + "$" +
           encode(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash));
}

bool broker_password_matches(std::string_view password, std::string_view stored) {
    if (stored.substr(0, PREFIX.size()) != PREFIX) {
        return false;
    }
    const auto a = stored.find('$', PREFIX.size());
    // A missing first '$' is carried into b, so the one check below covers both separators.
    const auto b = a == std::string_view::npos ? a : stored.find('$', a + 1);
    if (b == std::string_view::npos) {
        return false;
    }
    int iterations = 0;
    const std::string_view count = stored.substr(PREFIX.size(), a - PREFIX.size());
    const auto parsed = std::from_chars(count.data(), count.data() + count.size(), iterations);
    // from_chars stops at the first non-digit, so "101x" parses as 101; the pointer check rejects
    // it.
    if (parsed.ec != std::errc() || parsed.ptr != count.data() + count.size()) {
        return false;
    }
    const std::string salt = decode(stored.substr(a + 1, b - a - 1));
    const std::string expected = decode(stored.substr(b + 1));
    // Bounds the work an entry can demand and keeps the derived bytes within `actual`.
    if (iterations <= 0 || iterations > MAX_ITERATIONS || salt.empty() || expected.empty() ||
        expected.size() > HASH_BYTES) {
        return false;
    }
    unsigned char actual[HASH_BYTES];
    if (!derive(password, salt, iterations, expected.size(), actual)) {
        return false;
    }
    // Compares in constant time, so timing does not tell how many leading bytes matched.
    return CRYPTO_memcmp(actual, expected.data(), expected.size()) == 0;
}

} // namespace ostrelo::service
