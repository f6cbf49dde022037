// SPDX-License-Identifier: Apache-2.0
// The HTTP server with TLS beside plain HTTP on one port: which connections it serves over TLS,
// what the handler learns of the client's certificate, the files it presents (and reloads), and
// the protections of plain connections holding for TLS ones (deadline, eviction, hostile bytes).
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TlsTestServer.h"
#include "cim/Exception.h"
#include "cim/http/HttpServer.h"
#include "cim/http/TrustStore.h"

namespace {

using namespace std::chrono_literals;
using cim::http::HttpServer;
using cim::http::ServerReply;
using cim::http::ServerRequest;
using cim::http::ServerTlsFiles;

std::string post(const std::string& body, const std::string& extra = "") {
    return "POST /t HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string derOf(X509* cert) {
    int length = i2d_X509(cert, nullptr);
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert, &out);
    return der;
}

std::string fingerprintOf(const cimtest::Certificate& certificate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(certificate.certPem.data(), static_cast<int>(certificate.certPem.size())), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     &X509_free);
    return cim::http::fingerprintSha256(derOf(cert.get()));
}

// What the handler saw of each request.
struct Seen {
    std::mutex mutex;
    std::vector<ServerRequest> requests;

    cim::http::Handler handler() {
        return [this](const ServerRequest& request) {
            {
                std::lock_guard lock(mutex);
                requests.push_back(request);
            }
            ServerReply reply;
            reply.body = request.body;
            return reply;
        };
    }
    ServerRequest last() {
        std::lock_guard lock(mutex);
        return requests.back();
    }
};

// A TLS client over a plain socket to 127.0.0.1, optionally presenting a certificate.
class TlsClient {
  public:
    explicit TlsClient(std::uint16_t port, const cimtest::Certificate* mine = nullptr, int maxVersion = 0)
        : _ctx(SSL_CTX_new(TLS_client_method())) {
        if (maxVersion != 0) {
            SSL_CTX_set_security_level(_ctx, 0);
            SSL_CTX_set_min_proto_version(_ctx, TLS1_VERSION);
            SSL_CTX_set_max_proto_version(_ctx, maxVersion);
        }
        if (mine != nullptr) cimtest::useCertificate(_ctx, *mine);
        _fd = cimtest::connectLoopback(port);
        _ssl = SSL_new(_ctx);
        SSL_set_fd(_ssl, _fd);
    }
    ~TlsClient() {
        SSL_free(_ssl);
        SSL_CTX_free(_ctx);
        if (_fd >= 0) ::close(_fd);
    }
    TlsClient(const TlsClient&) = delete;

    bool handshake() {
        bool ok = SSL_connect(_ssl) == 1;
        ERR_clear_error();
        return ok;
    }
    // The fingerprint of the certificate the server presented.
    std::string serverFingerprint() const {
        std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(_ssl), &X509_free);
        return cert ? cim::http::fingerprintSha256(derOf(cert.get())) : "";
    }
    // Sends request and reads one whole answer (head and Content-Length body); "" when the
    // connection ends first.
    std::string exchange(const std::string& request) {
        if (SSL_write(_ssl, request.data(), static_cast<int>(request.size())) <= 0) return "";
        std::string answer;
        char chunk[4096];
        for (;;) {
            auto end = answer.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t length = std::stoul(cimtest::headerOf(answer, "Content-Length").empty()
                                                    ? "0"
                                                    : cimtest::headerOf(answer, "Content-Length"));
                if (answer.size() >= end + 4 + length) return answer;
            }
            int n = SSL_read(_ssl, chunk, sizeof chunk);
            if (n <= 0) return "";
            answer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // After the last answer: whether the server ended the connection with a close_notify.
    bool endsWithCloseNotify() {
        char c;
        int n = SSL_read(_ssl, &c, 1);
        bool notified = n <= 0 && SSL_get_error(_ssl, n) == SSL_ERROR_ZERO_RETURN;
        ERR_clear_error();
        return notified;
    }
    int fd() const { return _fd; }

  private:
    SSL_CTX* _ctx;
    SSL* _ssl;
    int _fd = -1;
};

// The first flight of a real TLS client: a ClientHello, captured from a memory BIO.
std::string clientHello() {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    SSL* ssl = SSL_new(ctx.get());
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_connect(ssl);
    char* data = nullptr;
    long length = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<std::size_t>(length));
    SSL_free(ssl);
    ERR_clear_error();
    return hello;
}

bool closedByServer(int fd, std::chrono::milliseconds patience = 20s) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(patience.count())) != 1) return false;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
        if (n < 0) {
            // Bytes (a TLS alert, a ServerHello) came before the end: wait for the end itself.
            if (::poll(&p, 1, static_cast<int>(patience.count())) != 1) return false;
        }
    }
}

