/*
 * Keeps a local certificate authority in a directory and issues server and client certificates
 * signed by it. The constructor loads the stored key and certificate, or makes a self-signed pair
 * and saves it when either file is missing. Both issuing calls go through one routine that makes a
 * fresh key, fills in a certificate, adds the extensions and signs last. OpenSSL failures surface
 * as exceptions that carry the library's own reason, and the unique_ptr aliases release the
 * handles on those paths.
 */
#include "service/certificate_authority.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ostrelo::service {

namespace {

// One stateless deleter with an overload per OpenSSL type, so every alias below can share it.
struct Deleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;
using Bio = std::unique_ptr<BIO, Deleter>;
using Bignum = std::unique_ptr<BIGNUM, Deleter>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter>;

// Reports the oldest queued OpenSSL error, then empties the queue so that a later failure does not
// show a stale reason. With an empty queue the message is `what` alone.
[[noreturn]] void fail(const std::string& what) {
    const unsigned long code = ERR_get_error();
    char buf[256] = {};
    if (code != 0) {
        ERR_error_string_n(code, buf, sizeof buf);
    }
    ERR_clear_error();
    throw std::runtime_error(what + (code != 0 ? std::string(": ") + buf : std::string()));
}

PKey generate_key() {
    PKey key(EVP_EC_gen("P-256"));
    if (!key) {
        fail("could not generate a key");
    }
    return key;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // The pointer refers to memory the BIO still owns, so the text is copied out before the caller
    // frees it.
    const long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

std::string cert_to_pem(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
        fail("could not write a certificate");
    }
    return bio_text(bio.get());
}

// No cipher or passphrase is passed, so the PEM text holds the key unencrypted; whoever stores it
// must restrict access, as write_private_file does.
std::string key_to_pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        fail("could not write a key");
    }
    return bio_text(bio.get());
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The context gives OpenSSL both certificates: "hash" is computed from the subject's public key,
// and "keyid:always" copies the issuer's subject key identifier. The public key must therefore be
// set first, and the CA certificate must already have its identifier. X509_add_ext stores a copy,
// so `ext` is still freed here.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
        fail("could not add certificate extension " + value);
    }
}

// Returns an unsigned certificate with no issuer and no extensions; the caller must add these
// before signing. The version field counts from zero, so 2 means X.509 v3, which extensions
// require.
Cert new_certificate(EVP_PKEY* subject_key, const std::string& common_name, int days) {
    Cert cert(X509_new());
    if (!cert || X509_set_version(cert.get(), 2) != 1) {
        fail("could not make a certificate");
    }
    // 127-bit random serial: positive, and unique without keeping a counter.
    Bignum serial(BN_new());
    if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
        fail("could not make a serial number");
    }
    // Backdated an hour so that small clock differences between processes never make it "not yet valid".
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 24 * 3600)) {
        fail("could not set the validity");
    }
    if (X509_set_pubkey(cert.get(), subject_key) != 1) {
        fail("could not set the public key");
    }
    // This is the certificate's own name object, not a copy, so the entries are added in place.
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Ostrelo local service"), -1, -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) != 1) {
        fail("could not set the subject");
    }
    return cert;
}

// The buffer has room for an IPv6 address; only whether the text parses matters, and the bytes are
// dropped.
bool is_ip_address(const std::string& name) {
    unsigned char buf[16];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

} // namespace

struct CertificateAuthority::Impl {
    PKey key;
    Cert cert;
};

// Writes to a temporary file beside the target and renames it over, so a reader sees either the
// old contents or the complete new ones. A failed write throws before the rename and leaves the
// target as it was.
void write_private_file(const std::filesystem::path& path, const std::string& contents) {
    auto tmp = path;
    tmp += ".tmp";
    // The mode is given at creation, so a new file is at no moment open to other users.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot write " + tmp.string());
    }
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop continues from where the last call
    // stopped.
    while (done < contents.size()) {
        const auto n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + tmp.string());
        }
        done += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so that after a crash the final name does not point to data that
    // never reached the disk.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        throw std::runtime_error("cannot write " + tmp.string());
    }
    std::filesystem::rename(tmp, path);
}

