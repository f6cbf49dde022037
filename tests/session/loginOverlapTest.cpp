// SPDX-License-Identifier: Apache-2.0
// The login's first steps run on a helper thread beside the namespace probe. What must hold
// whatever happens meanwhile: a failure beyond the library's own (no memory) in either thread
// reaches the caller as it would without the helper, never ends the process; and the lines the
// helper's steps wrote are written once, in their place, even when the process exits while the
// probe still runs. Each case runs in a child process (a death test), forked before this program
// has made any thread of its own, against the suite's simulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <thread>

#include "SimFixture.h"
#include "session/CIMOMOperation.h"

namespace {

// Where one allocation is made to fail: the first that the probe's thread (the test's thread)
// makes once the helper thread has begun, or the first that the helper makes.
enum class FailOn { nothing, probe, helper };
std::atomic<FailOn> gFailOn{FailOn::nothing};
std::atomic<bool> gHelperBegun{false};
std::atomic<bool> gFailedOnce{false};
std::thread::id gProbeThread;

bool failThisAllocation() {
    const FailOn mode = gFailOn.load();
    if (mode == FailOn::nothing) return false;
    if (std::this_thread::get_id() != gProbeThread) {
        gHelperBegun = true;
        return mode == FailOn::helper && !gFailedOnce.exchange(true);
    }
    return mode == FailOn::probe && gHelperBegun && !gFailedOnce.exchange(true);
}

void arm(FailOn mode) {
    gProbeThread = std::this_thread::get_id();
    gFailOn = mode;
}

}  // namespace

// Every allocation of the program goes through these (the array forms call them). They take
// their memory from malloc, which GCC takes for a mismatch with the delete they replace.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (failThisAllocation()) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (failThisAllocation()) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

// The exit case ends the process while the login's helper thread, done, still waits for the call
// that made it to join it: that is what the case is about, not a thread left behind.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
    return "report_thread_leaks=0";
}

namespace {

using testing::HasSubstr;

// Matches an output holding each text, in this order.
testing::Matcher<const std::string&> inOrder(std::vector<std::string> texts) {
    return testing::Truly([texts](const std::string& out) {
        std::size_t at = 0;
        for (const std::string& text : texts) {
            at = out.find(text, at);
            if (at == std::string::npos) return false;
            at += text.size();
        }
        return true;
    });
}

class LoginOverlapDeathTest : public simhost::SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        GTEST_FLAG_SET(death_test_style, "fast");
        // Each child pins the certificate on first use, with its line.
        std::remove("known_servers");
    }

};

// The session's lines go where the death test reads.
void outputToStderr() { dup2(STDERR_FILENO, STDOUT_FILENO); }

void probeFailsWhileTheHelperRuns(const std::string& port) {
    outputToStderr();
    CIMOMOperation session;
    arm(FailOn::probe);
    try {
        session.initCIMOMOperation("127.0.0.1", "", port, "admin", simhost::ADMIN_PASSWORD);
    } catch (const std::bad_alloc&) {
        gFailOn = FailOn::nothing;
        std::fputs("initCIMOMOperation threw std::bad_alloc\n", stderr);
        std::_Exit(gFailedOnce ? 0 : 2);
    }
    std::_Exit(1);
}

void helperFailsWhileTheProbeRuns(const std::string& port) {
    outputToStderr();
    CIMOMOperation session;
    arm(FailOn::helper);
    session.initCIMOMOperation("127.0.0.1", "", port, "admin", simhost::ADMIN_PASSWORD);
    try {
        session.authenticate();
    } catch (const std::bad_alloc&) {
        gFailOn = FailOn::nothing;
        std::fputs("authenticate threw std::bad_alloc\n", stderr);
        std::_Exit(gFailedOnce ? 0 : 2);
    }
    std::_Exit(1);
}

void exitWhileTheProbeRuns(const std::string& port) {
    outputToStderr();
    std::thread([port] {
        std::lock_guard call(gCIMOMOpObj.callLock());
        gCIMOMOpObj.initCIMOMOperation("127.0.0.1", "", port, "admin", simhost::ADMIN_PASSWORD);
        gCIMOMOpObj.authenticate();
    }).detach();
    // The helper's steps are done (their first-use pin recorded) long before the probe, which
    // SLP does not answer, has waited out its rounds.
    for (int i = 0; i < 500 && !std::filesystem::exists("known_servers"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::exit(0);
}

// Without the helper, a failure in the probe ended the call through the entry's last resort;
// it still does, after the helper has ended and with what its steps wrote. (SLP does not answer:
// the probe waits out its rounds, and its first allocation after them fails.)
TEST_F(LoginOverlapDeathTest, AFailureInTheProbeReachesTheCallerAfterTheHelpersLines) {
    sim().configure(R"({"slp": {"advertise": false}})");
    EXPECT_EXIT(probeFailsWhileTheHelperRuns(sim().portText()), testing::ExitedWithCode(0),
                inOrder({"Initialise host name to \n", "Trusting the certificate of 127.0.0.1:" + sim().portText(),
                         "initCIMOMOperation threw std::bad_alloc\n"}));
}

// A failure in the helper's steps is thrown by authenticate, where those steps used to run, after
// the probe's lines.
TEST_F(LoginOverlapDeathTest, AFailureInTheHelperIsThrownByAuthenticateAfterTheProbesLines) {
    EXPECT_EXIT(helperFailsWhileTheProbeRuns(sim().portText()), testing::ExitedWithCode(0),
                inOrder({"Initialise host name to \n", "ret val = 0\n", "authenticate threw std::bad_alloc\n"}));
}

// The process exits while the probe still waits: the certificate the helper pinned on first use
// is in known_servers, and so its line is in the output, once.
TEST_F(LoginOverlapDeathTest, AnExitDuringTheProbeStillWritesTheHelpersLinesOnce) {
    sim().configure(R"({"slp": {"advertise": false}})");
    const std::string pinLine = "Trusting the certificate of 127.0.0.1:" + sim().portText() + " on first use";
    EXPECT_EXIT(exitWhileTheProbeRuns(sim().portText()), testing::ExitedWithCode(0),
                testing::AllOf(inOrder({"Initialise host name to \n", pinLine}),
                               testing::Not(inOrder({pinLine, pinLine})),
                               testing::Not(HasSubstr("ret val = "))));
    EXPECT_TRUE(std::filesystem::exists("known_servers"));
}

}  // namespace
