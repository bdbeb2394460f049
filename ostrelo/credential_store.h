#pragma once

// The operating system's credential store, behind one small synchronous interface: set, get and delete
// a secret by service name and key. The libsecret backend is the real one (Linux); the in-memory one
// serves unit tests of other components. Both are safe to call from any thread, and every call of the
// libsecret backend is bounded in time.

#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

namespace ostrelo {

// Every failure of a credential store: the store cannot be reached, did not answer in time, or refused.
class CredentialStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    virtual void set(const QString& service, const QString& key, const QString& secret) = 0;
    // The stored secret, or nothing when there is no entry.
    virtual std::optional<QString> get(const QString& service, const QString& key) = 0;
    // Removes the entry; false when there was none.
    virtual bool remove(const QString& service, const QString& key) = 0;
};

// Secret Service (gnome-keyring, KWallet …) through libsecret's synchronous calls. A call that gets no
// answer within `timeout` is cancelled and fails with "No credential store is available: …".
std::unique_ptr<CredentialStore> make_libsecret_store(std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A process-local map; nothing persists.
std::unique_ptr<CredentialStore> make_memory_store();

// A store in front of `inner` that remembers what it read: after the first read of an entry, reads are
// answered from memory; set and remove go through to `inner` and update what is remembered. For work
// that reads the same login again and again (the periodic service calls of one session); entries written
// through another object are not seen.
std::shared_ptr<CredentialStore> make_remembering_store(std::shared_ptr<CredentialStore> inner);

// The store every ConfigManager uses unless it is given one: the platform's real store unless a test
// replaced it. Replacing it is meant for test set-up, before other threads use the store.
std::shared_ptr<CredentialStore> default_credential_store();
void set_default_credential_store(std::shared_ptr<CredentialStore> store);

} // namespace ostrelo
