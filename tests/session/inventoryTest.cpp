// SPDX-License-Identifier: Apache-2.0
// The controller list against the simulator: both families in the server's order, failures of
// one family, duplicates, null names, and a server that cannot be reached.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CIMOMOperationTestAccess.h"
#include "SimFixture.h"

namespace {

using simhost::countLines;

class Inventory : public simhost::SimTest {
  protected:
    void SetUp() override {
        simhost::SimTest::SetUp();
        if (IsSkipped()) return;
        session.reinitClient("127.0.0.1", sim().portText(), "admin", simhost::ADMIN_PASSWORD);
        CIMOMOperationTestAccess::setNameSpaces(session, simhost::VENDOR_NS, simhost::INTEROP_NS);
    }

    std::vector<std::string> list(std::vector<std::string> names = {}) {
        testing::internal::CaptureStdout();
        session.getControllerNames(names);
        out = testing::internal::GetCapturedStdout();
        all = simhost::lines(out);
        return names;
    }

    CIMOMOperation session;
    std::string out;
    std::vector<std::string> all;
};

TEST_F(Inventory, ListsOrvaneThenUlvarInTheServersOrderWithTheirLines) {
    sim().configure(R"({"orvane": ["C1", "C0"], "ulvar": ["U0"]})");
    EXPECT_EQ(list(), (std::vector<std::string>{"C1", "C0", "U0"}));
    const std::vector<std::string> expected = {
        "Inside getControllerNames ", "Find OV controllers ", "Added Name C1to list",
        "Added Name C0to list",       "Find UV controllers ", "Added Name U0to list",
    };
    EXPECT_EQ(all, expected) << out;
    std::vector<minijson::Value> reqs = sim().requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(simhost::classesOf(reqs),
              (std::vector<std::string>{"QORVEX_OrvaneHBA", "QORVEX_UlvarController"}));
    for (const minijson::Value& r : reqs) {
        EXPECT_EQ(r.text("namespace"), simhost::VENDOR_NS);
        EXPECT_TRUE(r["flags"]["DeepInheritance"].boolean());
        EXPECT_FALSE(r["flags"]["IncludeQualifiers"].boolean());
        EXPECT_FALSE(r.has("property_list"));
    }
}

TEST_F(Inventory, ServerContentsGiveTheirLists) {
    struct Row {
        const char* description;
        const char* scenario;
        std::vector<std::string> names;
        int ovFailures;
        int uvFailures;
    } rows[] = {
        {"no controllers at all", R"({"orvane": [], "ulvar": []})", {}, 0, 0},
        {"no Ulvar class", R"({"ulvar": null})", {"C0", "C1"}, 0, 1},
        {"no Orvane class", R"({"orvane": null})", {"U0"}, 1, 0},
        {"duplicates are kept", R"({"orvane": ["C0", "C0"], "ulvar": ["C0"]})", {"C0", "C0", "C0"}, 0, 0},
        {"a null name reads as empty", R"({"orvane": [null, "C1"]})", {"", "C1", "U0"}, 0, 0},
        {"an Orvane enumeration the server fails",
         R"({"faults": [{"kind": "cim_error", "code": 1, "operation": "EnumerateInstances", "class": "QORVEX_OrvaneHBA"}]})",
         {"U0"},
         1,
         0},
    };
    for (const Row& row : rows) {
        sim().reset();
        sim().configure(row.scenario);
        EXPECT_EQ(list(), row.names) << row.description;
        EXPECT_EQ(countLines(all, "Exception in getting OV instances "), row.ovFailures)
            << row.description << "\n"
            << out;
        EXPECT_EQ(countLines(all, "Exception in getting UV instances "), row.uvFailures)
            << row.description << "\n"
            << out;
    }
}

TEST_F(Inventory, SecondCallReturnsTheSameListNotADoubledOne) {
    std::vector<std::string> first = list();
    EXPECT_EQ(list(first), first);
    EXPECT_EQ(first, (std::vector<std::string>{"C0", "C1", "U0"}));
}

TEST_F(Inventory, UnreachableServerEmptiesTheListAndNamesBothFamilies) {
    session.reinitClient("127.0.0.1", std::to_string(simhost::closedPort()), "admin",
                         simhost::ADMIN_PASSWORD);
    EXPECT_TRUE(list({"stale"}).empty());
    EXPECT_EQ(simhost::countPrefix(all, "Connect Exception :: "), 1) << out;
    EXPECT_EQ(countLines(all, "Exception in getting OV instances "), 1) << out;
    EXPECT_EQ(countLines(all, "Exception in getting UV instances "), 1) << out;
}

}  // namespace
