// SPDX-License-Identifier: Apache-2.0
// The bare client of the WAN benchmark: a plain OpenSSL client that makes one call's CIM requests
// (the request files' bytes, as the plug-in itself sent them for that call) CALLS times, and
// nothing else. Each request is written whole and its answer read whole (head and Content-Length
// body) before the next one goes.
//   --mode kept  one connection, opened (and its TLS handshake made) before the first call and
//                not timed: every call's requests go on it, as on a connection kept alive
//   --mode new   each call opens a new TCP connection and makes a TLS handshake that resumes the
//                previous call's session (the first call: a full one), then its requests, then
//                close_notify and close: a new connection per call (a relay's call is one request)
// No SLP, no certificate checks, no parsing beyond the status line (and, in the first call only,
// a look for a CIM error in each answer). Prints "peer-MODE-each US US ..." (microseconds per
// call) and "peer-MODE MEDIAN_US MIN_US".
// Usage: wanPeer --host ADDRESS --port P --calls N --mode kept|new REQUEST_FILE...
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "barePeer.h"

namespace {

using namespace barepeer;
using Clock = std::chrono::steady_clock;

struct Connection {
    int fd = -1;
    SSL* ssl = nullptr;

    // A TCP connection and a TLS handshake, resuming `session` when it is not null.
    bool open(SSL_CTX* ctx, const sockaddr_in& addr, SSL_SESSION* session) {
        fd = connectTo(addr, true);
        if (fd < 0) return false;
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (session != nullptr) SSL_set_session(ssl, session);
        return SSL_connect(ssl) == 1;
    }
    void close(bool orderly) {
        if (ssl != nullptr) {
            if (orderly) SSL_shutdown(ssl);
            SSL_free(ssl);
            ssl = nullptr;
        }
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// One call's requests on an open connection; with `check`, an answer that carries a CIM error
// (those come with status 200) fails the call.
bool requests(Connection& c, const std::vector<std::string>& files, bool check, std::string& answer) {
    for (const std::string& request : files) {
        if (!writeAll(c.ssl, request) || !readMessage(c.ssl, answer) || !isOk(answer)) return false;
        if (check && answer.find("<ERROR") != std::string::npos) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* host = nullptr;
    std::string mode;
    int port = 0, calls = 0;
    std::vector<std::string> files;
    for (int k = 1; k < argc; ++k) {
        std::string option = argv[k];
        if (option == "--host" && k + 1 < argc)
            host = argv[++k];
        else if (option == "--port" && k + 1 < argc)
            port = std::atoi(argv[++k]);
        else if (option == "--calls" && k + 1 < argc)
            calls = std::atoi(argv[++k]);
        else if (option == "--mode" && k + 1 < argc)
            mode = argv[++k];
        else
            files.push_back(option);
    }
    sockaddr_in addr{};
    if (host == nullptr || !ipv4(host, port, addr) || calls <= 0 || files.empty() ||
        (mode != "kept" && mode != "new")) {
        std::fprintf(stderr, "usage: %s --host ADDRESS --port P --calls N --mode kept|new REQUEST_FILE...\n",
                     argv[0]);
        return 2;
    }
    std::vector<std::string> requestBytes;
    if (!readRequestFiles(files, requestBytes)) return 2;
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = clientContext();
    const bool kept = mode == "kept";
    Connection connection;
    if (kept && !connection.open(ctx, addr, nullptr)) {
        std::fprintf(stderr, "cannot connect to %s:%d\n", host, port);
        return 1;
    }
    SSL_SESSION* session = nullptr;
    std::vector<double> micros;
    std::string answer;
    for (int k = 0; k < calls; ++k) {
        const auto start = Clock::now();
        bool ok = true;
        if (!kept) ok = connection.open(ctx, addr, session);
        ok = ok && requests(connection, requestBytes, k == 0, answer);
        if (!kept) {
            if (ok) {
                if (session != nullptr) SSL_SESSION_free(session);
                session = SSL_get1_session(connection.ssl);
            }
            connection.close(ok);
        }
        if (!ok) {
            std::fprintf(stderr, "call %d failed; last answer: %.200s\n", k, answer.c_str());
            return 1;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    if (kept) connection.close(true);
    const std::string name = "peer-" + mode;
    std::printf("%s-each", name.c_str());
    for (double m : micros) std::printf(" %.1f", m);
    std::printf("\n");
    printMedianAndMin(name.c_str(), micros);
    return 0;
}