CertificateAuthority::CertificateAuthority(const std::filesystem::path& dir)
    : _ca_file(dir / "ca.crt"), _impl(std::make_unique<Impl>()) {
    const auto key_file = dir / "ca.key";
    // Both files must exist to be loaded. If a first run stopped after writing only the key, the
    // next one makes a new pair and replaces it.
    if (std::filesystem::exists(_ca_file) && std::filesystem::exists(key_file)) {
        _ca_pem = read_file(_ca_file);
        const auto key_pem = read_file(key_file);
        Bio cert_bio(BIO_new_mem_buf(_ca_pem.data(), static_cast<int>(_ca_pem.size())));
        Bio key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
        _impl->cert.reset(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
        _impl->key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
        // Also checks that the key belongs to the certificate. A damaged pair throws instead of
        // being replaced, since a new authority would not vouch for certificates issued earlier.
        if (!_impl->cert || !_impl->key || X509_check_private_key(_impl->cert.get(), _impl->key.get()) != 1) {
            fail("the certificate authority in " + dir.string() + " is damaged");
        }
        return;
    }
    std::filesystem::create_directories(dir);
    // Closes the directory to other users before the key is written into it.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    _impl->key = generate_key();
    _impl->cert = new_certificate(_impl->key.get(), "Ostrelo Local CA", 3650);
    // Subject and issuer are the same name, which makes this certificate the self-signed root.
    if (X509_set_issuer_name(_impl->cert.get(), X509_get_subject_name(_impl->cert.get())) != 1) {
        fail("could not set the issuer");
    }
    // pathlen:0 lets this authority sign end certificates but no further authorities below it.
    add_extension(_impl->cert.get(), _impl->cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    add_extension(_impl->cert.get(), _impl->cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(_impl->cert.get(), _impl->cert.get(), NID_subject_key_identifier, "hash");
    if (X509_sign(_impl->cert.get(), _impl->key.get(), EVP_sha256()) <= 0) {
        fail("could not sign the CA certificate");
    }
    _ca_pem = cert_to_pem(_impl->cert.get());
    // Key first: a certificate without its key is never left behind as a half-made authority.
    write_private_file(key_file, key_to_pem(_impl->key.get()));
    write_private_file(_ca_file, _ca_pem);
}

// Defaulted here, where Impl is complete, because destroying `_impl` needs its definition.
CertificateAuthority::~CertificateAuthority() = default;

IssuedCertificate CertificateAuthority::issue_server(const std::vector<std::string>& names) {
    std::string san;
    for (const auto& name : names) {
        if (!san.empty()) {
            san += ",";
        }
        san += (is_ip_address(name) ? "IP:" : "DNS:") + name;
    }
    return _issue(names.empty() ? std::string("localhost") : names.front(), san, "serverAuth", 825);
}

// The broker plugin compares the common name with the login's user name byte for byte, so a
// certificate meant for broker login must carry exactly that name.
IssuedCertificate CertificateAuthority::issue_client(const std::string& common_name) {
    return _issue(common_name, std::string(), "clientAuth", 1825);
}

IssuedCertificate CertificateAuthority::_issue(const std::string& common_name, const std::string& san,
                                               const char* usage, int days) {
    // The key is made before taking the lock, so concurrent callers wait only for the steps that
    // use the shared CA key and certificate.
    auto key = generate_key();
    std::lock_guard lock(_mutex);
    auto cert = new_certificate(key.get(), common_name, days);
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(_impl->cert.get())) != 1) {
        fail("could not set the issuer");
    }
    add_extension(cert.get(), _impl->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), _impl->cert.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), _impl->cert.get(), NID_ext_key_usage, usage);
    add_extension(cert.get(), _impl->cert.get(), NID_subject_key_identifier, "hash");
    add_extension(cert.get(), _impl->cert.get(), NID_authority_key_identifier, "keyid:always");
    if (!san.empty()) {
        add_extension(cert.get(), _impl->cert.get(), NID_subject_alt_name, san);
    }
    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature's size, so zero or less means failure.
    if (X509_sign(cert.get(), _impl->key.get(), EVP_sha256()) <= 0) {
        fail("could not sign a certificate");
    }
    // The private key is not kept here; the returned PEM is the only copy.
    return {cert_to_pem(cert.get()), key_to_pem(key.get())};
}

} // namespace ostrelo::service
