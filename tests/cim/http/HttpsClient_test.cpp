// SPDX-License-Identifier: Apache-2.0
#include "cim/http/HttpsClient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "TlsTestServer.h"
#include "cim/Exception.h"
#include "cim/http/TrustStore.h"
#include "cim/limits.h"

namespace {

using namespace std::chrono_literals;
using cimtest::Request;
using cimtest::TlsTestServer;

class HttpsClientTest : public testing::Test {
  protected:
    HttpsClientTest() { cimtest::writeClientCertificate(dir); }

    std::shared_ptr<const cim::http::ClientTls> tls() {
        return cim::http::makeClientTls("", "server.cert", "server.key", "ssl.rnd");
    }

    void serve(TlsTestServer::Script script) { server.emplace(serverCert, std::move(script)); }

    void connect(std::chrono::milliseconds timeout = 30000ms) {
        testing::internal::CaptureStdout();
        client.connect("127.0.0.1", server->port(), tls(), timeout);
        testing::internal::GetCapturedStdout();
    }

    cim::http::Response post(const std::string& body = "<x/>", std::chrono::milliseconds timeout = 30000ms) {
        return client.post("/cimom", {{"Host", client.hostPort()}}, body, timeout);
    }

    cimtest::TempWorkDir dir;
    cimtest::Certificate serverCert = cimtest::makeCertificate();
    std::optional<TlsTestServer> server;
    cim::http::HttpsClient client;
};

TEST_F(HttpsClientTest, PostsAndReadsContentLengthAndChunkedAnswers) {
    serve(cimtest::answerEach([](const Request& request) {
        return cimtest::httpAnswer("echo:" + request.body, "200 OK", {"X-Kind: test"},
                                   request.body == "chunked");
    }));
    connect();
    auto response = post("plain");
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, "echo:plain");
    ASSERT_NE(cim::http::findHeader(response.headers, "x-kind"), nullptr);
    response = post("chunked");
    EXPECT_EQ(response.body, "echo:chunked");
    // Both requests used the one persistent connection.
    EXPECT_EQ(server->connections(), 1);
    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/cimom");
    EXPECT_EQ(requests[0].header("Content-Length"), "5");
}

TEST_F(HttpsClientTest, ReconnectsOnceWhenTheServerClosedTheIdleConnection) {
    serve([](TlsTestServer::Connection& connection) {
        Request request;
        if (connection.readRequest(request)) connection.write(cimtest::httpAnswer("first"));
        // Closes without announcing it, as servers do with idle persistent connections.
    });
    connect();
    EXPECT_EQ(post().body, "first");
    server->waitFinished(1);
    EXPECT_EQ(post().body, "first");
    EXPECT_EQ(server->connections(), 2);
}

// A connection that has carried nothing yet is checked all the same: one the server ended after
// its handshake (its session tickets before the end) is not written on; the request goes out on a
// new one.
TEST_F(HttpsClientTest, AConnectionClosedBeforeItsFirstRequestIsOpenedAgain) {
    auto served = std::make_shared<std::atomic<int>>(0);
    serve([served](TlsTestServer::Connection& connection) {
        if ((*served)++ == 0) return;
        Request request;
        if (connection.readRequest(request)) connection.write(cimtest::httpAnswer("second"));
    });
    connect();
    server->waitFinished(1);
    EXPECT_EQ(post().body, "second");
    EXPECT_EQ(server->connections(), 2);
    EXPECT_EQ(server->requests().size(), 1u);
}

// A request's time-out covers it whole: when the idle connection must be opened again first, the
// opening counts against it too. Here the new connection's handshake takes 2 s and its answer
// 2 s more, 4 s in all, so a request given 3 s times out (with a fresh 3 s for the exchange
// after the opening it would be answered).
TEST_F(HttpsClientTest, OpeningTheConnectionAgainCountsAgainstTheRequestsTimeOut) {
    server.emplace(serverCert,
                   [](TlsTestServer::Connection& connection) {
                       Request request;
                       if (!connection.readRequest(request)) return;
                       if (request.body == "slow") std::this_thread::sleep_for(2s);
                       connection.write(cimtest::httpAnswer("answered"));
                       // Then closes, as servers do with idle persistent connections.
                   },
                   TlsTestServer::Options{.handshakeDelays = {0ms, 2000ms}});
    connect();
    EXPECT_EQ(post().body, "answered");
    server->waitFinished(1);
    EXPECT_THROW(post("slow", 3000ms), cim::ConnectionTimeoutException);
    EXPECT_EQ(server->connections(), 2);
    EXPECT_FALSE(client.isOpen());
}

TEST_F(HttpsClientTest, ConnectionCloseAnswerMeansANewConnectionForTheNext) {
    serve(cimtest::answerEach(
        [](const Request&) { return cimtest::httpAnswer("x", "200 OK", {"Connection: close"}); }));
    connect();
    post();
    // Closed by the server, to be opened again: the address the server saw stays known.
    EXPECT_EQ(client.localAddress(), "127.0.0.1");
    post();
    EXPECT_EQ(server->connections(), 2);
}

TEST_F(HttpsClientTest, StalledServerTimesOut) {
    serve([](TlsTestServer::Connection& connection) {
        Request request;
        connection.readRequest(request);
        connection.stallUntilClosed();
    });
    connect();
    EXPECT_THROW(post("x", 200ms), cim::ConnectionTimeoutException);
    EXPECT_FALSE(client.isOpen());
    EXPECT_THROW(post(), cim::CannotConnectException);
}

