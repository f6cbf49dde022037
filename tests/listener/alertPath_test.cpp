// SPDX-License-Identifier: Apache-2.0
// The alert path with the real hand-off: indications posted to the listener on port 5990 from
// several connections at once reach a delivery loop (standing in for the Java callback thread)
// exactly once each, also while idle connections and malformed requests arrive; while the hand-off
// is stopped each is answered as not delivered, and delivered again once a loop runs again; a
// callback that stops the listener returns. Runs inside a network namespace of its own
// (tests/netns/run.sh), as one process whose cases share the listener and the hand-off.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "exportTraffic.h"
#include "handoff/eventHandoff.h"
#include "listener/KivoListener.h"
#include "listener/ov.h"
#include "scratchWorkDir.h"

namespace {

constexpr unsigned short PORT = 5990;

// What the delivery loop received, by sequence number.
class Delivered {
  public:
    void reset(std::uint32_t count) {
        std::lock_guard<std::mutex> lock(_mutex);
        _seen.assign(static_cast<std::size_t>(count) + 1, 0);
        _total = 0;
        _foreign = 0;
    }
    void add(const unsigned char* record) {
        U32 seq;
        std::memcpy(&seq, record + 68, sizeof seq);
        std::lock_guard<std::mutex> lock(_mutex);
        ++_total;
        if (seq > 0 && seq < _seen.size()) {
            ++_seen[seq];
        } else {
            ++_foreign;
        }
    }
    std::uint64_t total() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _total;
    }
    // Empty when 1..count each came once and nothing else came.
    std::string problems() {
        std::lock_guard<std::mutex> lock(_mutex);
        std::string text;
        for (std::size_t seq = 1; seq < _seen.size(); ++seq) {
            if (_seen[seq] != 1) text += " seq " + std::to_string(seq) + " x" + std::to_string(_seen[seq]);
            if (text.size() > 200) break;
        }
        if (_foreign > 0) text += " and " + std::to_string(_foreign) + " records with another seq";
        return text;
    }

  private:
    std::mutex _mutex;
    std::vector<unsigned> _seen;
    std::uint64_t _total = 0;
    std::uint64_t _foreign = 0;
};

Delivered gDelivered;

// The console's callback thread: a delivery loop on a thread of its own, every record it takes
// counted in gDelivered, then notify (pluginCallback's part) run.
class CallbackThread {
  public:
    // After initCIMPlugin (init), records wait for the loop until it runs; without it, they are
    // answered as not delivered until then.
    void start(std::function<void()> notify = [] {}, bool init = true) {
        if (init) {
            ASSERT_TRUE(initHandoff());
        }
        _thread = std::thread([notify] {
            runDeliveryLoop(
                [](const unsigned char* r) {
                    gDelivered.add(r);
                    return true;
                },
                notify);
        });
    }
    // stopCallbackThread, then the thread's end.
    void stop() {
        stopHandoff();
        if (_thread.joinable()) _thread.join();
    }

  private:
    std::thread _thread;
};

CallbackThread gCallbackThread;

// The hand-off and the listener for the whole run, as the console sets them up.
class AlertPathEnvironment : public testing::Environment {
  public:
    void SetUp() override {
        // The senders are this machine's loopback: accepted as a managed host would be.
        _workDir.emplace().write("alert_senders", "127.0.0.1\n");
        gCallbackThread.start();
        KivoListener::start();
    }
    void TearDown() override {
        KivoListener::stop();
        gCallbackThread.stop();
        _workDir.reset();
    }

  private:
    std::optional<ScratchWorkDir> _workDir;
};

const testing::Environment* const gEnvironment = testing::AddGlobalTestEnvironment(new AlertPathEnvironment);

class AlertPath : public testing::Test {
  protected:
    void SetUp() override { testing::internal::CaptureStdout(); }
    void TearDown() override {
        if (!_taken) testing::internal::GetCapturedStdout();
    }
    std::string output() {
        _taken = true;
        return testing::internal::GetCapturedStdout();
    }

  private:
    bool _taken = false;
};

