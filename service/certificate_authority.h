#pragma once
// The service's own certificate authority: made on first start and kept in a folder of the data directory, it
// signs the certificate that the HTTPS server and the broker present and each account's MQTT client
// certificate. Issuing is safe from any thread.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ostrelo::service {

struct IssuedCertificate {
    std::string cert_pem;
    std::string key_pem; // unencrypted PKCS#8
};

class CertificateAuthority {
public:
    // Loads ca.crt and ca.key from `dir`, or makes a new authority there (files owner-only) when neither exists.
    explicit CertificateAuthority(const std::filesystem::path& dir);
    ~CertificateAuthority();
    CertificateAuthority(const CertificateAuthority&) = delete;
    CertificateAuthority& operator=(const CertificateAuthority&) = delete;

    const std::filesystem::path& ca_file() const { return _ca_file; }
    const std::string& ca_pem() const { return _ca_pem; }

    // A server certificate (extendedKeyUsage serverAuth) whose subjectAltName lists every name: IP addresses
    // become IP entries, anything else DNS entries.
    IssuedCertificate issue_server(const std::vector<std::string>& names);
    // A client certificate (extendedKeyUsage clientAuth) with `common_name` as its subject.
    IssuedCertificate issue_client(const std::string& common_name);

private:
    struct Impl;
    IssuedCertificate _issue(const std::string& common_name, const std::string& san, const char* usage, int days);

    std::filesystem::path _ca_file;
    std::string _ca_pem;
    std::unique_ptr<Impl> _impl;
    std::mutex _mutex;
};

// Writes `contents` to `path` through a temporary file and a rename, readable and writable by the owner only.
void write_private_file(const std::filesystem::path& path, const std::string& contents);

} // namespace ostrelo::service
