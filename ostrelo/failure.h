#pragma once

// What went wrong in a call to the service, as a kind that a face can put in its own words, with what the
// service said where it said something. Made from any exception the REST client, the HTTP layer or the
// credential store throws. Any thread.

#include <QString>

#include <exception>
#include <optional>

namespace ostrelo {

struct Failure {
    enum class Kind {
        unreachable,      // no connection to the service (refused, no route, TLS, time-out)
        refused,          // an answer with an error status (see status)
        rate_limited,     // 429, with the wait when the service named one
        unauthorized,     // 401 or 403
        not_found,        // 404 or 410
        credential_store, // the system's credential store is missing or did not answer
        invalid_answer,   // the service answered, but not as it should
        other,
    };
    Kind kind = Kind::other;
    int status = 0;
    std::optional<int> retry_after_s;
    QString service_text; // the service's own reason, when it gave one
    QString detail;       // the technical text of the failure

    static Failure of(const std::exception& failure);

    // The service's reason when it gave one, else the technical text.
    QString reason() const { return service_text.isEmpty() ? detail : service_text; }
    // "Too many attempts: try again in 30 s" and the like, for the kinds that read the same everywhere;
    // empty for the others.
    QString common_words() const;
};

} // namespace ostrelo