TEST_F(HttpsClientTest, BrokenAnswersGiveClearExceptions) {
    struct Case {
        const char* description;
        std::string answer;
        bool closeAfter;
        const char* expected;  // "connect" or "parse"
    };
    const Case cases[] = {
        {"dropped mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'a'), true,
         "connect"},
        {"dropped mid-header", "HTTP/1.1 200 OK\r\nContent-Le", true, "connect"},
        {"closed without answer", "", true, "connect"},
        {"dropped inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n64\r\nabc", true,
         "connect"},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, "parse"},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, "parse"},
        {"multi-line header value", "HTTP/1.1 400 Bad\r\nCIMErrorDetails: a\nb\r\nContent-Length: 0\r\n\r\n",
         false, "parse"},
        {"declared length over the limit",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(cim::MAX_RESPONSE_BODY + 1) + "\r\n\r\n",
         false, "parse"},
        {"header over the limit",
         "HTTP/1.1 200 OK\r\nX-Big: " + std::string(cim::MAX_HTTP_HEADER_BYTES + 10, 'h') + "\r\n\r\n", false,
         "parse"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        serve([&c](TlsTestServer::Connection& connection) {
            Request request;
            if (!connection.readRequest(request)) return;
            connection.write(c.answer);
            if (!c.closeAfter) connection.stallUntilClosed();
        });
        connect();
        if (std::string(c.expected) == "connect") {
            EXPECT_THROW(post(), cim::CannotConnectException);
        } else {
            EXPECT_THROW(post(), cim::ParseException);
        }
        EXPECT_FALSE(client.isOpen());
        server.reset();
    }
}

TEST_F(HttpsClientTest, EndlessChunkedAnswerStopsAtTheBodyLimit) {
    serve([](TlsTestServer::Connection& connection) {
        Request request;
        if (!connection.readRequest(request)) return;
        connection.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        std::string chunk = "10000\r\n" + std::string(0x10000, 'v') + "\r\n";
        // Far more than the limit; the client gives up long before the end.
        for (std::size_t sent = 0; sent < 4 * cim::MAX_RESPONSE_BODY; sent += 0x10000)
            connection.write(chunk);
    });
    connect();
    try {
        post("x", 60000ms);
        FAIL() << "an answer over the limit was accepted";
    } catch (const cim::ParseException& e) {
        EXPECT_NE(e.getMessage().str().find(std::to_string(cim::MAX_RESPONSE_BODY)), std::string::npos);
    }
}

// Peak resident memory of this process so far, in KiB.
long peakRssKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST_F(HttpsClientTest, AnAnnouncedLengthOverTheLimitIsRefusedAtOnceHoweverTheBodyArrives) {
    struct Case {
        const char* description;
        std::string length;
    };
    const Case cases[] = {
        {"2^32", "4294967296"},
        {"2^40", "1099511627776"},
        {"one over the limit", std::to_string(cim::MAX_RESPONSE_BODY + 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        std::atomic<bool> clientGone{false};
        serve([&c, &clientGone](TlsTestServer::Connection& connection) {
            Request request;
            if (!connection.readRequest(request)) return;
            // The header and the first body bytes in one write, then as much as the client reads
            // (a client that kept reading would take 256 MiB here).
            connection.write("HTTP/1.1 200 OK\r\nContent-Length: " + c.length + "\r\n\r\n" +
                             std::string(64 * 1024, 'b'));
            const std::string more(1024 * 1024, 'b');
            for (int i = 0; i < 256 && !clientGone; ++i) connection.write(more);
        });
        connect();
        const long before = peakRssKiB();
        try {
            post("x", 60000ms);
            ADD_FAILURE() << "an answer over the limit was accepted";
        } catch (const cim::ParseException& e) {
            EXPECT_NE(e.getMessage().str().find(std::to_string(cim::MAX_RESPONSE_BODY)), std::string::npos)
                << e.getMessage().str();
        }
        clientGone = true;
        // Memory stayed flat: far less than the limit, let alone what the server sent.
        EXPECT_LT(peakRssKiB() - before, 32 * 1024);
        EXPECT_FALSE(client.isOpen());
        server.reset();
    }
}

TEST_F(HttpsClientTest, HostileFramingBecomesALibraryException) {
    struct Case {
        const char* description;
        std::string answer;
    };
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n";
    const Case cases[] = {
        // Long enough for a header container to refuse it with an exception of its own.
        {"a trailer field of 65,534 bytes", chunkedHead + "X-T: " + std::string(65534, 't') + "\r\n\r\n"},
        {"a trailer that does not end", chunkedHead + "X-T: " + std::string(200000, 't')},
        {"a chunk line that does not end",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;" + std::string(200000, 'e')},
        {"a coding before chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        serve([&c](TlsTestServer::Connection& connection) {
            Request request;
            if (!connection.readRequest(request)) return;
            connection.write(c.answer);
            connection.stallUntilClosed();
        });
        connect();
        EXPECT_THROW(post(), cim::ParseException);
        EXPECT_FALSE(client.isOpen());
        server.reset();
    }
}

TEST_F(HttpsClientTest, InterimAnswersArePassedOver) {
    serve(cimtest::answerEach(
        [](const Request&) { return "HTTP/1.1 100 Continue\r\n\r\n" + cimtest::httpAnswer("final"); }));
    connect();
    auto response = post();
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, "final");
    EXPECT_EQ(post().body, "final");
    EXPECT_EQ(server->connections(), 1);
}

// A TCP port on 127.0.0.1 served by `script` for each connection, without TLS.
class PlainServer {
  public:
    explicit PlainServer(std::function<void(int)> script, bool accepts = true) {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(_fd, 8) != 0 ||
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("plain server: cannot listen");
        }
        _port = ntohs(address.sin_port);
        if (accepts) {
            _thread = std::thread([this, script = std::move(script)] {
                int connection = ::accept(_fd, nullptr, nullptr);
                if (connection < 0) return;
                script(connection);
                ::close(connection);
            });
        }
    }
    ~PlainServer() {
        ::shutdown(_fd, SHUT_RDWR);
        if (_thread.joinable()) _thread.join();
        ::close(_fd);
    }
    std::uint16_t port() const { return _port; }

  private:
    int _fd = -1;
    std::uint16_t _port = 0;
    std::thread _thread;
};

