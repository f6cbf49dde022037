// SPDX-License-Identifier: Apache-2.0
// The login against the simulator: namespaces from SLP (by address, by host name, or the
// defaults), the credentials probe, the write-permission check, and what the command services
// leave in the session. Every login also checks that the password never reaches the output.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "CIMOMOperationTestAccess.h"
#include "SimFixture.h"

namespace {

using simhost::countLines;
using simhost::countPrefix;
using simhost::indexOf;

class Login : public simhost::SimTest {
  protected:
    // Runs initCIMOMOperation and authenticate as the login entry does, keeping what was written.
    int login(CIMOMOperation& session, const std::string& hostName, const std::string& user,
              const std::string& password, std::string port = "") {
        if (port.empty()) port = sim().portText();
        testing::internal::CaptureStdout();
        session.initCIMOMOperation("127.0.0.1", hostName, port, user, password);
        int result = session.authenticate();
        out = testing::internal::GetCapturedStdout();
        all = simhost::lines(out);
        EXPECT_EQ(out.find(password), std::string::npos) << "the password reached the output";
        return result;
    }

    static std::string serviceName(const CIMOMOperation& session, int libType) {
        for (const cim::CIMKeyBinding& key :
             CIMOMOperationTestAccess::serviceRef(session, libType).getKeyBindings()) {
            if (key.getName().getString().str() == "Name") return key.getValue().str();
        }
        return "";
    }

    std::string out;
    std::vector<std::string> all;
};

TEST_F(Login, SucceedsWithNamespacesFromSlpAndLearnsTheCommandServices) {
    CIMOMOperation session;
    ASSERT_EQ(login(session, "cimtest", "admin", simhost::ADMIN_PASSWORD), 0) << out;

    EXPECT_EQ(indexOf(all, "Initialise host name to cimtest"), 0) << out;
    EXPECT_EQ(countLines(all, "ret val = 0"), 1) << out;
    EXPECT_EQ(countLines(all, "Trying with hostname "), 0) << out;
    EXPECT_EQ(countPrefix(all, "Exception"), 0) << out;
    EXPECT_EQ(CIMOMOperationTestAccess::qorNameSpace(session), simhost::VENDOR_NS);
    EXPECT_EQ(CIMOMOperationTestAccess::interopNameSpace(session), simhost::INTEROP_NS);
    EXPECT_TRUE(session.getMethodEx());
    EXPECT_EQ(serviceName(session, 0), "svc0");
    EXPECT_EQ(serviceName(session, 1), "svc1");
    EXPECT_EQ(serviceName(session, 2), "svc2");
    EXPECT_EQ(serviceName(session, 4), "svc3");

    // The probe, the permission check, then the command-service class and its instances.
    std::vector<minijson::Value> reqs = sim().requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].text("operation"), "GetClass");
    EXPECT_EQ(reqs[0].text("class"), "CIM_ManagedElement");
    EXPECT_EQ(reqs[0].text("namespace"), "root/cimv2");
    EXPECT_FALSE(reqs[0]["flags"]["IncludeQualifiers"].boolean());
    EXPECT_EQ(reqs[1].text("operation"), "EnumerateInstances");
    EXPECT_EQ(reqs[1].text("class"), "VMware_UserAuthorizationService");
    EXPECT_EQ(reqs[2].text("method"), "CheckPermissions");
    ASSERT_EQ(reqs[2]["params"].items().size(), 1u);
    EXPECT_EQ(reqs[2]["params"].items()[0].text("name"), "User");
    EXPECT_EQ(reqs[2]["params"].items()[0].text("value"), "admin");
    EXPECT_EQ(reqs[3].text("operation"), "GetClass");
    EXPECT_EQ(reqs[3].text("class"), "QORVEX_PravixCommandService");
    EXPECT_EQ(reqs[3].text("namespace"), simhost::VENDOR_NS);
    EXPECT_TRUE(reqs[3]["flags"]["IncludeQualifiers"].boolean());
    EXPECT_EQ(reqs[4].text("operation"), "EnumerateInstances");
    EXPECT_EQ(reqs[4].text("class"), "QORVEX_PravixCommandService");
    // One connection serves them all, and stays open for the next call.
    for (const minijson::Value& r : reqs) EXPECT_EQ(r["connection"].number(), reqs[0]["connection"].number());
    EXPECT_TRUE(CIMOMOperationTestAccess::connected(session));
}

