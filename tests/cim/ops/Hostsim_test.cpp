// SPDX-License-Identifier: Apache-2.0
// CIMClient and CIMListener end to end against the managed-host simulator.
#include <gtest/gtest.h>

#include <mutex>

#include "Hostsim.h"
#include "TlsTestServer.h"
#include "cim/CIMClient.h"
#include "cim/CIMListener.h"
#include "cim/Exception.h"

namespace {

constexpr const char* PASSWORD = "secret";

class HostsimTest : public testing::Test {
protected:
    void SetUp() override {
        // A simulator that ends before its ready line is a fault of this suite, not a reason to skip.
        if (!sim.ready()) FAIL() << "tools/hostsim ended before its ready line";
        auto cert = cimtest::makeCertificate("client");
        dir.writeFile("server.cert", cert.certPem);
        dir.writeFile("server.key", cert.keyPem);
    }

    void connect(const char* user = "admin", const char* password = PASSWORD) {
        cim::SSLContext ssl("", "server.cert", "server.key", nullptr, "ssl.rnd");
        testing::internal::CaptureStdout();
        client.connect("127.0.0.1", sim.port(), ssl, user, password);
        testing::internal::GetCapturedStdout();
    }

    cimtest::TempWorkDir dir;
    cimtest::Hostsim sim;
    cim::CIMClient client;
};

TEST_F(HostsimTest, EveryOperationRoundTrips) {
    connect();
    client.getClass("root/cimv2", "CIM_ManagedElement", true, false, false);

    cim::CIMClass service = client.getClass("qor/qorov13", "QORVEX_PravixCommandService", true, true, false);
    EXPECT_NE(service.findMethod("InvokeCommandEx"), cim::PEG_NOT_FOUND);

    auto services = client.enumerateInstances("qor/qorov13", "QORVEX_PravixCommandService");
    ASSERT_EQ(services.size(), 4u);
    EXPECT_NE(services[0].findProperty("LibType"), cim::PEG_NOT_FOUND);

    auto auth = client.enumerateInstances("root/cimv2", "VMware_UserAuthorizationService");
    ASSERT_EQ(auth.size(), 1u);
    cim::Array<cim::CIMParamValue> in, out;
    in.append(cim::CIMParamValue("User", cim::CIMValue(cim::String("admin"))));
    cim::CIMValue permission = client.invokeMethod("root/cimv2", auth[0].getPath(), "CheckPermissions", in, out);
    cim::Uint16 granted = 0;
    permission.get(granted);
    EXPECT_EQ(granted, 5);

    cim::CIMInstance command("QORVEX_PravixCmd");
    command.addProperty(cim::CIMProperty("InstanceID", cim::CIMValue(cim::String("Host_VMWare"))));
    cim::CIMObjectPath created = client.createInstance("qor/qorov13", command);
    EXPECT_EQ(created.getClassName().getString().str(), "QORVEX_PravixCmd");
    cim::CIMInstance read = client.getInstance("qor/qorov13", created);
    EXPECT_EQ(read.getClassName().getString().str(), "QORVEX_PravixCmd");
    client.deleteInstance("qor/qorov13", created);
    EXPECT_THROW(client.getInstance("qor/qorov13", created), cim::CIMException);

    // One persistent connection carried everything.
    std::string log = sim.logText();
    EXPECT_EQ(log.find("\"connection\": 2"), std::string::npos);
    EXPECT_EQ(log.find(PASSWORD), std::string::npos);
}

TEST_F(HostsimTest, UnknownClassIsACimErrorAndWrongPasswordIsRefused) {
    connect();
    try {
        client.enumerateInstances("qor/qorov13", "QORVEX_NoSuchClass");
        FAIL();
    } catch (const cim::CIMException& e) {
        EXPECT_EQ(e.getCode(), cim::CIM_ERR_INVALID_CLASS);
    }
    client.disconnect();
    connect("admin", "wrong-pw-7731");
    try {
        client.getClass("root/cimv2", "CIM_ManagedElement");
        FAIL();
    } catch (const cim::AuthenticationException& e) {
        EXPECT_EQ(e.getMessage().str(), "the server refused the credentials for user admin");
    }
}

TEST_F(HostsimTest, FaultsGiveTheirExceptions) {
    struct Case {
        const char* fault;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"kind": "malformed", "times": 1})", "parse"},
        {R"({"kind": "drop", "times": 1})", "connect"},
        {R"({"kind": "truncated", "times": 1})", "connect"},
        {R"({"kind": "oversized", "bytes": 100000000, "times": 1})", "parse"},
        {R"({"kind": "oversized", "bytes": 100000000, "chunked": true, "times": 1})", "parse"},
        {R"({"kind": "http_status", "status": 503, "times": 1})", "http"},
        {R"({"kind": "stall", "times": 1})", "timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // One fault at a time: a new list restarts the counts of the faults already in it.
        ASSERT_EQ(cimtest::statusOf(sim.control("/faults", "", "DELETE")), 200u);
        ASSERT_EQ(cimtest::statusOf(sim.control("/faults", c.fault)), 200u);
        connect();
        // Only the stall is meant to hit the time-out; the others get all the time they need.
        client.setTimeout(std::string(c.expected) == "timeout" ? 1000 : 300000);
        std::string got;
        try {
            client.getClass("root/cimv2", "CIM_ManagedElement");
            got = "none";
        } catch (const cim::ParseException&) {
            got = "parse";
        } catch (const cim::CannotConnectException&) {
            got = "connect";
        } catch (const cim::HttpErrorException&) {
            got = "http";
        } catch (const cim::ConnectionTimeoutException&) {
            got = "timeout";
        }
        EXPECT_EQ(got, c.expected);
        client.disconnect();
        // The fault is spent: the next connection works.
        connect();
        EXPECT_NO_THROW(client.getClass("root/cimv2", "CIM_ManagedElement"));
        client.disconnect();
    }
}

