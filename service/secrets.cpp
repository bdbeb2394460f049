/*
 * Provides the random values, encodings, password hashes and sealed secrets that the service
 * stores or hands out. Random data comes from OpenSSL through one function that throws on failure,
 * and the tokens, UUIDs, salts and nonces are built on it. Stored values describe themselves: a
 * password hash carries its iteration count and salt, and a sealed secret carries a prefix, its
 * nonce and its tag, so checking or opening one needs only the password or the key. The functions
 * share no mutable state of their own.
 */
#include "service/secrets.h"

#include "service/broker_password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <stdexcept>
#include <vector>

namespace ostrelo::service {

namespace {

// Applies to new hashes only. verify_password reads the count from the stored text, so changing
// this leaves existing passwords valid.
constexpr int PASSWORD_ITERATIONS = 310000;
constexpr std::size_t PASSWORD_SALT_BYTES = 16;
constexpr std::size_t PASSWORD_HASH_BYTES = 32;
// The broker's password tool uses 101 iterations; the MQTT passwords are 144-bit random strings, so the
// iteration count protects nothing here and only costs the broker time at every connect.
constexpr int BROKER_ITERATIONS = 101;
// A multiple of three, so the salt's Base64 form would be 16 characters without padding.
constexpr std::size_t BROKER_SALT_BYTES = 12;

const unsigned char* bytes_of(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Returns `length` raw bytes, not text; callers encode them before storing.
std::string pbkdf2(std::string_view password, std::string_view salt, int iterations, const EVP_MD* md,
                   std::size_t length) {
    std::string out(length, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes_of(salt),
                          static_cast<int>(salt.size()), iterations, md, static_cast<int>(length),
                          reinterpret_cast<unsigned char*>(out.data())) != 1) {
        throw std::runtime_error("PBKDF2 failed");
    }
    return out;
}

// Keeps empty parts: "a$$b" gives three parts and an empty text gives one. The parts are views
// into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

} // namespace

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    // A failure throws, because the buffer would otherwise go out as predictable zero bytes. A
    // count of zero returns an empty string without asking the generator.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("the secure random source failed");
    }
    return out;
}

// The argument counts random bytes, not characters: 18 bytes become a 24-character token.
std::string random_token(std::size_t bytes) {
    return base64url_encode(random_bytes(bytes));
}

std::string random_from_alphabet(std::string_view alphabet, std::size_t count) {
    // An empty alphabet would mean a division by zero, and beyond 256 characters a single byte
    // could not reach them all.
    if (alphabet.empty() || alphabet.size() > 256) {
        throw std::invalid_argument("bad alphabet");
    }
    // Accept only bytes below the largest multiple of the alphabet size, so every character is equally likely.
    const unsigned limit = 256 - (256 % alphabet.size());
    std::string out;
    out.reserve(count);
    while (out.size() < count) {
        // Draws twice the number needed, so one round is usually enough even after rejections; the
        // outer loop covers the rest. With 10 characters the limit is 250 and bytes 250 to 255 are
        // dropped, since keeping them would favour the first six characters. With 32 characters no
        // byte is dropped.
        for (const char c : random_bytes(count * 2)) {
            const auto b = static_cast<unsigned char>(c);
            if (b < limit && out.size() < count) {
                out.push_back(alphabet[b % alphabet.size()]);
            }
        }
    }
    return out;
}

std::string random_uuid() {
    auto b = random_bytes(16);
    // Sets the version digit to 4 and keeps the low half: 0xab becomes 0x4b.
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
    // Sets the top two bits to the standard variant, 10: 0xff becomes 0xbf. The remaining 122 bits
    // stay random.
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 16; ++i) {
        // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits, the layout that
        // is_valid_file_id checks.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        const auto v = static_cast<unsigned char>(b[i]);
        out.push_back(HEX[v >> 4]);
        out.push_back(HEX[v & 0x0f]);
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    // The extra byte is for the terminating NUL that EVP_EncodeBlock writes. Five input bytes need
    // 4 * 2 + 1 = 9 bytes here; the call returns 8 and the resize drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(bytes), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string base64url_encode(std::string_view bytes) {
    auto out = base64_encode(bytes);
    for (auto& c : out) {
        if (c == '+') {
            c = '-';
        } else if (c == '/') {
            c = '_';
        }
    }
    // Padding is removed, so base64_decode is not the inverse of this function: it expects the
    // standard alphabet and full groups of four.
    while (!out.empty() && out.back() == '=') {
        out.pop_back();
    }
    return out;
}

std::string base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        throw std::invalid_argument("bad Base64 length");
    }
    std::string out(text.size() / 4 * 3, '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(text), static_cast<int>(text.size()));
    if (n < 0) {
        throw std::invalid_argument("bad Base64 text");
    }
    // EVP_DecodeBlock counts padding as zero bytes; drop them.
    std::size_t size = static_cast<std::size_t>(n);
    // For "QQ==" the decoder reports 3 bytes, and the two padding signs bring the size down to 1.
    if (!text.empty() && text.back() == '=') {
        --size;
        if (text.size() >= 2 && text[text.size() - 2] == '=') {
            --size;
        }
    }
    out.resize(size);
    return out;
}

// Returns the 32 raw digest bytes, not hexadecimal text.
std::string sha256(std::string_view data) {
    std::string out(32, '\0');
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_sha256(),
                   nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return out;
}

