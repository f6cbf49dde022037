// SPDX-License-Identifier: Apache-2.0
// CIMOMDiscoverer through a real lookup, against fake SLP agents inside a network namespace:
// what the two operations return and the lines they write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "FakeSlpAgent.h"
#include "discovery/CIMOMDiscoverer.h"

using fakeslp::Agents;
using fakeslp::AgentSpec;

namespace {

// Quick lookups for every discoverer of the test: settings in a file named by the environment.
class Discovery : public ::testing::Test {
  protected:
    void SetUp() override {
        useConfiguration("net.slp.multicastTimeouts = 100,100,100\nnet.slp.unicastTimeouts = 100,100\n");
    }
    void TearDown() override {
        ::unsetenv("CIMPLUGIN_SLP_CONF");
        if (!_path.empty()) ::unlink(_path.c_str());
    }
    void useConfiguration(const std::string& text) {
        if (!_path.empty()) ::unlink(_path.c_str());
        char path[] = "/tmp/discovery-conf-XXXXXX";
        int fd = ::mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
        _path = path;
        ::setenv("CIMPLUGIN_SLP_CONF", path, 1);
    }
    std::string _path;
};

AgentSpec host(const std::string& address, const std::string& profiles, const std::string& extra = "") {
    return AgentSpec{address,
                     {"service:wbem:https://" + address + ":5989"},
                     "(template-type=wbem),(template-url-syntax=https://" + address +
                         ":5989),(InteropSchemaNamespace=root/interop),(Namespace=root/cimv2,qor/qorov13),"
                         "(RegisteredProfilesSupported=" +
                         profiles + ")" + extra};
}

}  // namespace

TEST_F(Discovery, ListsOnlyServersWithTheVendorProfile) {
    Agents agents({host("127.0.0.2", "DMTF:Profile Registration,QOR Support"),
                   host("127.0.0.3", "SNIA:Server"), host("127.0.0.4", "qor support")});
    std::vector<std::string> list{"stale entry"};
    testing::internal::CaptureStdout();
    CIMOMDiscoverer().discoverCIMOM(list);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(list, (std::vector<std::string>{"service:wbem:https://127.0.0.2:5989"}));
}

TEST_F(Discovery, NobodyAnsweringGivesAnEmptyListAndNotFound) {
    std::vector<std::string> list{"stale entry"};
    testing::internal::CaptureStdout();
    CIMOMDiscoverer().discoverCIMOM(list);
    std::string url = "127.0.0.2:5989";
    std::string qor = "q";
    std::string interop = "i";
    bool ssl = false;
    EXPECT_EQ(CIMOMDiscoverer().getSLPAttributes(url, qor, interop, ssl), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(qor, "q");
    EXPECT_EQ(interop, "i");
}

TEST_F(Discovery, ReadsTheNamespacesOfTheServerAsked) {
    Agents agents({host("127.0.0.2", "QOR Support"), host("127.0.0.3", "QOR Support")});
    std::string url = "127.0.0.3:5989";
    std::string qor;
    std::string interop;
    bool ssl = false;
    EXPECT_EQ(CIMOMDiscoverer().getSLPAttributes(url, qor, interop, ssl), 0);
    EXPECT_EQ(qor, "qor/qorov13");
    EXPECT_EQ(interop, "root/interop");
    EXPECT_TRUE(ssl);
}

TEST_F(Discovery, TokenAtTheStartIsReportedAndGivesMinusOne) {
    Agents agents({host("127.0.0.2", "QOR Support", ",qorov13namespace")});
    std::string url = "127.0.0.2:5989";
    std::string qor;
    std::string interop;
    bool ssl = false;
    testing::internal::CaptureStdout();
    EXPECT_EQ(CIMOMDiscoverer().getSLPAttributes(url, qor, interop, ssl), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Exception in getSLPAttributes: IndexOutOfBoundsException: index -2, size 16\n");
    // Set before the failure, and kept.
    EXPECT_TRUE(ssl);
    EXPECT_EQ(interop, "root/interop");
    EXPECT_EQ(qor, "qor/qorov13");
}

TEST_F(Discovery, UnusableSettingsAreReportedByBothOperations) {
    useConfiguration("net.slp.MTU = tiny\n");
    std::vector<std::string> list{"stale entry"};
    std::string url = "127.0.0.2:5989";
    std::string qor;
    std::string interop;
    bool ssl = false;
    testing::internal::CaptureStdout();
    CIMOMDiscoverer().discoverCIMOM(list);
    short result = CIMOMDiscoverer().getSLPAttributes(url, qor, interop, ssl);
    const std::string bad = "SLP configuration " + _path +
                            " line 1: bad value for net.slp.MTU: 'tiny' (a whole number from 128 to 65507)\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Exception in discoverCIMOM: " + bad + "Exception in getSLPAttributes: " + bad);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(list.empty());
}

TEST_F(Discovery, BothTriesOfALoginAreAnsweredFromOneLookup) {
    // The host lists itself by name only, as widely deployed servers do; the login asks for its
    // address first, then for its name.
    useConfiguration("net.slp.multicastTimeouts = 3000,3000,3000\nnet.slp.unicastTimeouts = 3000\n");
    Agents agents(
        {AgentSpec{"127.0.0.2",
                   {"service:wbem:https://cimtest:5989"},
                   "(template-url-syntax=https://cimtest:5989),(InteropSchemaNamespace=root/interop),"
                   "(Namespace=qor/qorov12)"}});
    CIMOMDiscoverer discoverer;
    discoverer.lookFor("127.0.0.2", "cimtest", 5989);
    std::string byAddress = "127.0.0.2:5989";
    std::string byName = "cimtest:5989";
    std::string qor;
    std::string interop;
    bool ssl = false;
    testing::internal::CaptureStdout();
    EXPECT_EQ(discoverer.getSLPAttributes(byAddress, qor, interop, ssl), -1);
    EXPECT_EQ(discoverer.getSLPAttributes(byName, qor, interop, ssl), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    agents.stop();
    EXPECT_EQ(qor, "qor/qorov12");
    EXPECT_EQ(interop, "root/interop");
    EXPECT_TRUE(ssl);
    // One lookup, which ended in its first round: one multicast request and one direct one,
    // and the attributes asked once.
    const fakeslp::Counters& c = agents.counters(0);
    EXPECT_EQ(c.multicastSrvRqst, 1u);
    EXPECT_EQ(c.unicastSrvRqst, 1u);
    EXPECT_EQ(c.attrRqst, 1u);
}

TEST_F(Discovery, AFailedLookupIsReportedByEachTry) {
    useConfiguration("net.slp.MTU = tiny\n");
    CIMOMDiscoverer discoverer;
    discoverer.lookFor("127.0.0.2", "cimtest", 5989);
    std::string byAddress = "127.0.0.2:5989";
    std::string byName = "cimtest:5989";
    std::string qor;
    std::string interop;
    bool ssl = false;
    testing::internal::CaptureStdout();
    EXPECT_EQ(discoverer.getSLPAttributes(byAddress, qor, interop, ssl), -1);
    EXPECT_EQ(discoverer.getSLPAttributes(byName, qor, interop, ssl), -1);
    const std::string bad = "Exception in getSLPAttributes: SLP configuration " + _path +
                            " line 1: bad value for net.slp.MTU: 'tiny' (a whole number from 128 to 65507)\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), bad + bad);
}
