/*
 * Makes TLS certificates and peers for tests with OpenSSL. TestCA creates a self-signed P-256
 * authority when constructed, keeps its key and certificate in memory, and signs each leaf that
 * issue() makes, writing every certificate and key as PEM into its directory. TestAuthoritySuite
 * builds one authority per suite and points OpenSSL's default trust paths at it through the
 * environment. NginxServer serves a configuration built from those files, and TLSServerSession
 * runs the server handshake itself on a socket a script has accepted.
 */
#include "support/tlsfixture.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pctest {

// OpenSSL reads these variables when it loads its default verify paths, so this has to run before
// the first handshake; the CA must exist before `good`, which it signs.
void TestAuthoritySuite::SetUpTestSuite() {
    dir = new TempDir();
    ca = new TestCA(dir->path());
    good = ca->issue("server");
    setenv("SSL_CERT_FILE", ca->certFile().c_str(), 1);
    unsetenv("SSL_CERT_DIR");
}

// The CA goes before the directory, whose destructor removes the CA's files.
void TestAuthoritySuite::TearDownTestSuite() {
    delete ca;
    delete dir;
    ca = nullptr;
    dir = nullptr;
}

namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("certificate making failed: ") + what);
}

// Issuer and subject both go into the context because 'hash' reads the subject's public key and
// 'keyid' reads the issuer's subject key identifier.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, value.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer,
                     std::chrono::seconds notBefore,
                     std::chrono::seconds notAfter) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // Version value 2 means X.509 v3, which extensions need; clearing the serial's top bit keeps
    // the DER integer positive.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Bounds are offsets in seconds from now, negative for the past; with the defaults, notBefore
    // is one hour ago.
    X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, static_cast<long>(notBefore.count()), nullptr);
    X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, static_cast<long>(notAfter.count()), nullptr);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    // No issuer means self-signed, with the issuer name copied from its own subject; sign() comes
    // later, after the extensions, since the signature covers them.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    return cert;
}

void sign(X509* cert, EVP_PKEY* key) { check(X509_sign(cert, key, EVP_sha256()) > 0, "X509_sign"); }

void writePEM(const std::string& path, X509* cert) {
    FILE* f = fopen(path.c_str(), "w");
    check(f != nullptr, path.c_str());
    PEM_write_X509(f, cert);
    fclose(f);
}

void writePEM(const std::string& path, EVP_PKEY* key) {
    FILE* f = fopen(path.c_str(), "w");
    check(f != nullptr, path.c_str());
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

struct TestCA::Keys {
    Key key;
    Cert cert;
};

TestCA::TestCA(std::string directory, std::string commonName)
    : directory_(std::move(directory)), keys_(std::make_unique<Keys>()) {
    keys_->key.reset(EVP_EC_gen("P-256"));
    check(keys_->key != nullptr, "EVP_EC_gen");
    keys_->cert = makeCertificate(keys_->key.get(), commonName, nullptr,
                                  std::chrono::hours(-1), std::chrono::hours(24 * 30));
    // CA:TRUE and keyCertSign let verifiers take it as an issuer; its subject key identifier is
    // what the leaves' 'keyid' refers to.
    addExtension(keys_->cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(keys_->cert.get(), keys_->cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(keys_->cert.get(), keys_->cert.get(), NID_subject_key_identifier, "hash");
    sign(keys_->cert.get(), keys_->key.get());
    certFile_ = directory_ + "/ca.pem";
    writePEM(certFile_, keys_->cert.get());
    writePEM(directory_ + "/ca.key", keys_->key.get());
}

TestCA::~TestCA() = default;

CertificateFiles TestCA::issue(std::string_view name, const Leaf& leaf) {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    Cert cert = makeCertificate(key.get(), leaf.commonName, keys_->cert.get(),
                                leaf.notBefore, leaf.notAfter);
    std::string san;
    for (const auto& d : leaf.dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : leaf.ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    addExtension(cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), keys_->cert.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), keys_->cert.get(), NID_authority_key_identifier, "keyid");
    if (!san.empty()) addExtension(cert.get(), keys_->cert.get(), NID_subject_alt_name, san);
    // Signed with the CA's key; the leaf key only goes into the certificate and the .key file.
    sign(cert.get(), keys_->key.get());
    CertificateFiles files{directory_ + "/" + std::string(name) + ".pem",
                           directory_ + "/" + std::string(name) + ".key"};
    writePEM(files.certFile, cert.get());
    writePEM(files.keyFile, key.get());
    return files;
}

NginxServer::NginxServer(Options options) : options_(std::move(options)) {
    const std::string& dir = options_.directory;
    std::filesystem::create_directories(dir + "/temp");
    port_ = freeLoopbackPort();
    std::string locations = options_.locations.empty()
                                ? "        location / { return 200 \"ok\\n\"; }\n"
                                : options_.locations;
    std::ostringstream conf;
    // master_process off together with daemon off keeps nginx a single foreground process, so the
    // child is nginx itself and the destructor's SIGTERM reaches it.
    conf << "master_process off;\n"
         << "pid " << dir << "/nginx.pid;\n"
         << "error_log " << dir << "/error.log info;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "    access_log off;\n"
         << "    default_type text/plain;\n"
         << "    client_body_temp_path " << dir << "/temp/body;\n"
         << "    proxy_temp_path " << dir << "/temp/proxy;\n"
         << "    fastcgi_temp_path " << dir << "/temp/fastcgi;\n"
         << "    uwsgi_temp_path " << dir << "/temp/uwsgi;\n"
         << "    scgi_temp_path " << dir << "/temp/scgi;\n"
         << "    server {\n"
         << "        listen 127.0.0.1:" << port_ << " ssl;\n";
    if (options_.listenIPv6) conf << "        listen [::1]:" << port_ << " ssl;\n";
    conf << "        server_name localhost;\n"
         << "        ssl_certificate " << options_.certificate.certFile << ";\n"
         << "        ssl_certificate_key " << options_.certificate.keyFile << ";\n"
         << "        ssl_protocols " << options_.protocols << ";\n";
    if (!options_.ciphers.empty()) conf << "        ssl_ciphers " << options_.ciphers << ";\n";
    conf << locations << "    }\n}\n";
    std::string confFile = dir + "/nginx.conf";
    std::ofstream(confFile) << conf.str();

    // -p makes the directory the prefix, and -e sends errors from before the configuration loads
    // to error.log as well.
    process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = {"/usr/sbin/nginx", "-c", confFile, "-p", dir + "/", "-e", dir + "/error.log", "-g",
                 "daemon off;"},
    });
    // A failed start does not throw; ready() holds what waitForPort reported within ten seconds.
    ready_ = waitForPort(port_, std::chrono::seconds(10));
}