TEST_F(HostsimTest, ALaterConnectionResumesTheSessionUntilTheHostsCertificateChanges) {
    for (int round = 0; round < 2; ++round) {
        connect();
        client.getClass("root/cimv2", "CIM_ManagedElement", true, false, false);
        client.disconnect();
    }
    std::string log = sim.logText();
    EXPECT_LT(log.find("\"tls_resumed\":false"), log.find("\"tls_resumed\":true")) << log;
    // A new certificate (with a new server context, which resumes nothing) is refused as a change.
    ASSERT_EQ(cimtest::statusOf(sim.control("/cert", "")), 200u);
    cim::SSLContext ssl("", "server.cert", "server.key", nullptr, "ssl.rnd");
    EXPECT_THROW(client.connect("127.0.0.1", sim.port(), ssl, "admin", PASSWORD), cim::SSLException);
}

class CountingConsumer : public cim::CIMIndicationConsumer {
public:
    void consumeIndication(const cim::OperationContext&, const cim::String&,
                           const cim::CIMInstance& indication) override {
        std::lock_guard lock(mutex);
        if (indication.getClassName().getString().str() == "QORVEX_AlertIndication") ++alerts;
    }
    std::mutex mutex;
    int alerts = 0;
};

TEST_F(HostsimTest, ListenerReceivesABurstOfAlerts) {
    CountingConsumer consumer;
    cim::CIMListener listener(0);
    listener.addConsumer(&consumer);
    listener.start();
    std::string destination = "http://127.0.0.1:" + std::to_string(listener.getPortNumber()) + "/test";
    std::string answer =
        sim.control("/alerts", R"({"count": 40, "connections": 4, "destination": ")" + destination + "\"}");
    EXPECT_EQ(cimtest::statusOf(answer), 200u) << answer;
    EXPECT_NE(cimtest::bodyOf(answer).find("\"ok\": 40"), std::string::npos) << answer;
    listener.stop();
    EXPECT_EQ(consumer.alerts, 40);
}

}  // namespace
