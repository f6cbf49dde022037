#include "cim/http/HttpServer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "TlsTestServer.h"
#include "cim/Exception.h"

namespace {

using namespace std::chrono_literals;
using cim::http::HttpServer;
using cim::http::ServerReply;
using cim::http::ServerRequest;

cim::http::ServerLimits smallLimits() {
    cim::http::ServerLimits limits;
    limits.maxHeaderBytes = 4096;
    limits.maxBodyBytes = 1024;
    limits.maxConnections = 4;
    limits.idleTimeout = 60s;
    limits.handlerThreads = 2;
    return limits;
}

ServerReply echo(const ServerRequest& request) {
    ServerReply reply;
    reply.headers.emplace_back("X-Method", request.method);
    reply.headers.emplace_back("X-Target", request.target);
    reply.body = request.body;
    return reply;
}

std::string post(const std::string& body, const std::string& extra = "") {
    return "POST /t HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

TEST(HttpServer, AnswersWithTheHandlersReplyAndKeepsTheConnectionAlive) {
    HttpServer server(echo, smallLimits());
    server.start(0);
    int fd = cimtest::connectLoopback(server.port());
    ASSERT_GE(fd, 0);
    for (const char* body : {"one", "two"}) {
        cimtest::sendAll(fd, post(body));
        std::string answer = cimtest::readAnswer(fd);
        EXPECT_EQ(cimtest::statusOf(answer), 200u);
        EXPECT_EQ(cimtest::headerOf(answer, "X-Method"), "POST");
        EXPECT_EQ(cimtest::headerOf(answer, "X-Target"), "/t");
        EXPECT_EQ(cimtest::bodyOf(answer), body);
    }
    ::close(fd);
    // HTTP/1.0 without keep-alive: answered as 1.0, then closed.
    std::string answer = cimtest::exchange(server.port(), "POST /t HTTP/1.0\r\nContent-Length: 1\r\n\r\nz");
    EXPECT_EQ(answer.rfind("HTTP/1.0 200", 0), 0u) << answer;
}

TEST(HttpServer, AnswersExpectContinueBeforeTheBodyIsSent) {
    HttpServer server(echo, smallLimits());
    server.start(0);
    int fd = cimtest::connectLoopback(server.port());
    cimtest::sendAll(fd, "POST /t HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(cimtest::statusOf(cimtest::readAnswer(fd)), 100u);
    cimtest::sendAll(fd, "body");
    std::string answer = cimtest::readAnswer(fd);
    EXPECT_EQ(cimtest::statusOf(answer), 200u);
    EXPECT_EQ(cimtest::bodyOf(answer), "body");
    ::close(fd);
    // Too large a body is refused at once, without asking for it.
    answer = cimtest::exchange(
        server.port(), "POST /t HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n");
    EXPECT_EQ(cimtest::statusOf(answer), 413u);
}

TEST(HttpServer, BadRequestsGetErrorAnswersAndTheServerGoesOn) {
    HttpServer server(echo, smallLimits());
    server.start(0);
    struct Case {
        const char* description;
        std::string request;
        unsigned status;
    };
    const Case cases[] = {
        {"body over the limit", post(std::string(1025, 'b')), 413},
        {"declared body over the limit", "POST /t HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n",
         413},
        {"header over the limit", post("", "X-Big: " + std::string(5000, 'h') + "\r\n"), 431},
        {"not HTTP", "\x16\x03\x01 hello\r\n\r\n", 400},
        {"bad content length", "POST /t HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(cimtest::statusOf(cimtest::exchange(server.port(), c.request)), c.status);
    }
    EXPECT_EQ(cimtest::statusOf(cimtest::exchange(server.port(), post("ok"))), 200u);
}

TEST(HttpServer, ThrowingHandlerGetsA500) {
    HttpServer server([](const ServerRequest&) -> ServerReply { throw std::runtime_error("boom"); },
                      smallLimits());
    server.start(0);
    EXPECT_EQ(cimtest::statusOf(cimtest::exchange(server.port(), post("x"))), 500u);
}

TEST(HttpServer, SilentAndHalfSentPeersDoNotStopOthers) {
    HttpServer server(echo, smallLimits());
    server.start(0);
    int silent = cimtest::connectLoopback(server.port());
    int half = cimtest::connectLoopback(server.port());
    cimtest::sendAll(half, "POST /t HTTP/1.1\r\nHost: x\r\nContent-Le");
    EXPECT_EQ(cimtest::statusOf(cimtest::exchange(server.port(), post("x"))), 200u);
    ::close(silent);
    ::close(half);
}

// True when the server closes fd without sending anything. Waits at most `patience` for it; the
// wait is a bound for a server that never closes, not a measure.
bool closedByServer(int fd, std::chrono::milliseconds patience = 20s) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(patience.count())) != 1) return false;
    char c;
    return ::recv(fd, &c, 1, 0) <= 0;
}

// At the cap of 4, with no time-out near: only eviction can close a connection.
cim::http::ServerLimits capLimits() {
    cim::http::ServerLimits limits = smallLimits();
    limits.firstRequestTimeout = 120s;
    limits.idleTimeout = 120s;
    limits.handlerThreads = 4;
    return limits;
}

TEST(HttpServer, AtTheCapANewConnectionTakesTheSlotOfTheOneThatWaitedLongest) {
    HttpServer server(echo, capLimits());
    server.start(0);
    // Accepted in this order, so each has waited longer than the next.
    std::vector<int> silent;
    for (int i = 0; i < 4; ++i) silent.push_back(cimtest::connectLoopback(server.port()));
    // Kept open, so that the cap stays reached.
    std::vector<int> served;
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE("new connection " + std::to_string(k));
        served.push_back(cimtest::connectLoopback(server.port()));
        cimtest::sendAll(served.back(), post("new"));
        std::string answer = cimtest::readAnswer(served.back());
        EXPECT_EQ(cimtest::statusOf(answer), 200u);
        EXPECT_EQ(cimtest::bodyOf(answer), "new");
        EXPECT_TRUE(closedByServer(silent[k]));
    }
    // The two that had waited less are still served.
    for (int k = 2; k < 4; ++k) {
        cimtest::sendAll(silent[k], post("kept"));
        EXPECT_EQ(cimtest::statusOf(cimtest::readAnswer(silent[k])), 200u) << "connection " << k;
    }
    for (int fd : silent) ::close(fd);
    for (int fd : served) ::close(fd);
}