TEST_F(HttpsClientTest, HandshakeThatNeverCompletesTimesOut) {
    // The connection is taken by the listen queue and never answered.
    PlainServer silent([](int) {}, false);
    try {
        testing::internal::CaptureStdout();
        client.connect("127.0.0.1", silent.port(), tls(), 300ms);
        testing::internal::GetCapturedStdout();
        FAIL() << "connected";
    } catch (const cim::ConnectionTimeoutException& e) {
        testing::internal::GetCapturedStdout();
        EXPECT_NE(e.getMessage().str().find("TLS handshake"), std::string::npos) << e.getMessage().str();
    }
    EXPECT_FALSE(client.isOpen());
}

TEST_F(HttpsClientTest, APlainHttpPortFailsTheHandshake) {
    PlainServer http([](int fd) {
        char hello[4096];
        if (::recv(fd, hello, sizeof hello, 0) <= 0) return;
        cimtest::sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    try {
        testing::internal::CaptureStdout();
        client.connect("127.0.0.1", http.port(), tls(), 30000ms);
        testing::internal::GetCapturedStdout();
        FAIL() << "connected";
    } catch (const cim::SSLException& e) {
        testing::internal::GetCapturedStdout();
        EXPECT_NE(e.getMessage().str().find("127.0.0.1:" + std::to_string(http.port())), std::string::npos)
            << e.getMessage().str();
    }
    EXPECT_FALSE(client.isOpen());
}

TEST(ClientTls, AnUnreadableTrustedServersFileIsRefusedByName) {
    cimtest::TempWorkDir dir;
    auto cert = cimtest::makeCertificate("client");
    dir.writeFile("server.cert", cert.certPem);
    dir.writeFile("server.key", cert.keyPem);
    struct Case {
        const char* description;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"not a certificate", [&] { dir.writeFile(cim::http::TRUSTED_SERVERS_FILE, "not a certificate\n"); }},
        {"a certificate cut short",
         [&] {
             dir.writeFile(cim::http::TRUSTED_SERVERS_FILE, cert.certPem.substr(0, cert.certPem.size() / 2));
         }},
        {"a directory in its place",
         [&] { std::filesystem::create_directory(dir.path() + "/" + cim::http::TRUSTED_SERVERS_FILE); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        std::filesystem::remove_all(dir.path() + "/" + cim::http::TRUSTED_SERVERS_FILE);
        c.make();
        try {
            cim::http::makeClientTls("", "server.cert", "server.key", "ssl.rnd");
            ADD_FAILURE() << "loaded";
        } catch (const cim::SSLException& e) {
            EXPECT_NE(e.getMessage().str().find(cim::http::TRUSTED_SERVERS_FILE), std::string::npos)
                << e.getMessage().str();
        }
    }
}

TEST_F(HttpsClientTest, RefusedPortNamesHostAndPort) {
    std::uint16_t port;
    {
        TlsTestServer closed(serverCert, [](TlsTestServer::Connection&) {});
        port = closed.port();
    }
    try {
        client.connect("127.0.0.1", port, tls(), 30000ms);
        FAIL() << "connected to a closed port";
    } catch (const cim::CannotConnectException& e) {
        EXPECT_NE(e.getMessage().str().find("127.0.0.1:" + std::to_string(port)), std::string::npos)
            << e.getMessage().str();
        EXPECT_NE(e.getMessage().str().find("refused"), std::string::npos) << e.getMessage().str();
    }
    EXPECT_THROW(post(), cim::CannotConnectException);
}

TEST_F(HttpsClientTest, NotConnectedClientRefusesToPost) {
    try {
        post();
        FAIL();
    } catch (const cim::CannotConnectException& e) {
        EXPECT_EQ(e.getMessage().str(), "not connected");
    }
}

TEST_F(HttpsClientTest, HeaderValuesWithLineBreaksAreRefused) {
    serve(cimtest::answerEach([](const Request&) { return cimtest::httpAnswer("x"); }));
    connect();
    EXPECT_THROW(client.post("/cimom", {{"CIMObject", "a\r\nInjected: yes"}}, "", 30000ms), cim::Exception);
}

// The three cases of the trust policy, in a working directory of their own.
TEST_F(HttpsClientTest, TrustOnFirstUseRecordsAcceptsAndRefusesAChange) {
    serve(cimtest::answerEach([](const Request&) { return cimtest::httpAnswer("x"); }));
    const std::string hostPort = "127.0.0.1:" + std::to_string(server->port());

    testing::internal::CaptureStdout();
    client.connect("127.0.0.1", server->port(), tls(), 30000ms);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(hostPort), std::string::npos) << out;
    std::string line = dir.readFile(cim::http::KNOWN_SERVERS_FILE);
    EXPECT_EQ(line.rfind(hostPort + " sha256:", 0), 0u) << line;
    EXPECT_EQ(line.size(), hostPort.size() + 1 + 7 + 32 * 3 - 1 + 1) << line;
    client.close();

    testing::internal::CaptureStdout();
    client.connect("127.0.0.1", server->port(), tls(), 30000ms);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(post().status, 200u);
    EXPECT_EQ(dir.readFile(cim::http::KNOWN_SERVERS_FILE), line);
    client.close();

    // The server at a recorded host:port now presents another certificate. (A new test server gets
    // a new port, so the record is moved to that port.)
    std::string recorded = line.substr(hostPort.size() + 1, line.size() - hostPort.size() - 2);
    serverCert = cimtest::makeCertificate();
    serve(cimtest::answerEach([](const Request&) { return cimtest::httpAnswer("x"); }));
    std::uint16_t port = server->port();
    dir.writeFile(cim::http::KNOWN_SERVERS_FILE, "127.0.0.1:" + std::to_string(port) + " " + recorded + "\n");
    try {
        client.connect("127.0.0.1", port, tls(), 30000ms);
        FAIL() << "a changed certificate was accepted";
    } catch (const cim::SSLException& e) {
        const std::string& message = e.getMessage().str();
        EXPECT_NE(message.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << message;
        EXPECT_NE(message.find(recorded), std::string::npos) << message;
    }
    EXPECT_FALSE(client.isOpen());
}

// A server accepted because its certificate verifies is pinned too: a later certificate for the
// same host:port that does not verify is refused as a changed one, and one that verifies (a
// renewal) is accepted and replaces the pin.
TEST_F(HttpsClientTest, CertificateTrustedByPemFileIsPinned) {
    for (bool ca : {true, false}) {
        SCOPED_TRACE(ca ? "CA certificate" : "end-entity certificate");
        ::unlink(cim::http::KNOWN_SERVERS_FILE);
        serverCert = cimtest::makeCertificate("localhost", ca);
        dir.writeFile(cim::http::TRUSTED_SERVERS_FILE, serverCert.certPem);
        serve(cimtest::answerEach([](const Request&) { return cimtest::httpAnswer("x"); }));
        std::string hostPort = "127.0.0.1:" + std::to_string(server->port());
        testing::internal::CaptureStdout();
        client.connect("127.0.0.1", server->port(), tls(), 30000ms);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(post().status, 200u);
        client.close();
        std::string pinned = dir.readFile(cim::http::KNOWN_SERVERS_FILE);
        ASSERT_EQ(pinned.rfind(hostPort + " sha256:", 0), 0u) << pinned;
        std::string fingerprint = pinned.substr(hostPort.size() + 1, pinned.size() - hostPort.size() - 2);

        // Another certificate that does not verify, at the pinned host:port (a new test server has
        // a new port, so the pin moves to it).
        serverCert = cimtest::makeCertificate("localhost", ca);
        serve(cimtest::answerEach([](const Request&) { return cimtest::httpAnswer("x"); }));
        hostPort = "127.0.0.1:" + std::to_string(server->port());
        dir.writeFile(cim::http::KNOWN_SERVERS_FILE, hostPort + " " + fingerprint + "\n");
        try {
            client.connect("127.0.0.1", server->port(), tls(), 30000ms);
            FAIL() << "an unverifiable certificate replaced a pinned, verified one";
        } catch (const cim::SSLException& e) {
            EXPECT_NE(e.getMessage().str().find(fingerprint), std::string::npos) << e.getMessage().str();
        }
        EXPECT_FALSE(client.isOpen());

        // The same certificate, now trusted: a renewal. Accepted, and the pin follows it.
        dir.writeFile(cim::http::TRUSTED_SERVERS_FILE, serverCert.certPem);
        testing::internal::CaptureStdout();
        client.connect("127.0.0.1", server->port(), tls(), 30000ms);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("is updated from " + fingerprint), std::string::npos) << out;
        EXPECT_EQ(post().status, 200u);
        client.close();
        std::string renewed = dir.readFile(cim::http::KNOWN_SERVERS_FILE);
        EXPECT_EQ(renewed.rfind(hostPort + " sha256:", 0), 0u) << renewed;
        EXPECT_EQ(renewed.find(fingerprint), std::string::npos) << renewed;
        EXPECT_EQ(std::count(renewed.begin(), renewed.end(), '\n'), 1) << renewed;
    }
}

TEST_F(HttpsClientTest, TrustedCertificateForAnotherNameFallsBackToThePin) {
    // Trusted, but issued for a name that is not the address connected to.
    serverCert = cimtest::makeCertificate("elsewhere.example");
    dir.writeFile(cim::http::TRUSTED_SERVERS_FILE, serverCert.certPem);
    serve(cimtest::answerEach([](const Request&) { return cimtest::httpAnswer("x"); }));
    testing::internal::CaptureStdout();
    client.connect("localhost", server->port(), tls(), 30000ms);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(dir.exists(cim::http::KNOWN_SERVERS_FILE));
}

TEST(ClientTls, CertificateAndKeyMustLoad) {
    cimtest::TempWorkDir dir;
    auto cert = cimtest::makeCertificate("client");
    auto other = cimtest::makeCertificate("other");
    struct Case {
        const char* description;
        std::string certFile, keyFile, named;
    };
    dir.writeFile("good.cert", cert.certPem);
    dir.writeFile("good.key", cert.keyPem);
    dir.writeFile("other.key", other.keyPem);
    dir.writeFile("garbage.cert", "not a certificate");
    const Case cases[] = {
        {"missing certificate", "absent.cert", "good.key", "absent.cert"},
        {"unreadable certificate", "garbage.cert", "good.key", "garbage.cert"},
        {"missing key", "good.cert", "absent.key", "absent.key"},
        {"key of another certificate", "good.cert", "other.key", "other.key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        try {
            cim::http::makeClientTls("", c.certFile, c.keyFile, "ssl.rnd");
            FAIL() << "loaded";
        } catch (const cim::SSLException& e) {
            EXPECT_NE(e.getMessage().str().find(c.named), std::string::npos) << e.getMessage().str();
        }
    }
    EXPECT_NO_THROW(cim::http::makeClientTls("", "good.cert", "good.key", "absent.rnd"));
    dir.writeFile("ssl.rnd", std::string(1024, 'r'));
    EXPECT_NO_THROW(cim::http::makeClientTls("", "good.cert", "good.key", "ssl.rnd"));
}

}  // namespace

namespace {

// The DER of a PEM certificate, as a server sees it on the wire.
std::string derOf(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) return {};
    int length = i2d_X509(cert, nullptr);
    std::string der(static_cast<std::size_t>(std::max(length, 0)), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert, &out);
    X509_free(cert);
    return der;
}

// Replaces a file as certificate tools and editors do: a new file renamed over the old one.
void replaceFile(const cimtest::TempWorkDir& dir, const std::string& name, const std::string& content) {
    dir.writeFile(name + ".new", content);
    std::filesystem::rename(dir.path() + "/" + name + ".new", dir.path() + "/" + name);
}

std::shared_ptr<const cim::http::ClientTls> cachedTls() {
    return cim::http::clientTls("", "server.cert", "server.key", "ssl.rnd");
}

}  // namespace