TEST_F(Login, ServerUnknownToSlpGetsTheDefaultNamespacesAndStillLogsIn) {
    sim().configure(R"({"slp": {"advertise": false}})");
    CIMOMOperation session;
    EXPECT_EQ(login(session, "cimtest", "admin", simhost::ADMIN_PASSWORD), 0) << out;

    int first = indexOf(all, "ret val = -1");
    int retry = indexOf(all, "Trying with hostname ", first);
    int second = indexOf(all, "ret val = -1", retry);
    int fallback = indexOf(all, "SLP does not find the server.", second);
    EXPECT_TRUE(first >= 0 && retry > first && second > retry && fallback > second) << out;
    EXPECT_EQ(CIMOMOperationTestAccess::qorNameSpace(session), "qor/qorov13");
    EXPECT_EQ(CIMOMOperationTestAccess::interopNameSpace(session), "root/interop");
    // The simulator keeps its classes elsewhere, so the command-service class is not found.
    EXPECT_EQ(countPrefix(all, "Exception: "), 1) << out;
    EXPECT_FALSE(session.getMethodEx());
}

TEST_F(Login, EmptyHostNameSkipsTheHostNameRetry) {
    sim().configure(R"({"slp": {"advertise": false}})");
    CIMOMOperation session;
    EXPECT_EQ(login(session, "", "admin", simhost::ADMIN_PASSWORD), 0) << out;
    EXPECT_EQ(countLines(all, "ret val = -1"), 1) << out;
    EXPECT_EQ(countLines(all, "Trying with hostname "), 0) << out;
    EXPECT_EQ(countLines(all, "SLP does not find the server."), 1) << out;
    EXPECT_EQ(CIMOMOperationTestAccess::qorNameSpace(session), "qor/qorov13");
}

TEST_F(Login, ServerKnownOnlyByHostNameIsFoundOnTheRetry) {
    sim().configure(R"({"slp": {"template_url": "https://cimtest:)" + sim().portText() + R"("}})");
    CIMOMOperation session;
    EXPECT_EQ(login(session, "cimtest", "admin", simhost::ADMIN_PASSWORD), 0) << out;
    int first = indexOf(all, "ret val = -1");
    int retry = indexOf(all, "Trying with hostname ", first);
    EXPECT_TRUE(first >= 0 && retry > first && indexOf(all, "ret val = 0", retry) > retry) << out;
    EXPECT_EQ(countLines(all, "SLP does not find the server."), 0) << out;
    EXPECT_EQ(CIMOMOperationTestAccess::qorNameSpace(session), simhost::VENDOR_NS);
    EXPECT_EQ(CIMOMOperationTestAccess::interopNameSpace(session), simhost::INTEROP_NS);
    EXPECT_TRUE(session.getMethodEx());
}

TEST_F(Login, SlpAttributesWithoutAVendorNamespaceLeaveItEmpty) {
    sim().configure(R"({"slp": {"namespace_attr": "root/cimv2"}})");
    CIMOMOperation session;
    EXPECT_EQ(login(session, "cimtest", "admin", simhost::ADMIN_PASSWORD), 0) << out;
    EXPECT_EQ(countLines(all, "ret val = 0"), 1) << out;
    EXPECT_EQ(CIMOMOperationTestAccess::qorNameSpace(session), "");
    EXPECT_EQ(CIMOMOperationTestAccess::interopNameSpace(session), simhost::INTEROP_NS);
    EXPECT_EQ(countPrefix(all, "Exception: "), 1) << out;
    EXPECT_FALSE(session.getMethodEx());
}

TEST_F(Login, RetargetingKeepsTheNamespacesAndMethodButServicePathsOnlyForTheSameServer) {
    CIMOMOperation session;
    ASSERT_EQ(login(session, "cimtest", "admin", simhost::ADMIN_PASSWORD), 0) << out;
    session.reinitClient("127.0.0.1", sim().portText(), "other", "other-pw");
    EXPECT_EQ(serviceName(session, 1), "svc1");

    session.reinitClient("127.0.0.2", "5989", "other", "other-pw");
    EXPECT_EQ(CIMOMOperationTestAccess::port(session), 5989u);
    EXPECT_EQ(CIMOMOperationTestAccess::hostName(session), "cimtest");
    EXPECT_EQ(CIMOMOperationTestAccess::qorNameSpace(session), simhost::VENDOR_NS);
    EXPECT_EQ(CIMOMOperationTestAccess::interopNameSpace(session), simhost::INTEROP_NS);
    EXPECT_TRUE(session.getMethodEx());
    // The paths name services of the first server: none of them is sent to another.
    for (int libType : {0, 1, 2, 4}) EXPECT_EQ(serviceName(session, libType), "") << libType;
}

TEST_F(Login, WrongPasswordIsRefusedBeforeAnyPermissionCheckOrServiceDetection) {
    CIMOMOperation session;
    EXPECT_EQ(login(session, "cimtest", "admin", "Wr0ng-Guess-9081"), 1) << out;
    EXPECT_EQ(countPrefix(all, "Authenticate Exception: "), 1) << out;
    EXPECT_FALSE(session.getMethodEx());
    std::vector<minijson::Value> reqs = sim().requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].text("class"), "CIM_ManagedElement");
    EXPECT_EQ(reqs[0].text("auth"), "rejected");
}

