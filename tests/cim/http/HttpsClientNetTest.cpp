// SPDX-License-Identifier: Apache-2.0
// The HTTPS client where a name lookup is the point: run in a network namespace of its own, so
// that no lookup leaves the machine (the namespace has loopback only, and its hosts file knows
// "localhost" and "cimtest").
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "TlsTestServer.h"
#include "cim/Exception.h"
#include "cim/http/HttpsClient.h"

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
    HttpsClientNet() {
        auto cert = cimtest::makeCertificate("client");
        dir.writeFile("server.cert", cert.certPem);
        dir.writeFile("server.key", cert.keyPem);
    }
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
    auto cert = cimtest::makeCertificate("client");
    dir.writeFile("server.cert", cert.certPem);
    dir.writeFile("server.key", cert.keyPem);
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

}  // namespace
