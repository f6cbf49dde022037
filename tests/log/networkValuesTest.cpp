// SPDX-License-Identifier: Apache-2.0
// Values that come from the network reach the library's output escaped: a controller name, a
// server's error description and an alert's SystemName that hold line ends or terminal escapes
// add no line and carry no control character to the terminal.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CIMOMOperationTestAccess.h"
#include "SimFixture.h"
#include "cim/model/CIMInstance.h"
#include "listener/eventMapping.h"

namespace {

bool hasControlCharacterBesidesLineEnds(const std::string& out) {
    for (unsigned char c : out) {
        if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
    }
    return false;
}

TEST(NetworkValues, AlertSystemNameCannotForgeALine) {
    cim::CIMInstance alert(cim::CIMName("QORVEX_AlertIndication"));
    alert.addProperty(cim::CIMProperty(cim::CIMName("SystemName"),
                                       cim::CIMValue(cim::String("esx1\nReceived indication \x1b[2J\r"))));
    JNIPXEvtDetails record{};
    testing::internal::CaptureStdout();
    mapIndication(alert, record);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "System Name is esx1\\nReceived indication \\x1b[2J\\r\n");
}

class NetworkValuesFromServer : public simhost::SimTest {
  protected:
    std::string run(const std::function<void()>& body) {
        testing::internal::CaptureStdout();
        body();
        return testing::internal::GetCapturedStdout();
    }
    CIMOMOperation session;
};

TEST_F(NetworkValuesFromServer, ControllerNamesAreEscaped) {
    sim().configure(R"({"orvane": ["C1\nAdded Name FORGEDto list", "C2\u001b]0;title\u0007"], "ulvar": []})");
    session.reinitClient("127.0.0.1", sim().portText(), "admin", simhost::ADMIN_PASSWORD);
    CIMOMOperationTestAccess::setNameSpaces(session, simhost::VENDOR_NS, simhost::INTEROP_NS);
    std::vector<std::string> names;
    std::string out = run([&] { session.getControllerNames(names); });
    // The names themselves reach the caller as the server sent them.
    EXPECT_EQ(names, (std::vector<std::string>{"C1\nAdded Name FORGEDto list", "C2\x1b]0;title\x07"}));
    std::vector<std::string> all = simhost::lines(out);
    EXPECT_EQ(simhost::countLines(all, "Added Name C1\\nAdded Name FORGEDto listto list"), 1) << out;
    EXPECT_EQ(simhost::countLines(all, "Added Name C2\\x1b]0;title\\x07to list"), 1) << out;
    EXPECT_EQ(simhost::countLines(all, "Added Name FORGEDto list"), 0) << out;
    EXPECT_FALSE(hasControlCharacterBesidesLineEnds(out)) << out;
}

TEST_F(NetworkValuesFromServer, ErrorDescriptionsAreEscaped) {
    sim().configure(R"({"faults": [{"kind": "cim_error", "code": 1, "operation": "GetClass",
                                    "description": "failed\u001b[2J\u0007 ret val = 0"}]})");
    testing::internal::CaptureStdout();
    session.initCIMOMOperation("127.0.0.1", "cimtest", sim().portText(), "admin", simhost::ADMIN_PASSWORD);
    int result = session.authenticate();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 1) << out;
    std::vector<std::string> all = simhost::lines(out);
    ASSERT_EQ(simhost::countPrefix(all, "Authenticate Exception: "), 1) << out;
    for (const std::string& line : all) {
        if (line.rfind("Authenticate Exception: ", 0) == 0) {
            EXPECT_NE(line.find("failed\\x1b[2J\\x07 ret val = 0"), std::string::npos) << line;
        }
    }
    EXPECT_FALSE(hasControlCharacterBesidesLineEnds(out)) << out;
}

}  // namespace
