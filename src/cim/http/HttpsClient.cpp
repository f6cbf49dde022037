// SPDX-License-Identifier: Apache-2.0
#include "cim/http/HttpsClient.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <netdb.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "cim/Exception.h"
#include "cim/http/MessageReader.h"
#include "cim/http/TrustStore.h"
#include "cim/limits.h"
#include "log/logLine.h"

namespace cim::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Hosts whose sessions are kept for resumption; the one stored longest ago makes room.
constexpr std::size_t MAX_TLS_SESSIONS = 64;
// Age at which a kept session is dropped even when its server allows more (a TLS 1.3 ticket may
// be announced for a week).
constexpr long MAX_TLS_SESSION_AGE_SECONDS = 2 * 60 * 60;

// A certificate's fingerprint as the pins record it; "" when it cannot be encoded.
std::string certificateFingerprint(X509* cert) {
    int length = i2d_X509(cert, nullptr);
    if (length <= 0) return {};
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert, &out);
    return fingerprintSha256(der);
}

// The certificate of the server a session was made with, as the pins record it; "" for none.
std::string sessionFingerprint(const SSL_SESSION* session) {
    X509* peer = SSL_SESSION_get0_peer(const_cast<SSL_SESSION*>(session));
    return peer == nullptr ? std::string() : certificateFingerprint(peer);
}

}  // namespace

// TLS sessions to resume (TLS 1.3 tickets, TLS 1.2 session IDs): the latest per host:port of a
// server whose certificate the trust policy accepted. Safe to use from several threads.
class SessionCache {
public:
    SessionCache() = default;
    SessionCache(const SessionCache&) = delete;
    ~SessionCache() {
        for (auto& [hostPort, entry] : _entries) SSL_SESSION_free(entry.session);
    }

    // Takes over the caller's reference to session, also where it cannot be kept (not resumable,
    // no certificate, no memory): it is freed then. Never throws: it runs inside OpenSSL's
    // new-session callback, through whose C frames nothing may unwind.
    void store(const std::string& hostPort, SSL_SESSION* session) noexcept {
        try {
            keep(hostPort, session);
        } catch (...) {
            // keep throws only while session is not in the cache yet.
            SSL_SESSION_free(session);
        }
    }

    // A new reference to hostPort's session, or null. Only a session with the server certificate
    // that pin names (the host's line in known_servers) is given: one for another certificate,
    // for a host no longer pinned, or past its lifetime is forgotten.
    SSL_SESSION* find(const std::string& hostPort, const std::string& pin) {
        std::lock_guard lock(_mutex);
        auto found = _entries.find(hostPort);
        if (found == _entries.end()) return nullptr;
        SSL_SESSION* session = found->second.session;
        long lifetime = std::min(SSL_SESSION_get_timeout(session), MAX_TLS_SESSION_AGE_SECONDS);
        const unsigned long hint = SSL_SESSION_get_ticket_lifetime_hint(session);
        if (hint > 0 && hint < static_cast<unsigned long>(lifetime)) lifetime = static_cast<long>(hint);
        const long age = static_cast<long>(std::time(nullptr)) - SSL_SESSION_get_time(session);
        if (pin.empty() || pin != found->second.fingerprint || age < 0 || age >= lifetime ||
            !SSL_SESSION_is_resumable(session)) {
            SSL_SESSION_free(session);
            _entries.erase(found);
            return nullptr;
        }
        SSL_SESSION_up_ref(session);
        return session;
    }

    void forget(const std::string& hostPort) {
        std::lock_guard lock(_mutex);
        auto found = _entries.find(hostPort);
        if (found == _entries.end()) return;
        SSL_SESSION_free(found->second.session);
        _entries.erase(found);
    }

private:
    struct Entry {
        SSL_SESSION* session;
        std::string fingerprint;
        std::uint64_t serial;
    };

    // store's work: throws (no memory) only before session is in the cache.
    void keep(const std::string& hostPort, SSL_SESSION* session) {
        std::string fingerprint = sessionFingerprint(session);
        if (fingerprint.empty() || !SSL_SESSION_is_resumable(session)) {
            SSL_SESSION_free(session);
            return;
        }
        std::lock_guard lock(_mutex);
        auto found = _entries.find(hostPort);
        if (found != _entries.end()) {
            SSL_SESSION_free(found->second.session);
            _entries.erase(found);
        } else if (_entries.size() >= MAX_TLS_SESSIONS) {
            auto oldest = std::min_element(
                _entries.begin(), _entries.end(),
                [](const auto& a, const auto& b) { return a.second.serial < b.second.serial; });
            SSL_SESSION_free(oldest->second.session);
            _entries.erase(oldest);
        }
        _entries.emplace(hostPort, Entry{session, std::move(fingerprint), ++_serial});
    }

    std::mutex _mutex;
    std::map<std::string, Entry> _entries;
    std::uint64_t _serial = 0;
};

struct ClientTls {
    ClientTls() = default;
    ClientTls(const ClientTls&) = delete;
    ~ClientTls() { X509_STORE_free(extraTrust); }

    net::ssl::context context{net::ssl::context::tls_client};
    // CAs trusted besides the system's: the trust store given and trusted_servers.pem (null: none).
    X509_STORE* extraTrust = nullptr;
    // Sessions of the connections made with these settings; settings loaded anew start with none.
    mutable SessionCache sessions;
};

namespace {

// Where a connection's new sessions go. A session that arrives before the server's certificate has
// been judged (TLS 1.2 sends it in the handshake) waits until the trust policy has accepted it.
struct SessionSink {
    SessionSink() = default;
    SessionSink(const SessionSink&) = delete;
    ~SessionSink() { clear(); }

    void take(SSL_SESSION* session) noexcept {
        if (accepted) {
            cache->store(hostPort, session);
            return;
        }
        if (pending != nullptr) SSL_SESSION_free(pending);
        pending = session;
    }
    void accept() noexcept {
        accepted = true;
        if (pending != nullptr) cache->store(hostPort, std::exchange(pending, nullptr));
    }
    void clear() {
        if (pending != nullptr) SSL_SESSION_free(std::exchange(pending, nullptr));
        accepted = false;
    }