TEST_F(Login, ReadOnlyUserGetsTwoAndLeavesTheEarlierLoginsFindings) {
    CIMOMOperation session;
    ASSERT_EQ(login(session, "cimtest", "admin", simhost::ADMIN_PASSWORD), 0) << out;
    ASSERT_TRUE(session.getMethodEx());
    sim().reset();
    sim().configure(R"({"command_service": {"lib_types": [3]}})");

    EXPECT_EQ(login(session, "cimtest", "reader", simhost::READER_PASSWORD), 2) << out;
    EXPECT_EQ(countLines(all, "No write permissions for this user"), 1) << out;
    EXPECT_TRUE(session.getMethodEx());
    EXPECT_EQ(serviceName(session, 0), "svc0");
    // Nothing after the permission check: no command-service detection.
    std::vector<minijson::Value> reqs = sim().requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().text("method"), "CheckPermissions");
    EXPECT_EQ(reqs.back()["params"].items()[0].text("value"), "reader");
}

TEST_F(Login, HostWithoutTheAuthorisationServiceLogsInWithItsLine) {
    const char* rows[][2] = {
        {"no authorisation service", R"({"auth_service": false})"},
        {"service class without instances", R"({"auth_service": {"instances": 0}})"},
    };
    for (const auto& row : rows) {
        sim().reset();
        sim().configure(row[1]);
        CIMOMOperation session;
        EXPECT_EQ(login(session, "cimtest", "admin", simhost::ADMIN_PASSWORD), 0) << row[0] << "\n" << out;
        EXPECT_EQ(countPrefix(all, "Exception in checking user permissions..."), 1) << row[0] << "\n" << out;
        EXPECT_TRUE(session.getMethodEx()) << row[0];
    }
}

TEST_F(Login, PermissionCheckThatFailsOnAHostWithTheServiceGrantsNoWriteAccess) {
    const char* rows[][2] = {
        {"answer of another type", R"({"auth_service": {"return_type": "uint32"}})"},
        {"CIM error from CheckPermissions",
         R"({"faults": [{"kind": "cim_error", "code": 1, "method": "CheckPermissions"}]})"},
        {"connection dropped in the answer",
         R"({"faults": [{"kind": "close", "method": "CheckPermissions"}]})"},
        {"answer that cannot be read",
         R"({"faults": [{"kind": "malformed", "method": "CheckPermissions"}]})"},
        {"listing the service fails",
         R"({"faults": [{"kind": "cim_error", "code": 2, "operation": "EnumerateInstances",
                         "class": "VMware_UserAuthorizationService"}]})"},
    };
    for (const auto& row : rows) {
        sim().reset();
        sim().configure(row[1]);
        CIMOMOperation session;
        EXPECT_EQ(login(session, "cimtest", "admin", simhost::ADMIN_PASSWORD), 2) << row[0] << "\n" << out;
        EXPECT_EQ(countPrefix(all, "Exception in checking user permissions..."), 1) << row[0] << "\n" << out;
        EXPECT_EQ(countLines(all, "No write permissions for this user"), 0) << row[0] << "\n" << out;
        // As for any result 2: no command-service detection.
        EXPECT_FALSE(session.getMethodEx()) << row[0];
        for (const minijson::Value& r : simhost::requestsOf(sim().requests(), "GetClass")) {
            EXPECT_NE(r.text("class"), "QORVEX_PravixCommandService") << row[0];
        }
    }
}

TEST_F(Login, UnreachableServerGivesThree) {
    CIMOMOperation session;
    EXPECT_EQ(
        login(session, "cimtest", "admin", simhost::ADMIN_PASSWORD, std::to_string(simhost::closedPort())), 3)
        << out;
    int connectLine = -1;
    for (int i = 0; i < static_cast<int>(all.size()); ++i) {
        if (all[static_cast<std::size_t>(i)].rfind("Connect Exception :: ", 0) == 0) connectLine = i;
    }
    EXPECT_GE(connectLine, 0) << out;
    EXPECT_EQ(indexOf(all, "Authenticate: connect failed"), connectLine + 1) << out;
    EXPECT_FALSE(session.getMethodEx());
}

