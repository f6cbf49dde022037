// SPDX-License-Identifier: Apache-2.0
// The cost of a connection: TCP connect, TLS handshake, one small exchange, close. Ours (the HTTPS
// client with the trust policy) with the TLS settings loaded anew for each connection, with them
// kept, and with the kept session resumed, next to a bare OpenSSL client making the same handshake
// and exchange the same three ways, against the same local server in the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "TlsTestServer.h"
#include "cim/Exception.h"
#include "cim/http/HttpsClient.h"

namespace {

using namespace std::chrono_literals;

constexpr char REQUEST_BODY[] = "<x/>";
constexpr char ANSWER[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// One connection at a time, on a thread of its own: handshake, read one request, answer it, close.
// With resume false it issues no ticket and keeps no session, so every handshake is a full one.
class BenchServer {
public:
    BenchServer(const cimtest::Certificate& certificate, bool resume) {
        _ctx = SSL_CTX_new(TLS_server_method());
        if (!cimtest::useCertificate(_ctx, certificate)) {
            throw std::runtime_error("bench server: cannot load its certificate");
        }
        if (!resume) {
            SSL_CTX_set_num_tickets(_ctx, 0);
            SSL_CTX_set_options(_ctx, SSL_OP_NO_TICKET);
            SSL_CTX_set_session_cache_mode(_ctx, SSL_SESS_CACHE_OFF);
        }
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(_fd, 64) != 0 ||
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("bench server: cannot listen");
        }
        _port = ntohs(address.sin_port);
        _thread = std::thread([this] { serve(); });
    }
    ~BenchServer() {
        _stopping = true;
        ::shutdown(_fd, SHUT_RDWR);
        _thread.join();
        ::close(_fd);
        SSL_CTX_free(_ctx);
    }
    std::uint16_t port() const { return _port; }

private:
    void serve() {
        while (!_stopping) {
            int fd = ::accept(_fd, nullptr, nullptr);
            if (fd < 0) return;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            SSL* ssl = SSL_new(_ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                std::string request;
                char chunk[4096];
                // The request is a head and the four-byte body.
                while (request.find("\r\n\r\n") == std::string::npos ||
                       request.size() < request.find("\r\n\r\n") + 4 + sizeof REQUEST_BODY - 1) {
                    int n = SSL_read(ssl, chunk, sizeof chunk);
                    if (n <= 0) break;
                    request.append(chunk, static_cast<std::size_t>(n));
                }
                SSL_write(ssl, ANSWER, sizeof ANSWER - 1);
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ::close(fd);
        }
    }

    SSL_CTX* _ctx = nullptr;
    int _fd = -1;
    std::uint16_t _port = 0;
    std::atomic<bool> _stopping{false};
    std::thread _thread;
};

struct Fixture {
    cimtest::TempWorkDir dir;
    cimtest::Certificate serverCert = cimtest::makeCertificate("localhost", false);
    std::unique_ptr<BenchServer> full;
    std::unique_ptr<BenchServer> resuming;

    Fixture() {
        auto client = cimtest::makeCertificate("client");
        dir.writeFile("server.cert", client.certPem);
        dir.writeFile("server.key", client.keyPem);
        full = std::make_unique<BenchServer>(serverCert, false);
        resuming = std::make_unique<BenchServer>(serverCert, true);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Ours: one connection and exchange through the HTTPS client, with the settings tls gives; counts
// a resumed handshake in resumed.
void oursOnce(std::uint16_t port, std::shared_ptr<const cim::http::ClientTls> tls, benchmark::State& state,
              std::int64_t& resumed) {
    cim::http::HttpsClient client;
    client.connect("127.0.0.1", port, std::move(tls), 10000ms);
    if (client.sessionResumed()) ++resumed;
    auto answer = client.post("/cimom", {{"Host", client.hostPort()}}, REQUEST_BODY, 10000ms);
    if (answer.body != "ok") state.SkipWithError("unexpected answer");
    client.close();
}

// Every benchmark reports the share of its connections that resumed a session.
void reportResumed(benchmark::State& state, std::int64_t resumed) {
    state.counters["resumed"] = benchmark::Counter(static_cast<double>(resumed), benchmark::Counter::kAvgIterations);
}

void BM_Ours_SettingsLoadedEachTime_FullHandshake(benchmark::State& state) {
    Fixture& f = fixture();
    std::int64_t resumed = 0;
    for (auto _ : state) {
        oursOnce(f.full->port(), cim::http::makeClientTls("", "server.cert", "server.key", "ssl.rnd"), state,
                 resumed);
    }
    reportResumed(state, resumed);
}

void BM_Ours_SettingsKept_FullHandshake(benchmark::State& state) {
    Fixture& f = fixture();
    std::int64_t resumed = 0;
    for (auto _ : state) {
        oursOnce(f.full->port(), cim::http::clientTls("", "server.cert", "server.key", "ssl.rnd"), state, resumed);
    }
    reportResumed(state, resumed);
}

void BM_Ours_SettingsKept_Resumed(benchmark::State& state) {
    Fixture& f = fixture();
    std::int64_t resumed = 0;
    // The first connection pins the server and leaves its session.
    oursOnce(f.resuming->port(), cim::http::clientTls("", "server.cert", "server.key", "ssl.rnd"), state, resumed);
    resumed = 0;
    for (auto _ : state) {
        oursOnce(f.resuming->port(), cim::http::clientTls("", "server.cert", "server.key", "ssl.rnd"), state,
                 resumed);
    }
    reportResumed(state, resumed);
}

// The bare peer: what a connection cannot do without. A context (made as ours is: TLS 1.2 at
// least, the client's certificate and key), a socket, the handshake, the request bytes, the answer.
SSL_CTX* bareContext() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx, "server.cert") != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, "server.key", SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("bare client: cannot load the client certificate");
    }
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
    return ctx;
}

// One connection and exchange; returns the session to resume next (or null) when keep is set, and
// counts a resumed handshake in *resumed.
SSL_SESSION* bareOnce(SSL_CTX* ctx, std::uint16_t port, SSL_SESSION* offer, bool keep, benchmark::State& state,
                      std::int64_t* resumed = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        state.SkipWithError("bare client: cannot connect");
        ::close(fd);
        return nullptr;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (offer != nullptr) SSL_set_session(ssl, offer);
    SSL_SESSION* kept = nullptr;
    if (SSL_connect(ssl) == 1) {
        if (resumed != nullptr && SSL_session_reused(ssl)) ++*resumed;
        const std::string request = std::string("POST /cimom HTTP/1.1\r\nHost: 127.0.0.1:") + std::to_string(port) +
                                    "\r\nContent-Length: 4\r\n\r\n" + REQUEST_BODY;
        SSL_write(ssl, request.data(), static_cast<int>(request.size()));
        std::string answer;
        char chunk[4096];
        while (answer.size() < sizeof ANSWER - 1) {
            int n = SSL_read(ssl, chunk, sizeof chunk);
            if (n <= 0) break;
            answer.append(chunk, static_cast<std::size_t>(n));
        }
        if (answer != ANSWER) state.SkipWithError("bare client: unexpected answer");
        if (keep) kept = SSL_get1_session(ssl);
        SSL_shutdown(ssl);
    } else {
        state.SkipWithError("bare client: handshake failed");
    }
    SSL_free(ssl);
    ::close(fd);
    return kept;
}

void BM_Bare_ContextMadeEachTime_FullHandshake(benchmark::State& state) {
    Fixture& f = fixture();
    std::int64_t resumed = 0;
    for (auto _ : state) {
        SSL_CTX* ctx = bareContext();
        bareOnce(ctx, f.full->port(), nullptr, false, state, &resumed);
        SSL_CTX_free(ctx);
    }
    reportResumed(state, resumed);
}

void BM_Bare_ContextKept_FullHandshake(benchmark::State& state) {
    Fixture& f = fixture();
    std::int64_t resumed = 0;
    SSL_CTX* ctx = bareContext();
    for (auto _ : state) bareOnce(ctx, f.full->port(), nullptr, false, state, &resumed);
    SSL_CTX_free(ctx);
    reportResumed(state, resumed);
}

void BM_Bare_ContextKept_Resumed(benchmark::State& state) {
    Fixture& f = fixture();
    SSL_CTX* ctx = bareContext();
    SSL_SESSION* session = bareOnce(ctx, f.resuming->port(), nullptr, true, state);
    std::int64_t resumed = 0;
    for (auto _ : state) {
        SSL_SESSION* next = bareOnce(ctx, f.resuming->port(), session, true, state, &resumed);
        if (session != nullptr) SSL_SESSION_free(session);
        session = next;
    }
    if (session != nullptr) SSL_SESSION_free(session);
    SSL_CTX_free(ctx);
    reportResumed(state, resumed);
}

}  // namespace

BENCHMARK(BM_Ours_SettingsLoadedEachTime_FullHandshake)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_Ours_SettingsKept_FullHandshake)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_Ours_SettingsKept_Resumed)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_Bare_ContextMadeEachTime_FullHandshake)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_Bare_ContextKept_FullHandshake)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_Bare_ContextKept_Resumed)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

BENCHMARK_MAIN();
