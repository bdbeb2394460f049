#include "ostrelo/failure.h"

#include "ostrelo/api_client.h"
#include "ostrelo/credential_store.h"
#include "ostrelo/http_client.h"

namespace ostrelo {

Failure Failure::of(const std::exception& failure) {
    Failure out;
    out.detail = QString::fromUtf8(failure.what());
    if (const auto* http = dynamic_cast<const HttpError*>(&failure)) {
        switch (http->kind()) {
        case HttpError::Kind::Connect:
        case HttpError::Kind::Timeout:
            out.kind = Kind::unreachable;
            return out;
        case HttpError::Kind::Status:
            out.status = http->status();
            out.service_text = http->service_text();
            out.retry_after_s = http->retry_after();
            if (out.status == 429) {
                out.kind = Kind::rate_limited;
            } else if (out.status == 401 || out.status == 403) {
                out.kind = Kind::unauthorized;
            } else if (out.status == 404 || out.status == 410) {
                out.kind = Kind::not_found;
            } else {
                out.kind = Kind::refused;
            }
            return out;
        case HttpError::Kind::TooLarge:
            out.kind = Kind::invalid_answer;
            return out;
        case HttpError::Kind::Aborted:
        case HttpError::Kind::Other:
            return out;
        }
    }
    if (dynamic_cast<const CredentialStoreError*>(&failure) != nullptr) {
        out.kind = Kind::credential_store;
    } else if (dynamic_cast<const ApiError*>(&failure) != nullptr) {
        out.kind = Kind::invalid_answer;
    }
    return out;
}

QString Failure::common_words() const {
    switch (kind) {
    case Kind::unreachable:
        return QStringLiteral("Cannot reach the Ostrelo service (%1)").arg(detail);
    case Kind::rate_limited:
        if (retry_after_s) {
            return QStringLiteral("Too many attempts: try again in %1 s").arg(*retry_after_s);
        }
        return QStringLiteral("Too many attempts: try again later");
    case Kind::credential_store:
        return detail.startsWith(QLatin1String("No credential store is available"))
                   ? detail
                   : QStringLiteral("No credential store is available: ") + detail;
    default:
        return {};
    }
}

} // namespace ostrelo