    SessionCache* cache = nullptr;
    std::string hostPort;
    bool accepted = false;
    SSL_SESSION* pending = nullptr;
};

// Time one TCP connect (to one address), and one TLS handshake, may take before the attempt is
// made again: long enough for the kernel's SYN retransmissions at 1, 3 and 7 s.
constexpr auto ATTEMPT_LIMIT = std::chrono::seconds(10);
// How long the connect to one address of a host goes on alone before the next address is tried
// beside it (RFC 8305 8 recommends 250 ms).
constexpr auto CONNECTION_ATTEMPT_DELAY = std::chrono::milliseconds(250);
// Pause before the second attempt, doubled for each further one up to the most.
constexpr auto FIRST_RETRY_PAUSE = std::chrono::milliseconds(100);
constexpr auto MAX_RETRY_PAUSE = std::chrono::milliseconds(2000);
// How long refusals are answered with another attempt.
constexpr auto REFUSAL_RETRY_WINDOW = std::chrono::milliseconds(2000);

// How long a connection is kept idle for the next request when the server does not say how long
// it keeps one: well under what common CIM servers allow (15 s idle), so that the server does
// not close it while a request is on its way; the client closes it itself once past.
constexpr auto DEFAULT_IDLE_LIMIT = std::chrono::milliseconds(5000);
// The pause before the idle closer looks again at a client that was busy when its time came.
constexpr auto BUSY_RETRY = std::chrono::milliseconds(200);

// A connection attempt that failed before any byte of a request went out: it may be made again.
struct FailedBeforeSending {
    enum class Kind { connect, timeout, tls };
    Kind kind;
    std::string message;
    // A failure of the network (lost, reset, timed out) rather than an answer that will not change.
    bool transient;
    bool refused;
};

// The local address of a connected socket, as the peer sees it: IPv4, or IPv6 without a zone; an
// IPv4-mapped address in IPv4 form. "" when it cannot be read.
std::string localAddressOf(const tcp::socket& socket) {
    beast::error_code ec;
    tcp::endpoint local = socket.local_endpoint(ec);
    if (ec) return "";
    net::ip::address address = local.address();
    if (address.is_v4()) return address.to_v4().to_string();
    net::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string();
    // A zone index names an interface of this machine; it means nothing to the peer.
    v6.scope_id(0);
    return v6.to_string();
}

// A lookup of the C library's asynchronous resolver, with the texts it points at. The resolver's
// own thread writes its result into it.
struct NameLookup {
    std::string name;
    std::string service;
    addrinfo hints{};
    gaicb request{};

    NameLookup() = default;
    NameLookup(const NameLookup&) = delete;
    ~NameLookup() {
        if (request.ar_result != nullptr) freeaddrinfo(request.ar_result);
    }
};

// Lookups whose caller stopped waiting while the resolver was still at them: each is kept until
// the resolver is done with it, and freed by a later lookup. Made once and never destroyed, since
// the resolver may still write into one while the process exits.
struct AbandonedLookups {
    std::mutex mutex;
    std::vector<std::unique_ptr<NameLookup>> lookups;
};

AbandonedLookups& abandonedLookups() {
    static AbandonedLookups* const abandoned = new AbandonedLookups;
    return *abandoned;
}

std::vector<tcp::endpoint> endpointsOf(const addrinfo* list) {
    std::vector<tcp::endpoint> endpoints;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        const bool inet = entry->ai_family == AF_INET || entry->ai_family == AF_INET6;
        if (entry->ai_addr == nullptr || !inet) continue;
        tcp::endpoint endpoint;
        if (entry->ai_addrlen > endpoint.capacity()) continue;
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.resize(entry->ai_addrlen);
        endpoints.push_back(endpoint);
    }
    return endpoints;
}

// The addresses in the resolver's order with the two families alternating, the family of the
// first address first (RFC 8305 4).
std::vector<tcp::endpoint> interleaveFamilies(const std::vector<tcp::endpoint>& endpoints) {
    std::vector<tcp::endpoint> first;
    std::vector<tcp::endpoint> second;
    for (const tcp::endpoint& endpoint : endpoints) {
        (endpoint.protocol() == endpoints.front().protocol() ? first : second).push_back(endpoint);
    }
    std::vector<tcp::endpoint> order;
    order.reserve(endpoints.size());
    for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
        if (i < first.size()) order.push_back(first[i]);
        if (i < second.size()) order.push_back(second[i]);
    }
    return order;
}

std::string millisecondsSince(Clock::time_point start) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return std::to_string(elapsed.count()) + " ms";
}

// The addresses of host (a name, or an address with or without a zone) for TCP port port, in the
// resolver's order. A name is looked up by the system's resolver (hosts file, DNS, as configured)
// until deadline at most: the C library's own lookup has no limit the caller can set, so it runs
// on the resolver's thread while this one waits. Throws CannotConnectException when host does not
// resolve, ConnectionTimeoutException when the lookup has not ended by deadline.
std::vector<tcp::endpoint> resolve(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
    const std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // An address needs no lookup and cannot block.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* numeric = nullptr;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &numeric) == 0) {
        std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(numeric, &freeaddrinfo);
        return endpointsOf(numeric);
    }

    AbandonedLookups& abandoned = abandonedLookups();
    {
        std::lock_guard lock(abandoned.mutex);
        std::erase_if(abandoned.lookups,
                      [](const auto& lookup) { return gai_error(&lookup->request) != EAI_INPROGRESS; });
    }
    const auto started = Clock::now();
    auto lookup = std::make_unique<NameLookup>();
    lookup->name = host;
    lookup->service = service;
    lookup->hints = hints;
    lookup->hints.ai_flags = AI_NUMERICSERV;
    lookup->request.ar_name = lookup->name.c_str();
    lookup->request.ar_service = lookup->service.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb* requests[] = {&lookup->request};
    int status = getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr);
    if (status != 0) throw CannotConnectException("cannot resolve " + host + ": " + gai_strerror(status));
    while ((status = gai_error(&lookup->request)) == EAI_INPROGRESS) {
        const auto now = Clock::now();
        if (now >= deadline) {
            // A lookup the resolver has begun cannot be withdrawn: it is kept until it ends.
            if (gai_cancel(&lookup->request) == EAI_NOTCANCELED) {
                std::lock_guard lock(abandoned.mutex);
                abandoned.lookups.push_back(std::move(lookup));
            }
            throw ConnectionTimeoutException("the name lookup of " + host + " timed out after " +
                                             millisecondsSince(started));
        }
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
        timespec wait{};
        wait.tv_sec = static_cast<time_t>(left.count() / 1000000000);
        wait.tv_nsec = static_cast<long>(left.count() % 1000000000);
        // Returns when the lookup has ended, at the end of the wait, or on a signal.
        gai_suspend(requests, 1, &wait);
    }
    if (status != 0) throw CannotConnectException("cannot resolve " + host + ": " + gai_strerror(status));
    std::vector<tcp::endpoint> endpoints = endpointsOf(lookup->request.ar_result);
    if (endpoints.empty()) throw CannotConnectException("cannot resolve " + host + ": no address");
    return endpoints;
}

