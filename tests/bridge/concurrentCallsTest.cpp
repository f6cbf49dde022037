// SPDX-License-Identifier: Apache-2.0
// The entry points called from several threads at once, each thread with a fake JNIEnv of its
// own, against the simulator: the calls that use the session are served one after the other with
// the results they have alone, each command runs once on the host, and the heartbeat, discovery
// and the alert path do not wait for them. Built under ThreadSanitizer, these are the cases that
// show the session's state is only ever touched under its lock. Logins look the server up by SLP,
// so the program runs in a network namespace of its own (tests/netns/run.sh) and as one process:
// the hand-off stops for good, and the last case stops it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeJniEnv.h"
#include "SimFixture.h"
#include "SimHost.h"
#include "bridge/cimJni.h"
#include "bridge/plugins_CIMPlugin.h"
#include "codec/b64.h"
#include "handoff/eventHandoff.h"

namespace {

using namespace std::chrono_literals;
using minijson::Value;

constexpr const char* CONTROLLERS[] = {"C0", "C1", "U0"};
constexpr const char* PASSWORD = "Concurrent-Secret-3391";

std::vector<std::uint8_t> connectionBlock(std::size_t size, int port) {
    std::vector<std::uint8_t> bytes(size, 0);
    auto text = [&](std::size_t offset, const std::string& value) {
        std::memcpy(bytes.data() + offset, value.data(), value.size());
    };
    text(OFF_IP_ADDRESS, "127.0.0.1");
    text(OFF_PORT, std::to_string(port));
    text(OFF_USER_NAME, "admin");
    text(OFF_PASSWORD, PASSWORD);
    return bytes;
}

std::vector<std::uint8_t> loginBlock(int port) {
    std::vector<std::uint8_t> block = connectionBlock(sizeof(CimomInfoEx), port);
    std::memcpy(block.data() + OFF_HOST_NAME, "cimtest", 7);
    return block;
}

U32 get32(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    U32 v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

// A command request for record (cmdType, cmd, ctrlId, dataSize) with data in its data area and
// retVal preset to a value the library never writes.
std::vector<std::uint8_t> commandRequest(int port, U8 cmdType, U8 cmd, U32 ctrlId, U32 dataSize,
                                         const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> request = connectionBlock(OFF_DATA_AREA, port);
    request.insert(request.end(), data.begin(), data.end());
    const U32 untouched = 0x5A5A5A5A;
    std::memcpy(request.data() + OFF_RET_VAL, &untouched, sizeof untouched);
    request[OFF_CMD_PARAM] = cmdType;
    request[OFF_CMD_PARAM + 1] = cmd;
    std::memcpy(request.data() + OFF_CMD_PARAM + 4, &ctrlId, sizeof ctrlId);
    std::memcpy(request.data() + OFF_CMD_PARAM + 28, &dataSize, sizeof dataSize);
    return request;
}

// The data area of command id: the id, then bytes that depend on it.
std::vector<std::uint8_t> dataOf(U32 id, std::size_t size) {
    std::vector<std::uint8_t> data(size);
    std::memcpy(data.data(), &id, sizeof id);
    for (std::size_t i = 4; i < size; ++i) data[i] = static_cast<std::uint8_t>(id * 31 + i * 7);
    return data;
}

// One simulator for the program. The request block's port field holds four digits, so the host
// listens on its usual port, which the namespace leaves free. Its namespaces are the session's
// fall-back ones, so a login whose lookup missed it still finds its classes.
simhost::SimHost& sharedHost() {
    static std::unique_ptr<simhost::SimHost> host = [] {
        simhost::enterScratchDirectory();
        return std::make_unique<simhost::SimHost>(
            std::string(R"({"port": 5989, "users": {"admin": ")") + PASSWORD + R"("}})", true);
    }();
    return *host;
}

class ConcurrentCalls : public testing::Test {
  protected:
    void SetUp() override {
        const char* inNetns = std::getenv("CIMPLUGIN_IN_NETNS");
        if (!inNetns || std::string(inNetns) != "1") {
            GTEST_SKIP() << "needs the network namespace of tests/netns/run.sh (SLP multicast, port 427)";
        }
        sim().reset();
        // Every case starts logged in, with the extended relay.
        testing::internal::CaptureStdout();
        int result = login();
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(result, 0) << out;
        sim().control("POST", "/log/clear");
    }

    static simhost::SimHost& sim() { return sharedHost(); }

    int login() {
        FakeJniEnv fake;
        jbyteArray block = fake.newByteArray(loginBlock(sim().port()));
        return Java_plugins_CIMPlugin_authenticateUser(fake.env(), nullptr, block);
    }

    // Relays command id through the extended relay; "" when its answer is the one it has alone
    // (16 bytes sent, their inverse written back, the rest of the data area kept), else what differs.
    std::string relay(U32 id) {
        FakeJniEnv fake;
        std::vector<std::uint8_t> data = dataOf(id, 24);
        jbyteArray array = fake.newByteArray(commandRequest(sim().port(), 1, 2, 0x01000000, 16, data));
        Java_plugins_CIMPlugin_processPXPassthroughCommand(fake.env(), nullptr, array);
        std::vector<std::uint8_t> after = fake.contents(array);
        if (get32(after, OFF_RET_VAL) != 0) return "command " + std::to_string(id) + ": retVal";
        for (std::size_t i = 0; i < data.size(); ++i) {
            std::uint8_t expected = i < 16 ? static_cast<std::uint8_t>(~data[i]) : data[i];
            if (after[OFF_DATA_AREA + i] != expected) {
                return "command " + std::to_string(id) + ": data byte " + std::to_string(i);
            }
        }
        return "";
    }

    std::vector<std::string> controllerList() {
        FakeJniEnv fake;
        jobjectArray names = Java_plugins_CIMPlugin_getControllerNames(fake.env(), nullptr);
        return names ? fake.strings(names) : std::vector<std::string>{"(null)"};
    }

    // How many times the host received each command id through InvokeCommandEx.
    std::map<U32, int> commandsReceived() {
        std::map<U32, int> counts;
        for (const Value& request : sim().requests()) {
            if (request.text("method") != "InvokeCommandEx") continue;
            const std::string& text = request["params"].items().at(0).text("value");
            std::vector<std::uint8_t> image(b64_decode(text.data(), text.size(), nullptr, 0));
            image.resize(b64_decode(text.data(), text.size(), image.data(), image.size()));
            if (image.size() < 36) continue;
            ++counts[get32(image, 32)];
        }
        return counts;
    }

    long connectionsAccepted() {
        return static_cast<long>(
            sim().control("GET", "/servers")["servers"].items().at(0)["connections"].number());
    }
};

// Each thread runs its calls in turn; failures are collected and shown once all threads ended.
struct Threads {
    std::vector<std::thread> running;
    std::mutex mutex;
    std::vector<std::string> failures;
    std::atomic<bool> go{false};

    void add(std::function<std::string()> call, int times) {
        running.emplace_back([this, call, times] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < times; ++i) {
                std::string failure = call();
                if (failure.empty()) continue;
                std::lock_guard lock(mutex);
                failures.push_back(failure);
                return;
            }
        });
    }
    void run() {
        go = true;
        for (std::thread& thread : running) thread.join();
    }
};

TEST_F(ConcurrentCalls, ThreadsRelayingAtOnceEachGetTheirOwnAnswerAndEachCommandRunsOnce) {
    constexpr int threads = 4, each = 10;
    Threads work;
    std::atomic<int> next[threads] = {};
    for (int t = 0; t < threads; ++t) {
        work.add([&, t] { return relay(static_cast<U32>(t * 1000 + next[t]++)); }, each);
    }
    testing::internal::CaptureStdout();
    work.run();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(work.failures.empty()) << testing::PrintToString(work.failures) << out;

    std::map<U32, int> received = commandsReceived();
    EXPECT_EQ(received.size(), std::size_t{threads * each});
    for (const auto& [id, count] : received) EXPECT_EQ(count, 1) << "command " << id;
}

TEST_F(ConcurrentCalls, LoginsRelaysListsAndHeartbeatsAtOnceEachGiveTheirResultAlone) {
    constexpr int each = 5;
    Threads work;
    std::atomic<U32> relayIds{0};
    work.add([&] { return login() == 0 ? "" : std::string("login"); }, each);
    work.add([&] { return relay(relayIds++); }, each);
    work.add(
        [&] {
            std::vector<std::string> names = controllerList();
            return names == std::vector<std::string>(std::begin(CONTROLLERS), std::end(CONTROLLERS))
                       ? ""
                       : "list " + testing::PrintToString(names);
        },
        each);
    work.add(
        [&] {
            FakeJniEnv fake;
            jbyteArray array = fake.newByteArray(std::vector<std::uint8_t>(8));
            return Java_plugins_CIMPlugin_checkHeartBeat(fake.env(), nullptr, array) == 0
                       ? ""
                       : std::string("heartbeat");
        },
        each);
    testing::internal::CaptureStdout();
    work.run();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(work.failures.empty()) << testing::PrintToString(work.failures) << out;
    std::vector<std::string> all = simhost::lines(out);
    EXPECT_EQ(simhost::countLines(all, "Initialise host name to cimtest"), each) << out;
    EXPECT_EQ(simhost::countLines(all, "Inside getControllerNames "), each) << out;
    EXPECT_EQ(commandsReceived().size(), std::size_t{each});
}

TEST_F(ConcurrentCalls, HeartbeatAndDiscoveryAnswerWhileARelayWaitsOnASilentHost) {
    sim().control("POST", "/faults",
                  R"({"kind": "stall", "method": "InvokeCommandEx", "seconds": 15, "times": 1})");
    const long before = connectionsAccepted();
    std::atomic<bool> relayDone{false};
    std::string relayFailure;
    testing::internal::CaptureStdout();
    std::thread relayThread([&] {
        relayFailure = relay(7);
        relayDone = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (connectionsAccepted() == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }

    FakeJniEnv fake;
    jbyteArray array = fake.newByteArray(std::vector<std::uint8_t>(8));
    EXPECT_EQ(Java_plugins_CIMPlugin_checkHeartBeat(fake.env(), nullptr, array), 0);
    jobjectArray servers = Java_plugins_CIMPlugin_discoverCIMOMs(fake.env(), nullptr);
    ASSERT_NE(servers, nullptr);
    EXPECT_EQ(fake.strings(servers),
              std::vector<std::string>{"service:wbem:https://127.0.0.1:" + sim().portText()});
    EXPECT_FALSE(relayDone) << "the relay ended before the heartbeat and discovery were answered";
    relayThread.join();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(relayFailure, "") << out;
}

// The last case: it stops the hand-off for good.
TEST_F(ConcurrentCalls, AlertsAreDeliveredWhileASubscribeWaitsForTheHost) {
    constexpr int alerts = 20;
    FakeJniEnv callbackEnv;
    ASSERT_EQ(Java_plugins_CIMPlugin_initCIMPlugin(callbackEnv.env(), nullptr), JNI_TRUE);
    std::atomic<int> delivered{0};
    jobject receiver = callbackEnv.newReceiver([&](jbyteArray) {
        ++delivered;
        return 0;
    });
    jbyteArray event = callbackEnv.newByteArray(std::vector<std::uint8_t>(JNI_PX_EVT_DETAILS_SIZE));
    testing::internal::CaptureStdout();
    std::thread callbackThread(
        [&] { Java_plugins_CIMPlugin_startCallbackThread(callbackEnv.env(), receiver, event); });
    Java_plugins_CIMPlugin_startIndicationListener(callbackEnv.env(), nullptr);

    sim().control("POST", "/faults",
                  R"({"kind": "delay", "seconds": 15, "operation": "CreateInstance",)"
                  R"( "class": "CIM_IndicationSubscription", "times": 1})");
    FakeJniEnv subscribeEnv;
    jbyteArray subscribeRequest =
        subscribeEnv.newByteArray(commandRequest(sim().port(), 0, 1, 0, 0, std::vector<std::uint8_t>(16)));
    std::atomic<bool> subscribed{false};
    std::thread subscribe([&] {
        Java_plugins_CIMPlugin_processPXPassthroughCommand(subscribeEnv.env(), nullptr, subscribeRequest);
        subscribed = true;
    });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sim().objects("CIM_IndicationHandlerCIMXML").empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(sim().objects("CIM_IndicationHandlerCIMXML").size(), 1u);

    Value answer = sim().control(
        "POST", "/alerts", R"({"count": 20, "connections": 4, "destination": "http://127.0.0.1:5990/test"})");
    EXPECT_EQ(answer["ok"].number(), alerts);
    deadline = std::chrono::steady_clock::now() + 2min;
    while (delivered < alerts && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(delivered, alerts);
    EXPECT_FALSE(subscribed) << "the subscribe ended before the alerts were delivered";

    subscribe.join();
    Java_plugins_CIMPlugin_stopIndicationListener(callbackEnv.env(), nullptr);
    Java_plugins_CIMPlugin_stopCallbackThread(callbackEnv.env(), nullptr);
    callbackThread.join();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(get32(subscribeEnv.contents(subscribeRequest), OFF_RET_VAL), 0u) << out;
    EXPECT_EQ(sim().objects("CIM_IndicationSubscription").size(), 1u);
}

}  // namespace
