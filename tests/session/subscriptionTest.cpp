// SPDX-License-Identifier: Apache-2.0
// Alert subscriptions against the simulator: what subscribe and unsubscribe create and delete,
// in which order, with which properties, and how the lookups match names.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CIMOMOperationTestAccess.h"
#include "SimFixture.h"

namespace {

using simhost::countLines;
using simhost::countPrefix;
using simhost::indexOf;

const std::string NAME = "127.0.0.1_127.0.0.1";

// For the length of a test: this host's name and a hosts file of its own over /etc/hosts (the
// test namespace has a mount namespace of its own).
class HostIdentity {
  public:
    HostIdentity(const std::string& hostName, const std::string& hosts) {
        std::ofstream("test-hosts") << hosts;
        _mounted = ::mount("test-hosts", "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
        EXPECT_TRUE(_mounted);
        EXPECT_EQ(::sethostname(hostName.c_str(), hostName.size()), 0);
    }
    ~HostIdentity() {
        EXPECT_EQ(::sethostname("cimtest", 7), 0);
        if (_mounted) ::umount("/etc/hosts");
    }
    HostIdentity(const HostIdentity&) = delete;
    HostIdentity& operator=(const HostIdentity&) = delete;

  private:
    bool _mounted = false;
};

class Subscriptions : public simhost::SimTest {
  protected:
    void SetUp() override {
        simhost::SimTest::SetUp();
        if (IsSkipped()) return;
        session.reinitClient("127.0.0.1", sim().portText(), "admin", simhost::ADMIN_PASSWORD);
        CIMOMOperationTestAccess::setNameSpaces(session, simhost::VENDOR_NS, simhost::INTEROP_NS);
    }

