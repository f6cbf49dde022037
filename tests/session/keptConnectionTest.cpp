// SPDX-License-Identifier: Apache-2.0
// The connection kept between calls, across a delayed link: the test runs on the console machine
// of a bridged network (tests/netns/bridged.sh) whose host "esx" is a few milliseconds away, the
// simulator there. What a kept connection must survive (a host that closes it without a word, a
// Connection: close, Keep-Alive limits, a restart) and what must end it (a pin changed or removed,
// another user), each command executed once on the host; two threads at once; and the library
// closing an idle connection itself, as the host sees it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relayTestSupport.h"
#include "session/CIMOMOperation.h"
#include "support/SimHost.h"

namespace {

using relaytest::Command;
using namespace std::chrono_literals;

constexpr const char* PASSWORD = "Kept-Secret-3317";
constexpr const char* OTHER_PASSWORD = "Other-Secret-8841";

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
}

class KeptConnection : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (env("BRIDGED").empty()) return;
        simhost::enterScratchDirectory();
        host() = env("BRIDGED_ADDR_esx");
        std::string scenario = R"({"users": {"admin": ")" + std::string(PASSWORD) + R"(", "other": ")" +
                               OTHER_PASSWORD + R"("}, "servers": [{"name": "esx", "address": ")" + host() +
                               R"(", "port": 5989}]})";
        sim() = new simhost::SimHost(scenario, true,
                                     {"esx", host(), env("BRIDGED_SUBNET") + ".0/24"});
    }
    static void TearDownTestSuite() {
        delete sim();
        sim() = nullptr;
    }
    void SetUp() override {
        if (sim() == nullptr) GTEST_SKIP() << "needs the bridged network of tests/netns/bridged.sh with a member esx";
        // No connection kept from an earlier test: the host restarts.
        sim()->control("POST", "/restart");
        sim()->reset();
        std::remove("known_servers");
    }

    static simhost::SimHost*& sim() {
        static simhost::SimHost* s = nullptr;
        return s;
    }
    static std::string& host() {
        static std::string h;
        return h;
    }

    // A login as the entry point makes it, holding the session's call lock.
    int login(CIMOMOperation& session, const std::string& user = "admin", const std::string& password = PASSWORD) {
        std::lock_guard call(session.callLock());
        capture();
        session.initCIMOMOperation(host(), "esx", "5989", user, password);
        int result = session.authenticate();
        release();
        return result;
    }

    // An extended relay as the command entry makes it; its status word, or ~0u when untouched.
    // ctrlId's top byte chooses the command service (3 names none: nothing is sent).
    unsigned relay(CIMOMOperation& session, U8 tag, const std::string& user = "admin",
                   const std::string& password = PASSWORD, U32 ctrlId = 0x01000000) {
        std::lock_guard call(session.callLock());
        capture();
        session.reinitClient(host(), "5989", user, password);
        CIMOMOperation::CallScope scope(session);
        Command c(1, tag, 16);
        c.rec.ctrlId = ctrlId;
        unsigned retVal = ~0u;
        session.processCmdEx(&retVal, &c.rec, c.areaSize());
        release();
        return retVal;
    }

    // Standard output is captured around each call (one thread at a time holds the capture).
    void capture() {
        std::lock_guard lock(_outMutex);
        if (_captures++ == 0) testing::internal::CaptureStdout();
    }
    void release() {
        std::lock_guard lock(_outMutex);
        if (--_captures == 0) _out += testing::internal::GetCapturedStdout();
    }
    const std::string& out() const { return _out; }

    // The relays the host received, by their command code (each relay's tag), and the connection
    // each came on.
    std::multimap<int, int> relaysByTag() {
        std::multimap<int, int> out;
        for (const minijson::Value& r : sim()->requests()) {
            if (r.text("method") != "InvokeCommandEx") continue;
            out.emplace(static_cast<int>(r["image"]["cmd"].number()), static_cast<int>(r["connection"].number()));
        }
        return out;
    }
    std::vector<int> connectionsOf(const std::string& user) {
        std::vector<int> out;
        for (const minijson::Value& r : sim()->requests()) {
            if (r.text("user") != user) continue;
            int c = static_cast<int>(r["connection"].number());
            if (out.empty() || out.back() != c) out.push_back(c);
        }
        return out;
    }
    // The host's log lines for connections that ended, by connection.
    std::map<int, minijson::Value> endings() {
        std::map<int, minijson::Value> out;
        std::ifstream in(_logPath());
        for (std::string line; std::getline(in, line);) {
            if (line.find("\"connection_closed\"") == std::string::npos) continue;
            minijson::Value v = minijson::Value::parse(line);
            out.emplace(static_cast<int>(v["connection"].number()), v);
        }
        return out;
    }
    static std::string _logPath() { return sim()->logPath(); }

  private:
    std::mutex _outMutex;
    int _captures = 0;
    std::string _out;
};