namespace {

// Tells sealed values from plain ones. If it changed, open_secret would hand back values stored
// under the old prefix still sealed, without an error.
constexpr std::string_view SEALED_PREFIX = "sealed:v1:";
// Twelve bytes is the default GCM nonce length in OpenSSL, so no call is needed to set it. Another
// size would need one in both directions.
constexpr int SEAL_NONCE_BYTES = 12;
constexpr int SEAL_TAG_BYTES = 16;

// Frees the context on the throwing paths too.
struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

} // namespace

// The result is the prefix plus Base64 of nonce, cipher text and tag. A 20-byte secret makes 12 +
// 20 + 16 = 48 bytes, hence 64 characters after the prefix.
std::string seal_secret(std::string_view key, std::string_view plain) {
    if (key.size() != 32) {
        throw std::runtime_error("the sealing key must have 32 bytes");
    }
    // Must be fresh for each call: repeating a nonce under one key breaks GCM. It also makes the
    // same secret seal to a different text each time.
    const std::string nonce = random_bytes(SEAL_NONCE_BYTES);
    std::string out(nonce.size() + plain.size() + SEAL_TAG_BYTES, '\0');
    std::copy(nonce.begin(), nonce.end(), out.begin());
    auto* cipher_text = reinterpret_cast<unsigned char*>(out.data()) + nonce.size();
    CipherContext c;
    int length = 0;
    // The tag exists only after the final step, so it is fetched last. GCM adds no padding, so the
    // cipher text is as long as the plain text and the tag follows it directly.
    if (c.ctx == nullptr ||
        EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, bytes_of(key), bytes_of(nonce)) != 1 ||
        EVP_EncryptUpdate(c.ctx, cipher_text, &length, bytes_of(plain), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(c.ctx, cipher_text + length, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, SEAL_TAG_BYTES, cipher_text + plain.size()) != 1) {
        throw std::runtime_error("sealing a secret failed");
    }
    return std::string(SEALED_PREFIX) + base64_encode(out);
}

std::string open_secret(std::string_view key, std::string_view stored) {
    if (stored.substr(0, SEALED_PREFIX.size()) != SEALED_PREFIX) {
        return std::string(stored); // written before secrets were sealed
    }
    // Malformed Base64 leaves here as std::invalid_argument, whereas the other failures in this
    // function are std::runtime_error.
    const std::string sealed = base64_decode(stored.substr(SEALED_PREFIX.size()));
    // Exactly 28 bytes is still valid: it is a sealed empty secret.
    if (key.size() != 32 || sealed.size() < SEAL_NONCE_BYTES + SEAL_TAG_BYTES) {
        throw std::runtime_error("a sealed secret is damaged");
    }
    const std::string_view all(sealed);
    const std::string_view nonce = all.substr(0, SEAL_NONCE_BYTES);
    const std::string_view cipher_text = all.substr(SEAL_NONCE_BYTES, all.size() - SEAL_NONCE_BYTES - SEAL_TAG_BYTES);
    std::string tag(all.substr(all.size() - SEAL_TAG_BYTES));
    std::string plain(cipher_text.size(), '\0');
    CipherContext c;
    int length = 0;
    // The tag has to be set before the final step, which verifies it. Until that succeeds the
    // decrypted bytes are unverified, so a wrong key or an altered byte throws and none of them
    // are returned.
    if (c.ctx == nullptr ||
        EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, bytes_of(key), bytes_of(nonce)) != 1 ||
        EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &length, bytes_of(cipher_text),
                          static_cast<int>(cipher_text.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, SEAL_TAG_BYTES, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + length, &length) != 1) {
        throw std::runtime_error("a sealed secret does not open with this data folder's key");
    }
    return plain;
}

// Hashing first gives both sides 32 bytes, as CRYPTO_memcmp needs equal lengths, and the
// comparison takes the same time wherever the values differ.
bool secrets_equal(std::string_view a, std::string_view b) {
    const auto da = sha256(a);
    const auto db = sha256(b);
    return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

std::string hash_password(std::string_view password) {
    const auto salt = random_bytes(PASSWORD_SALT_BYTES);
    const auto hash = pbkdf2(password, salt, PASSWORD_ITERATIONS, EVP_sha256(), PASSWORD_HASH_BYTES);
    // The Base64 alphabet has no "$", so verify_password can split the four fields on it.
    return "pbkdf2-sha256$" + std::to_string(PASSWORD_ITERATIONS) + "$" + base64_encode(salt) + "$" +
           base64_encode(hash);
}

// A stored text in an unknown or broken format counts as a mismatch, not an error. A failure
// inside PBKDF2 itself still throws.
bool verify_password(std::string_view password, std::string_view stored) {
    const auto parts = split(stored, '$');
    if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") {
        return false;
    }
    int iterations = 0;
    const auto [ptr, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
    // The upper bound keeps a damaged count from occupying the thread for a very long time.
    if (ec != std::errc() || ptr != parts[1].data() + parts[1].size() || iterations < 1 || iterations > 10000000) {
        return false;
    }
    try {
        const auto salt = base64_decode(parts[2]);
        const auto expected = base64_decode(parts[3]);
        const auto actual = pbkdf2(password, salt, iterations, EVP_sha256(), expected.size());
        return actual.size() == expected.size() && CRYPTO_memcmp(actual.data(), expected.data(), actual.size()) == 0;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

// Each call draws a new salt, so hashing the same password twice gives different entries that
// cannot be compared as text.
std::string broker_password_hash(std::string_view password) {
    return broker_password_entry(password, random_bytes(BROKER_SALT_BYTES), BROKER_ITERATIONS);
}

// Checks the shape only: any hexadecimal digits in either case pass, whatever the version digit.
// Slashes and dots cannot pass.
bool is_valid_file_id(std::string_view id) {
    if (id.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') {
                return false;
            }
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

} // namespace ostrelo::service
