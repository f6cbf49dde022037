// SPDX-License-Identifier: Apache-2.0
#include "cim/http/TrustStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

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

// Files edited by hand: white space around the fields, Windows line ends, blank lines, comments
// (a commented-out pin is not a pin), lines that are not entries.
TEST(TrustStore, ReadsHandEditedFiles) {
    struct Case {
        const char* name;
        const char* file;
    } cases[] = {
        {"not entries", "\n# comment\nhost-only\n[::1]:5989 sha256:AA\n"},
        {"stray white space", "  \t[::1]:5989   sha256:AA  \t\n"},
        {"CRLF", "# written elsewhere\r\n[::1]:5989 sha256:AA\r\n"},
        {"blank lines around", "\n\n   \n[::1]:5989 sha256:AA\n\n"},
        {"no final line end", "[::1]:5989 sha256:AA"},
        {"commented-out pin first", "# [::1]:5989 sha256:ZZ\n#[::1]:5989 sha256:ZZ\n[::1]:5989 sha256:AA\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cimtest::TempWorkDir dir;
        dir.writeFile("known_servers", c.file);
        EXPECT_EQ(checkKnownServer("known_servers", "[::1]:5989", "sha256:AA"), PinResult::Matched);
        EXPECT_EQ(dir.readFile("known_servers"), c.file);
        EXPECT_THROW(checkKnownServer("known_servers", "[::1]:5989", "sha256:BB"), cim::SSLException);
    }
}

// A file whose last line has no line end (edited by hand) gets the next pin on a line of its own.
TEST(TrustStore, AppendsOnALineOfItsOwn) {
    cimtest::TempWorkDir dir;
    dir.writeFile("known_servers", "127.0.0.1:5989 sha256:AA");
    testing::internal::CaptureStdout();
    EXPECT_EQ(checkKnownServer("known_servers", "10.0.0.1:5989", "sha256:BB"), PinResult::Recorded);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(dir.readFile("known_servers"), "127.0.0.1:5989 sha256:AA\n10.0.0.1:5989 sha256:BB\n");
    EXPECT_EQ(checkKnownServer("known_servers", "127.0.0.1:5989", "sha256:AA"), PinResult::Matched);
    EXPECT_EQ(checkKnownServer("known_servers", "10.0.0.1:5989", "sha256:BB"), PinResult::Matched);
}

TEST(TrustStore, VerifiedServersArePinnedAndTheirRenewalsReplaceThePin) {
    cimtest::TempWorkDir dir;
    dir.writeFile("known_servers",
                  "# pins\nother:5989 sha256:OO\n[fd00::5]:5989 sha256:AA\nlast:5989 sha256:LL");
    testing::internal::CaptureStdout();
    EXPECT_EQ(cim::http::pinVerifiedServer("known_servers", "new:5989", "sha256:NN"), PinResult::Recorded);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(cim::http::pinVerifiedServer("known_servers", "new:5989", "sha256:NN"), PinResult::Matched);

    testing::internal::CaptureStdout();
    EXPECT_EQ(cim::http::pinVerifiedServer("known_servers", "[fd00::5]:5989", "sha256:BB"),
              PinResult::Updated);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[fd00::5]:5989"), std::string::npos) << out;
    EXPECT_NE(out.find("sha256:AA to sha256:BB"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(
        dir.readFile("known_servers"),
        "# pins\nother:5989 sha256:OO\n[fd00::5]:5989 sha256:BB\nlast:5989 sha256:LL\nnew:5989 sha256:NN\n");
    // Once replaced, the old certificate is a changed one for the unverified path.
    EXPECT_THROW(checkKnownServer("known_servers", "[fd00::5]:5989", "sha256:AA"), cim::SSLException);
    EXPECT_FALSE(dir.exists("known_servers.new"));
}

TEST(TrustStore, ListsTheHostsOfTheRecordedServers) {
    cimtest::TempWorkDir dir;
    EXPECT_TRUE(cim::http::knownServerHosts("known_servers").empty());
    dir.writeFile("known_servers",
                  "# c\n10.0.0.5:5989 sha256:AA\n[fd00::5]:5989 sha256:BB\nesx1.example:5989 sha256:CC\n"
                  "10.0.0.5:15989 sha256:DD\nhost-only\n");
    EXPECT_EQ(cim::http::knownServerHosts("known_servers"),
              (std::vector<std::string>{"10.0.0.5", "fd00::5", "esx1.example"}));
    auto entries = cim::http::readKnownServers("known_servers");
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[1].hostPort, "[fd00::5]:5989");
    EXPECT_EQ(entries[1].fingerprint, "sha256:BB");
}

// A file that exists but cannot be read: the server is refused, nothing is appended, and the
// host list is empty rather than an error.
TEST(TrustStore, UnreadableFileRefusesTheServer) {
    cimtest::TempWorkDir dir;
    std::filesystem::create_directory(dir.path() + "/known_servers");
    try {
        checkKnownServer("known_servers", "127.0.0.1:5989", "sha256:AA");
        FAIL() << "a server was accepted although its pins could not be read";
    } catch (const cim::SSLException& e) {
        EXPECT_NE(e.getMessage().str().find("cannot read known_servers"), std::string::npos)
            << e.getMessage().str();
    }
    EXPECT_THROW(cim::http::pinVerifiedServer("known_servers", "127.0.0.1:5989", "sha256:AA"),
                 cim::SSLException);
    EXPECT_TRUE(cim::http::knownServerHosts("known_servers").empty());
}

TEST(TrustStore, UnwritableFileRefusesTheServer) {
    cimtest::TempWorkDir dir;
    // A directory on the way to the file: it can be neither read nor appended to.
    EXPECT_THROW(checkKnownServer("missing/known_servers", "127.0.0.1:5989", "sha256:AA"), cim::SSLException);
}

}  // namespace