// Each relay's tag appears once on the host: no command was sent twice.
void expectEachOnce(const std::multimap<int, int>& relays, int count) {
    for (int tag = 1; tag <= count; ++tag) EXPECT_EQ(relays.count(tag), 1u) << "relay " << tag;
    EXPECT_EQ(relays.size(), static_cast<std::size_t>(count));
}

TEST_F(KeptConnection, CallsPacedAcrossTheHostsSilentIdleLimitAllSucceedEachExecutedOnce) {
    sim()->configure(R"({"connections": {"idle_timeout": 0.6}})");
    CIMOMOperation session;
    ASSERT_EQ(login(session), 0) << out();
    for (U8 tag = 1; tag <= 4; ++tag) {
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(relay(session, tag), 0u) << out();
    }
    expectEachOnce(relaysByTag(), 4);
    // The host closed each idle connection; every relay came on a new one.
    std::set<int> connections;
    for (const auto& [tag, connection] : relaysByTag()) connections.insert(connection);
    EXPECT_EQ(connections.size(), 4u);
    for (const auto& [connection, ending] : endings()) {
        if (connections.count(connection) == 0) continue;
        if (ending.text("by") == "server") {
            EXPECT_EQ(ending.text("reason"), "idle_timeout");
        }
    }
}

TEST_F(KeptConnection, ConnectionCloseAndKeepAliveLimitsAreHonoured) {
    struct Row {
        const char* name;
        const char* connections;
        // Relays on each connection after the login's (the login's five requests and a relay
        // per connection limit of three: 3 + 3 + 3 ...).
        std::size_t connectionsUsed;
    } rows[] = {
        // Every third answer says Connection: close.
        {"Connection: close", R"({"connections": {"max_requests": 3, "idle_timeout": 30}})", 4},
        // The answers count down with max=; the third closes without a word, so only a client
        // that honours max= never writes on a connection the host is closing.
        {"Keep-Alive max=", R"({"connections": {"max_requests": 3, "close_silently": true, "keep_alive_header": true, "idle_timeout": 30}})", 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        sim()->control("POST", "/restart");
        sim()->reset();
        sim()->configure(row.connections);
        CIMOMOperation session;
        ASSERT_EQ(login(session), 0) << out();
        for (U8 tag = 1; tag <= 7; ++tag) EXPECT_EQ(relay(session, tag), 0u) << out();
        expectEachOnce(relaysByTag(), 7);
        // 5 login requests + 7 relays = 12 requests, 3 a connection.
        const std::vector<int> used = connectionsOf("admin");
        EXPECT_EQ(used.size(), row.connectionsUsed) << out();
        std::map<int, minijson::Value> ended = endings();
        for (int connection : used) {
            if (ended.count(connection)) {
                EXPECT_LE(ended[connection]["requests"].number(), 3) << connection;
            }
        }
    }
}

TEST_F(KeptConnection, AHostRestartedBetweenTwoCallsServesTheSecondOnANewConnection) {
    CIMOMOperation session;
    ASSERT_EQ(login(session), 0) << out();
    EXPECT_EQ(relay(session, 1), 0u) << out();
    sim()->control("POST", "/restart");
    EXPECT_EQ(relay(session, 2), 0u) << out();
    expectEachOnce(relaysByTag(), 2);
    EXPECT_EQ(connectionsOf("admin").size(), 2u);
}

TEST_F(KeptConnection, AConnectionThatCarriedNoRequestYetIsCheckedBeforeItsFirstOne) {
    CIMOMOperation session;
    ASSERT_EQ(login(session), 0) << out();
    // A call that opens a connection and sends nothing on it (no service for the controller),
    // then a restart that ends it: the next call must not write its command on it.
    sim()->control("POST", "/restart");
    EXPECT_EQ(relay(session, 9, "admin", PASSWORD, 0x03000000), ~0u) << out();
    EXPECT_NE(out().find("No matching PravixCommandService reference found"), std::string::npos) << out();
    const int opened = static_cast<int>(sim()->control("GET", "/servers")["servers"].items()[0]["connections"].number());
    sim()->control("POST", "/restart");
    EXPECT_EQ(relay(session, 1), 0u) << out();
    expectEachOnce(relaysByTag(), 1);
    // The relay came on a connection opened after the one the restart ended.
    const std::multimap<int, int> relays = relaysByTag();
    ASSERT_EQ(relays.size(), 1u);
    EXPECT_GT(relays.begin()->second, opened);
}

TEST_F(KeptConnection, APinRemovedOrChangedBetweenTwoCallsIsNotReused) {
    CIMOMOperation session;
    ASSERT_EQ(login(session), 0) << out();
    EXPECT_EQ(relay(session, 1), 0u) << out();
    // Removed: the next call opens a new connection, whose certificate is pinned anew.
    std::remove("known_servers");
    EXPECT_EQ(relay(session, 2), 0u) << out();
    EXPECT_EQ(connectionsOf("admin").size(), 2u) << out();
    std::ifstream pins("known_servers");
    std::string pinLine;
    std::getline(pins, pinLine);
    EXPECT_EQ(pinLine.rfind(host() + ":5989 sha256:", 0), 0u) << pinLine;
    // Changed to another certificate's: the next call's new connection is refused, and nothing
    // goes on the one kept.
    std::ofstream("known_servers", std::ios::trunc)
        << host() << ":5989 sha256:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\n";
    EXPECT_EQ(relay(session, 3), ~0u) << out();
    EXPECT_NE(out().find("processCmdEx: Connect failed"), std::string::npos) << out();
    expectEachOnce(relaysByTag(), 2);
}

TEST_F(KeptConnection, AnotherUserBetweenTwoCallsGetsANewConnection) {
    CIMOMOperation session;
    ASSERT_EQ(login(session), 0) << out();
    EXPECT_EQ(relay(session, 1), 0u) << out();
    EXPECT_EQ(relay(session, 2, "other", OTHER_PASSWORD), 0u) << out();
    EXPECT_EQ(relay(session, 3), 0u) << out();
    const std::vector<int> admin = connectionsOf("admin"), other = connectionsOf("other");
    ASSERT_EQ(other.size(), 1u);
    ASSERT_EQ(admin.size(), 2u);
    EXPECT_NE(admin[0], other[0]);
    EXPECT_NE(admin[1], other[0]);
    EXPECT_NE(admin[0], admin[1]);
    // The first user's connection ended when the session moved to the other user.
    EXPECT_EQ(endings()[admin[0]].text("by"), "client");
    expectEachOnce(relaysByTag(), 3);
}

TEST_F(KeptConnection, TwoThreadsRelayingAtOnceTakeTurnsOnTheOneConnection) {
    CIMOMOperation session;
    ASSERT_EQ(login(session), 0) << out();
    std::vector<unsigned> results(20, 1234);
    auto worker = [&](int first) {
        for (int k = first; k < 20; k += 2) results[static_cast<std::size_t>(k)] = relay(session, static_cast<U8>(k + 1));
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    for (unsigned r : results) EXPECT_EQ(r, 0u);
    expectEachOnce(relaysByTag(), 20);
    EXPECT_EQ(connectionsOf("admin").size(), 1u) << out();
}

TEST_F(KeptConnection, AnIdleConnectionIsClosedByTheLibraryOnceItsLimitHasPassed) {
    // The host keeps an idle connection for 2 s: the library keeps it half as long.
    sim()->configure(R"({"connections": {"keep_alive_header": true, "idle_timeout": 2}})");
    CIMOMOperation session;
    ASSERT_EQ(login(session), 0) << out();
    const std::vector<int> used = connectionsOf("admin");
    ASSERT_EQ(used.size(), 1u);
    std::map<int, minijson::Value> ended;
    for (int i = 0; i < 40 && ended.count(used[0]) == 0; ++i) {
        std::this_thread::sleep_for(100ms);
        ended = endings();
    }
    ASSERT_EQ(ended.count(used[0]), 1u) << "the host still holds the connection";
    EXPECT_EQ(ended[used[0]].text("by"), "client");
    // The next call opens a new connection and runs as usual.
    EXPECT_EQ(relay(session, 1), 0u) << out();
    EXPECT_EQ(connectionsOf("admin").size(), 2u);
}

}  // namespace
