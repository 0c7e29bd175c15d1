#include "net/truststore.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string_view>

#include "net/certificatedirectory.hpp"
#include "net/tlserror.hpp"
#include "net/trustfiles.hpp"

namespace pc {

TrustSources TrustSources::fromProcess() {
    TrustSources sources;
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dirs = std::getenv("SSL_CERT_DIR");
    if (file && *file) {
        sources.bundle = file;
    } else {
        sources.bundle = X509_get_default_cert_file();
        sources.bundleLabel = "the default bundle";
    }
    std::string_view list = dirs && *dirs ? dirs : X509_get_default_cert_dir();
    if (!(dirs && *dirs)) sources.directoryLabel = "the default certificate directory";
    while (!list.empty()) {
        size_t colon = list.find(':');
        std::string_view one = list.substr(0, colon);
        if (!one.empty()) sources.directories.emplace_back(one);
        list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
    }
    return sources;
}

struct ClientContext::State {
    SSL_CTX* context = nullptr;
    TrustSources sources;  // the labels the notes refer to
    SkipNotes skipped;
    std::unique_ptr<CertificateDirectories> directories;  // read from by the store's lookup

    // The context (and its store) first: the store's lookup refers to the directories.
    ~State() { SSL_CTX_free(context); }
};

ClientContext::ClientContext(std::unique_ptr<State> state) : state_(std::move(state)) {}
ClientContext::~ClientContext() = default;

SSL_CTX* ClientContext::get() const { return state_->context; }

std::string ClientContext::skippedEntries() const { return state_->skipped.text(); }

namespace {

// A client context with the settings every connection shares and an empty store of its own.
SSL_CTX* newClientContext() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (!store) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    // No resumption: nothing is kept from one handshake for the next.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Every certificate in the store is a trust anchor, a CA below a root included.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    return ctx;
}

// Reads the bundle and lists the directories into the context's store. False when the budget
// ran out.
bool fillStore(ClientContext::State& state, TrustBudget& budget) {
    X509_STORE* store = SSL_CTX_get_cert_store(state.context);
    const TrustSources& sources = state.sources;
    TrustOrigin bundleOrigin{sources.bundleLabel, &state.skipped};
    state.directories = std::make_unique<CertificateDirectories>(TrustOrigin{sources.directoryLabel, &state.skipped});
    if (!sources.bundle.empty()) {
        if (!budget.allows(sources.bundle, bundleOrigin.label)) return false;
        state.directories->addBundle(sources.bundle, bundleOrigin);
    }
    for (const std::string& directory : sources.directories)
        if (!state.directories->addDirectory(directory, budget)) return false;
    return state.directories->attachTo(store, budget);
}

}  // namespace

Result<std::unique_ptr<ClientContext>> buildClientContext(const TrustSources& sources, Deadline deadline,
                                                          const Waiter& waiter) {
    auto state = std::make_unique<ClientContext::State>();
    state->sources = sources;
    state->context = newClientContext();
    if (!state->context) {
        ERR_clear_error();
        return fail(tlsError("cannot set up the TLS library"));
    }
    TrustBudget budget(deadline, waiter);
    if (!fillStore(*state, budget)) return fail(*budget.cut());
    return std::unique_ptr<ClientContext>(new ClientContext(std::move(state)));
}

Result<ClientContext*> sharedClientContext(Deadline deadline, const Waiter& waiter) {
    // Function-local, so that a use during another unit's static initialisation finds it built.
    // Never destroyed: OpenSSL's own clean-up at exit may come first.
    static ClientContext* shared = nullptr;
    if (!shared) {
        auto built = buildClientContext(TrustSources::fromProcess(), deadline, waiter);
        if (!built) return fail(std::move(built.error()));
        shared = built->release();
    }
    return shared;
}

TrustSearch::TrustSearch(Deadline deadline, const Waiter& waiter)
    : budget_(std::make_unique<TrustBudget>(deadline, waiter)), outer_(searchBudgetOfThisThread()) {
    searchBudgetOfThisThread() = budget_.get();
}

TrustSearch::~TrustSearch() { searchBudgetOfThisThread() = outer_; }

const std::optional<Error>& TrustSearch::cut() const { return budget_->cut(); }

}  // namespace pc
