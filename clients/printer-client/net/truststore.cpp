#include "net/truststore.hpp"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

namespace pc {
namespace {

// Adds every PEM certificate of `path` to the store; other PEM blocks and unreadable files
// are passed over, as a bundle may hold anything besides certificates.
void addCertificatesFromFile(X509_STORE* store, const std::string& path) {
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (!bio) {
        ERR_clear_error();
        return;
    }
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);  // a duplicate is harmless
        X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();
}

void addCertificatesFromDirectory(X509_STORE* store, const std::string& directory) {
    DIR* dir = opendir(directory.c_str());
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string path = directory + "/" + std::string(name);
        struct stat st{};
        // Hashed links and plain files alike; subdirectories are not searched.
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) addCertificatesFromFile(store, path);
    }
    closedir(dir);
}

struct ContextState {
    SSL_CTX* context = nullptr;
    std::string error;
};

ContextState buildContext() {
    ContextState state;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        state.error = tlsError("cannot set up the TLS library").text;
        return state;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    // No resumption: nothing is kept from one handshake for the next.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

    X509_STORE* store = X509_STORE_new();
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dirs = std::getenv("SSL_CERT_DIR");
    addCertificatesFromFile(store, file && *file ? file : X509_get_default_cert_file());
    std::string_view list = dirs && *dirs ? dirs : X509_get_default_cert_dir();
    while (!list.empty()) {
        size_t colon = list.find(':');
        std::string_view one = list.substr(0, colon);
        if (!one.empty()) addCertificatesFromDirectory(store, std::string(one));
        list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
    }
    // Every certificate in the store is a trust anchor, a CA below a root included.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    SSL_CTX_set_cert_store(ctx, store);  // the context owns the store now
    state.context = ctx;
    return state;
}

}  // namespace

Result<SSL_CTX*> sharedClientContext() {
    static std::once_flag once;
    static ContextState state;
    std::call_once(once, [] { state = buildContext(); });
    if (!state.context) return fail(state.error);
    return state.context;
}

}  // namespace pc