TEST_F(HttpsClientTest, SettingsAreLoadedOnceAndAgainAfterAnyOfTheirFilesChanged) {
    auto loaded = cachedTls();
    EXPECT_EQ(cachedTls().get(), loaded.get());
    const cimtest::Certificate trusted = cimtest::makeCertificate("trusted");
    struct Case {
        const char* description;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"certificate and key replaced",
         [&] {
             auto next = cimtest::makeCertificate("client");
             replaceFile(dir, "server.cert", next.certPem);
             replaceFile(dir, "server.key", next.keyPem);
         }},
        {"key given a new modification time",
         [&] {
             std::filesystem::last_write_time(dir.path() + "/server.key",
                                              std::filesystem::last_write_time(dir.path() + "/server.key") +
                                                  std::chrono::seconds(10));
         }},
        {"trusted_servers.pem added", [&] { dir.writeFile(cim::http::TRUSTED_SERVERS_FILE, trusted.certPem); }},
        {"trusted_servers.pem removed",
         [&] { std::filesystem::remove(dir.path() + "/" + cim::http::TRUSTED_SERVERS_FILE); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        c.change();
        auto reloaded = cachedTls();
        EXPECT_NE(reloaded.get(), loaded.get());
        EXPECT_EQ(cachedTls().get(), reloaded.get());
        loaded = reloaded;
    }
    // A file that no longer loads fails every connection until it is mended.
    replaceFile(dir, "server.key", "not a key");
    EXPECT_THROW(cachedTls(), cim::SSLException);
    EXPECT_THROW(cachedTls(), cim::SSLException);
}

TEST_F(HttpsClientTest, ANewCertificateAndKeyArePresentedFromTheNextConnection) {
    server.emplace(serverCert, cimtest::answerEach([](const Request&) { return cimtest::httpAnswer("x"); }),
                   TlsTestServer::Options{true});
    const std::string firstCert = dir.readFile("server.cert");
    auto next = cimtest::makeCertificate("client");
    for (int round = 0; round < 2; ++round) {
        testing::internal::CaptureStdout();
        client.connect("127.0.0.1", server->port(), cachedTls(), 30000ms);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(post().status, 200u);
        client.close();
        if (round == 0) {
            replaceFile(dir, "server.cert", next.certPem);
            replaceFile(dir, "server.key", next.keyPem);
        }
    }
    auto presented = server->clientCertificates();
    ASSERT_EQ(presented.size(), 2u);
    EXPECT_EQ(presented[0], derOf(firstCert));
    EXPECT_EQ(presented[1], derOf(next.certPem));
}

TEST_F(HttpsClientTest, TrustedServersFileCountsFromTheNextConnectionWhenItAppearsOrGoes) {
    serve(cimtest::answerEach([](const Request&) { return cimtest::httpAnswer("x"); }));
    const std::string hostPort = "127.0.0.1:" + std::to_string(server->port());
    // A pin for another certificate: only a certificate that verifies may replace it.
    const std::string otherPin = cim::http::fingerprintSha256(derOf(cimtest::makeCertificate().certPem));
    auto connectOnce = [&] {
        testing::internal::CaptureStdout();
        try {
            client.connect("127.0.0.1", server->port(), cachedTls(), 30000ms);
            testing::internal::GetCapturedStdout();
            client.close();
            return true;
        } catch (const cim::SSLException&) {
            testing::internal::GetCapturedStdout();
            return false;
        }
    };
    dir.writeFile(cim::http::KNOWN_SERVERS_FILE, hostPort + " " + otherPin + "\n");
    EXPECT_FALSE(connectOnce());
    dir.writeFile(cim::http::TRUSTED_SERVERS_FILE, serverCert.certPem);
    EXPECT_TRUE(connectOnce());
    EXPECT_EQ(cim::http::pinnedFingerprint(cim::http::KNOWN_SERVERS_FILE, hostPort),
              cim::http::fingerprintSha256(derOf(serverCert.certPem)));

    std::filesystem::remove(dir.path() + "/" + cim::http::TRUSTED_SERVERS_FILE);
    dir.writeFile(cim::http::KNOWN_SERVERS_FILE, hostPort + " " + otherPin + "\n");
    EXPECT_FALSE(connectOnce());
}

// Every case of the trust policy and its outcome: the pins and the CAs decide as one rule, in
// whichever order they are consulted. "Verifies" means trusted_servers.pem holds the server's
// certificate; without it the certificate verifies against no CA.
TEST_F(HttpsClientTest, EachCaseOfTheTrustPolicyIsAcceptedOrRefusedAsThePinsAndTheCAsDecide) {
    serve(cimtest::answerEach([](const Request&) { return cimtest::httpAnswer("x"); }));
    const std::string hostPort = "127.0.0.1:" + std::to_string(server->port());
    const std::string presented = cim::http::fingerprintSha256(derOf(serverCert.certPem));
    const std::string other = cim::http::fingerprintSha256(derOf(cimtest::makeCertificate().certPem));
    std::string lowerCase = presented;
    std::transform(lowerCase.begin(), lowerCase.end(), lowerCase.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string own = hostPort + " " + presented + "\n";
    const std::string byHand = "# pinned by hand\r\n\n  " + hostPort + "\t " + presented + "  \r\n";
    const std::string renewed = "# c\n" + hostPort + " " + other + "\nlast:5989 sha256:LL";

    enum class Pins {
        none,          // no known_servers
        file,          // known_servers holds `pins`
        unreplaceable, // known_servers holds `pins`; its rewritten text cannot be renamed into place
        unwritable,    // known_servers is a link into a folder that does not exist
        unreadable,    // known_servers is a directory
    };
    struct Case {
        const char* description;
        bool verifies;
        Pins setup;
        std::string pins;
        bool accepted;
        std::optional<std::string> pinsAfter;  // known_servers afterwards, where it is a file
        std::string output;                    // the one line written, "" for none
        std::vector<std::string> refusal;      // what the refusal's message names
    };
    const Case cases[] = {
        {"pinned, matching, verifies", true, Pins::file, own, true, own, "", {}},
        {"pinned, matching, does not verify", false, Pins::file, own, true, own, "", {}},
        {"pinned by hand, matching, does not verify", false, Pins::file, byHand, true, byHand, "", {}},
        {"pinned, matching, the pins cannot be rewritten", false, Pins::unreplaceable, own, true, own, "", {}},
        {"pinned, another certificate, verifies: a renewal", true, Pins::file, renewed, true,
         "# c\n" + own + "last:5989 sha256:LL\n",
         "The certificate of " + hostPort + " changed and verifies against a trusted CA; the pin in known_servers "
         "is updated from " + other + " to " + presented, {}},
        {"pinned, another certificate, does not verify", false, Pins::file, renewed, false, renewed, "",
         {hostPort, other, presented, "has changed"}},
        {"pinned by hand in lower case, does not verify", false, Pins::file, hostPort + " " + lowerCase + "\n",
         false, hostPort + " " + lowerCase + "\n", "", {lowerCase, presented}},
        {"pinned, another certificate, verifies, the pins cannot be rewritten", true, Pins::unreplaceable,
         hostPort + " " + other + "\n", true, hostPort + " " + other + "\n",
         "The certificate of " + hostPort + " verifies but is not pinned: cannot update the certificate of " +
             hostPort + " in known_servers",
         {}},
        {"unpinned, verifies", true, Pins::none, "", true, own, "", {}},
        {"unpinned, does not verify: first use", false, Pins::none, "", true, own,
         "Trusting the certificate of " + hostPort + " on first use (" + presented + "), recorded in known_servers",
         {}},
        {"unpinned among other pins, does not verify", false, Pins::file, "other:5989 sha256:OO", true,
         "other:5989 sha256:OO\n" + own,
         "Trusting the certificate of " + hostPort + " on first use (" + presented + "), recorded in known_servers",
         {}},
        {"unwritable, verifies", true, Pins::unwritable, "", true, std::nullopt,
         "The certificate of " + hostPort + " verifies but is not pinned: cannot record the certificate of " +
             hostPort + " in known_servers",
         {}},
        {"unwritable, does not verify", false, Pins::unwritable, "", false, std::nullopt, "",
         {"cannot record the certificate of " + hostPort + " in known_servers"}},
        {"unreadable, verifies", true, Pins::unreadable, "", true, std::nullopt,
         "The certificate of " + hostPort + " verifies but is not pinned: cannot read known_servers", {}},
        {"unreadable, does not verify", false, Pins::unreadable, "", false, std::nullopt, "",
         {"cannot read known_servers"}},
    };
    const std::string pinsPath = dir.path() + "/" + cim::http::KNOWN_SERVERS_FILE;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        std::filesystem::remove_all(pinsPath);
        std::filesystem::remove(dir.path() + "/" + cim::http::TRUSTED_SERVERS_FILE);
        cim::http::setPinsRenameForTesting(nullptr);
        if (c.verifies) dir.writeFile(cim::http::TRUSTED_SERVERS_FILE, serverCert.certPem);
        switch (c.setup) {
            case Pins::none:
                break;
            case Pins::unreplaceable:
                cim::http::setPinsRenameForTesting([](const char*, const char*) {
                    errno = EACCES;
                    return -1;
                });
                [[fallthrough]];
            case Pins::file:
                dir.writeFile(cim::http::KNOWN_SERVERS_FILE, c.pins);
                break;
            case Pins::unwritable:
                std::filesystem::create_symlink("missing/known_servers", pinsPath);
                break;
            case Pins::unreadable:
                std::filesystem::create_directory(pinsPath);
                break;
        }
        testing::internal::CaptureStdout();
        std::optional<std::string> refused;
        try {
            client.connect("127.0.0.1", server->port(), tls(), 30000ms);
        } catch (const cim::SSLException& e) {
            refused = e.getMessage().str();
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(!refused, c.accepted) << refused.value_or("");
        if (c.accepted) {
            EXPECT_EQ(post().status, 200u);
        } else {
            EXPECT_FALSE(client.isOpen());
        }
        client.close();
        for (const std::string& named : c.refusal) {
            EXPECT_NE(refused.value_or("").find(named), std::string::npos) << named << " in " << refused.value_or("");
        }
        if (c.output.empty()) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(out.rfind(c.output, 0), 0u) << out;
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        }
        if (c.pinsAfter) {
            EXPECT_EQ(dir.readFile(cim::http::KNOWN_SERVERS_FILE), *c.pinsAfter);
        }
    }
    cim::http::setPinsRenameForTesting(nullptr);
}

// The system's CA bundle is read when a certificate has to be verified, not for a host whose
// certificate matches its pin. Checked in a process of its own (the bundle is read once per
// process), with SSL_CERT_FILE naming a bundle whose opening inotify reports.
TEST_F(HttpsClientTest, TheSystemCABundleIsReadOnlyForACertificateThatDoesNotMatchItsPin) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    serve(cimtest::answerEach([](const Request&) { return cimtest::httpAnswer("x"); }));
    const std::string hostPort = "127.0.0.1:" + std::to_string(server->port());
    const std::string pin = hostPort + " " + cim::http::fingerprintSha256(derOf(serverCert.certPem)) + "\n";
    dir.writeFile("bundle.pem", cimtest::makeCertificate("unrelated").certPem);
    std::filesystem::create_directory(dir.path() + "/certs");
    auto run = [&]() -> int {
        ::setenv("SSL_CERT_FILE", (dir.path() + "/bundle.pem").c_str(), 1);
        ::setenv("SSL_CERT_DIR", (dir.path() + "/certs").c_str(), 1);
        const int watch = ::inotify_init1(IN_NONBLOCK);
        if (watch < 0 || ::inotify_add_watch(watch, (dir.path() + "/bundle.pem").c_str(), IN_OPEN) < 0) return 10;
        auto bundleOpened = [watch] {
            char events[4096];
            return ::read(watch, events, sizeof events) > 0;
        };
        auto connectOnce = [&] {
            try {
                client.connect("127.0.0.1", server->port(), tls(), 30000ms);
                client.close();
                return true;
            } catch (const cim::Exception& e) {
                std::fprintf(stderr, "connect: %s\n", e.getMessage().str().c_str());
                return false;
            }
        };
        dir.writeFile(cim::http::KNOWN_SERVERS_FILE, pin);
        if (!connectOnce()) return 11;
        if (bundleOpened()) return 12;
        // Not pinned: verified first (the bundle read), then trusted on first use.
        ::unlink(cim::http::KNOWN_SERVERS_FILE);
        if (!connectOnce()) return 13;
        if (!bundleOpened()) return 14;
        return dir.readFile(cim::http::KNOWN_SERVERS_FILE) == pin ? 0 : 15;
    };
    // 12: the bundle was read for a matching pin; 14: not even for a host that is not pinned.
    // The child ends with _exit: std::exit would run OpenSSL's and the libraries' exit handlers
    // while the test server's thread still uses them.
    EXPECT_EXIT(
        {
            testing::internal::CaptureStdout();
            const int status = run();
            std::fflush(nullptr);
            // The test server's threads are joined first: a thread left running at the end counts
            // as leaked under ThreadSanitizer.
            server.reset();
            ::_exit(status);
        },
        testing::ExitedWithCode(0), "");
}

