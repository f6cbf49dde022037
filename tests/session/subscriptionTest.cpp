// Alert subscriptions against the simulator: what subscribe and unsubscribe create and delete,
// in which order, with which properties, and how the lookups match names.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "CIMOMOperationTestAccess.h"
#include "SimFixture.h"

namespace {

using simhost::countLines;
using simhost::countPrefix;
using simhost::indexOf;

const std::string NAME = "127.0.0.1_127.0.0.1";

class Subscriptions : public simhost::SimTest {
  protected:
    void SetUp() override {
        simhost::SimTest::SetUp();
        if (IsSkipped()) return;
        session.reinitClient("127.0.0.1", sim().portText(), "admin", simhost::ADMIN_PASSWORD);
        CIMOMOperationTestAccess::setNameSpaces(session, simhost::VENDOR_NS, simhost::INTEROP_NS);
    }

    void subscribe(const std::string& filter, const std::string& handler) {
        testing::internal::CaptureStdout();
        session.subscribeToAEN(filter, handler);
        keep();
    }
    void unsubscribe(const std::string& filter, const std::string& handler) {
        testing::internal::CaptureStdout();
        session.unsubscribeFromAEN(filter, handler);
        keep();
    }
    void keep() {
        out = testing::internal::GetCapturedStdout();
        all = simhost::lines(out);
    }
    std::size_t count(const std::string& className) { return sim().objects(className).size(); }
    void clearLog() { sim().control("POST", "/log/clear"); }

    static std::string nameOf(const minijson::Value& object) {
        for (const minijson::Value& p : object["properties"].items()) {
            if (p.text("name") == "Name") return p.text("value");
        }
        return "";
    }