NginxServer::~NginxServer() {
    if (process_) {
        process_->signal(SIGTERM);
        process_->wait(std::chrono::seconds(5));
    }
}

std::string NginxServer::errorLog() const {
    return readFile(options_.directory + "/error.log") + (process_ ? process_->output() : "");
}

TLSServerSession::TLSServerSession(int fd, const CertificateFiles& certificate, int onlyVersion)
    : fd_(fd) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // A nonzero onlyVersion pins both ends of the range; any failure up to loading the certificate
    // files returns with ssl_ null and ok_ false, which write() and readUntilCloseNotify() check
    // first.
    if (ctx_ && onlyVersion != 0 &&
        (SSL_CTX_set_min_proto_version(ctx_, onlyVersion) != 1 ||
         SSL_CTX_set_max_proto_version(ctx_, onlyVersion) != 1))
        return;
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, certificate.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, certificate.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd);
    // Blocks until the handshake ends; clearing the error queue keeps a failure here from showing
    // up in a later OpenSSL call on this thread.
    ok_ = SSL_accept(ssl_) == 1;
    ERR_clear_error();
}

// The socket is not closed here.
TLSServerSession::~TLSServerSession() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
}

bool TLSServerSession::write(std::string_view data) {
    size_t written = 0;
    return ok_ && SSL_write_ex(ssl_, data.data(), data.size(), &written) == 1;
}

bool TLSServerSession::readUntilCloseNotify(std::chrono::milliseconds timeout) {
    if (!ok_) return false;
    auto end = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
        // Bytes that OpenSSL has already decrypted do not make the socket readable, so poll only
        // when none are pending, and only for what is left of the deadline.
        if (SSL_pending(ssl_) == 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        }
        size_t n = 0;
        if (SSL_read_ex(ssl_, buf, sizeof buf, &n) == 1) continue;
        // Application data is dropped; ZERO_RETURN means close_notify, while a reset, a bare FIN
        // or any other error gives false.
        bool closeNotify = SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN;
        ERR_clear_error();
        return closeNotify;
    }
}

std::string readHTTPHead(SSL* ssl) {
    std::string head;
    char buf[4096];
    // Stops at the blank line or once 16 KiB is held; any failed read discards what came and
    // returns empty.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16 * 1024) {
        size_t n = 0;
        if (SSL_read_ex(ssl, buf, sizeof buf, &n) != 1) {
            ERR_clear_error();
            return {};
        }
        head.append(buf, n);
    }
    return head;
}

}  // namespace pctest