// Sessions are kept per host:port and resumed by the next connection made with the same settings;
// the trust policy judges every connection, resumed or not.
class SessionResumption : public HttpsClientTest {
  protected:
    // Connects, makes one exchange (a TLS 1.3 server sends its tickets after the handshake, so they
    // are read with the first answer) and closes; true when the handshake resumed a session.
    bool exchangeOnce() {
        testing::internal::CaptureStdout();
        client.connect("127.0.0.1", server->port(), cachedTls(), 30000ms);
        lastOut = testing::internal::GetCapturedStdout();
        bool resumed = client.sessionResumed();
        EXPECT_EQ(post().status, 200u);
        client.close();
        return resumed;
    }
    void serveOn(std::uint16_t port, int maxProtocol = 0) {
        server.reset();
        server.emplace(serverCert, cimtest::answerEach([](const Request&) { return cimtest::httpAnswer("x"); }),
                       TlsTestServer::Options{false, maxProtocol, port});
    }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(server->port()); }

    std::string lastOut;
};

TEST_F(SessionResumption, ASecondConnectionResumesTheFirstsSessionWithEitherProtocol) {
    for (int protocol : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(protocol == TLS1_3_VERSION ? "TLS 1.3 ticket" : "TLS 1.2 session");
        serveOn(0, protocol);
        EXPECT_FALSE(exchangeOnce());
        EXPECT_TRUE(exchangeOnce());
        EXPECT_TRUE(exchangeOnce());
        EXPECT_EQ(server->resumedConnections(), 2);
        // Settings loaded anew (a new key and certificate) start with no sessions.
        auto next = cimtest::makeCertificate("client");
        replaceFile(dir, "server.cert", next.certPem);
        replaceFile(dir, "server.key", next.keyPem);
        EXPECT_FALSE(exchangeOnce());
        EXPECT_EQ(server->resumedConnections(), 2);
    }
}

