// SPDX-License-Identifier: Apache-2.0
#include "cim/http/HttpServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "TlsTestServer.h"
#include "cim/Exception.h"
#include "cim/http/serverThreads.h"
#include "cim/limits.h"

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
    limits.requestTimeout = 120s;
    limits.slowRequestAfter = 120s;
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
    // The first request is sent at once and has all of the short deadline, generous on a loaded
    // machine; the sleep only has to outlast it.
    cim::http::ServerLimits limits = smallLimits();
    limits.firstRequestTimeout = 2s;
    HttpServer server(echo, limits);
    server.start(0);
    int fd = cimtest::connectLoopback(server.port());
    cimtest::sendAll(fd, post("one"));
    EXPECT_EQ(cimtest::statusOf(cimtest::readAnswer(fd)), 200u);
    std::this_thread::sleep_for(2500ms);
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
    // Stop closes the connections first, then waits for the handler: the connection of the
    // request in progress is closed with no answer while the handler still runs.
    EXPECT_TRUE(closedByServer(fd));
    ::close(fd);
    // A stop that does not wait returns within this bound, long before the handler is released.
    EXPECT_EQ(stopped.wait_for(2s), std::future_status::timeout) << "stop returned while a handler ran";
    releasePromise.set_value();
    EXPECT_TRUE(stopped.get());
    EXPECT_FALSE(server.isRunning());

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

// Records the targets the handler saw, so that a test can tell what was read as a request.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> targets;
    cim::http::Handler handler() {
        return [this](const ServerRequest& request) {
            std::lock_guard lock(mutex);
            targets.push_back(request.target);
            return echo(request);
        };
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return targets;
    }
};

std::string chunkedPost(const std::string& chunks, const std::string& target = "/t",
                        const std::string& coding = "chunked") {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding + "\r\n\r\n" + chunks;
}

