// SPDX-License-Identifier: Apache-2.0
// The HTTPS client when memory runs out: each allocation of an exchange fails in turn, on the
// client's thread, and every failure must end as a library exception with nothing leaked. The
// TLS sessions are counted as OpenSSL makes and frees them, since a session is what OpenSSL hands
// to the client's new-session callback, and what an exception thrown through OpenSSL would leak.
// A program of its own: it replaces the global operator new.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>

#include "TlsTestServer.h"
#include "cim/Exception.h"
#include "cim/http/HttpsClient.h"
#include "cim/http/TrustStore.h"

namespace {

// Allocations of this thread that succeed before one fails; negative: none fails.
thread_local long allocationsBeforeFailure = -1;

void* allocate(std::size_t size) {
    if (allocationsBeforeFailure == 0) {
        allocationsBeforeFailure = -1;
        throw std::bad_alloc();
    }
    if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using namespace std::chrono_literals;

std::atomic<long> sessionsMade{0};
std::atomic<long> sessionsFreed{0};

// OpenSSL calls these for every session it makes (duplicates included) and frees.
void countMade(void*, void*, CRYPTO_EX_DATA*, int, long, void*) { ++sessionsMade; }
void countFreed(void*, void*, CRYPTO_EX_DATA*, int, long, void*) { ++sessionsFreed; }

const int SESSION_COUNTER = SSL_SESSION_get_ex_new_index(0, nullptr, countMade, nullptr, countFreed);

// A connect and one exchange, once for each allocation they make, with that allocation failing.
// TLS 1.3 and 1.2: the 1.3 tickets arrive with the first answer, a 1.2 session in the handshake.
TEST(HttpsClientOutOfMemory, EachFailedAllocationOfAnExchangeEndsAsALibraryExceptionAndLeaksNoSession) {
    ASSERT_GE(SESSION_COUNTER, 0);
    cimtest::TempWorkDir dir;
    cimtest::writeClientCertificate(dir);
    const cimtest::Certificate serverCert = cimtest::makeCertificate();
    for (int protocol : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(protocol == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
        bool whole = false;
        long failure = 0;
        for (; !whole && failure < 100000; ++failure) {
            SCOPED_TRACE("allocation " + std::to_string(failure) + " fails");
            // The same work each time: the server is trusted on first use again.
            std::remove(cim::http::KNOWN_SERVERS_FILE);
            const long made = sessionsMade;
            const long freed = sessionsFreed;
            {
                cimtest::TlsTestServer::Options options;
                options.maxProtocol = protocol;
                cimtest::TlsTestServer server(
                    serverCert,
                    cimtest::answerEach([](const cimtest::Request&) { return cimtest::httpAnswer("x"); }),
                    options);
                auto tls = cim::http::makeClientTls("", "server.cert", "server.key", "ssl.rnd");
                cim::http::HttpsClient http;
                // Made before allocations fail: only the client's own may.
                const cim::http::Headers headers{{"Host", "127.0.0.1:" + std::to_string(server.port())}};
                std::string body = "<x/>";
                bool escaped = false;
                testing::internal::CaptureStdout();
                allocationsBeforeFailure = failure;
                try {
                    http.connect("127.0.0.1", server.port(), tls, 30000ms);
                    const unsigned status = http.post("/cimom", headers, std::move(body), 30000ms).status;
                    // Fewer allocations than allowed: each one has failed in turn.
                    whole = allocationsBeforeFailure >= 0;
                    allocationsBeforeFailure = -1;
                    EXPECT_EQ(status, 200u);
                } catch (const cim::Exception&) {
                } catch (...) {
                    escaped = true;
                }
                allocationsBeforeFailure = -1;
                testing::internal::GetCapturedStdout();
                EXPECT_FALSE(escaped) << "an exception other than the library's left the client";
                http.close();
            }
            ASSERT_EQ(sessionsMade - made, sessionsFreed - freed);
        }
        EXPECT_TRUE(whole);
    }
}

}  // namespace