TEST_F(SessionResumption, AHostWhoseCertificateChangedIsRefusedThoughItsSessionWasKept) {
    serveOn(0);
    const std::uint16_t port = server->port();
    EXPECT_FALSE(exchangeOnce());
    EXPECT_TRUE(exchangeOnce());
    const std::string pinned = dir.readFile(cim::http::KNOWN_SERVERS_FILE);

    // The host comes back on the same port with another certificate.
    serverCert = cimtest::makeCertificate();
    serveOn(port);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt == 0 ? "first connection after the change" : "and the next");
        testing::internal::CaptureStdout();
        EXPECT_THROW(client.connect("127.0.0.1", port, cachedTls(), 30000ms), cim::SSLException);
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(client.isOpen());
    }
    EXPECT_EQ(server->resumedConnections(), 0);
    EXPECT_EQ(dir.readFile(cim::http::KNOWN_SERVERS_FILE), pinned);
}

TEST_F(SessionResumption, ThePinInKnownServersDecidesWhetherAKeptSessionIsOffered) {
    serveOn(0);
    EXPECT_FALSE(exchangeOnce());
    EXPECT_TRUE(exchangeOnce());
    const std::string pinned = dir.readFile(cim::http::KNOWN_SERVERS_FILE);

    // The pin removed: the host's session is forgotten, and the server is trusted on first use
    // again after a full handshake.
    ::unlink(cim::http::KNOWN_SERVERS_FILE);
    EXPECT_FALSE(exchangeOnce());
    EXPECT_NE(lastOut.find("on first use"), std::string::npos) << lastOut;
    EXPECT_EQ(dir.readFile(cim::http::KNOWN_SERVERS_FILE), pinned);
    EXPECT_TRUE(exchangeOnce());

    // The pin names another certificate: refused, and the session is gone for good; the pin put
    // back, the next connection makes a full handshake.
    const std::string otherPin = cim::http::fingerprintSha256(derOf(cimtest::makeCertificate().certPem));
    dir.writeFile(cim::http::KNOWN_SERVERS_FILE, hostPort() + " " + otherPin + "\n");
    testing::internal::CaptureStdout();
    EXPECT_THROW(client.connect("127.0.0.1", server->port(), cachedTls(), 30000ms), cim::SSLException);
    testing::internal::GetCapturedStdout();
    dir.writeFile(cim::http::KNOWN_SERVERS_FILE, pinned);
    EXPECT_FALSE(exchangeOnce());
    EXPECT_TRUE(exchangeOnce());
    EXPECT_EQ(server->resumedConnections(), 3);
}