// The connection is opened while the namespace probe runs, but every line keeps its place: the
// probe's lines first, then what opening the connection wrote (a first-use pin, or its failure),
// then the login's own.
TEST_F(Login, ConnectionLinesComeAfterTheProbesWhereverTheConnectionWasOpened) {
    const std::string unreachable = std::to_string(simhost::closedPort());
    struct Row {
        const char* name;
        const char* scenario;
        bool reachable;
        std::vector<std::string> prefixes;
    } rows[] = {
        {"found by SLP, pinned on first use", "{}", true,
         {"Initialise host name to ", "ret val = 0", "Trusting the certificate of "}},
        {"unknown to SLP, pinned on first use", R"({"slp": {"advertise": false}})", true,
         {"Initialise host name to ", "ret val = -1", "Trying with hostname ", "ret val = -1",
          "SLP does not find the server.", "Trusting the certificate of "}},
        {"unknown to SLP, no connection", R"({"slp": {"advertise": false}})", false,
         {"Initialise host name to ", "ret val = -1", "Trying with hostname ", "ret val = -1",
          "SLP does not find the server.", "Connect Exception :: ", "Authenticate: connect failed"}},
    };
    for (const Row& row : rows) {
        sim().reset();
        sim().configure(row.scenario);
        std::remove("known_servers");
        CIMOMOperation session;
        int result = login(session, "cimtest", "admin", simhost::ADMIN_PASSWORD,
                           row.reachable ? sim().portText() : unreachable);
        EXPECT_EQ(result, row.reachable ? 0 : 3) << row.name << "\n" << out;
        std::vector<std::string> raw;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) raw.push_back(line);
        ASSERT_GE(raw.size(), row.prefixes.size()) << row.name << "\n" << out;
        for (std::size_t i = 0; i < row.prefixes.size(); ++i) {
            EXPECT_EQ(raw[i].rfind(row.prefixes[i], 0), 0u) << row.name << ": line " << i << "\n" << out;
        }
    }
}

// 1 is a refusal from the host; a probe that got no answer at all is 3, as no connection is. Either
// way the reason follows "Authenticate Exception: ", and the probe is sent once.
TEST_F(Login, ACredentialsProbeRefusedGivesOneAndOneWithoutAnAnswerGivesThree) {
    const char* rows[][3] = {
        {"HTTP 401", R"({"kind": "unauthorized"})", "1"},
        {"another HTTP error", R"({"kind": "http_status", "status": 500})", "1"},
        {"a CIM error", R"({"kind": "cim_error", "code": 3})", "1"},
        {"an answer that is not CIM-XML", R"({"kind": "malformed"})", "1"},
        {"connection closed without an answer", R"({"kind": "close"})", "3"},
        {"answer cut in the middle", R"({"kind": "drop"})", "3"},
        {"answer shorter than its length", R"({"kind": "truncated"})", "3"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row[0]);
        sim().reset();
        std::string fault = row[1];
        fault.insert(fault.size() - 1, R"(, "operation": "GetClass", "class": "CIM_ManagedElement")");
        sim().configure(R"({"faults": [)" + fault + "]}");
        CIMOMOperation session;
        EXPECT_EQ(login(session, "cimtest", "admin", simhost::ADMIN_PASSWORD), std::stoi(row[2])) << out;
        std::string reason;
        for (const std::string& line : all) {
            if (line.rfind("Authenticate Exception: ", 0) == 0) reason = line.substr(24);
        }
        EXPECT_NE(reason, "") << out;
        EXPECT_EQ(countLines(all, "Authenticate: connect failed"), 0) << out;
        EXPECT_EQ(simhost::requestsOf(sim().requests(), "GetClass").size(), 1u);
        EXPECT_FALSE(session.getMethodEx());
    }
}