TEST(HttpServer, AConnectionInTheMiddleOfARequestIsNotEvicted) {
    HttpServer server(echo, capLimits());
    server.start(0);
    // Three whose headers have been read (the server asked for the body): mid-request.
    std::vector<int> reading;
    for (int i = 0; i < 3; ++i) {
        reading.push_back(cimtest::connectLoopback(server.port()));
        cimtest::sendAll(reading.back(),
                         "POST /t HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
        ASSERT_EQ(cimtest::statusOf(cimtest::readAnswer(reading.back())), 100u);
    }
    int idle = cimtest::connectLoopback(server.port());
    // Older than the idle one, but none of them is waiting for a request: the idle one goes.
    int fresh = cimtest::connectLoopback(server.port());
    cimtest::sendAll(fresh, post("new"));
    EXPECT_EQ(cimtest::statusOf(cimtest::readAnswer(fresh)), 200u);
    EXPECT_TRUE(closedByServer(idle));
    for (int fd : reading) {
        cimtest::sendAll(fd, "body");
        std::string answer = cimtest::readAnswer(fd);
        EXPECT_EQ(cimtest::statusOf(answer), 200u);
        EXPECT_EQ(cimtest::bodyOf(answer), "body");
    }
    ::close(idle);
    ::close(fresh);
    for (int fd : reading) ::close(fd);
}

TEST(HttpServer, WhenNoConnectionIsWaitingANewOneIsClosedAtOnce) {
    std::promise<void> allInside;
    std::atomic<int> inside{0};
    std::promise<void> releasePromise;
    std::shared_future<void> release = releasePromise.get_future().share();
    HttpServer server(
        [&](const ServerRequest& request) {
            int call = ++inside;
            if (call == 4) allInside.set_value();
            if (call <= 4) release.wait();
            return echo(request);
        },
        capLimits());
    server.start(0);
    std::vector<int> open;
    for (int i = 0; i < 4; ++i) {
        open.push_back(cimtest::connectLoopback(server.port()));
        cimtest::sendAll(open.back(), post("x"));
    }
    // Every slot holds a connection whose handler call is running.
    allInside.get_future().wait();
    int extra = cimtest::connectLoopback(server.port());
    cimtest::sendAll(extra, post("x"));
    EXPECT_EQ(cimtest::readAnswer(extra), "");
    ::close(extra);
    releasePromise.set_value();
    for (int fd : open) {
        EXPECT_EQ(cimtest::statusOf(cimtest::readAnswer(fd)), 200u);
        ::close(fd);
    }
}

TEST(HttpServer, TheShortDeadlineIsForTheFirstRequestOnly) {
    {
        cim::http::ServerLimits limits = smallLimits();
        limits.firstRequestTimeout = 10ms;
        HttpServer server(echo, limits);
        server.start(0);
        int silent = cimtest::connectLoopback(server.port());
        EXPECT_TRUE(closedByServer(silent));
        ::close(silent);
    }
    // Between requests of a kept-alive connection the idle time-out applies, not the first one.
    cim::http::ServerLimits limits = smallLimits();
    limits.firstRequestTimeout = 1s;
    HttpServer server(echo, limits);
    server.start(0);
    int fd = cimtest::connectLoopback(server.port());
    cimtest::sendAll(fd, post("one"));
    EXPECT_EQ(cimtest::statusOf(cimtest::readAnswer(fd)), 200u);
    std::this_thread::sleep_for(1500ms);
    cimtest::sendAll(fd, post("two"));
    EXPECT_EQ(cimtest::bodyOf(cimtest::readAnswer(fd)), "two");
    ::close(fd);
}

TEST(HttpServer, HandlersRunConcurrently) {
    std::promise<void> bothInside;
    std::atomic<int> inside{0};
    std::shared_future<void> release = bothInside.get_future().share();
    HttpServer server(
        [&](const ServerRequest& request) {
            if (++inside == 2) bothInside.set_value();
            // Each handler waits for the other: with one thread at a time this never returns.
            release.wait();
            return echo(request);
        },
        smallLimits());
    server.start(0);
    auto first = std::async(std::launch::async, [&] { return cimtest::exchange(server.port(), post("a")); });
    auto second = std::async(std::launch::async, [&] { return cimtest::exchange(server.port(), post("b")); });
    EXPECT_EQ(cimtest::statusOf(first.get()), 200u);
    EXPECT_EQ(cimtest::statusOf(second.get()), 200u);
}

TEST(HttpServer, StopWaitsForRunningHandlersAndStartsAgain) {
    std::promise<void> enteredPromise, releasePromise;
    auto entered = enteredPromise.get_future();
    auto release = releasePromise.get_future().share();
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};
    HttpServer server(
        [&](const ServerRequest& request) {
            if (calls++ == 0) {
                enteredPromise.set_value();
                release.wait();
                finished = true;
            }
            return echo(request);
        },
        smallLimits());
    server.start(0);
    std::uint16_t port = server.port();
    int fd = cimtest::connectLoopback(port);
    cimtest::sendAll(fd, post("x"));
    entered.wait();
    auto stopped = std::async(std::launch::async, [&] {
        server.stop();
        return finished.load();
    });
    releasePromise.set_value();
    EXPECT_TRUE(stopped.get());
    EXPECT_FALSE(server.isRunning());
    // Whether the request in progress got its answer depends on whether it finished before stop
    // began; either way the connection is closed.
    cimtest::readAnswer(fd);
    ::close(fd);

    server.start(port);
    EXPECT_EQ(cimtest::statusOf(cimtest::exchange(port, post("again"))), 200u);
}

TEST(HttpServer, PortInUseGivesBindFailed) {
    HttpServer first(echo, smallLimits());
    first.start(0);
    HttpServer second(echo, smallLimits());
    try {
        second.start(first.port());
        FAIL() << "bound a port in use";
    } catch (const cim::BindFailedException& e) {
        EXPECT_NE(e.getMessage().str().find(std::to_string(first.port())), std::string::npos);
    }
    EXPECT_FALSE(second.isRunning());
}

}  // namespace
