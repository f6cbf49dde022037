// SPDX-License-Identifier: Apache-2.0
#include "cim/http/TrustStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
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
    // Nothing is left of the rewrite but the file (and the lock's file).
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"known_servers", "known_servers.lock"}));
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

// Where the rewritten file is made: under a name of its own that nothing else can hold. A link
// left (or planted) at a fixed name would have the pins written into whatever it points at.
TEST(TrustStore, ARewriteWritesIntoAFileOfItsOwnAndKeepsThePermissions) {
    cimtest::TempWorkDir dir;
    dir.writeFile("known_servers", "a:1 sha256:AA\n");
    ::chmod("known_servers", 0644);
    dir.writeFile("victim", "not a pin file\n");
    std::filesystem::create_symlink("victim", dir.path() + "/known_servers.new");
    testing::internal::CaptureStdout();
    EXPECT_EQ(cim::http::pinVerifiedServer("known_servers", "a:1", "sha256:A2"), PinResult::Updated);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(dir.readFile("known_servers"), "a:1 sha256:A2\n");
    EXPECT_EQ(dir.readFile("victim"), "not a pin file\n");
    struct stat st {};
    ASSERT_EQ(::stat("known_servers", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Where no lock can be made the pins are still read and matched; only a change is refused.
TEST(TrustStore, WithoutItsLockThePinsAreReadButNotChanged) {
    cimtest::TempWorkDir dir;
    dir.writeFile("known_servers", "a:1 sha256:AA\n");
    std::filesystem::create_directory(dir.path() + "/known_servers.lock");
    EXPECT_EQ(checkKnownServer("known_servers", "a:1", "sha256:AA"), PinResult::Matched);
    EXPECT_EQ(cim::http::pinVerifiedServer("known_servers", "a:1", "sha256:AA"), PinResult::Matched);
    EXPECT_THROW(checkKnownServer("known_servers", "a:1", "sha256:BB"), cim::SSLException);
    try {
        checkKnownServer("known_servers", "b:1", "sha256:BB");
        FAIL() << "recorded without the lock";
    } catch (const cim::SSLException& e) {
        EXPECT_NE(e.getMessage().str().find("cannot record the certificate of b:1 in known_servers: cannot lock "
                                            "known_servers.lock"),
                  std::string::npos)
            << e.getMessage().str();
    }
    EXPECT_THROW(cim::http::pinVerifiedServer("known_servers", "a:1", "sha256:A2"), cim::SSLException);
    EXPECT_EQ(dir.readFile("known_servers"), "a:1 sha256:AA\n");
}

// The write end of a pipe on which slowRename says that it has begun.
int renameStarted = -1;

// A rename that takes its time: it says when it starts, then waits long enough for another
// process to try its own change of the file meanwhile.
int slowRename(const char* from, const char* to) {
    const char started = 'r';
    if (::write(renameStarted, &started, 1) != 1) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return ::rename(from, to);
}

// Two consoles in one working directory: while one process replaces a pin (its rename slowed
// down), the other records or replaces another. Both changes are in the file afterwards.
TEST(TrustStore, ChangesFromTwoProcessesAtOnceAreBothKept) {
    struct Case {
        const char* description;
        std::string pins;
        std::function<void()> otherChange;  // made by this process while the child renames
        std::string after;
    };
    const Case cases[] = {
        {"a first use recorded while a pin is replaced", "a:1 sha256:AA\n",
         [] { checkKnownServer("known_servers", "b:1", "sha256:BB"); }, "a:1 sha256:A2\nb:1 sha256:BB\n"},
        {"a verified server pinned while a pin is replaced", "a:1 sha256:AA\n",
         [] { cim::http::pinVerifiedServer("known_servers", "b:1", "sha256:BB"); },
         "a:1 sha256:A2\nb:1 sha256:BB\n"},
        {"two pins replaced at once", "a:1 sha256:AA\nb:1 sha256:BB\n",
         [] { cim::http::pinVerifiedServer("known_servers", "b:1", "sha256:B2"); },
         "a:1 sha256:A2\nb:1 sha256:B2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        cimtest::TempWorkDir dir;
        dir.writeFile("known_servers", c.pins);
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeFds[0]);
            renameStarted = pipeFds[1];
            cim::http::setPinsRenameForTesting(slowRename);
            int status = 0;
            try {
                cim::http::pinVerifiedServer("known_servers", "a:1", "sha256:A2");
            } catch (...) {
                status = 1;
            }
            std::fflush(nullptr);
            ::_exit(status);
        }
        ::close(pipeFds[1]);
        char started = 0;
        EXPECT_EQ(::read(pipeFds[0], &started, 1), 1);
        ::close(pipeFds[0]);
        testing::internal::CaptureStdout();
        EXPECT_NO_THROW(c.otherChange());
        testing::internal::GetCapturedStdout();
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's replacement failed";
        EXPECT_EQ(dir.readFile("known_servers"), c.after);
    }
}

}  // namespace
