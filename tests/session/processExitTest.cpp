// SPDX-License-Identifier: Apache-2.0
// The process ends (the JVM's exit runs the library's static destructors) while a console thread
// is still inside a session call waiting for its host: the exit must be clean.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "session/CIMOMOperation.h"

namespace {

// A port that takes connections (the kernel completes them) but never answers: a TLS handshake to
// it waits for the request time-out.
int silentListener(std::uint16_t& port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) return -1;
    socklen_t length = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    port = ntohs(addr.sin_port);
    return fd;
}

void exitWhileASessionCallWaits() {
    // The session's lines go where the death test reads.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    std::uint16_t port = 0;
    if (silentListener(port) < 0) std::_Exit(3);
    std::thread([port] {
        gCIMOMOpObj.reinitClient("127.0.0.1", std::to_string(port), "admin", "Exit-Test-Secret-1");
        gCIMOMOpObj.authenticate();
    }).detach();
    // Long enough for the call to be inside its handshake.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::exit(0);
}

TEST(ProcessExitDeathTest, ExitWhileACallWaitsForItsHostIsClean) {
    // Each child is forked where the statement runs: it does not run this test again from the
    // start, so the working directory and its certificate are made once, by this process. It has
    // no thread of its own before the statement.
    GTEST_FLAG_SET(death_test_style, "fast");
    auto dir = std::filesystem::temp_directory_path() / ("cimplugin-exit-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    ASSERT_EQ(std::system("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=exit-test "
                          "-keyout server.key -out server.cert >/dev/null 2>&1"),
              0);
    for (int run = 0; run < 20; ++run) {
        // The waiting call must still be waiting when the process ends: had the exit torn down the
        // session under it, it would go on with a cancelled connection, on destroyed objects.
        EXPECT_EXIT(exitWhileASessionCallWaits(), testing::ExitedWithCode(0),
                    testing::Not(testing::HasSubstr("Connect Exception")))
            << "run " << run;
    }
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(dir);
}

}  // namespace