// The SSL object's slot for its connection's SessionSink.
int sessionSinkIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// OpenSSL's new-session callback: 1 keeps the reference it hands over, 0 hands it back (OpenSSL
// frees it). Called from inside OpenSSL's C code: nothing may unwind through it.
int onNewSession(SSL* ssl, SSL_SESSION* session) {
    try {
        auto* sink = static_cast<SessionSink*>(SSL_get_ex_data(ssl, sessionSinkIndex()));
        if (sink == nullptr || sink->cache == nullptr) return 0;
        sink->take(session);
        return 1;
    } catch (...) {
        return 0;
    }
}

}  // namespace

namespace {

std::string opensslError() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown reason";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Bytes asked for by each read of an answer.
constexpr std::size_t READ_BYTES = 64 * 1024;

bool hasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// The system CA store, loaded once per process, at the first verification that needs it: reading
// the whole bundle takes tens of milliseconds. OpenSSL's default places (SSL_CERT_FILE and SSL_CERT_DIR where set): the bundle,
// read here, and the hashed directory, where a verification opens only the files named by the
// issuer's hash. OpenSSL's default store URI is left out: it names the same directory but reads
// all of it at every verification, which cost a tenth of each connection.
X509_STORE* systemTrust() {
    static X509_STORE* const store = [] {
        X509_STORE* s = X509_STORE_new();
        const char* fileOverride = std::getenv(X509_get_default_cert_file_env());
        const char* dirOverride = std::getenv(X509_get_default_cert_dir_env());
        X509_LOOKUP* file = X509_STORE_add_lookup(s, X509_LOOKUP_file());
        if (file != nullptr) {
            X509_LOOKUP_load_file(file, fileOverride != nullptr ? fileOverride : X509_get_default_cert_file(),
                                  X509_FILETYPE_PEM);
        }
        X509_LOOKUP* dir = X509_STORE_add_lookup(s, X509_LOOKUP_hash_dir());
        if (dir != nullptr) {
            X509_LOOKUP_add_dir(dir, dirOverride != nullptr ? dirOverride : X509_get_default_cert_dir(),
                                X509_FILETYPE_PEM);
        }
        // A missing bundle or directory leaves those CAs out, as OpenSSL's defaults do.
        ERR_clear_error();
        return s;
    }();
    return store;
}

// Verifies the server's chain against the CAs of store, for the server name or address host. The
// certificate must name host: where that check cannot be set up, the chain does not verify.
bool verifiesAgainst(X509_STORE* store, X509* leaf, STACK_OF(X509) * chain, const std::string& host) {
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf, chain) != 1) return false;
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    beast::error_code ec;
    net::ip::address address = net::ip::make_address(host, ec);
    bool named;
    if (ec) {
        named = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
    } else {
        // An IPv6 zone ("fe80::5%eth0") names an interface of this machine, never part of what a
        // certificate names, and OpenSSL refuses an address written with one: the address is
        // checked without it.
        if (address.is_v6()) {
            net::ip::address_v6 v6 = address.to_v6();
            v6.scope_id(0);
            address = v6;
        }
        named = X509_VERIFY_PARAM_set1_ip_asc(param, address.to_string().c_str()) == 1;
    }
    if (!named) {
        ERR_clear_error();
        return false;
    }
    bool ok = X509_verify_cert(ctx.get()) == 1;
    ERR_clear_error();
    return ok;
}

}  // namespace

std::shared_ptr<const ClientTls> makeClientTls(const std::string& trustStore, const std::string& certPath,
                                               const std::string& keyPath, const std::string& randomFile) {
    auto tls = std::make_shared<ClientTls>();
    SSL_CTX* ctx = tls->context.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (!randomFile.empty() && fileExists(randomFile)) {
        // The generator seeds itself from the OS; the file only adds to it, so a short read is harmless.
        RAND_load_file(randomFile.c_str(), -1);
    }
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(ctx, certPath.c_str()) != 1) {
        throw SSLException("cannot load the client certificate " + certPath + ": " + opensslError());
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw SSLException("cannot load the private key " + keyPath + ": " + opensslError());
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        throw SSLException("the private key " + keyPath + " does not match the certificate " + certPath);
    }
    auto addTrust = [&](const std::string& path, bool directory) {
        if (tls->extraTrust == nullptr) {
            tls->extraTrust = X509_STORE_new();
            // A server's own certificate listed there is trusted as it is, without its issuer.
            X509_STORE_set_flags(tls->extraTrust, X509_V_FLAG_PARTIAL_CHAIN);
        }
        int ok = directory ? X509_STORE_load_locations(tls->extraTrust, nullptr, path.c_str())
                           : X509_STORE_load_locations(tls->extraTrust, path.c_str(), nullptr);
        if (ok != 1) throw SSLException("cannot load the trusted certificates " + path + ": " + opensslError());
    };
    if (!trustStore.empty()) addTrust(trustStore, isDirectory(trustStore));
    if (fileExists(TRUSTED_SERVERS_FILE)) addTrust(TRUSTED_SERVERS_FILE, false);
    // New sessions are handed to onNewSession only; OpenSSL keeps no client sessions of its own.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, onNewSession);
    // The handshake never fails on the certificate alone: the trust policy judges the chain after
    // it (CA verification, else the first-use pin), so that a self-signed host can be pinned.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return tls;
}