TEST_F(Login, CommandServicesFillTheSlotsOfTheirLibTypes) {
    struct Row {
        const char* description;
        const char* libTypes;
        const char* slots[4];  // LibType 0, 1, 2, 4
        int missingLines;
    } rows[] = {
        {"one of each", "[0, 1, 2, 4]", {"svc0", "svc1", "svc2", "svc3"}, 0},
        {"LibType 3 has no slot", "[3]", {"", "", "", ""}, 0},
        {"a later duplicate replaces the earlier", "[1, 1]", {"", "svc1", "", ""}, 0},
        {"a null LibType is skipped", "[2, null]", {"", "", "svc0", ""}, 0},
        {"a string LibType is skipped", R"([{"type": "string", "value": "1"}, 4])", {"", "", "", "svc1"}, 0},
        {"an instance without LibType is named and skipped", R"(["missing", 0])", {"svc1", "", "", ""}, 1},
    };
    const int slotTypes[4] = {0, 1, 2, 4};
    for (const Row& row : rows) {
        sim().reset();
        sim().configure(std::string(R"({"command_service": {"lib_types": )") + row.libTypes + "}}");
        CIMOMOperation session;
        ASSERT_EQ(login(session, "cimtest", "admin", simhost::ADMIN_PASSWORD), 0) << row.description << "\n"
                                                                                  << out;
        EXPECT_TRUE(session.getMethodEx()) << row.description;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(serviceName(session, slotTypes[i]), row.slots[i])
                << row.description << ", LibType " << slotTypes[i];
        }
        EXPECT_EQ(countPrefix(all, "LibType property not found in Instance: "), row.missingLines)
            << row.description;
        if (row.missingLines) {
            std::string line;
            for (const std::string& l : all) {
                if (l.rfind("LibType property not found in Instance: ", 0) == 0) line = l;
            }
            EXPECT_NE(line.find("svc0"), std::string::npos) << line;
        }
    }
}

TEST_F(Login, ALaterLoginSetsEveryReferenceFromItsOwnListing) {
    struct Row {
        const char* description;
        const char* change;
        const char* slots[4];  // LibType 0, 1, 2, 4
    } rows[] = {
        {"a listing without those LibTypes empties their slots",
         R"({"command_service": {"lib_types": [3, 1]}})",
         {"", "svc1", "", ""}},
        {"a listing that fails leaves nothing of the earlier one",
         R"({"faults": [{"kind": "cim_error", "code": 1, "operation": "EnumerateInstances",
                         "class": "QORVEX_PravixCommandService"}]})",
         {"", "", "", ""}},
    };
    const int slotTypes[4] = {0, 1, 2, 4};
    for (const Row& row : rows) {
        sim().reset();
        CIMOMOperation session;
        ASSERT_EQ(login(session, "cimtest", "admin", simhost::ADMIN_PASSWORD), 0) << out;
        ASSERT_EQ(serviceName(session, 0), "svc0");
        sim().configure(row.change);
        ASSERT_EQ(login(session, "cimtest", "admin", simhost::ADMIN_PASSWORD), 0) << row.description << "\n"
                                                                                  << out;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(serviceName(session, slotTypes[i]), row.slots[i])
                << row.description << ", LibType " << slotTypes[i];
        }
    }
}

TEST_F(Login, ALoginToAnotherServerKeepsNoReferenceOfTheFirstEvenWhenItFails) {
    CIMOMOperation session;
    ASSERT_EQ(login(session, "cimtest", "admin", simhost::ADMIN_PASSWORD), 0) << out;
    ASSERT_EQ(serviceName(session, 2), "svc2");
    // A failed login to the same server changes nothing ...
    EXPECT_EQ(login(session, "cimtest", "admin", "Wr0ng-Guess-9081"), 1) << out;
    EXPECT_EQ(serviceName(session, 2), "svc2");
    // ... one to another server leaves no path of the first.
    EXPECT_EQ(login(session, "", "admin", simhost::ADMIN_PASSWORD, std::to_string(simhost::closedPort())), 3)
        << out;
    for (int libType : {0, 1, 2, 4}) EXPECT_EQ(serviceName(session, libType), "") << libType;
}

TEST_F(Login, ServiceClassWithoutInvokeCommandExLeavesTheMethodOffAndTheReferencesAlone) {
    sim().configure(R"({"command_service": {"invoke_command_ex": false}})");
    CIMOMOperation session;
    CIMOMOperationTestAccess::setUseMethodEx(session, true);
    ASSERT_EQ(login(session, "cimtest", "admin", simhost::ADMIN_PASSWORD), 0) << out;
    EXPECT_FALSE(session.getMethodEx());
    EXPECT_EQ(serviceName(session, 0), "");
    for (const minijson::Value& r : simhost::requestsOf(sim().requests(), "EnumerateInstances")) {
        EXPECT_NE(r.text("class"), "QORVEX_PravixCommandService");
    }
}

}  // namespace
