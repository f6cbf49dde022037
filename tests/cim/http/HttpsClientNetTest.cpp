// SPDX-License-Identifier: Apache-2.0
// The HTTPS client where a name lookup is the point: run in a network namespace of its own, so
// that no lookup leaves the machine (the namespace has loopback only, and its hosts file knows
// "localhost" and "cimtest").
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "TlsTestServer.h"
#include "cim/Exception.h"
#include "cim/http/HttpsClient.h"
#include "cim/http/TrustStore.h"

namespace {

using namespace std::chrono_literals;

// A name server that takes every query and never answers, on 127.0.0.1:53 of this namespace, made
// the system's own by a resolv.conf mounted over /etc/resolv.conf while it lives (the namespace
// has a mount namespace of its own). A lookup that reaches it waits the resolver's 30 s.
class SilentNameServer {
  public:
    SilentNameServer() {
        char path[] = "/tmp/cimtest-resolv-XXXXXX";
        const int file = ::mkstemp(path);
        if (file < 0) {
            _error = std::string("mkstemp: ") + std::strerror(errno);
            return;
        }
        ::close(file);
        _config = path;
        std::ofstream(_config) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
        _socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(53);
        if (::bind(_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            _error = std::string("bind 127.0.0.1:53: ") + std::strerror(errno);
            return;
        }
        if (::mount(_config.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
            _error = std::string("mount over /etc/resolv.conf: ") + std::strerror(errno);
            return;
        }
        _mounted = true;
    }
    ~SilentNameServer() {
        if (_mounted) ::umount2("/etc/resolv.conf", MNT_DETACH);
        if (_socket >= 0) ::close(_socket);
        if (!_config.empty()) ::unlink(_config.c_str());
    }
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    // Empty when the server is in place.
    const std::string& error() const { return _error; }

  private:
    std::string _config;
    int _socket = -1;
    bool _mounted = false;
    std::string _error;
};

class HttpsClientNet : public testing::Test {
  protected:
    HttpsClientNet() { cimtest::writeClientCertificate(dir); }
    std::shared_ptr<const cim::http::ClientTls> tls() {
        return cim::http::makeClientTls("", "server.cert", "server.key", "ssl.rnd");
    }

    cimtest::TempWorkDir dir;
    cim::http::HttpsClient client;
};

// The name lookup is part of opening the connection and counts against its time-out: a name
// server that never answers ends the connect when the time-out does, not when the resolver gives up.
TEST_F(HttpsClientNet, ANameLookupThatGetsNoAnswerEndsWithTheTimeOut) {
    SilentNameServer dns;
    ASSERT_EQ(dns.error(), "");
    const auto started = std::chrono::steady_clock::now();
    try {
        client.connect("stalled.example", 5989, tls(), 1500ms);
        FAIL() << "connected";
    } catch (const cim::ConnectionTimeoutException& e) {
        EXPECT_NE(e.getMessage().str().find("the name lookup of stalled.example timed out"), std::string::npos)
            << e.getMessage().str();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_FALSE(client.isOpen());
}

TEST(HttpsClientNames, ANameThatDoesNotResolveIsCannotConnectNamingIt) {
    cimtest::TempWorkDir dir;
    cimtest::writeClientCertificate(dir);
    auto tls = cim::http::makeClientTls("", "server.cert", "server.key", "ssl.rnd");
    cim::http::HttpsClient client;
    try {
        client.connect("no-such-host.invalid", 5989, tls, 30000ms);
        FAIL() << "connected";
    } catch (const cim::CannotConnectException& e) {
        EXPECT_EQ(e.getMessage().str().rfind("cannot resolve no-such-host.invalid: ", 0), 0u)
            << e.getMessage().str();
    }
    EXPECT_FALSE(client.isOpen());
    // A name the hosts file knows still resolves (and then finds nothing listening).
    EXPECT_THROW(client.connect("cimtest", 1, tls, 30000ms), cim::CannotConnectException);
    try {
        client.connect("cimtest", 1, tls, 30000ms);
    } catch (const cim::CannotConnectException& e) {
        EXPECT_NE(e.getMessage().str().find("refused"), std::string::npos) << e.getMessage().str();
    }
}

// A TCP port on [::1] that takes no connection: its listen queue is full, so the kernel drops each
// further SYN, as a firewall that drops them does.
class DroppingPort {
  public:
    DroppingPort() {
        _listener = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        socklen_t length = sizeof address;
        if (::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(_listener, 0) != 0 ||
            ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        // The one connection a queue of length 0 holds.
        _filler = ::socket(AF_INET6, SOCK_STREAM, 0);
        if (::connect(_filler, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        _port = ntohs(address.sin6_port);
    }
    ~DroppingPort() {
        if (_filler >= 0) ::close(_filler);
        if (_listener >= 0) ::close(_listener);
    }
    DroppingPort(const DroppingPort&) = delete;
    DroppingPort& operator=(const DroppingPort&) = delete;

    // 0 when the port could not be set up.
    std::uint16_t port() const { return _port; }

  private:
    int _listener = -1;
    int _filler = -1;
    std::uint16_t _port = 0;
};

// "localhost" is ::1 first, then 127.0.0.1 here; the server listens on 127.0.0.1 only. However the
// first address fails, the second is tried and the connection made well within the time-out
// (which is longer than one address's 10 s limit, so that a limit for all addresses together
// would take the whole time-out).
TEST_F(HttpsClientNet, EachAddressOfANameIsTriedUntilOneConnects) {
    struct Case {
        const char* description;
        bool drops;  // else refuses
    };
    const Case cases[] = {
        {"::1 refuses", false},
        {"::1 drops every SYN", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        std::optional<DroppingPort> dropping;
        cimtest::TlsTestServer::Options options;
        if (c.drops) {
            dropping.emplace();
            ASSERT_NE(dropping->port(), 0);
            options.port = dropping->port();
        }
        cimtest::TlsTestServer server(
            cimtest::makeCertificate(),
            cimtest::answerEach([](const cimtest::Request&) { return cimtest::httpAnswer("x"); }), options);
        testing::internal::CaptureStdout();
        try {
            client.connect("localhost", server.port(), tls(), 15000ms);
        } catch (const cim::Exception& e) {
            ADD_FAILURE() << e.getMessage().str();
        }
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(client.isOpen());
        EXPECT_EQ(client.localAddress(), "127.0.0.1");
        EXPECT_EQ(client.post("/cimom", {{"Host", client.hostPort()}}, "<x/>", 15000ms).status, 200u);
        client.close();
        EXPECT_EQ(server.connections(), 1);
    }
}

// A host given as an IPv6 address with a zone (an interface of this machine: lo, whose index is 1
// in a namespace of its own) is checked against certificates by its address alone. As the user
// meets it: the host is pinned on first use; later a certificate that a trusted CA issued for
// another name is refused as a changed certificate and the pin stays; one issued for the address
// verifies and renews the pin. The Host header writes the zone's '%' as "%25".
TEST_F(HttpsClientNet, AnAddressWithAZoneIsCheckedAgainstTheCertificateWithoutItsZone) {
    // A link-local address (the kind that needs a zone) on lo.
    ASSERT_EQ(std::system("ip -6 address replace fe80::5/64 dev lo nodad"), 0);
    struct Case {
        const char* host;
        const char* listen;  // the server's address
        const char* address;  // as a certificate names it
    };
    const Case cases[] = {
        {"fe80::5%lo", "fe80::5%lo", "fe80::5"},
        {"fe80::5%1", "fe80::5%lo", "fe80::5"},
        {"::1%1", "::1", "::1"},
    };
    for (const Case& c : cases) {
        const std::string host = c.host;
        SCOPED_TRACE(host);
        std::filesystem::remove(dir.path() + "/" + cim::http::KNOWN_SERVERS_FILE);
        std::filesystem::remove(dir.path() + "/" + cim::http::TRUSTED_SERVERS_FILE);
        std::string hostHeader;
        auto answer = [&hostHeader](const cimtest::Request& request) {
            hostHeader = request.header("Host");
            return cimtest::httpAnswer("x");
        };
        cimtest::TlsTestServer::Options options;
        options.address = c.listen;
        auto serve = [&](const cimtest::Certificate& certificate) {
            return std::make_unique<cimtest::TlsTestServer>(certificate, cimtest::answerEach(answer), options);
        };
        auto connect = [&](std::string& out) -> std::optional<std::string> {
            testing::internal::CaptureStdout();
            std::optional<std::string> refusal;
            try {
                client.connect(host, options.port, tls(), 15000ms);
                EXPECT_EQ(client.post("/cimom", {{"Host", client.hostHeader()}}, "<x/>", 15000ms).status, 200u);
            } catch (const cim::Exception& e) {
                refusal = e.getMessage().str();
            }
            out = testing::internal::GetCapturedStdout();
            client.close();
            return refusal;
        };

        // First use of a self-signed host.
        auto server = serve(cimtest::makeCertificate("esx1.example", false, "DNS:esx1.example"));
        options.port = server->port();
        const std::string hostPort = "[" + host + "]:" + std::to_string(options.port);
        std::string out;
        ASSERT_EQ(connect(out), std::nullopt);
        EXPECT_NE(out.find("Trusting the certificate of " + hostPort + " on first use"), std::string::npos) << out;
        const std::size_t zone = host.find('%');
        EXPECT_EQ(hostHeader, "[" + host.substr(0, zone) + "%25" + host.substr(zone + 1) + "]:" +
                                  std::to_string(options.port));
        const std::string pinned = dir.readFile(cim::http::KNOWN_SERVERS_FILE);
        ASSERT_EQ(pinned.rfind(hostPort + " sha256:", 0), 0u) << pinned;

        // A trusted CA's certificate for another name, at the same address and port.
        const cimtest::Certificate evil = cimtest::makeCertificate("evil.example", true, "DNS:evil.example");
        dir.writeFile(cim::http::TRUSTED_SERVERS_FILE, evil.certPem);
        server.reset();
        server = serve(evil);
        std::optional<std::string> refusal = connect(out);
        ASSERT_NE(refusal, std::nullopt) << "a certificate for evil.example was accepted for " << hostPort;
        EXPECT_NE(refusal->find("has changed"), std::string::npos) << *refusal;
        EXPECT_EQ(dir.readFile(cim::http::KNOWN_SERVERS_FILE), pinned);

        // A trusted CA's certificate for the address itself: a renewal.
        const cimtest::Certificate renewed =
            cimtest::makeCertificate("esx1.example", true, std::string("IP:") + c.address);
        dir.writeFile(cim::http::TRUSTED_SERVERS_FILE, renewed.certPem);
        server.reset();
        server = serve(renewed);
        refusal = connect(out);
        EXPECT_EQ(refusal, std::nullopt) << *refusal;
        EXPECT_NE(out.find("the pin in known_servers is updated"), std::string::npos) << out;
        EXPECT_NE(dir.readFile(cim::http::KNOWN_SERVERS_FILE), pinned);
    }
}

}  // namespace