namespace {

// What identifies one version of a file: a file replaced (new inode), edited (size, times) or
// removed reads differently.
struct FileState {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileState& other) const {
        auto same = [](const timespec& a, const timespec& b) {
            return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
        };
        return exists == other.exists && device == other.device && inode == other.inode &&
               size == other.size && same(modified, other.modified) && same(changed, other.changed);
    }
};

FileState fileState(const std::string& path) {
    FileState state;
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return state;
    state.exists = true;
    state.device = st.st_dev;
    state.inode = st.st_ino;
    state.size = st.st_size;
    state.modified = st.st_mtim;
    state.changed = st.st_ctim;
    return state;
}

// The settings last loaded, with the paths and file versions they were loaded from. Made once and
// never destroyed: a console thread may still be connecting while the process exits.
struct TlsCache {
    std::mutex mutex;
    std::vector<std::string> paths;
    std::vector<FileState> states;
    std::shared_ptr<const ClientTls> tls;
};

TlsCache& tlsCache() {
    static TlsCache* const cache = new TlsCache;
    return *cache;
}

}  // namespace

std::shared_ptr<const ClientTls> clientTls(const std::string& trustStore, const std::string& certPath,
                                           const std::string& keyPath, const std::string& randomFile) {
    // The seed file is read at each load but is no setting: a new seed changes nothing.
    std::vector<std::string> paths{certPath, keyPath, trustStore, TRUSTED_SERVERS_FILE};
    std::vector<FileState> states;
    states.reserve(paths.size());
    for (const std::string& path : paths) states.push_back(fileState(path));
    TlsCache& cache = tlsCache();
    std::lock_guard lock(cache.mutex);
    if (cache.tls && cache.paths == paths && cache.states == states) return cache.tls;
    cache.tls.reset();
    // The states were taken before the files are read: a file changed while it is read counts
    // as changed at the next call.
    std::shared_ptr<const ClientTls> tls = makeClientTls(trustStore, certPath, keyPath, randomFile);
    cache.paths = std::move(paths);
    cache.states = std::move(states);
    cache.tls = tls;
    return tls;
}

struct HttpsClient::Impl {
    net::io_context io;
    std::shared_ptr<const ClientTls> tls;
    // Outlives the stream, whose SSL object points at it.
    SessionSink sessions;
    std::optional<beast::ssl_stream<beast::tcp_stream>> stream;
    beast::flat_buffer buffer{MAX_HTTP_HEADER_BYTES + 64 * 1024};
    std::string host;
    std::uint16_t port = 0;
    std::string hostPort;
    // True between connect and close (or a failure); the stream itself may have been closed by the
    // server after an answer, and is then opened again for the next request.
    bool connected = false;
    // True once an answer arrived that leaves the connection open for the next request.
    bool reused = false;
    // Whether the handshake of the open connection resumed a kept session.
    bool resumed = false;
    // The local address of the last connection opened; kept while the server closes and the
    // client reopens the connection between requests.
    std::string localAddress;
    // True while the connection stands between whole exchanges (no request half sent, no answer
    // half read, no failure).
    bool intact = false;
    // The fingerprint of the certificate the open connection was accepted with.
    std::string peerFingerprint;
    // When the last answer ended, how long after it the connection may still carry a request,
    // and how many more requests the server takes on it (its Keep-Alive max=; none: no limit).
    Clock::time_point idleSince{};
    std::chrono::milliseconds idleLimit = DEFAULT_IDLE_LIMIT;
    std::optional<unsigned long> requestsLeft;
    // Held by every public operation; the idle closer only tries it, so it never waits for a
    // request and never closes a connection that is in use.
    std::mutex use;

    ~Impl();

    // Starts one asynchronous operation and runs the loop until it has completed.
    template <class Start>
    beast::error_code await(Start start) {
        beast::error_code result;
        start([&result](beast::error_code ec, auto&&...) { result = ec; });
        io.restart();
        io.run();
        return result;
    }

    // Resolves the host and opens the connection by deadline, making the attempt again (with a
    // pause) while failures that leave nothing sent last and the deadline allows.
    void open(Clock::time_point deadline);
    // One TCP connect and TLS handshake; throws FailedBeforeSending for a failure in either, or
    // the trust policy's SSLException.
    void attempt(const std::vector<tcp::endpoint>& endpoints, Clock::time_point deadline);
    // A TCP connection to one of endpoints, made by deadline as RFC 8305 5 has it: the
    // addresses are tried in turn, families alternating, each for ATTEMPT_LIMIT at most; the next
    // starts when the one before has failed or has not connected within
    // CONNECTION_ATTEMPT_DELAY, and the first to connect is kept, the others closed. Throws
    // FailedBeforeSending when none connects.
    tcp::socket connectAny(const std::vector<tcp::endpoint>& endpoints, Clock::time_point deadline);
    Response post(const std::string& target, const Headers& headers, std::string body,
                  std::chrono::milliseconds timeout);
    void checkPeer();
    void offerSession(SSL* ssl);
    // Whether the server has ended the idle connection (or sent what no idle connection gets).
    bool closedWhileIdle();
    // Whether the connection now open may carry the next request: it stands between exchanges,
    // its idle and request limits allow one more, and the server has not closed it.
    bool canCarryAnother();
    // Reads the limits the answer's Keep-Alive header gives (timeout=, max=).
    void takeKeepAlive(const Headers& headers);
    void close();
    // After a failure: the connection is gone until the next connect.
    void fail() {
        close();
        connected = false;
    }
};

