/*
 * Stores secrets through libsecret, in a plain map, or in a map placed in front of another store.
 * A libsecret call turns its strings into UTF-8, starts a watchdog thread that can cancel it, runs
 * synchronously, and then passes its GError through one check that turns failures into
 * CredentialStoreError. The two map stores build their keys the same way and guard their maps with
 * a mutex of their own. The process-wide default is created on first use under a separate mutex
 * and handed out as a shared pointer.
 */
#include "ostrelo/credential_store.h"

#include <libsecret/secret.h>

#include <QHash>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace ostrelo {
namespace {

// Static, so the returned pointer stays valid for every call. The null name ends the attribute
// list, and the names "service" and "key" must match those passed in the calls below. With
// SECRET_SCHEMA_NONE the schema name takes part in matching too, so changing it would make entries
// stored earlier impossible to find.
const SecretSchema* ostrelo_schema() {
    // Entries are told apart by two attributes: the service name and the entry name.
    static const SecretSchema schema = {"org.ostrelo.Credential",
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

// unique_ptr skips its deleter for a null pointer, so a call that set no error needs no special
// case.
struct GErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct CancellableDeleter {
    void operator()(GCancellable* cancellable) const { g_object_unref(cancellable); }
};

// Cancels a GCancellable when the call it guards has not finished in time. libsecret's synchronous
// calls run a private main loop around the D-Bus call, and cancelling is the one way to end a call that
// would otherwise wait on a prompt or a hung daemon. g_cancellable_cancel is thread-safe.
class Deadline {
public:
    // Time starts running here, so each call builds its own Deadline just before it asks
    // libsecret.
    explicit Deadline(std::chrono::milliseconds timeout) : _cancellable(g_cancellable_new()) {
        try {
            _watchdog = std::thread([this, timeout] {
                std::unique_lock lock(_mutex);
                // The predicate covers spurious wake-ups and a call that finished before this
                // thread began to wait: _done is then already true and nothing is cancelled. False
                // means the time ran out with the call still going.
                if (!_done_cv.wait_for(lock, timeout, [this] { return _done; })) {
                    // Set before cancelling and under the lock, so a call that returns because of
                    // the cancellation finds expired() true.
                    _expired = true;
                    g_cancellable_cancel(_cancellable.get());
                }
            });
        } catch (const std::system_error& failure) {
            // Out of threads or descriptors: callers know only the store's own error type.
            throw CredentialStoreError(std::string("The credential store could not be asked: ") + failure.what());
        }
    }
    // Ends the watchdog early when the call was quick. Setting _done under the mutex keeps the
    // wake-up from being lost between the watchdog's test and its wait, and the join must come
    // before the members the thread uses are destroyed.
    ~Deadline() {
        {
            std::lock_guard lock(_mutex);
            _done = true;
        }
        _done_cv.notify_one();
        _watchdog.join();
    }
    // The watchdog holds `this`, so the object must stay at one address.
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return _cancellable.get(); }
    bool expired() {
        std::lock_guard lock(_mutex);
        return _expired;
    }

private:
    std::unique_ptr<GCancellable, CancellableDeleter> _cancellable;
    std::mutex _mutex;
    std::condition_variable _done_cv;
    bool _done = false;
    bool _expired = false;
    std::thread _watchdog;
};

class LibsecretStore final : public CredentialStore {
public:
    explicit LibsecretStore(std::chrono::milliseconds timeout) : _timeout(timeout) {}

    void set(const QString& service, const QString& key, const QString& secret) override {
        const QByteArray service_utf8 = service.toUtf8();
        const QByteArray key_utf8 = key.toUtf8();
        const QByteArray secret_utf8 = secret.toUtf8();
        // The label is only for people looking through their keyring; lookups go by the two
        // attributes.
        const QByteArray label = (service + QStringLiteral(" ") + key).toUtf8();
        Deadline deadline(_timeout);
        GError* raw_error = nullptr;
        // The byte arrays above are named locals because libsecret gets bare pointers into them,
        // which must last for the whole call. The final nullptr ends the variable list of
        // attribute names and values.
        secret_password_store_sync(ostrelo_schema(), SECRET_COLLECTION_DEFAULT, label.constData(),
                                   secret_utf8.constData(), deadline.cancellable(), &raw_error, "service",
                                   service_utf8.constData(), "key", key_utf8.constData(), nullptr);
        check(ErrorPtr(raw_error), deadline);
    }

    std::optional<QString> get(const QString& service, const QString& key) override {
        const QByteArray service_utf8 = service.toUtf8();
        const QByteArray key_utf8 = key.toUtf8();
        Deadline deadline(_timeout);
        GError* raw_error = nullptr;
        gchar* secret = secret_password_lookup_sync(ostrelo_schema(), deadline.cancellable(), &raw_error, "service",
                                                    service_utf8.constData(), "key", key_utf8.constData(), nullptr);
        // A null secret can mean either a failure or no entry. Checking the error first leaves
        // only the second meaning for the test below.
        check(ErrorPtr(raw_error), deadline);
        if (secret == nullptr) {
            return std::nullopt;
        }
        QString result = QString::fromUtf8(secret);
        // fromUtf8 has made its own copy, so libsecret's buffer can be released, with the function
        // that also clears it.
        secret_password_free(secret);
        return result;
    }

    bool remove(const QString& service, const QString& key) override {
        const QByteArray service_utf8 = service.toUtf8();
        const QByteArray key_utf8 = key.toUtf8();
        Deadline deadline(_timeout);
        GError* raw_error = nullptr;
        const gboolean removed =
            secret_password_clear_sync(ostrelo_schema(), deadline.cancellable(), &raw_error, "service",
                                       service_utf8.constData(), "key", key_utf8.constData(), nullptr);
        // FALSE is returned on failure as well as when nothing matched, so the error has to be
        // ruled out before the result is read.
        check(ErrorPtr(raw_error), deadline);
        return removed != FALSE;
    }

private:
    // Takes ownership of the error, so it is freed on the throwing paths too. Without an error the
    // call counts as successful, even if the deadline passed just as it finished.
    void check(ErrorPtr error, Deadline& deadline) const {
        if (!error) {
            return;
        }
        // Must come before the domain tests: a timed-out call reports a cancellation, which would
        // otherwise end up as a refusal below. With a timeout of 10 s the text says "within 10000
        // ms".
        if (deadline.expired()) {
            throw CredentialStoreError("No credential store is available: the credential store did not answer within " +
                                       std::to_string(_timeout.count()) + " ms");
        }
        const std::string reason = error->message != nullptr ? error->message : "unknown error";
        // D-Bus and spawn failures mean there is no Secret Service to talk to; anything else is the
        // store itself refusing (a locked collection, say).
        if (error->domain == G_DBUS_ERROR || error->domain == G_SPAWN_ERROR ||
            (error->domain == G_IO_ERROR && error->code != G_IO_ERROR_CANCELLED)) {
            throw CredentialStoreError("No credential store is available: " + reason);
        }
        throw CredentialStoreError("The credential store refused the request: " + reason);
    }

    std::chrono::milliseconds _timeout;
};

// The null character keeps the two parts apart: "ab" with "c" and "a" with "bc" would both become
// "abc" without it.
QString entry_key(const QString& service, const QString& key) {
    return service + QChar(0) + key;
}

class MemoryStore final : public CredentialStore {
public:
    void set(const QString& service, const QString& key, const QString& secret) override {
        std::lock_guard lock(_mutex);
        _entries.insert(entry_key(service, key), secret);
    }
    std::optional<QString> get(const QString& service, const QString& key) override {
        std::lock_guard lock(_mutex);
        const auto found = _entries.constFind(entry_key(service, key));
        if (found == _entries.constEnd()) {
            return std::nullopt;
        }
        return *found;
    }
    bool remove(const QString& service, const QString& key) override {
        std::lock_guard lock(_mutex);
        // QHash::remove gives the number of entries removed, here 0 or 1.
        return _entries.remove(entry_key(service, key)) > 0;
    }

private:
    std::mutex _mutex;
    QHash<QString, QString> _entries;
};

class RememberingStore final : public CredentialStore {
public:
    explicit RememberingStore(std::shared_ptr<CredentialStore> inner) : _inner(std::move(inner)) {}

    void set(const QString& service, const QString& key, const QString& secret) override {
        std::lock_guard lock(_mutex);
        // The inner store goes first: if it throws, the map keeps what it had and never holds a
        // secret that was not accepted. The lock is held across the inner call, so map and store
        // change in the same order for all threads, but a slow inner call also delays reads of
        // remembered entries.
        _inner->set(service, key, secret);
        _entries.insert(entry_key(service, key), secret);
    }
    std::optional<QString> get(const QString& service, const QString& key) override {
        std::lock_guard lock(_mutex);
        const QString name = entry_key(service, key);
        const auto found = _entries.constFind(name);
        if (found != _entries.constEnd()) {
            return *found;
        }
        // A missing entry is asked for again next time: it may be written meanwhile.
        auto secret = _inner->get(service, key);
        if (secret) {
            _entries.insert(name, *secret);
        }
        return secret;
    }
    bool remove(const QString& service, const QString& key) override {
        std::lock_guard lock(_mutex);
        // Forgotten before the inner call, so if that throws, the next get asks the inner store
        // again.
        _entries.remove(entry_key(service, key));
        return _inner->remove(service, key);
    }

private:
    std::shared_ptr<CredentialStore> _inner;
    std::mutex _mutex;
    QHash<QString, QString> _entries;
};

std::mutex default_store_mutex;
std::shared_ptr<CredentialStore> default_store;

} // namespace

std::unique_ptr<CredentialStore> make_libsecret_store(std::chrono::milliseconds timeout) {
    return std::make_unique<LibsecretStore>(timeout);
}

std::unique_ptr<CredentialStore> make_memory_store() {
    return std::make_unique<MemoryStore>();
}

std::shared_ptr<CredentialStore> make_remembering_store(std::shared_ptr<CredentialStore> inner) {
    return std::make_shared<RememberingStore>(std::move(inner));
}

std::shared_ptr<CredentialStore> default_credential_store() {
    std::lock_guard lock(default_store_mutex);
    // Tested under the lock, so threads arriving together share one store. Building it only
    // records the timeout; libsecret is first contacted by a later set, get or remove.
    if (!default_store) {
        default_store = make_libsecret_store();
    }
    return default_store;
}

void set_default_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard lock(default_store_mutex);
    // Callers that already hold the previous store keep it alive and go on using it. Passing null
    // makes the next default_credential_store call create a libsecret store again.
    default_store = std::move(store);
}

} // namespace ostrelo