    AENResult subscribe(const std::string& filter, const std::string& handler) {
        testing::internal::CaptureStdout();
        AENResult result = session.subscribeToAEN(filter, handler);
        keep();
        return result;
    }
    AENResult unsubscribe(const std::string& filter, const std::string& handler) {
        testing::internal::CaptureStdout();
        AENResult result = session.unsubscribeFromAEN(filter, handler);
        keep();
        return result;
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

TEST_F(Subscriptions, DestinationIsTheLocalAddressOfTheConnectionWhateverTheHostNameResolvesTo) {
    struct Row {
        const char* description;
        const char* hostName;
        const char* hosts;
    } rows[] = {
        {"name mapped to 127.0.1.1", "debian-console", "127.0.0.1 localhost\n127.0.1.1 debian-console\n"},
        {"name mapped to another address", "elsewhere", "127.0.0.1 localhost\n10.9.9.9 elsewhere\n"},
        {"name that does not resolve", "no-such-host.invalid", "127.0.0.1 localhost\n"},
        {"name with an IPv6 address only", "ipv6-only-host", "127.0.0.1 localhost\n::1 ipv6-only-host\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.description);
        sim().reset();
        {
            HostIdentity identity(row.hostName, row.hosts);
            subscribe(NAME, NAME);
        }
        std::vector<minijson::Value> creates = simhost::requestsOf(sim().requests(), "CreateInstance");
        ASSERT_EQ(simhost::classesOf(creates).at(1), "CIM_IndicationHandlerCIMXML");
        std::vector<SentProperty> handler = sentProperties(creates[1]);
        ASSERT_EQ(handler.size(), 4u);
        // The session reaches the simulator at 127.0.0.1, so that is where it sees this machine.
        EXPECT_EQ(handler[3].value, "http://127.0.0.1:5990/test");
        EXPECT_EQ(countLines(all, "Handler created "), 1) << out;
    }
}

TEST_F(Subscriptions, LocalAddressComesFromTheConnectionAndOtherwiseFromTheHostName) {
    struct Row {
        const char* description;
        const char* server;
        bool reachable;
        const char* hosts;  // for the host name "console"
        const char* expected;
    } rows[] = {
        {"IPv4 connection", "127.0.0.1", true, "127.0.1.1 console\n", "127.0.0.1"},
        {"IPv4-mapped connection shown as IPv4", "::ffff:127.0.0.1", true, "127.0.1.1 console\n",
         "127.0.0.1"},
        {"no connection: the name's address", "127.0.0.1", false, "127.0.1.1 console\n", "127.0.1.1"},
        {"no connection: the name's IPv6 address", "127.0.0.1", false, "::1 console\n", "::1"},
        {"no connection, and the name does not resolve", "127.0.0.1", false, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.description);
        HostIdentity identity("console", std::string("127.0.0.1 localhost\n") + row.hosts);
        std::string port = row.reachable ? sim().portText() : std::to_string(simhost::closedPort());
        session.reinitClient(row.server, port, "admin", simhost::ADMIN_PASSWORD);
        testing::internal::CaptureStdout();
        std::string address = session.localAddress();
        keep();
        EXPECT_EQ(address, row.expected);
        // Quiet: the operation that follows reports a server it cannot reach.
        EXPECT_TRUE(all.empty()) << out;
    }
}

TEST_F(Subscriptions, HandlerDestinationOverIpv6PutsTheAddressInBrackets) {
    simhost::SimHost v6(R"({"servers": [{"address": "::1"}], "users": {"admin": "Adm1n-Secret-4471"},
                            "namespaces": {"vendor": "qor/qorov12", "interop": "root/pg_interop"}})",
                        false);
    session.reinitClient("::1", v6.portText(), "admin", simhost::ADMIN_PASSWORD);
    EXPECT_EQ(session.localAddress(), "::1");
    subscribe("_::1", "_::1");
    EXPECT_EQ(countPrefix(all, "Exception"), 0) << out;
    std::vector<minijson::Value> creates = simhost::requestsOf(v6.requests(), "CreateInstance");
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

TEST_F(Subscriptions, AnotherConsolesLongerNamesAreNeitherStaleNorUnsubscribed) {
    // The console at 10.0.0.1 and the one at 10.0.0.11 subscribe to the same server.
    const std::string mine = "10.0.0.5_10.0.0.1";
    const std::string theirs = "10.0.0.5_10.0.0.11";
    subscribe(theirs, theirs);
    subscribe(mine, mine);
    EXPECT_EQ(countLines(all, "Subscription already exists "), 0) << out;
    EXPECT_EQ(countLines(all, "Filter already exists "), 0) << out;
    EXPECT_EQ(countLines(all, "Handler already exists "), 0) << out;
    EXPECT_EQ(count("CIM_IndicationSubscription"), 2u);

    clearLog();
    unsubscribe(mine, mine);
    EXPECT_EQ(countPrefix(all, " Exception in unsubscribeFromAEN: "), 0) << out;
    std::vector<minijson::Value> deletes = simhost::requestsOf(sim().requests(), "DeleteInstance");
    EXPECT_EQ(simhost::classesOf(deletes),
              (std::vector<std::string>{"CIM_IndicationSubscription", "CIM_IndicationFilter",
                                        "CIM_IndicationHandlerCIMXML"}));
    std::vector<minijson::Value> subscriptions = sim().objects("CIM_IndicationSubscription");
    ASSERT_EQ(subscriptions.size(), 1u);
    for (const minijson::Value& p : subscriptions[0]["properties"].items()) {
        EXPECT_EQ(p["value"]["keys"].text("Name"), theirs) << p.text("name");
    }
    ASSERT_EQ(sim().objects("CIM_IndicationFilter").size(), 1u);
    EXPECT_EQ(nameOf(sim().objects("CIM_IndicationFilter")[0]), theirs);
    ASSERT_EQ(sim().objects("CIM_IndicationHandlerCIMXML").size(), 1u);
    EXPECT_EQ(nameOf(sim().objects("CIM_IndicationHandlerCIMXML")[0]), theirs);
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
    // The subscription lookup compares the names in its references as whole, too.
    EXPECT_TRUE(
        CIMOMOperationTestAccess::getSubscriptionRef(session, "F1", "H1").identical(cim::CIMObjectPath()));
    EXPECT_TRUE(
        CIMOMOperationTestAccess::getSubscriptionRef(session, "F1", "h1").identical(cim::CIMObjectPath()));
    EXPECT_TRUE(
        CIMOMOperationTestAccess::getSubscriptionRef(session, "F10", "H1").identical(cim::CIMObjectPath()));
    cim::CIMObjectPath exact = CIMOMOperationTestAccess::getSubscriptionRef(session, "f1", "h1");
    keep();
    session.disconnect();
    EXPECT_EQ(indexOf(all, "Name = F10Filter Name = F1"), 0) << out;
    EXPECT_EQ(countLines(all, "returning filter ref"), 1) << out;
    EXPECT_EQ(countLines(all, "return handler ref"), 0) << out;
    ASSERT_FALSE(exact.identical(cim::CIMObjectPath()));
    EXPECT_NE(exact.toString().str().find("f1"), std::string::npos) << exact.toString().str();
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

TEST_F(Subscriptions, SubscribeSaysWhichObjectWasNotCreated) {
    struct Row {
        const char* description;
        const char* faults;
        AENResult expected;
        const char* line;
    } rows[] = {
        {"all three created", "[]", AEN_OK, nullptr},
        {"filter refused",
         R"([{"kind": "cim_error", "code": 7, "operation": "CreateInstance", "class": "CIM_IndicationFilter"}])",
         AEN_FILTER_FAILED, "Exception in CreateIndicationFilter: "},
        {"handler refused",
         R"([{"kind": "cim_error", "code": 7, "operation": "CreateInstance", "class": "CIM_IndicationHandlerCIMXML"}])",
         AEN_HANDLER_FAILED, "Exception in createIndicationHandler: "},
        {"subscription refused, as a server without an indication provider does",
         R"([{"kind": "cim_error", "code": 7, "operation": "CreateInstance", "class": "CIM_IndicationSubscription"}])",
         AEN_SUBSCRIPTION_FAILED, "Exception in createIndicationSubscription: "},
        {"filter and handler refused: the first counts",
         R"([{"kind": "cim_error", "code": 7, "operation": "CreateInstance", "class": "CIM_IndicationHandlerCIMXML"},
             {"kind": "cim_error", "code": 7, "operation": "CreateInstance", "class": "CIM_IndicationFilter"}])",
         AEN_FILTER_FAILED, "Exception in CreateIndicationFilter: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.description);
        sim().reset();
        sim().configure(std::string(R"({"faults": )") + row.faults + "}");
        EXPECT_EQ(subscribe(NAME, NAME), row.expected) << out;
        if (row.line) {
            EXPECT_EQ(countPrefix(all, row.line), 1) << out;
        }
    }
    sim().reset();
    session.reinitClient("127.0.0.1", std::to_string(simhost::closedPort()), "admin",
                         simhost::ADMIN_PASSWORD);
    EXPECT_EQ(subscribe(NAME, NAME), AEN_NO_CONNECTION) << out;
    EXPECT_EQ(countLines(all, "subscribeToAEN: Connect failed "), 1) << out;
}

TEST_F(Subscriptions, UnsubscribeSaysWhatIsLeftOrWasMissing) {
    struct Row {
        const char* description;
        const char* fault;  // after a good subscribe
        const char* removeClass;
        AENResult expected;
        std::size_t filtersLeft;
    } rows[] = {
        {"all three deleted", nullptr, nullptr, AEN_OK, 0},
        {"the subscription was gone already", nullptr, "CIM_IndicationSubscription", AEN_NOT_FOUND, 0},
        {"the filter's deletion refused",
         R"({"kind": "cim_error", "code": 1, "operation": "DeleteInstance", "class": "CIM_IndicationFilter"})",
         nullptr, AEN_FILTER_FAILED, 1},
        {"the subscription's deletion refused",
         R"({"kind": "cim_error", "code": 1, "operation": "DeleteInstance", "class": "CIM_IndicationSubscription"})",
         nullptr, AEN_SUBSCRIPTION_FAILED, 1},
        {"the handler lookup cannot be read",
         R"({"kind": "malformed", "operation": "EnumerateInstances", "class": "CIM_IndicationHandlerCIMXML"})",
         nullptr, AEN_HANDLER_FAILED, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.description);
        sim().reset();
        ASSERT_EQ(subscribe(NAME, NAME), AEN_OK) << out;
        if (row.fault) sim().control("POST", "/faults", row.fault);
        if (row.removeClass) sim().control("DELETE", std::string("/objects?class=") + row.removeClass);
        EXPECT_EQ(unsubscribe(NAME, NAME), row.expected) << out;
        EXPECT_EQ(count("CIM_IndicationFilter"), row.filtersLeft);
    }
    sim().reset();
    session.reinitClient("127.0.0.1", std::to_string(simhost::closedPort()), "admin",
                         simhost::ADMIN_PASSWORD);
    EXPECT_EQ(unsubscribe(NAME, NAME), AEN_NO_CONNECTION) << out;
}

}  // namespace

namespace {

// TCP connections the simulated host has accepted since it started.
double acceptedConnections(simhost::SimHost& host) {
    return host.control("GET", "/servers")["servers"].items().at(0)["connections"].number();
}

TEST_F(Subscriptions, TheLocalAddressAndBothOperationsShareTheConnectionKeptBetweenCalls) {
    const double before = acceptedConnections(sim());
    {
        CIMOMOperation::CallScope call(session);
        EXPECT_EQ(session.localAddress(), "127.0.0.1");
        EXPECT_EQ(subscribe(NAME, NAME), AEN_OK) << out;
        EXPECT_EQ(unsubscribe(NAME, NAME), AEN_OK) << out;
        EXPECT_TRUE(CIMOMOperationTestAccess::connected(session));
    }
    // The call's end leaves the connection open for the next call, with or without a scope.
    EXPECT_TRUE(CIMOMOperationTestAccess::connected(session));
    EXPECT_EQ(session.localAddress(), "127.0.0.1");
    EXPECT_EQ(subscribe(NAME, NAME), AEN_OK) << out;
    EXPECT_EQ(acceptedConnections(sim()) - before, 1);
}

TEST_F(Subscriptions, InACallScopeAConnectionThatFailedIsNotAttemptedAgainButReportedAgain) {
    // A pin for another certificate: the host is refused after one handshake, which is final.
    const std::string pins = "known_servers";
    std::string kept;
    {
        std::ifstream in(pins);
        kept.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::ofstream(pins) << "127.0.0.1:" << sim().port()
                        << " sha256:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:"
                           "88:99:AA:BB:CC:DD:EE:FF\n";
    const double before = acceptedConnections(sim());
    {
        CIMOMOperation::CallScope call(session);
        testing::internal::CaptureStdout();
        std::string address = session.localAddress();
        AENResult subscribed = session.subscribeToAEN(NAME, NAME);
        AENResult unsubscribed = session.unsubscribeFromAEN(NAME, NAME);
        keep();
        EXPECT_EQ(subscribed, AEN_NO_CONNECTION);
        EXPECT_EQ(unsubscribed, AEN_NO_CONNECTION);
    }
    std::ofstream(pins) << kept;
    EXPECT_EQ(acceptedConnections(sim()) - before, 1);
    int connectLine = indexOf(all, "subscribeToAEN: Connect failed ") - 1;
    ASSERT_GE(connectLine, 0) << out;
    EXPECT_EQ(all[static_cast<std::size_t>(connectLine)].rfind("Connect Exception :: the certificate of 127.0.0.1:", 0),
              0u)
        << out;
    EXPECT_EQ(countPrefix(all, "Connect Exception :: "), 2) << out;
    EXPECT_EQ(count("CIM_IndicationFilter"), 0u);
}

}  // namespace

namespace {

// Sets CIMPLUGIN_ALERT_SCHEME (null: unset) for the length of a test.
class AlertSchemeSetting {
  public:
    explicit AlertSchemeSetting(const char* value) {
        if (value == nullptr) {
            ::unsetenv("CIMPLUGIN_ALERT_SCHEME");
        } else {
            ::setenv("CIMPLUGIN_ALERT_SCHEME", value, 1);
        }
    }
    ~AlertSchemeSetting() { ::unsetenv("CIMPLUGIN_ALERT_SCHEME"); }
    AlertSchemeSetting(const AlertSchemeSetting&) = delete;
    AlertSchemeSetting& operator=(const AlertSchemeSetting&) = delete;
};

TEST_F(Subscriptions, TheAlertSchemeSettingChoosesTheDestinationsSchemeAndNothingElse) {
    struct Row {
        const char* description;
        const char* value;
        const char* destination;
        const char* line;  // written between the handler's lines, or null for none
    } rows[] = {
        {"unset", nullptr, "http://127.0.0.1:5990/test", nullptr},
        {"empty", "", "http://127.0.0.1:5990/test", nullptr},
        {"http", "http", "http://127.0.0.1:5990/test", nullptr},
        {"https", "https", "https://127.0.0.1:5990/test", nullptr},
        {"HTTPS in capitals", "HTTPS", "https://127.0.0.1:5990/test", nullptr},
        {"another value", "ftps",
         "http://127.0.0.1:5990/test",
         "CIMPLUGIN_ALERT_SCHEME is \"ftps\", neither http nor https: the handler's destination is http://"},
    };
    std::vector<std::string> defaultLines;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.description);
        sim().reset();
        AlertSchemeSetting setting(row.value);
        ASSERT_EQ(subscribe(NAME, NAME), AEN_OK) << out;
        std::vector<minijson::Value> creates = simhost::requestsOf(sim().requests(), "CreateInstance");
        ASSERT_EQ(simhost::classesOf(creates).at(1), "CIM_IndicationHandlerCIMXML");
        std::vector<SentProperty> handler = sentProperties(creates[1]);
        ASSERT_EQ(handler.size(), 4u);
        EXPECT_EQ(handler[2].value, NAME);
        EXPECT_EQ(handler[3].value, row.destination);
        EXPECT_EQ(nameOf(sim().objects("CIM_IndicationFilter").at(0)), NAME);
        // The lines are those of the default, with the one naming a bad value after the handler's first.
        std::vector<std::string> expected = defaultLines;
        if (defaultLines.empty()) {
            defaultLines = all;
        } else if (row.line != nullptr) {
            expected.insert(expected.begin() + indexOf(expected, "In createIndicationHandler ") + 1, row.line);
            EXPECT_EQ(all, expected);
        } else {
            EXPECT_EQ(all, defaultLines);
        }
        // Removing them finds them by the same names, whatever the scheme.
        EXPECT_EQ(unsubscribe(NAME, NAME), AEN_OK) << out;
        EXPECT_EQ(count("CIM_IndicationSubscription") + count("CIM_IndicationFilter") +
                      count("CIM_IndicationHandlerCIMXML"),
                  0u);
    }
}

}  // namespace