namespace {

// Closes kept connections once idle past their limit, on a thread of its own, so that no server
// keeps a slot for a console that went quiet. Made with the first connection kept and never
// destroyed (a console thread may still use a client while the process exits); its thread ends
// when the process exits or the library is unloaded, before OpenSSL's own clean-up.
class IdleCloser {
public:
    // The closer, made (and its thread started) at the first call.
    static IdleCloser& instance() {
        static IdleCloser* const closer = [] {
            auto* made = new IdleCloser;
            existing() = made;
            std::atexit([] { existing()->stop(); });
            return made;
        }();
        return *closer;
    }
    // The closer when one was made, else null.
    static IdleCloser*& existing() {
        static IdleCloser* closer = nullptr;
        return closer;
    }

    // client's connection is idle and may be closed at deadline (replacing an earlier time).
    // The caller holds client->use.
    void schedule(HttpsClient::Impl* client, Clock::time_point deadline) {
        {
            std::lock_guard lock(_mutex);
            _due[client] = deadline;
        }
        _wake.notify_one();
    }
    // The client is going away; once this returns the closer no longer touches it.
    void forget(HttpsClient::Impl* client) {
        std::lock_guard lock(_mutex);
        _due.erase(client);
    }

private:
    IdleCloser() : _thread([this] { run(); }) {}

    void run();
    void stop() {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _wake.notify_one();
        if (_thread.joinable()) _thread.join();
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    std::map<HttpsClient::Impl*, Clock::time_point> _due;
    bool _stopping = false;
    std::thread _thread;
};

}  // namespace

void IdleCloser::run() {
    std::unique_lock lock(_mutex);
    while (!_stopping) {
        if (_due.empty()) {
            _wake.wait(lock);
            continue;
        }
        auto next = std::min_element(_due.begin(), _due.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
        const auto now = Clock::now();
        if (now < next->second) {
            // A copy: the entry may go (forget) while the lock is released in the wait.
            const Clock::time_point deadline = next->second;
            _wake.wait_until(lock, deadline);
            continue;
        }
        HttpsClient::Impl* client = next->first;
        // A client in use (a request on its way, a connect) is left alone: its answer schedules
        // it again, and a look later finds it idle or gone.
        std::unique_lock use(client->use, std::try_to_lock);
        if (!use) {
            next->second = now + BUSY_RETRY;
            continue;
        }
        _due.erase(next);
        if (client->stream && client->intact && now >= client->idleSince + client->idleLimit) client->close();
    }
}

HttpsClient::Impl::~Impl() {
    if (IdleCloser* closer = IdleCloser::existing()) closer->forget(this);
}

bool HttpsClient::Impl::canCarryAnother() {
    return intact && Clock::now() < idleSince + idleLimit && (!requestsLeft || *requestsLeft > 0) &&
           !closedWhileIdle();
}

void HttpsClient::Impl::takeKeepAlive(const Headers& headers) {
    // RFC 7230 A.1.2 and the usual servers: "Keep-Alive: timeout=5, max=100", where max is the
    // number of requests the connection still takes. A connection is kept for half the server's
    // time-out at most, so that a request never reaches it as the server closes.
    const std::string* value = findHeader(headers, "Keep-Alive");
    if (value == nullptr) return;
    std::string_view rest = *value;
    while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view name = item.substr(0, equals);
        std::string number(item.substr(equals + 1));
        char* end = nullptr;
        errno = 0;
        unsigned long n = std::strtoul(number.c_str(), &end, 10);
        if (number.empty() || *end != '\0' || errno != 0 || number.front() == '-') continue;
        if (equalNoCase(name, "timeout")) {
            const auto half = std::chrono::milliseconds(std::min<unsigned long>(n, 24UL * 3600) * 500);
            idleLimit = std::min(idleLimit, half);
        } else if (equalNoCase(name, "max")) {
            requestsLeft = n;
        }
    }
}

void HttpsClient::Impl::close() {
    if (stream) {
        // OpenSSL takes a session whose connection ends without a shutdown for a broken one and
        // no longer resumes it. A connection between exchanges is whole: its session stays good.
        if (intact) SSL_set_shutdown(stream->native_handle(), SSL_SENT_SHUTDOWN);
        intact = false;
        beast::error_code ec;
        auto& socket = beast::get_lowest_layer(*stream).socket();
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
        stream.reset();
    }
    buffer.consume(buffer.size());
    reused = false;
    resumed = false;
    sessions.clear();
    peerFingerprint.clear();
    idleLimit = DEFAULT_IDLE_LIMIT;
    requestsLeft.reset();
}

void HttpsClient::Impl::open(Clock::time_point deadline) {
    close();
    const std::vector<tcp::endpoint> endpoints = resolve(host, port, deadline);

    // Nothing of a request has been sent on a connection that is not open yet, so an attempt that
    // failed in the network is made again while the time-out lasts. A refusal is an answer from
    // the host: it is asked again only for a short while, as a server that is starting refuses.
    auto pause = FIRST_RETRY_PAUSE;
    std::optional<Clock::time_point> firstRefusal;
    for (int attempts = 1;; ++attempts) {
        try {
            attempt(endpoints, deadline);
            return;
        } catch (const FailedBeforeSending& failure) {
            const auto now = Clock::now();
            if (failure.refused && !firstRefusal) firstRefusal = now;
            const bool again = failure.transient && now + pause < deadline &&
                               !(firstRefusal && now + pause - *firstRefusal > REFUSAL_RETRY_WINDOW);
            if (!again) {
                const std::string message =
                    failure.message + (attempts > 1 ? " (" + std::to_string(attempts) + " attempts)" : "");
                switch (failure.kind) {
                    case FailedBeforeSending::Kind::timeout:
                        throw ConnectionTimeoutException(message);
                    case FailedBeforeSending::Kind::tls:
                        throw SSLException(message);
                    default:
                        throw CannotConnectException(message);
                }
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, MAX_RETRY_PAUSE);
        }
    }
}

tcp::socket HttpsClient::Impl::connectAny(const std::vector<tcp::endpoint>& endpoints,
                                          Clock::time_point deadline) {
    // One connect per address, each with its own ATTEMPT_LIMIT (within the deadline).
    struct Connect {
        explicit Connect(net::io_context& io) : socket(io), limit(io) {}
        tcp::socket socket;
        net::steady_timer limit;
        bool done = false;
        bool timedOut = false;
        beast::error_code error;
    };
    const std::vector<tcp::endpoint> order = interleaveFamilies(endpoints);
    std::vector<std::unique_ptr<Connect>> connects;
    connects.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) connects.push_back(std::make_unique<Connect>(io));
    std::size_t started = 0;
    std::optional<std::size_t> winner;
    net::steady_timer stagger(io);
    const auto since = Clock::now();