// Nothing of a request has been sent before the connection is up: an attempt that failed there is
// made again, and the request goes out once.
TEST_F(HttpsClientTest, AConnectionLostBeforeTheRequestIsMadeAgain) {
    struct Case {
        const char* description;
        TlsTestServer::Options options;
    };
    const Case cases[] = {
        {"reset before the handshake, three times", TlsTestServer::Options{false, 0, 0, 3}},
        {"refused until the server listens", TlsTestServer::Options{false, 0, 0, 0, 300ms}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        server.reset();
        server.emplace(serverCert, cimtest::answerEach([](const Request&) { return cimtest::httpAnswer("x"); }),
                       c.options);
        connect();
        EXPECT_EQ(post().status, 200u);
        EXPECT_EQ(server->resetConnections(), c.options.resetFirst);
        EXPECT_EQ(server->connections(), 1);
        EXPECT_EQ(server->requests().size(), 1u);
        client.close();
    }
}

// Once a request is on its way the server may have acted on it: whatever becomes of the answer,
// it is not sent again.
TEST_F(HttpsClientTest, ARequestWhoseAnswerIsLostIsNotSentAgain) {
    struct Case {
        const char* description;
        TlsTestServer::Script script;
        std::size_t requests;  // the server has read
    };
    const Case cases[] = {
        {"closed without an answer",
         [](TlsTestServer::Connection& connection) {
             Request request;
             connection.readRequest(request);
         },
         1},
        {"answer cut short",
         [](TlsTestServer::Connection& connection) {
             Request request;
             if (connection.readRequest(request)) connection.write(cimtest::httpAnswer("0123456789").substr(0, 30));
         },
         1},
        {"kept-alive connection closed after the second request",
         [](TlsTestServer::Connection& connection) {
             Request request;
             if (connection.readRequest(request)) connection.write(cimtest::httpAnswer("first"));
             connection.readRequest(request);
         },
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        serve(c.script);
        connect();
        if (c.requests == 2) {
            EXPECT_EQ(post().body, "first");
        }
        EXPECT_THROW(post(), cim::CannotConnectException);
        server->waitFinished(1);
        EXPECT_EQ(server->requests().size(), c.requests);
        EXPECT_EQ(server->connections(), 1);
    }
}

TEST_F(SessionResumption, ClientsConnectingAtOnceShareTheKeptSettingsAndSessions) {
    serveOn(0);
    EXPECT_FALSE(exchangeOnce());
    std::atomic<int> failures{0};
    std::atomic<int> resumed{0};
    auto connectMany = [&] {
        for (int i = 0; i < 10; ++i) {
            try {
                cim::http::HttpsClient other;
                other.connect("127.0.0.1", server->port(), cachedTls(), 30000ms);
                if (other.sessionResumed()) ++resumed;
                if (other.post("/cimom", {{"Host", other.hostPort()}}, "<x/>", 30000ms).status != 200) ++failures;
            } catch (const cim::Exception&) {
                ++failures;
            }
        }
    };
    std::thread first(connectMany);
    std::thread second(connectMany);
    first.join();
    second.join();
    EXPECT_EQ(failures, 0);
    EXPECT_GT(resumed, 0);
}

// An answer without Content-Length or chunks runs to the end of the connection. Over TLS that end
// is a close_notify: a stream that stops without one (TCP closed, or reset) may have been cut
// anywhere, so the answer is not taken as whole and the connection's session is not kept.
TEST_F(SessionResumption, AnAnswerThatRunsToTheEndIsWholeOnlyAfterACloseNotify) {
    enum class End { closeNotify, tcpClose, reset };
    struct Case {
        const char* description;
        End end;
        bool whole;
    };
    const Case cases[] = {
        {"ended with a close_notify", End::closeNotify, true},
        {"TCP closed without a close_notify", End::tcpClose, false},
        {"reset", End::reset, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        server.reset();
        server.emplace(serverCert, [&c](TlsTestServer::Connection& connection) {
            Request request;
            // The first answer carries the session tickets along; the second runs to the end.
            if (!connection.readRequest(request)) return;
            connection.write(cimtest::httpAnswer("kept"));
            if (!connection.readRequest(request)) return;
            connection.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end");
            if (c.end == End::tcpClose) connection.cut();
            if (c.end == End::reset) connection.reset();
        });
        testing::internal::CaptureStdout();
        client.connect("127.0.0.1", server->port(), cachedTls(), 30000ms);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(post().body, "kept");
        if (c.whole) {
            EXPECT_EQ(post().body, "until the end");
        } else {
            try {
                post();
                ADD_FAILURE() << "a cut answer was taken as whole";
            } catch (const cim::CannotConnectException& e) {
                EXPECT_NE(e.getMessage().str().find("broke before the whole answer"), std::string::npos)
                    << e.getMessage().str();
            }
            EXPECT_FALSE(client.isOpen());
        }
        client.close();
        // The next connection resumes the session only where the last one ended cleanly.
        testing::internal::CaptureStdout();
        client.connect("127.0.0.1", server->port(), cachedTls(), 30000ms);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(client.sessionResumed(), c.whole);
        client.close();
    }
}