TEST(HttpServer, ChunkedRequestBodiesAreJoinedWithinTheLimit) {
    HttpServer server(echo, smallLimits());
    server.start(0);
    struct Case {
        const char* description;
        std::string request;
        unsigned status;
        std::string body;
    };
    const Case cases[] = {
        {"two chunks", chunkedPost("3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"), 200, "abcde"},
        {"chunk extension and a trailer", chunkedPost("3;x=y\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n"), 200, "abc"},
        {"chunks over the body limit",
         chunkedPost("400\r\n" + std::string(1024, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n"), 413, ""},
        {"one chunk announced over the limit", chunkedPost("401\r\n"), 413, ""},
        {"chunk line over the header limit", chunkedPost("3;" + std::string(5000, 'e')), 431, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        std::string answer = cimtest::exchange(server.port(), c.request);
        EXPECT_EQ(cimtest::statusOf(answer), c.status);
        if (c.status == 200) {
            EXPECT_EQ(cimtest::bodyOf(answer), c.body);
        }
    }
    // Sent a byte at a time, the same request reads the same.
    int fd = cimtest::connectLoopback(server.port());
    for (char c : chunkedPost("3\r\nabc\r\n2\r\nde\r\n0\r\nX-Sum: 1\r\n\r\n"))
        cimtest::sendAll(fd, std::string(1, c));
    EXPECT_EQ(cimtest::bodyOf(cimtest::readAnswer(fd)), "abcde");
    ::close(fd);
}

TEST(HttpServer, LongTrailersAreRefusedLikeHeadersAndTheServerGoesOn) {
    struct Case {
        const char* description;
        std::size_t headerCap;
        std::size_t trailerValue;
        unsigned status;
    };
    // A field value of 65,534 bytes or more is more than a header container can hold: read as a
    // trailer it must neither end the process nor reach one.
    const Case cases[] = {
        {"trailer over the header cap", cim::MAX_HTTP_HEADER_BYTES, 65534, 431},
        {"trailer within a larger cap, too long for a header container", 128 * 1024, 65534, 200},
        {"trailer far over the cap", cim::MAX_HTTP_HEADER_BYTES, 1024 * 1024, 431},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        cim::http::ServerLimits limits = smallLimits();
        limits.maxHeaderBytes = c.headerCap;
        HttpServer server(echo, limits);
        server.start(0);
        std::string answer = cimtest::exchange(
            server.port(),
            chunkedPost("2\r\nok\r\n0\r\nX-Long: " + std::string(c.trailerValue, 't') + "\r\n\r\n"));
        EXPECT_EQ(cimtest::statusOf(answer), c.status);
        if (c.status == 200) {
            EXPECT_EQ(cimtest::headerOf(answer, "X-Long"), "");
        }
        EXPECT_EQ(cimtest::bodyOf(cimtest::exchange(server.port(), post("next"))), "next");
    }
}

TEST(HttpServer, FramingItCannotReadSafelyIsRefusedAndTheConnectionClosed) {
    Recorder recorder;
    HttpServer server(recorder.handler(), smallLimits());
    server.start(0);
    // Each request is followed by bytes that would read as a request of their own if the body
    // were taken for absent: none of them may reach the handler.
    const std::string smuggled = "POST /smuggled HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
    const std::string body = std::to_string(smuggled.size()) + "\r\n" + smuggled + "\r\n0\r\n\r\n";
    struct Case {
        const char* description;
        std::string request;
        unsigned status;
    };
    const Case cases[] = {
        {"two Host fields", "POST /t HTTP/1.1\r\nHost: a\r\nHost: b\r\nContent-Length: 0\r\n\r\n" + smuggled,
         400},
        {"a coding before chunked", chunkedPost(body, "/t", "gzip, chunked"), 501},
        {"the codings on two lines",
         "POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n"
         "Transfer-Encoding: chunked\r\n\r\n" +
             body,
         501},
        {"an unknown coding alone", chunkedPost(smuggled, "/t", "gzip"), 400},
        {"chunked not last", chunkedPost(body, "/t", "chunked, gzip"), 400},
        {"chunked twice", chunkedPost(body, "/t", "chunked, chunked"), 400},
        {"both a length and chunked",
         "POST /t HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + body,
         400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        int fd = cimtest::connectLoopback(server.port());
        cimtest::sendAll(fd, c.request);
        std::string answer = cimtest::readAnswer(fd);
        EXPECT_EQ(cimtest::statusOf(answer), c.status) << answer;
        EXPECT_EQ(cimtest::headerOf(answer, "Connection"), "close");
        EXPECT_TRUE(closedByServer(fd));
        ::close(fd);
    }
    EXPECT_EQ(recorder.seen(), std::vector<std::string>{});
    // Plain chunked, in any case, is read.
    EXPECT_EQ(cimtest::bodyOf(
                  cimtest::exchange(server.port(), chunkedPost("2\r\nok\r\n0\r\n\r\n", "/t", "Chunked"))),
              "ok");
}

// Reads answers with a Content-Length one after another from one connection, keeping the bytes
// of the next answer that came with the last: answers to pipelined requests may share a read.
class AnswerStream {
  public:
    explicit AnswerStream(int fd) : _fd(fd) {}
    // The next whole answer, or what arrived of it before the connection closed.
    std::string next() {
        std::size_t headEnd;
        while ((headEnd = _pending.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return std::exchange(_pending, {});
        }
        std::string length = cimtest::headerOf(_pending.substr(0, headEnd + 4), "Content-Length");
        const std::size_t size = headEnd + 4 + (length.empty() ? 0 : std::stoul(length));
        while (_pending.size() < size) {
            if (!fill()) return std::exchange(_pending, {});
        }
        std::string answer = _pending.substr(0, size);
        _pending.erase(0, size);
        return answer;
    }

  private:
    bool fill() {
        char chunk[4096];
        ssize_t n = ::recv(_fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        _pending.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int _fd;
    std::string _pending;
};

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
    Recorder recorder;
    HttpServer server(recorder.handler(), smallLimits());
    server.start(0);
    int fd = cimtest::connectLoopback(server.port());
    // Three requests in one write; the last of them chunked.
    cimtest::sendAll(fd, post("one") + post("two") + chunkedPost("5\r\nthree\r\n0\r\n\r\n", "/c"));
    AnswerStream answers(fd);
    for (const char* body : {"one", "two", "three"}) {
        std::string answer = answers.next();
        EXPECT_EQ(cimtest::statusOf(answer), 200u);
        EXPECT_EQ(cimtest::bodyOf(answer), body);
    }
    ::close(fd);
    EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"/t", "/t", "/c"}));
}

TEST(HttpServer, AKeptAliveConnectionClosesAfterTheIdleTimeOut) {
    cim::http::ServerLimits limits = smallLimits();
    limits.firstRequestTimeout = 120s;
    limits.idleTimeout = 100ms;
    HttpServer server(echo, limits);
    server.start(0);
    int fd = cimtest::connectLoopback(server.port());
    cimtest::sendAll(fd, post("one"));
    EXPECT_EQ(cimtest::bodyOf(cimtest::readAnswer(fd)), "one");
    EXPECT_TRUE(closedByServer(fd));
    ::close(fd);
}

TEST(HttpServer, ARequestMustArriveWholeWithinItsDeadline) {
    cim::http::ServerLimits limits = smallLimits();
    limits.firstRequestTimeout = 120s;
    limits.requestTimeout = 200ms;
    HttpServer server(echo, limits);
    server.start(0);
    // The head at once, then the body a byte at a time, each within the idle time-out: the whole
    // request's deadline closes it however steadily it trickles.
    int fd = cimtest::connectLoopback(server.port());
    cimtest::sendAll(fd, "POST /t HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
    bool closed = false;
    for (int i = 0; i < 1000 && !closed; ++i) {
        cimtest::sendAll(fd, "b");
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) closed = closedByServer(fd);
    }
    EXPECT_TRUE(closed);
    ::close(fd);
    EXPECT_EQ(cimtest::bodyOf(cimtest::exchange(server.port(), post("whole"))), "whole");
}

TEST(HttpServer, SlowSendersAtTheCapDoNotKeepAGoodSenderOut) {
    cim::http::ServerLimits limits = capLimits();
    limits.slowRequestAfter = 0ms;
    HttpServer server(echo, limits);
    server.start(0);
    // Every slot holds a sender whose headers were read and whose body does not come.
    auto slowSender = [&] {
        int fd = cimtest::connectLoopback(server.port());
        cimtest::sendAll(fd,
                         "POST /t HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
        EXPECT_EQ(cimtest::statusOf(cimtest::readAnswer(fd)), 100u);
        return fd;
    };
    std::vector<int> slow;
    for (int i = 0; i < 4; ++i) slow.push_back(slowSender());
    std::vector<int> good;
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE("good sender " + std::to_string(k));
        good.push_back(cimtest::connectLoopback(server.port()));
        cimtest::sendAll(good.back(), post("good"));
        EXPECT_EQ(cimtest::bodyOf(cimtest::readAnswer(good.back())), "good");
        // The slow sender whose request began first made room for the first. (The second takes
        // the place of the first, idle by then, or of the next slow sender.)
        if (k == 0) {
            EXPECT_TRUE(closedByServer(slow[0]));
        }
    }
    for (int fd : slow) ::close(fd);
    for (int fd : good) ::close(fd);

    // A request being read for less than slowRequestAfter is not evicted: with every slot
    // reading fresh requests, a new connection is closed at once.
    limits.slowRequestAfter = 120s;
    HttpServer patient(echo, limits);
    patient.start(0);
    std::vector<int> fresh;
    for (int i = 0; i < 4; ++i) {
        fresh.push_back(cimtest::connectLoopback(patient.port()));
        cimtest::sendAll(fresh.back(),
                         "POST /t HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
        EXPECT_EQ(cimtest::statusOf(cimtest::readAnswer(fresh.back())), 100u);
    }
    EXPECT_EQ(cimtest::exchange(patient.port(), post("x")), "");
    for (int fd : fresh) {
        cimtest::sendAll(fd, "body");
        EXPECT_EQ(cimtest::bodyOf(cimtest::readAnswer(fd)), "body");
        ::close(fd);
    }
}

TEST(HttpServer, AnAnswerThatCannotBeWrittenClosesOnlyItsConnection) {
    HttpServer server(
        [](const ServerRequest& request) {
            ServerReply reply = echo(request);
            // Too long for a header field: building the answer throws.
            if (request.body == "huge") reply.headers.emplace_back("X-Huge", std::string(70000, 'h'));
            return reply;
        },
        smallLimits());
    server.start(0);
    EXPECT_EQ(cimtest::exchange(server.port(), post("huge")), "");
    EXPECT_EQ(cimtest::bodyOf(cimtest::exchange(server.port(), post("fine"))), "fine");
}

TEST(HttpServer, TheHandlerSeesThePeersAddressWhereverItRuns) {
    // Alone, a request is answered on the I/O thread; beside a blocked handler, on the pool.
    std::promise<void> releasePromise;
    std::shared_future<void> release = releasePromise.get_future().share();
    std::atomic<bool> blocking{false};
    HttpServer server(
        [&](const ServerRequest& request) {
            if (request.body == "block") {
                blocking = true;
                release.wait();
            }
            ServerReply reply = echo(request);
            reply.body = request.peerAddress;
            return reply;
        },
        smallLimits());
    server.start(0);
    EXPECT_EQ(cimtest::bodyOf(cimtest::exchange(server.port(), post("alone"))), "127.0.0.1");
    auto blocker =
        std::async(std::launch::async, [&] { return cimtest::exchange(server.port(), post("block")); });
    for (int wait = 0; !blocking && wait < 3000; ++wait) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(cimtest::bodyOf(cimtest::exchange(server.port(), post("beside"))), "127.0.0.1");
    releasePromise.set_value();
    EXPECT_EQ(cimtest::bodyOf(blocker.get()), "127.0.0.1");
}

TEST(HttpServer, HandlersThatBlockLeaveTheOtherConnectionsServed) {
    // Three handlers that block until released: one on an I/O thread, two filling the pool of
    // smallLimits. Requests needing no handler are still answered meanwhile, and a request needing
    // one waits for a free thread and is answered after the release.
    constexpr int BLOCKERS = 3;
    std::promise<void> releasePromise;
    std::shared_future<void> release = releasePromise.get_future().share();
    std::atomic<int> blocked{0};
    cim::http::ServerLimits limits = smallLimits();
    limits.maxConnections = 8;
    HttpServer server(
        [&](const ServerRequest& request) {
            if (request.body == "block") {
                ++blocked;
                release.wait();
            }
            return echo(request);
        },
        limits);
    server.start(0);
    std::vector<std::future<std::string>> blockers;
    for (int k = 0; k < BLOCKERS; ++k) {
        blockers.push_back(
            std::async(std::launch::async, [&] { return cimtest::exchange(server.port(), post("block")); }));
    }
    for (int wait = 0; blocked < BLOCKERS && wait < 3000; ++wait) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(blocked, BLOCKERS);
    auto refused = std::async(std::launch::async,
                              [&] { return cimtest::exchange(server.port(), "\x16\x03\x01 hello\r\n\r\n"); });
    auto queued =
        std::async(std::launch::async, [&] { return cimtest::exchange(server.port(), post("later")); });
    // Generous: the answer needs no handler and comes at once unless no I/O thread is free.
    const bool answered = refused.wait_for(20s) == std::future_status::ready;
    releasePromise.set_value();
    EXPECT_TRUE(answered) << "no I/O thread was left while the handlers blocked";
    EXPECT_EQ(cimtest::statusOf(refused.get()), 400u);
    EXPECT_EQ(cimtest::bodyOf(queued.get()), "later");
    for (auto& blocker : blockers) EXPECT_EQ(cimtest::bodyOf(blocker.get()), "block");
}

TEST(HttpServer, AThreadThatCannotBeMadeFailsTheStartAndALaterStartWorks) {
    // smallLimits has two handler threads; two I/O threads follow them: each position fails once.
    constexpr unsigned THREADS = 4;
    for (unsigned failing = 0; failing < THREADS; ++failing) {
        SCOPED_TRACE("thread start " + std::to_string(failing) + " fails");
        HttpServer server(echo, smallLimits());
        cim::http::failServerThreadStart(failing);
        try {
            server.start(0);
            ADD_FAILURE() << "started without all its threads";
        } catch (const cim::Exception& e) {
            EXPECT_EQ(e.getMessage().str().rfind("cannot start the server's threads: ", 0), 0u)
                << e.getMessage().str();
        }
        EXPECT_FALSE(server.isRunning());
        server.start(0);
        EXPECT_EQ(cimtest::bodyOf(cimtest::exchange(server.port(), post("after"))), "after");
    }
    // Any other failure while the threads are made leaves the server stopped as well.
    HttpServer server(echo, smallLimits());
    cim::http::failServerThreadStart(3, std::make_exception_ptr(std::bad_alloc()));
    EXPECT_THROW(server.start(0), std::bad_alloc);
    EXPECT_FALSE(server.isRunning());
    server.start(0);
    EXPECT_EQ(cimtest::bodyOf(cimtest::exchange(server.port(), post("again"))), "again");
}

// CPU time this process has used, user and system.
std::chrono::microseconds cpuTime() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto micros = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

TEST(HttpServer, OutOfFileDescriptorsTheAcceptLoopWaitsInsteadOfSpinning) {
    HttpServer server(echo, smallLimits());
    server.start(0);
    // A connection waits in the backlog while the process has no descriptor left to accept it.
    int fd = cimtest::connectLoopback(server.port());
    ASSERT_GE(fd, 0);
    timeval limit{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int lowestFree = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    // Over two seconds a loop that tries again at once burns most of a processor; one that waits
    // between its tries burns next to nothing. Generous, so that only the spin fails it.
    const auto before = cpuTime();
    std::this_thread::sleep_for(2s);
    const auto used = cpuTime() - before;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_LT(used, 500ms) << "CPU time while no descriptor was free: " << used.count() << " us";
    // With descriptors again, the connection that waited is served.
    cimtest::sendAll(fd, post("waited"));
    EXPECT_EQ(cimtest::bodyOf(cimtest::readAnswer(fd)), "waited");
    ::close(fd);
}

}  // namespace