    std::function<void()> startNext = [&] {
        if (winner || started == order.size() || (started > 0 && Clock::now() >= deadline)) return;
        const std::size_t index = started++;
        Connect& connect = *connects[index];
        connect.limit.expires_at(std::min(deadline, Clock::now() + ATTEMPT_LIMIT));
        connect.limit.async_wait([&connect](beast::error_code ec) {
            if (ec || connect.done) return;
            connect.timedOut = true;
            beast::error_code ignored;
            connect.socket.close(ignored);
        });
        connect.socket.async_connect(order[index], [&, index](beast::error_code ec) {
            Connect& self = *connects[index];
            self.done = true;
            self.limit.cancel();
            if (winner) return;
            // A connect that completed as its limit ran out has had its socket closed.
            if (!ec && !self.timedOut) {
                winner = index;
                stagger.cancel();
                for (auto& other : connects) {
                    if (other.get() == &self || other->done) continue;
                    beast::error_code ignored;
                    other->socket.close(ignored);
                    other->limit.cancel();
                }
                return;
            }
            self.error = ec;
            // A failed address hands over to the next at once.
            startNext();
        });
        if (started < order.size()) {
            stagger.expires_at(std::min(deadline, Clock::now() + CONNECTION_ATTEMPT_DELAY));
            stagger.async_wait([&](beast::error_code ec) {
                if (!ec) startNext();
            });
        }
    };
    startNext();
    io.restart();
    io.run();
    if (winner) return std::move(connects[*winner]->socket);

    // None connected. A refusal is the host's answer and says most; then a time-out; then the
    // first other failure. The attempt may be made again if any address failed in the network.
    using Kind = FailedBeforeSending::Kind;
    bool transient = false;
    const Connect* refused = nullptr;
    const Connect* timedOut = nullptr;
    const Connect* other = nullptr;
    for (std::size_t i = 0; i < started; ++i) {
        const Connect& connect = *connects[i];
        if (connect.timedOut) {
            transient = true;
            if (timedOut == nullptr) timedOut = &connect;
            continue;
        }
        const beast::error_code& ec = connect.error;
        if (ec == net::error::connection_refused && refused == nullptr) refused = &connect;
        if (ec == net::error::connection_refused || ec == net::error::timed_out ||
            ec == net::error::host_unreachable || ec == net::error::connection_reset ||
            ec == net::error::connection_aborted) {
            transient = true;
        }
        if (other == nullptr) other = &connect;
    }
    if (refused != nullptr) {
        throw FailedBeforeSending{Kind::connect, "cannot connect to " + hostPort + ": " + refused->error.message(),
                                  true, true};
    }
    if (timedOut != nullptr || other == nullptr) {
        throw FailedBeforeSending{
            Kind::timeout, "connecting to " + hostPort + " timed out after " + millisecondsSince(since), true,
            false};
    }
    throw FailedBeforeSending{Kind::connect, "cannot connect to " + hostPort + ": " + other->error.message(),
                              transient, false};
}

void HttpsClient::Impl::attempt(const std::vector<tcp::endpoint>& endpoints, Clock::time_point deadline) {
    tcp::socket socket = connectAny(endpoints, deadline);
    beast::error_code ec;
    // Each request goes out whole at once; waiting for the ACK of a previous segment would only
    // add a delayed-ACK pause to every exchange.
    socket.set_option(tcp::no_delay(true), ec);
    localAddress = localAddressOf(socket);
    stream.emplace(std::move(socket), const_cast<net::ssl::context&>(tls->context));
    SSL* ssl = stream->native_handle();
    net::ip::make_address(host, ec);
    // SNI carries names only (RFC 6066 3).
    if (ec) SSL_set_tlsext_host_name(ssl, host.c_str());
    sessions.clear();
    sessions.cache = &tls->sessions;
    sessions.hostPort = hostPort;
    SSL_set_ex_data(ssl, sessionSinkIndex(), &sessions);
    offerSession(ssl);

    // The handshake has ATTEMPT_LIMIT at most, as each connect has, so that one dead attempt does
    // not take the whole time-out.
    using Kind = FailedBeforeSending::Kind;
    auto& tcpStream = beast::get_lowest_layer(*stream);
    const auto started = Clock::now();
    tcpStream.expires_at(std::min(deadline, started + ATTEMPT_LIMIT));
    ec = await([&](auto handler) { stream->async_handshake(net::ssl::stream_base::client, handler); });
    if (ec == beast::error::timeout) {
        close();
        throw FailedBeforeSending{
            Kind::timeout,
            "the TLS handshake with " + hostPort + " timed out after " + millisecondsSince(started), true,
            false};
    }
    if (ec) {
        close();
        // A connection lost in the handshake is tried again; a server that answered it with an
        // alert or with something that is not TLS is not.
        const bool lost = ec == net::error::eof || ec == net::ssl::error::stream_truncated ||
                          ec == net::error::connection_reset || ec == net::error::connection_aborted ||
                          ec == net::error::broken_pipe || ec == net::error::timed_out;
        throw FailedBeforeSending{
            Kind::tls, "the TLS handshake with " + hostPort + " failed: " + ec.message(), lost, false};
    }
    resumed = SSL_session_reused(ssl) == 1;
    try {
        checkPeer();
    } catch (...) {
        // Whatever was kept for this host was made with a certificate the policy now refuses.
        tls->sessions.forget(hostPort);
        close();
        throw;
    }
    sessions.accept();
    intact = true;
    idleSince = Clock::now();
    tcpStream.expires_never();
}

