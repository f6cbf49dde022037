// SPDX-License-Identifier: Apache-2.0
// The floor of the extended relay: a bare OpenSSL client that does only the unavoidable work of one
// relay call, REPS times: a new TCP connection and TLS handshake to 127.0.0.1:PORT, the request's
// bytes (as read from FILE: what the relay itself sent, recorded by relayStub) written whole, the
// whole answer read (head and Content-Length body), close_notify, close. No certificate checks, no
// parsing. Prints "floor MEDIAN_US MIN_US" (microseconds per call). With --resume each call after
// the first offers the TLS session of the one before (the server may resume it or not).
// Usage: relayFloor --port P --request FILE --reps N [--resume]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "barePeer.h"

namespace {

using namespace barepeer;

// One call; false when anything failed.
bool call(SSL_CTX* ctx, int port, const std::string& request, std::string& answer, SSL_SESSION** session) {
    int fd = connectTo(loopback(port), true);
    if (fd < 0) return false;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (session != nullptr && *session != nullptr) SSL_set_session(ssl, *session);
    const bool ok = SSL_connect(ssl) == 1 && writeAll(ssl, request) && readMessage(ssl, answer);
    if (ok) SSL_shutdown(ssl);
    if (ok && session != nullptr) {
        // TLS 1.3 sends its tickets after the handshake: the session is taken once the answer is in.
        if (*session != nullptr) SSL_SESSION_free(*session);
        *session = SSL_get1_session(ssl);
    }
    SSL_free(ssl);
    close(fd);
    return ok && isOk(answer);
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0, reps = 0;
    const char* file = nullptr;
    bool resume = false;
    for (int k = 1; k < argc; ++k) {
        std::string option = argv[k];
        if (option == "--resume") {
            resume = true;
            continue;
        }
        if (k + 1 >= argc) break;
        if (option == "--port")
            port = std::atoi(argv[k + 1]);
        else if (option == "--request")
            file = argv[k + 1];
        else if (option == "--reps")
            reps = std::atoi(argv[k + 1]);
        else
            continue;
        ++k;
    }
    if (port <= 0 || file == nullptr || reps <= 0) {
        std::fprintf(stderr, "usage: %s --port P --request FILE --reps N [--resume]\n", argv[0]);
        return 2;
    }
    const std::string request = readFile(file);
    if (request.empty()) {
        std::fprintf(stderr, "no request in %s\n", file);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = clientContext();
    SSL_SESSION* session = nullptr;
    std::vector<double> micros;
    std::string answer;
    for (int k = 0; k < reps; ++k) {
        auto start = std::chrono::steady_clock::now();
        if (!call(ctx, port, request, answer, resume ? &session : nullptr)) {
            std::fprintf(stderr, "call %d failed\n", k);
            return 1;
        }
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    printMedianAndMin("floor", micros);
    return 0;
}
