#pragma once

// Stand-ins shared by the test suites: a publisher that records what it is asked to send, and a
// credential store that can vanish, as when the Secret Service goes away.

#include "ostrelo/config.h"
#include "ostrelo/credential_store.h"
#include "ostrelo/mqtt_client.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

namespace ostrelo::testing {

struct RecordingPublisher : MessagePublisher {
    struct Sent {
        QString topic;
        QString text;
        bool retain;
    };
    QList<Sent> sent;
    void publish(const QString& topic, const QString& text, bool retain) override {
        sent.append({topic, text, retain});
    }
    QStringList texts() const {
        QStringList all;
        for (const Sent& one : sent) {
            all.append(one.text);
        }
        return all;
    }
};

// A memory store that fails every call once `gone` is set.
class SwitchableStore : public CredentialStore {
public:
    bool gone = false;
    void set(const QString& service, const QString& key, const QString& secret) override {
        check();
        _store->set(service, key, secret);
    }
    std::optional<QString> get(const QString& service, const QString& key) override {
        check();
        return _store->get(service, key);
    }
    bool remove(const QString& service, const QString& key) override {
        check();
        return _store->remove(service, key);
    }
    // How many of the client's own entries the store holds.
    int entries() {
        int n = 0;
        for (const char* key : {"email", "username", "device_id", "mqtt_username", "mqtt_password", "e2e_key"}) {
            n += _store->get(QString::fromLatin1(KEYRING_SERVICE), QString::fromLatin1(key)) ? 1 : 0;
        }
        return n;
    }

private:
    void check() const {
        if (gone) {
            throw CredentialStoreError("No credential store is available: the test store is gone");
        }
    }
    std::unique_ptr<CredentialStore> _store = make_memory_store();
};

} // namespace ostrelo::testing