void HttpsClient::Impl::offerSession(SSL* ssl) {
    // A resumed handshake shows the certificate of the session's first handshake. It is offered
    // only while known_servers still pins that certificate for this host, and the trust policy
    // judges it after the handshake as it judges every other.
    std::string pin;
    try {
        pin = pinnedFingerprint(KNOWN_SERVERS_FILE, hostPort);
    } catch (const SSLException&) {
        // An unreadable file refuses the server in checkPeer; nothing is offered meanwhile.
    }
    if (SSL_SESSION* session = tls->sessions.find(hostPort, pin)) {
        SSL_set_session(ssl, session);
        SSL_SESSION_free(session);
    }
}

void HttpsClient::Impl::checkPeer() {
    SSL* ssl = stream->native_handle();
    std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl), &X509_free);
    if (!cert) throw SSLException("the server " + hostPort + " presented no certificate");
    const std::string fingerprint = certificateFingerprint(cert.get());
    if (fingerprint.empty()) throw SSLException("cannot read the certificate of " + hostPort);
    // The certificate its pin names is accepted whether or not it verifies against a CA, and
    // leaves the pins as they are: no CA is consulted for it (reading the system's bundle costs
    // a cold process tens of milliseconds).
    try {
        if (pinnedFingerprint(KNOWN_SERVERS_FILE, hostPort) == fingerprint) {
            peerFingerprint = fingerprint;
            return;
        }
    } catch (const SSLException&) {
        // Unreadable pins: judged below as they always are (a verified server is accepted, any
        // other refused).
    }
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    bool verified = verifiesAgainst(systemTrust(), cert.get(), chain, host) ||
                    (tls->extraTrust != nullptr && verifiesAgainst(tls->extraTrust, cert.get(), chain, host));
    // Every accepted server is pinned, so that a later certificate that does not verify is
    // refused as a changed one rather than trusted on first use.
    if (verified) {
        // A verified server is accepted even where its pin cannot be written.
        try {
            pinVerifiedServer(KNOWN_SERVERS_FILE, hostPort, fingerprint);
        } catch (const SSLException& e) {
            logLine("The certificate of " + hostPort +
                    " verifies but is not pinned: " + e.getMessage().str());
        }
    } else {
        checkKnownServer(KNOWN_SERVERS_FILE, hostPort, fingerprint);
    }
    peerFingerprint = fingerprint;
}