// Lines of text that are not exactly one of the two the listener writes per indication, and how
// many of those there are.
std::string foreignLines(const std::string& text, std::size_t& received, std::size_t& systemName) {
    std::string foreign;
    received = systemName = 0;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        if (line == "Received indication ") {
            ++received;
        } else if (line == "System Name is hostsim") {
            ++systemName;
        } else if (foreign.size() < 300) {
            foreign += "[" + line + "]";
        }
    }
    if (start < text.size()) foreign += "[unterminated: " + text.substr(start, 100) + "]";
    return foreign;
}

// Fails the run, instead of hanging it, when done has not come true within a minute.
void expectSoon(const std::atomic<bool>& done, const char* what) {
    for (int i = 0; i < 60000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!done) {
        // Standard output may be captured by the case: say it where it is seen.
        std::fprintf(stderr, "never happened: %s\n", what);
        ADD_FAILURE() << "never happened: " << what;
        std::fflush(nullptr);
        _exit(1);
    }
}

TEST_F(AlertPath, BurstOverEightConnectionsDeliversEachIndicationOnceWithWholeLogLines) {
    const std::uint32_t count = 3000;
    gDelivered.reset(count);
    exporttest::BurstResult r = exporttest::runBurst(PORT, exporttest::alertRequests(count), 8);
    EXPECT_EQ(r.ok, count);
    EXPECT_EQ(r.failed, 0u);
    EXPECT_EQ(gDelivered.total(), count);
    EXPECT_EQ(gDelivered.problems(), "");
    // The listener's threads write at the same time; every line must still come out whole.
    std::size_t received, systemName;
    EXPECT_EQ(foreignLines(output(), received, systemName), "");
    EXPECT_EQ(received, count);
    EXPECT_EQ(systemName, count);
}

TEST_F(AlertPath, IdleConnectionsAndMalformedRequestsTakeNothingFromABurst) {
    const std::uint32_t count = 3000;
    gDelivered.reset(count);
    const std::vector<std::string> requests = exporttest::alertRequests(count);
    std::atomic<std::uint64_t> answered{0};
    exporttest::BurstResult r;
    std::thread burst([&] { r = exporttest::runBurst(PORT, requests, 8, &answered); });
    // Once the senders are connected and under way: malformed requests, then idle connections too.
    while (answered.load() < 300) std::this_thread::yield();
    {
        exporttest::MalformedStream malformed(PORT);
        // A few of them answered (so they reached the parser), then the idle connections.
        while (malformed.answered() < 5) std::this_thread::yield();
        exporttest::IdleConnections idle(PORT, 200);
        burst.join();
    }
    EXPECT_EQ(r.ok, count);
    EXPECT_EQ(r.failed, 0u);
    EXPECT_EQ(gDelivered.total(), count);
    EXPECT_EQ(gDelivered.problems(), "");
}

TEST_F(AlertPath, OtherClassesAndWrongTypesAreNotDelivered) {
    gDelivered.reset(3);
    exporttest::ExportConnection connection(PORT);
    std::string wrongType = exporttest::alertBody(2);
    std::string from = "<PROPERTY NAME=\"CtrlId\" TYPE=\"uint32\"><VALUE>0</VALUE>";
    wrongType.replace(wrongType.find(from), from.size(),
                      "<PROPERTY NAME=\"CtrlId\" TYPE=\"string\"><VALUE>0</VALUE>");

    exporttest::Answer other =
        connection.send(exporttest::exportRequest(exporttest::alertBody(1, "CIM_AlertIndication")));
    exporttest::Answer refused = connection.send(exporttest::exportRequest(wrongType));
    exporttest::Answer accepted =
        connection.send(exporttest::exportRequest(exporttest::alertBody(3, "qorvex_alertINDICATION")));

    EXPECT_EQ(other.status, 200u);
    EXPECT_EQ(other.body.find("<ERROR"), std::string::npos) << other.body;
    EXPECT_EQ(refused.status, 200u);
    EXPECT_NE(refused.body.find("<ERROR"), std::string::npos) << refused.body;
    EXPECT_EQ(accepted.status, 200u);
    EXPECT_EQ(gDelivered.total(), 1u);
    gDelivered.reset(0);
}

