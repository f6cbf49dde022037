// SPDX-License-Identifier: Apache-2.0
// The HTTPS client where a name lookup is the point: run in a network namespace of its own, so
// that no lookup leaves the machine (the namespace has loopback only, and its hosts file knows
// "localhost" and "cimtest").
#include <gtest/gtest.h>

#include "TlsTestServer.h"
#include "cim/Exception.h"
#include "cim/http/HttpsClient.h"

namespace {

using namespace std::chrono_literals;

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