    CIMOMOperation session;
    std::string out;
    std::vector<std::string> all;
};

struct SentProperty {
    std::string name;
    std::string type;
    std::string value;
};

std::vector<SentProperty> sentProperties(const minijson::Value& request) {
    std::vector<SentProperty> out;
    for (const minijson::Value& p : request["properties"].items()) {
        out.push_back({p.text("name"), p.text("type"),
                       p["value"].kind() == minijson::Value::String ? p.text("value") : ""});
        EXPECT_FALSE(p["array"].boolean()) << p.text("name");
    }
    return out;
}

TEST_F(Subscriptions, SubscribeOnACleanServerCreatesFilterHandlerSubscriptionWithTheirProperties) {
    subscribe(NAME, NAME);
    EXPECT_EQ(countLines(all, "Subscription already exists "), 0) << out;
    EXPECT_EQ(countLines(all, "Filter already exists "), 0) << out;
    EXPECT_EQ(countLines(all, "Handler already exists "), 0) << out;
    EXPECT_EQ(countPrefix(all, "Exception"), 0) << out;
    EXPECT_EQ(countPrefix(all, " Exception"), 0) << out;
    int filterOpen = indexOf(all, " In createIndicationFilter ");
    int filterDone = indexOf(all, "Created Filter instance ", filterOpen);
    int handlerOpen = indexOf(all, "In createIndicationHandler ", filterDone);
    int handlerDone = indexOf(all, "Handler created ", handlerOpen);
    EXPECT_TRUE(filterOpen >= 0 && filterDone > filterOpen && handlerOpen > filterDone &&
                handlerDone > handlerOpen)
        << out;

    std::vector<minijson::Value> creates = simhost::requestsOf(sim().requests(), "CreateInstance");
    ASSERT_EQ(creates.size(), 3u);
    EXPECT_EQ(simhost::classesOf(creates),
              (std::vector<std::string>{"CIM_IndicationFilter", "CIM_IndicationHandlerCIMXML",
                                        "CIM_IndicationSubscription"}));
    for (const minijson::Value& c : creates) EXPECT_EQ(c.text("namespace"), simhost::INTEROP_NS);

    std::vector<SentProperty> filter = sentProperties(creates[0]);
    const std::vector<std::pair<std::string, std::string>> filterExpected = {
        {"SystemCreationClassName", "OMC_UnitaryComputerSystem"},
        {"CreationClassName", "CIM_IndicationFilter"},
        {"Name", NAME},
        {"SourceNamespace", simhost::VENDOR_NS},
        {"Query", "SELECT * FROM QORVEX_AlertIndication"},
        {"QueryLanguage", "WQL"},
    };
    ASSERT_EQ(filter.size(), filterExpected.size());
    for (std::size_t i = 0; i < filter.size(); ++i) {
        EXPECT_EQ(filter[i].name, filterExpected[i].first);
        EXPECT_EQ(filter[i].type, "string") << filter[i].name;
        EXPECT_EQ(filter[i].value, filterExpected[i].second);
    }

    std::vector<SentProperty> handler = sentProperties(creates[1]);
    const std::vector<std::pair<std::string, std::string>> handlerExpected = {
        {"SystemCreationClassName", "OMC_UnitaryComputerSystem"},
        {"CreationClassName", "CIM_IndicationHandlerCIMXML"},
        {"Name", NAME},
        // In the test namespace the host name resolves to 127.0.0.1 only.
        {"Destination", "http://127.0.0.1:5990/test"},
    };
    ASSERT_EQ(handler.size(), handlerExpected.size());
    for (std::size_t i = 0; i < handler.size(); ++i) {
        EXPECT_EQ(handler[i].name, handlerExpected[i].first);
        EXPECT_EQ(handler[i].type, "string") << handler[i].name;
        EXPECT_EQ(handler[i].value, handlerExpected[i].second);
    }

    const minijson::Value& subscription = creates[2];
    ASSERT_EQ(subscription["properties"].items().size(), 2u);
    const minijson::Value& filterRef = subscription["properties"].items()[0];
    const minijson::Value& handlerRef = subscription["properties"].items()[1];
    EXPECT_EQ(filterRef.text("name"), "Filter");
    EXPECT_EQ(filterRef.text("type"), "reference");
    EXPECT_EQ(filterRef["value"].text("class"), "CIM_IndicationFilter");
    EXPECT_EQ(filterRef["value"]["keys"].text("Name"), NAME);
    EXPECT_EQ(handlerRef.text("name"), "Handler");
    EXPECT_EQ(handlerRef["value"].text("class"), "CIM_IndicationHandlerCIMXML");
    EXPECT_EQ(handlerRef["value"]["keys"].text("Name"), NAME);

    EXPECT_EQ(count("CIM_IndicationSubscription"), 1u);
}

TEST_F(Subscriptions, HandlerIsStillCreatedWhenTheLocalHostNameDoesNotResolve) {
    // The namespace has only loopback, so the resolver cannot reach any name server either.
    const char unresolvable[] = "no-such-host.invalid";
    ASSERT_EQ(::sethostname(unresolvable, sizeof unresolvable - 1), 0);
    subscribe(NAME, NAME);
    ASSERT_EQ(::sethostname("cimtest", 7), 0);
    std::vector<minijson::Value> creates = simhost::requestsOf(sim().requests(), "CreateInstance");
    ASSERT_EQ(simhost::classesOf(creates).at(1), "CIM_IndicationHandlerCIMXML");
    std::vector<SentProperty> handler = sentProperties(creates[1]);
    ASSERT_EQ(handler.size(), 4u);
    EXPECT_EQ(handler[3].value, "http://:5990/test");
    EXPECT_EQ(countLines(all, "Handler created "), 1) << out;
}

TEST_F(Subscriptions, HandlerDestinationPutsAnIpv6AddressInBrackets) {
    // The namespace has a mount namespace of its own: a hosts file where the host name has only
    // an IPv6 address can stand over /etc/hosts for the length of this test.
    const std::string hosts = "ipv6-hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost cimtest\n::1 ipv6-only-host\n";
    ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    const char v6Name[] = "ipv6-only-host";
    ASSERT_EQ(::sethostname(v6Name, sizeof v6Name - 1), 0);
    subscribe(NAME, NAME);
    ::sethostname("cimtest", 7);
    ::umount("/etc/hosts");
    std::vector<minijson::Value> creates = simhost::requestsOf(sim().requests(), "CreateInstance");
    ASSERT_EQ(simhost::classesOf(creates).at(1), "CIM_IndicationHandlerCIMXML");
    std::vector<SentProperty> handler = sentProperties(creates[1]);
    ASSERT_EQ(handler.size(), 4u);
    EXPECT_EQ(handler[3].value, "http://[::1]:5990/test");
}

TEST_F(Subscriptions, SubscribingTwiceReplacesAllThreeAndLeavesOneOfEach) {
    subscribe(NAME, NAME);
    clearLog();
    subscribe(NAME, NAME);
    const std::vector<std::string> stale = {"Subscription already exists ", "Subscription deleted",
                                            "Filter already exists ",       "Filter deleted",
                                            "Handler already exists ",      "Handler deleted"};
    int at = -1;
    for (const std::string& line : stale) {
        int next = indexOf(all, line, at + 1);
        EXPECT_GT(next, at) << line << "\n" << out;
        at = next;
        EXPECT_EQ(countLines(all, line), 1) << line;
    }
    std::vector<minijson::Value> deletes = simhost::requestsOf(sim().requests(), "DeleteInstance");
    EXPECT_EQ(simhost::classesOf(deletes),
              (std::vector<std::string>{"CIM_IndicationSubscription", "CIM_IndicationFilter",
                                        "CIM_IndicationHandlerCIMXML"}));
    EXPECT_EQ(count("CIM_IndicationFilter"), 1u);
    EXPECT_EQ(count("CIM_IndicationHandlerCIMXML"), 1u);
    EXPECT_EQ(count("CIM_IndicationSubscription"), 1u);
}

TEST_F(Subscriptions, RefusedStaleDeletionIsWrittenAndTheRestStillRuns) {
    subscribe(NAME, NAME);
    sim().control(
        "POST", "/faults",
        R"({"kind": "cim_error", "code": 1, "operation": "DeleteInstance", "class": "CIM_IndicationFilter"})");
    subscribe(NAME, NAME);
    EXPECT_EQ(countPrefix(all, " Exception in deleting existing filter: "), 1) << out;
    EXPECT_EQ(countLines(all, "Filter deleted"), 0) << out;
    EXPECT_EQ(countLines(all, "Handler deleted"), 1) << out;
    // The old filter is still there, so the server refuses the new one; handler and
    // subscription are made all the same.
    EXPECT_EQ(countPrefix(all, "Exception in CreateIndicationFilter: "), 1) << out;
    EXPECT_EQ(countLines(all, "Handler created "), 1) << out;
    EXPECT_EQ(count("CIM_IndicationFilter"), 1u);
    EXPECT_EQ(count("CIM_IndicationSubscription"), 1u);
}

TEST_F(Subscriptions, UnsubscribeDeletesSubscriptionFilterHandlerInThatOrder) {
    subscribe(NAME, NAME);
    clearLog();
    unsubscribe(NAME, NAME);
    EXPECT_EQ(countPrefix(all, " Exception in unsubscribeFromAEN: "), 0) << out;
    std::vector<minijson::Value> deletes = simhost::requestsOf(sim().requests(), "DeleteInstance");
    EXPECT_EQ(simhost::classesOf(deletes),
              (std::vector<std::string>{"CIM_IndicationSubscription", "CIM_IndicationFilter",
                                        "CIM_IndicationHandlerCIMXML"}));
    EXPECT_EQ(count("CIM_IndicationFilter"), 0u);
    EXPECT_EQ(count("CIM_IndicationHandlerCIMXML"), 0u);
    EXPECT_EQ(count("CIM_IndicationSubscription"), 0u);
}

TEST_F(Subscriptions, UnsubscribeWithoutTheSubscriptionStillRemovesFilterAndHandler) {
    subscribe(NAME, NAME);
    sim().control("DELETE", "/objects?class=CIM_IndicationSubscription");
    clearLog();
    unsubscribe(NAME, NAME);
    EXPECT_EQ(countPrefix(all, " Exception in unsubscribeFromAEN: "), 0) << out;
    std::vector<minijson::Value> deletes = simhost::requestsOf(sim().requests(), "DeleteInstance");
    EXPECT_EQ(simhost::classesOf(deletes),
              (std::vector<std::string>{"CIM_IndicationFilter", "CIM_IndicationHandlerCIMXML"}));
    EXPECT_EQ(count("CIM_IndicationFilter"), 0u);
    EXPECT_EQ(count("CIM_IndicationHandlerCIMXML"), 0u);
}

TEST_F(Subscriptions, RefusedDeletionEndsTheUnsubscribeWithItsLine) {
    subscribe(NAME, NAME);
    sim().control(
        "POST", "/faults",
        R"({"kind": "cim_error", "code": 1, "operation": "DeleteInstance", "class": "CIM_IndicationSubscription"})");
    unsubscribe(NAME, NAME);
    EXPECT_EQ(countPrefix(all, " Exception in unsubscribeFromAEN: "), 1) << out;
    EXPECT_EQ(count("CIM_IndicationFilter"), 1u);
    EXPECT_EQ(count("CIM_IndicationHandlerCIMXML"), 1u);
}

TEST_F(Subscriptions, StaleSubscriptionMatchesByContainmentWhileFilterAndHandlerMatchExactly) {
    subscribe("A_B12", "A_B12");
    subscribe("A_B1", "A_B1");
    EXPECT_EQ(countLines(all, "Subscription already exists "), 1) << out;
    EXPECT_EQ(countLines(all, "Filter already exists "), 0) << out;
    EXPECT_EQ(countLines(all, "Handler already exists "), 0) << out;
    EXPECT_EQ(count("CIM_IndicationFilter"), 2u);
    EXPECT_EQ(count("CIM_IndicationHandlerCIMXML"), 2u);
    std::vector<minijson::Value> subscriptions = sim().objects("CIM_IndicationSubscription");
    ASSERT_EQ(subscriptions.size(), 1u);
    std::string filterText;
    for (const minijson::Value& p : subscriptions[0]["properties"].items()) {
        if (p.text("name") == "Filter") filterText = p["value"]["keys"].text("Name");
    }
    EXPECT_EQ(filterText, "A_B1");
}

TEST_F(Subscriptions, FilterAndHandlerLookupsCompareWholeNamesWithCase) {
    subscribe("F10", "H10");
    subscribe("f1", "h1");
    // The lookups run on the connection their caller opened.
    ASSERT_EQ(session.connect(), 0);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(CIMOMOperationTestAccess::getFilterRef(session, "F1").identical(cim::CIMObjectPath()));
    EXPECT_TRUE(CIMOMOperationTestAccess::getHandlerRef(session, "H1").identical(cim::CIMObjectPath()));
    EXPECT_FALSE(CIMOMOperationTestAccess::getFilterRef(session, "F10").identical(cim::CIMObjectPath()));
    cim::CIMObjectPath byContainment = CIMOMOperationTestAccess::getSubscriptionRef(session, "F1", "H1");
    keep();
    session.disconnect();
    EXPECT_EQ(indexOf(all, "Name = F10Filter Name = F1"), 0) << out;
    EXPECT_EQ(countLines(all, "returning filter ref"), 1) << out;
    EXPECT_EQ(countLines(all, "return handler ref"), 0) << out;
    ASSERT_FALSE(byContainment.identical(cim::CIMObjectPath()));
    EXPECT_NE(byContainment.toString().str().find("F10"), std::string::npos)
        << byContainment.toString().str();
}

TEST_F(Subscriptions, FilterLookupThatCannotReadTheAnswerGivesTheEmptyPathAndItsLine) {
    subscribe("F1", "H1");
    sim().configure(
        R"({"faults": [{"kind": "malformed", "operation": "EnumerateInstances", "class": "CIM_IndicationFilter"}]})");
    ASSERT_EQ(session.connect(), 0);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(CIMOMOperationTestAccess::getFilterRef(session, "F1").identical(cim::CIMObjectPath()));
    keep();
    session.disconnect();
    EXPECT_EQ(countPrefix(all, "Exception in getFilterRef:"), 1) << out;
}

TEST_F(Subscriptions, UnreachableServerChangesNothing) {
    session.reinitClient("127.0.0.1", std::to_string(simhost::closedPort()), "admin",
                         simhost::ADMIN_PASSWORD);
    subscribe(NAME, NAME);
    EXPECT_EQ(countPrefix(all, "Connect Exception :: "), 1) << out;
    EXPECT_EQ(indexOf(all, "subscribeToAEN: Connect failed "), static_cast<int>(all.size()) - 1) << out;

    unsubscribe(NAME, NAME);
    EXPECT_EQ(countPrefix(all, "Exception in getFilterRef:"), 1) << out;
    EXPECT_EQ(countPrefix(all, "Exception in getHandlerRef:"), 1) << out;
    EXPECT_EQ(countPrefix(all, "Exception in getSubscriptionRef:"), 1) << out;
    EXPECT_TRUE(sim().requests().empty());
}

}  // namespace