// The console turns its alerts off (stopCallbackThread) and on again (a new callback thread).
TEST_F(AlertPath, WhileTheHandoffIsStoppedIndicationsAreAnsweredAsNotDeliveredAndAfterARestartDelivered) {
    gCallbackThread.stop();
    gDelivered.reset(0);
    exporttest::BurstResult r = exporttest::runBurst(PORT, exporttest::alertRequests(200), 8);
    EXPECT_EQ(r.ok, 0u);
    EXPECT_EQ(r.failed, 200u);
    EXPECT_EQ(gDelivered.total(), 0u);
    // Answered as not delivered, so that the host sends them again; and at once: none of the
    // listener's threads is left waiting for a taker, so many more at once, each on a connection
    // of its own, are all answered too.
    std::vector<std::string> more = exporttest::alertRequests(32);
    std::vector<std::thread> senders;
    std::atomic<unsigned> unavailable{0};
    for (std::size_t seq = 1; seq < more.size(); ++seq) {
        senders.emplace_back([&, seq] {
            exporttest::ExportConnection connection(PORT);
            exporttest::Answer answer = connection.send(more[seq]);
            if (answer.status == 503 && answer.body.find("<EXPMETHODRESPONSE") == std::string::npos) ++unavailable;
        });
    }
    for (std::thread& t : senders) t.join();
    EXPECT_EQ(unavailable.load(), 32u);
    EXPECT_EQ(gDelivered.total(), 0u);

    // Alerts on again, without initCIMPlugin: taken once the new thread has reached the library,
    // answered as not delivered until then.
    gCallbackThread.start([] {}, false);
    std::atomic<bool> taken{false};
    std::thread probe([&] {
        exporttest::ExportConnection connection(PORT);
        for (int i = 0; i < 60000; ++i) {
            if (connection.send(exporttest::exportRequest(exporttest::alertBody(1))).status == 200) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        taken = true;
    });
    expectSoon(taken, "an alert was taken after the restart");
    probe.join();
    const std::uint32_t count = 300;
    gDelivered.reset(count);
    r = exporttest::runBurst(PORT, exporttest::alertRequests(count), 8);
    EXPECT_EQ(r.ok, count);
    EXPECT_EQ(gDelivered.problems(), "");
}

// pluginCallback stops the listener (alone, or while another Java thread stops it too): the stop
// returns, the listener is stopped, and a later start works.
TEST_F(AlertPath, StoppingTheListenerFromInsideTheCallbackReturns) {
    for (bool alsoElsewhere : {false, true}) {
        SCOPED_TRACE(alsoElsewhere ? "another thread stops it at the same time" : "the callback alone stops it");
        gCallbackThread.stop();
        gDelivered.reset(1);
        std::atomic<bool> inCallback{false}, returned{false};
        std::atomic<bool> once{false};
        gCallbackThread.start([&] {
            if (once.exchange(true)) return;
            inCallback = true;
            KivoListener::stop();
            returned = true;
        });
        std::thread sender([] {
            exporttest::ExportConnection connection(PORT);
            // The listener stops while this alert is in the callback: its answer may not come.
            connection.send(exporttest::exportRequest(exporttest::alertBody(1)));
        });
        expectSoon(inCallback, "the alert reached the callback");
        if (alsoElsewhere) KivoListener::stop();
        expectSoon(returned, "stopIndicationListener returned inside pluginCallback");
        sender.join();
        EXPECT_EQ(gDelivered.total(), 1u);
        EXPECT_LT(exporttest::connectLoopback(PORT), 0) << "the listener still listens";

        gDelivered.reset(2);
        KivoListener::start();
        exporttest::ExportConnection connection(PORT);
        exporttest::Answer answer = connection.send(exporttest::exportRequest(exporttest::alertBody(2)));
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(gDelivered.total(), 1u);
    }
    // The callback above refers to this case's state: the next cases get a plain one.
    gCallbackThread.stop();
    gCallbackThread.start();
}

}  // namespace