cim::http::ServerLimits limits() {
    cim::http::ServerLimits limits;
    limits.maxHeaderBytes = 4096;
    limits.maxBodyBytes = 1024;
    limits.maxConnections = 4;
    limits.firstRequestTimeout = 120s;
    limits.requestTimeout = 120s;
    limits.idleTimeout = 120s;
    limits.slowRequestAfter = 120s;
    limits.handlerThreads = 4;
    return limits;
}

// A working directory holding the server's certificate and key.
struct TlsFixture : ::testing::Test {
    cimtest::TempWorkDir dir;
    cimtest::Certificate serverCertificate = cimtest::makeCertificate("console", false);
    Seen seen;

    void SetUp() override { writePair(serverCertificate); }
    void writePair(const cimtest::Certificate& certificate) {
        dir.writeFile("server.cert", certificate.certPem);
        dir.writeFile("server.key", certificate.keyPem);
    }
    ServerTlsFiles files() const { return ServerTlsFiles{dir.path() + "/server.cert", dir.path() + "/server.key"}; }
};

TEST_F(TlsFixture, PlainAndTlsConnectionsShareThePortAndTheHandlerLearnsTheCertificate) {
    HttpServer server(seen.handler(), limits(), files());
    server.start(0);
    const cimtest::Certificate sender = cimtest::makeCertificate("sender", false);
    struct Case {
        const char* description;
        bool tls;
        const cimtest::Certificate* presented;
        std::string certificate;
    };
    const Case cases[] = {
        {"plain HTTP", false, nullptr, ""},
        {"TLS without a client certificate", true, nullptr, ""},
        {"TLS with a client certificate", true, &sender, fingerprintOf(sender)},
        {"plain HTTP again", false, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        std::string answer;
        if (c.tls) {
            TlsClient client(server.port(), c.presented);
            ASSERT_TRUE(client.handshake());
            EXPECT_EQ(client.serverFingerprint(), fingerprintOf(serverCertificate));
            answer = client.exchange(post(c.description));
        } else {
            answer = cimtest::exchange(server.port(), post(c.description));
        }
        EXPECT_EQ(cimtest::statusOf(answer), 200u);
        EXPECT_EQ(cimtest::bodyOf(answer), c.description);
        ServerRequest request = seen.last();
        EXPECT_EQ(request.tls, c.tls);
        EXPECT_EQ(request.peerCertificate, c.certificate);
        EXPECT_EQ(request.peerAddress, "127.0.0.1");
    }
}

TEST_F(TlsFixture, ATlsConnectionIsKeptAliveAndEndsWithACloseNotify) {
    HttpServer server(seen.handler(), limits(), files());
    server.start(0);
    TlsClient client(server.port());
    ASSERT_TRUE(client.handshake());
    EXPECT_EQ(cimtest::bodyOf(client.exchange(post("one"))), "one");
    EXPECT_EQ(cimtest::bodyOf(client.exchange(post("two"))), "two");
    EXPECT_EQ(cimtest::bodyOf(client.exchange(post("last", "Connection: close\r\n"))), "last");
    EXPECT_TRUE(client.endsWithCloseNotify());
}

TEST_F(TlsFixture, ProtocolsBeforeTls12AreRefused) {
    HttpServer server(seen.handler(), limits(), files());
    server.start(0);
    TlsClient old(server.port(), nullptr, TLS1_1_VERSION);
    EXPECT_FALSE(old.handshake());
    TlsClient current(server.port(), nullptr, TLS1_2_VERSION);
    ASSERT_TRUE(current.handshake());
    EXPECT_EQ(cimtest::statusOf(current.exchange(post("1.2"))), 200u);
}

TEST_F(TlsFixture, WithoutTlsFilesAHandshakeIsRefusedAsABadRequest) {
    HttpServer server(seen.handler(), limits());
    server.start(0);
    int fd = cimtest::connectLoopback(server.port());
    cimtest::sendAll(fd, clientHello());
    EXPECT_EQ(cimtest::statusOf(cimtest::readAnswer(fd)), 400u);
    ::close(fd);
    EXPECT_TRUE(seen.requests.empty());
}

TEST_F(TlsFixture, FilesThatDoNotLoadStopTheStart) {
    struct Case {
        const char* description;
        std::string cert, key;
    };
    const cimtest::Certificate other = cimtest::makeCertificate("other", false);
    const Case cases[] = {
        {"no certificate", "", serverCertificate.keyPem},
        {"not PEM", "junk", serverCertificate.keyPem},
        {"a key of another certificate", serverCertificate.certPem, other.keyPem},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        dir.writeFile("server.cert", c.cert);
        dir.writeFile("server.key", c.key);
        HttpServer server(seen.handler(), limits(), files());
        EXPECT_THROW(server.start(0), cim::SSLException);
        EXPECT_FALSE(server.isRunning());
    }
}

TEST_F(TlsFixture, ChangedFilesArePresentedFromTheNextConnectionAndABrokenChangeKeepsTheLastPair) {
    HttpServer server(seen.handler(), limits(), files());
    server.start(0);
    auto presented = [&] {
        TlsClient client(server.port());
        EXPECT_TRUE(client.handshake());
        EXPECT_EQ(cimtest::statusOf(client.exchange(post("x"))), 200u);
        return client.serverFingerprint();
    };
    EXPECT_EQ(presented(), fingerprintOf(serverCertificate));
    const cimtest::Certificate renewed = cimtest::makeCertificate("console-renewed", false);
    writePair(renewed);
    EXPECT_EQ(presented(), fingerprintOf(renewed));
    dir.writeFile("server.cert", "half-written");
    EXPECT_EQ(presented(), fingerprintOf(renewed));
}

TEST_F(TlsFixture, AHandshakeHasTheFirstRequestsDeadline) {
    cim::http::ServerLimits quick = limits();
    quick.firstRequestTimeout = 1s;
    HttpServer server(seen.handler(), quick, files());
    server.start(0);
    const std::string hello = clientHello();
    struct Case {
        const char* description;
        std::string sent;
    };
    const Case cases[] = {
        {"half a ClientHello", hello.substr(0, hello.size() / 2)},
        {"a whole ClientHello, then nothing", hello},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        int fd = cimtest::connectLoopback(server.port());
        cimtest::sendAll(fd, c.sent);
        EXPECT_TRUE(closedByServer(fd, 15s));
        ::close(fd);
    }
    TlsClient good(server.port());
    ASSERT_TRUE(good.handshake());
    EXPECT_EQ(cimtest::statusOf(good.exchange(post("in time"))), 200u);
}

TEST_F(TlsFixture, HandshakesThatNeverEndDoNotKeepAGoodSenderOut) {
    HttpServer server(seen.handler(), limits(), files());
    server.start(0);
    const std::string hello = clientHello();
    // Every slot held by a connection stuck in its handshake, in this order.
    std::vector<int> stuck;
    for (int i = 0; i < 4; ++i) {
        stuck.push_back(cimtest::connectLoopback(server.port()));
        cimtest::sendAll(stuck.back(), i % 2 == 0 ? hello : hello.substr(0, 10));
    }
    std::this_thread::sleep_for(200ms);
    // The good senders keep their connections, so that the cap stays reached.
    std::vector<std::unique_ptr<TlsClient>> good;
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE("good sender " + std::to_string(k));
        good.push_back(std::make_unique<TlsClient>(server.port()));
        ASSERT_TRUE(good.back()->handshake());
        EXPECT_EQ(cimtest::statusOf(good.back()->exchange(post("good"))), 200u);
        EXPECT_TRUE(closedByServer(stuck[k])) << "the longest stuck is evicted";
    }
    // A plain sender gets in the same way.
    EXPECT_EQ(cimtest::statusOf(cimtest::exchange(server.port(), post("plain"))), 200u);
    for (int fd : stuck) ::close(fd);
}

