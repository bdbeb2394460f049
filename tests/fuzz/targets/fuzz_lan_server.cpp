// The LAN file server's request handling: any bytes sent to a running server on loopback must get either
// nothing (a cut-off request) or one well-formed answer, and the connection must end. A download that
// succeeds must carry exactly the offered file.

#include "ostrelo/lan.h"
#include "tests/fuzz/targets/fuzz_support.h"

#include <QFile>

#include <stdexcept>

namespace {

using ostrelo::fuzz::check;

constexpr std::string_view FILE_CONTENT = "contents of the offered file\n";

// The one server that all inputs share, so whatever state it keeps carries over from one input to
// the next. The port stays 0 until start() has returned its URL.
struct Fixture {
    ostrelo::LanServer server;
    std::uint16_t port = 0;
};

Fixture* fixture = nullptr; // lives until the process ends

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const auto dir = ostrelo::fuzz::scratch_dir("ostrelo-fuzz-lan");
    const QString offered = QString::fromStdString((dir / "offered.bin").string());
    {
        QFile file(offered);
        check(file.open(QIODevice::WriteOnly) &&
                  file.write(FILE_CONTENT.data(), qint64(FILE_CONTENT.size())) == qint64(FILE_CONTENT.size()),
              "cannot write the offered file");
    }
    const QString missing = QString::fromStdString((dir / "missing.bin").string());
    fixture = new Fixture;
    // The resolver gives mutated requests four outcomes to reach: "f1" names a file that exists,
    // "gone" a record whose path was never created, "boom" throws inside the server's callback,
    // and other ids are unknown.
    const auto url = fixture->server.start([offered,
                                            missing](const QString& file_id) -> std::optional<ostrelo::LanFileRecord> {
        // The space and the double quotes in the name are characters that matter when a name is
        // placed inside a quoted header value.
        if (file_id == QStringLiteral("f1"))
            return ostrelo::LanFileRecord{offered, QStringLiteral("secret-token"), QStringLiteral("report \"q4\".pdf")};
        if (file_id == QStringLiteral("gone"))
            return ostrelo::LanFileRecord{missing, QStringLiteral("secret-token"), {}};
        if (file_id == QStringLiteral("boom"))
            throw std::runtime_error("resolver failure");
        return std::nullopt;
    });
    check(url.has_value(), "the LAN server did not start");
    fixture->port = static_cast<std::uint16_t>(url->section(QLatin1Char(':'), -1).toUInt());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string answer =
        ostrelo::fuzz::http_exchange(fixture->port, std::string_view(reinterpret_cast<const char*>(data), size));
    if (answer.empty())
        return 0;
    const int status = ostrelo::fuzz::status_of(answer);
    // status_of() gives -1 when there is no status line, so the lower bound rejects malformed
    // answers as well.
    check(status >= 200 && status < 600, "not an HTTP answer: " + answer.substr(0, 200));
    const auto body_at = answer.find("\r\n\r\n");
    check(body_at != std::string::npos, "answer without the end of its header");
    // The header marks a 200 answer as a download. The comparison starts after the four bytes of
    // the blank line and runs to the end of the answer, so missing and surplus bytes both fail.
    if (status == 200 && answer.find("Content-Disposition") != std::string::npos)
        check(answer.substr(body_at + 4) == FILE_CONTENT, "a download carried other bytes than the file");
    return 0;
}
