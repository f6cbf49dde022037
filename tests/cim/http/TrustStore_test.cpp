#include "cim/http/TrustStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "TlsTestServer.h"
#include "cim/Exception.h"

namespace {

using cim::http::checkKnownServer;
using cim::http::PinResult;

TEST(TrustStore, FingerprintIsUpperCaseHexPairs) {
    // SHA-256 of the empty string.
    EXPECT_EQ(cim::http::fingerprintSha256(""),
              "sha256:E3:B0:C4:42:98:FC:1C:14:9A:FB:F4:C8:99:6F:B9:24:27:AE:41:E4:64:9B:93:4C:A4:95:99:1B:78:52:B8:55");
}

TEST(TrustStore, RecordsFirstUseThenMatchesAndRefusesAChange) {
    cimtest::TempWorkDir dir;
    testing::internal::CaptureStdout();
    EXPECT_EQ(checkKnownServer("known_servers", "127.0.0.1:5989", "sha256:AA"), PinResult::Recorded);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("127.0.0.1:5989"), std::string::npos);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_EQ(dir.readFile("known_servers"), "127.0.0.1:5989 sha256:AA\n");

    EXPECT_EQ(checkKnownServer("known_servers", "127.0.0.1:5989", "sha256:AA"), PinResult::Matched);
    // Another port of the same address is another server.
    EXPECT_EQ(checkKnownServer("known_servers", "127.0.0.1:5990", "sha256:BB"), PinResult::Recorded);
    try {
        checkKnownServer("known_servers", "127.0.0.1:5989", "sha256:CC");
        FAIL() << "a changed certificate was accepted";
    } catch (const cim::SSLException& e) {
        const std::string& message = e.getMessage().str();
        EXPECT_NE(message.find("127.0.0.1:5989"), std::string::npos) << message;
        EXPECT_NE(message.find("sha256:AA"), std::string::npos) << message;
        EXPECT_NE(message.find("sha256:CC"), std::string::npos) << message;
        EXPECT_NE(message.find("remove the line"), std::string::npos) << message;
    }
    EXPECT_EQ(dir.readFile("known_servers"), "127.0.0.1:5989 sha256:AA\n127.0.0.1:5990 sha256:BB\n");
}

TEST(TrustStore, IgnoresLinesThatAreNotEntries) {
    cimtest::TempWorkDir dir;
    dir.writeFile("known_servers", "\n# comment\nhost-only\n[::1]:5989 sha256:AA\n");
    EXPECT_EQ(checkKnownServer("known_servers", "[::1]:5989", "sha256:AA"), PinResult::Matched);
}

TEST(TrustStore, UnwritableFileRefusesTheServer) {
    cimtest::TempWorkDir dir;
    // A directory in place of the file: it can be neither read nor appended to.
    std::filesystem::create_directory(dir.path() + "/known_servers");
    EXPECT_THROW(checkKnownServer("known_servers", "127.0.0.1:5989", "sha256:AA"), cim::SSLException);
}

}  // namespace