TEST_F(TlsFixture, HostileHandshakeBytesCloseOnlyTheirConnection) {
    cim::http::ServerLimits quick = limits();
    quick.firstRequestTimeout = 2s;
    HttpServer server(seen.handler(), quick, files());
    server.start(0);
    const std::string hello = clientHello();
    std::vector<std::pair<std::string, std::string>> cases = {
        {"a record header alone", hello.substr(0, 5)},
        {"a record that claims 16 KiB and stops", std::string("\x16\x03\x01\x40\x00", 5) + std::string(100, 'A')},
        {"a record longer than TLS allows", std::string("\x16\x03\x01\xff\xff", 5) + std::string(20000, 'B')},
        {"an empty handshake record", std::string("\x16\x03\x01\x00\x00", 5)},
        {"garbage after the first byte", "\x16" + std::string(5000, '\xee')},
        {"a ClientHello with a huge message length",
         hello.substr(0, 5) + std::string("\x01\xff\xff\xff", 4) + hello.substr(9)},
    };
    // Changed bytes anywhere in a real ClientHello.
    std::mt19937 random(28);
    for (int k = 0; k < 60; ++k) {
        std::string mutated = hello;
        for (int flips = 1 + k % 4; flips > 0; --flips) {
            mutated[1 + random() % (mutated.size() - 1)] = static_cast<char>(random());
        }
        cases.emplace_back("mutated ClientHello " + std::to_string(k), mutated);
    }
    for (const auto& [description, bytes] : cases) {
        SCOPED_TRACE(description);
        int fd = cimtest::connectLoopback(server.port());
        ASSERT_GE(fd, 0);
        cimtest::sendAll(fd, bytes);
        ::shutdown(fd, SHUT_WR);
        EXPECT_TRUE(closedByServer(fd, 15s));
        ::close(fd);
    }
    EXPECT_TRUE(seen.requests.empty());
    TlsClient good(server.port());
    ASSERT_TRUE(good.handshake());
    EXPECT_EQ(cimtest::statusOf(good.exchange(post("after"))), 200u);
    EXPECT_EQ(cimtest::statusOf(cimtest::exchange(server.port(), post("plain after"))), 200u);
}

}  // namespace