bool HttpsClient::Impl::closedWhileIdle() {
    if (buffer.size() > 0) return true;
    pollfd pfd{};
    pfd.fd = beast::get_lowest_layer(*stream).socket().native_handle();
    pfd.events = POLLIN | POLLRDHUP;
    const int ready = ::poll(&pfd, 1, 0);
    if (ready == 0) return false;
    // The peer's FIN or reset, or a socket that cannot be polled.
    if (ready < 0 || (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
    // Bytes to read. After an exchange, they are the peer's close_notify or junk: either way the
    // connection cannot carry the next request. Before the first one, they are what the server
    // sends after its handshake (TLS 1.3 session tickets), which the first answer's read takes.
    return reused;
}

HttpsClient::HttpsClient() : _impl(std::make_unique<Impl>()) {}
HttpsClient::~HttpsClient() = default;

void HttpsClient::connect(const std::string& host, std::uint16_t port, std::shared_ptr<const ClientTls> tls,
                          std::chrono::milliseconds timeout) {
    if (!tls) throw SSLException("no TLS settings given");
    if (hasLineBreak(host) || host.empty()) throw CannotConnectException("invalid host name");
    std::lock_guard lock(_impl->use);
    _impl->fail();
    _impl->host = host;
    _impl->port = port;
    _impl->tls = std::move(tls);
    beast::error_code ec;
    auto address = net::ip::make_address(host, ec);
    _impl->hostPort =
        (!ec && address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
    try {
        _impl->open(Clock::now() + timeout);
        _impl->connected = true;
        // A connection opened and never used is closed once idle past its limit too.
        IdleCloser::instance().schedule(_impl.get(), _impl->idleSince + _impl->idleLimit);
    } catch (const Exception&) {
        throw;
    } catch (const std::exception& e) {
        _impl->fail();
        throw CannotConnectException("cannot connect to " + _impl->hostPort + ": " + e.what());
    }
}

Response HttpsClient::post(const std::string& target, const Headers& headers, std::string body,
                           std::chrono::milliseconds timeout) {
    std::lock_guard lock(_impl->use);
    try {
        return _impl->post(target, headers, std::move(body), timeout);
    } catch (const Exception&) {
        throw;
    } catch (const std::exception& e) {
        // Nothing but the library's own exceptions leaves the client (an allocation that failed,
        // say): the connection is given up, as after any failure.
        _impl->fail();
        throw Exception("the exchange with " + _impl->hostPort + " failed: " + e.what());
    } catch (...) {
        _impl->fail();
        throw Exception("the exchange with " + _impl->hostPort + " failed");
    }
}

Response HttpsClient::Impl::post(const std::string& target, const Headers& headers, std::string body,
                                 std::chrono::milliseconds timeout) {
    Impl& d = *this;
    if (!d.connected) throw CannotConnectException("not connected");
    // One deadline for the whole request: opening the connection again, when it must be, counts
    // against the same time-out as the exchange.
    const auto deadline = Clock::now() + timeout;
    // Up to the write below nothing of this request has left: a connection that must be opened
    // again is opened as connect opens it, attempts made again included. From the write on,
    // every failure ends the request, which is never sent a second time.
    if (!d.stream || !d.canCarryAnother()) {
        try {
            d.open(deadline);
        } catch (...) {
            d.connected = false;
            throw;
        }
    }

    bhttp::request<bhttp::string_body> request{bhttp::verb::post, target, 11};
    for (const auto& [name, value] : headers) {
        if (hasLineBreak(name) || hasLineBreak(value)) {
            throw Exception("the request header " + name + " holds a line break");
        }
        request.insert(name, value);
    }
    request.body() = std::move(body);
    request.prepare_payload();

    auto& tcpStream = beast::get_lowest_layer(*d.stream);
    auto timedOut = [&] {
        d.fail();
        return ConnectionTimeoutException("no answer from " + d.hostPort + " within " +
                                          std::to_string(timeout.count()) + " ms");
    };
    tcpStream.expires_at(deadline);
    d.intact = false;
    if (d.requestsLeft) --*d.requestsLeft;
    beast::error_code ec = d.await([&](auto handler) { bhttp::async_write(*d.stream, request, handler); });
    if (ec == beast::error::timeout) throw timedOut();
    if (ec) {
        d.fail();
        throw CannotConnectException("sending the request to " + d.hostPort + " failed: " + ec.message());
    }
    ResponseReader reader(ReadLimits{MAX_HTTP_HEADER_BYTES, MAX_RESPONSE_BODY});
    // Sent: the request's buffer, whose pages are in use already, takes the answer's body.
    reader.reuseBuffer(std::move(request.body()));
    tcpStream.expires_at(deadline);
    for (;;) {
        if (d.buffer.size() > 0) {
            const auto data = d.buffer.data();
            d.buffer.consume(
                reader.feed(std::string_view(static_cast<const char*>(data.data()), data.size())));
            if (reader.complete() || reader.failed()) break;
        }
        // The reader leaves less than the header cap unconsumed, so there is always room.
        const std::size_t room = std::min(READ_BYTES, d.buffer.max_size() - d.buffer.size());
        std::size_t got = 0;
        ec = d.await([&](auto handler) {
            d.stream->async_read_some(d.buffer.prepare(room),
                                      [&got, handler](beast::error_code e, std::size_t n) {
                                          got = n;
                                          handler(e);
                                      });
        });
        d.buffer.commit(got);
        if (ec == beast::error::timeout) throw timedOut();
        if (ec) {
            if (d.buffer.size() > 0) {
                const auto data = d.buffer.data();
                d.buffer.consume(
                    reader.feed(std::string_view(static_cast<const char*>(data.data()), data.size())));
            }
            // Only a close_notify ends the stream cleanly: an answer whose body runs to the end of
            // the connection is whole only then, and a cut one (reset, or TCP closed under TLS) is
            // a broken connection, whose session is not kept.
            if (!reader.complete() && !reader.failed()) {
                if (ec == net::error::eof) {
                    reader.finish();
                } else {
                    reader.cut();
                }
            }
            if (reader.failure() == ReadFailure::broken) {
                d.fail();
                throw CannotConnectException("the connection to " + d.hostPort +
                                             " broke before the whole answer arrived: " + ec.message());
            }
            break;
        }
    }
    if (reader.failed()) {
        d.fail();
        switch (reader.failure()) {
            case ReadFailure::bodyTooLarge:
                throw ParseException("the answer from " + d.hostPort + " exceeds the limit of " +
                                     std::to_string(MAX_RESPONSE_BODY) + " bytes");
            case ReadFailure::headerTooLarge:
                throw ParseException("the header or trailer of the answer from " + d.hostPort +
                                     " exceeds the limit of " + std::to_string(MAX_HTTP_HEADER_BYTES) +
                                     " bytes");
            case ReadFailure::badCoding:
                throw ParseException(
                    "the answer from " + d.hostPort +
                    " uses a transfer coding this client does not read: " + reader.message());
            default:
                throw ParseException("the answer from " + d.hostPort +
                                     " is not valid HTTP: " + reader.message());
        }
    }
    tcpStream.expires_never();
    d.intact = true;

    // The server closes the connection after this answer: the next request opens a new one.
    const bool keepAlive = reader.keepAlive() && !ec;
    Response response = reader.take();
    if (keepAlive) d.takeKeepAlive(response.headers);
    if (keepAlive && d.idleLimit.count() > 0 && d.requestsLeft.value_or(1) > 0) {
        d.reused = true;
        d.idleSince = Clock::now();
        IdleCloser::instance().schedule(&d, d.idleSince + d.idleLimit);
    } else {
        d.close();
    }
    return response;
}

void HttpsClient::close() {
    std::lock_guard lock(_impl->use);
    _impl->fail();
}

bool HttpsClient::isOpen() const {
    std::lock_guard lock(_impl->use);
    return _impl->connected;
}

bool HttpsClient::keptFor(const std::string& host, std::uint16_t port,
                          const std::shared_ptr<const ClientTls>& tls) {
    std::lock_guard lock(_impl->use);
    Impl& d = *_impl;
    if (!d.connected || !d.stream || !d.intact || host != d.host || port != d.port || tls != d.tls) return false;
    // The pin of the host named the certificate this connection was accepted with; a pin
    // changed or removed since asks for a new connection, which the trust policy judges.
    try {
        if (d.peerFingerprint.empty() || pinnedFingerprint(KNOWN_SERVERS_FILE, d.hostPort) != d.peerFingerprint) {
            return false;
        }
    } catch (const SSLException&) {
        return false;
    }
    // A connection that carried no exchange yet has its idle time counted from its handshake.
    return d.canCarryAnother();
}

bool HttpsClient::sessionResumed() const {
    std::lock_guard lock(_impl->use);
    return _impl->stream.has_value() && _impl->resumed;
}

const std::string& HttpsClient::hostPort() const { return _impl->hostPort; }

std::string HttpsClient::hostHeader() const {
    // RFC 6874 2: in a URI's host, the '%' before a zone is written "%25".
    std::string header = _impl->hostPort;
    const std::size_t zone = header.find('%');
    if (zone != std::string::npos && header.front() == '[') header.replace(zone, 1, "%25");
    return header;
}

std::string HttpsClient::localAddress() const {
    std::lock_guard lock(_impl->use);
    return _impl->connected ? _impl->localAddress : "";
}

}  // namespace cim::http
