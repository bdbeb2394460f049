#pragma once

// The broker's password entries, "$7$<iterations>$<salt>$<hash>": PBKDF2-HMAC-SHA512 with the salt and the
// hash in standard Base64, the format the broker's own password tool writes. The service writes them and
// the broker plugin checks them; both use these two functions. OpenSSL only, no Qt.

#include <string>
#include <string_view>

namespace ostrelo::service {

// The entry for `password` with `salt` (raw bytes) and `iterations`; a 64-byte hash.
std::string broker_password_entry(std::string_view password, std::string_view salt, int iterations);

// Whether `password` matches the entry `stored`; false for any entry that is not well formed.
bool broker_password_matches(std::string_view password, std::string_view stored);

} // namespace ostrelo::service
