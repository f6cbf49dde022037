// SPDX-License-Identifier: Apache-2.0
// The peer of the login benchmark: a bare OpenSSL client that makes a login's CIM operations and
// nothing else, LOGINS times. Each login is a new TCP connection and TLS handshake to HOST:PORT,
// then the request files' bytes (what the plug-in itself sent in one login, recorded by
// loginRecorder: GetClass, EnumerateInstances, CheckPermissions, GetClass, EnumerateInstances),
// one after the other on that connection, each answer read whole (head and Content-Length body)
// before the next request goes, then close_notify and close. No SLP, no certificate checks, no
// parsing beyond the status line (and, in the first login only, a look for a CIM error in each
// answer); the TLS context is made once, before the first login. With
// --resume every login after the first resumes the previous login's TLS session.
// Prints "peer MEDIAN_US MIN_US" and "peer-each US US ..." (microseconds per login; "peer-resumed"
// in place of "peer" with --resume).
// Usage: loginPeer --host ADDRESS --port P --logins N [--resume] REQUEST_FILE...
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "barePeer.h"

namespace {

using namespace barepeer;

// One login; false when anything failed. `session` is resumed when not null and replaced by the
// new one.
// With `check`, an answer that carries a CIM error (those come with status 200) fails the login.
bool login(SSL_CTX* ctx, const sockaddr_in& addr, const std::vector<std::string>& requests, bool resume,
           bool check, SSL_SESSION*& session, std::string& answer) {
    int fd = connectTo(addr, true);
    if (fd < 0) return false;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (resume && session != nullptr) SSL_set_session(ssl, session);
    bool ok = SSL_connect(ssl) == 1;
    for (std::size_t k = 0; ok && k < requests.size(); ++k) {
        ok = writeAll(ssl, requests[k]) && readMessage(ssl, answer) && isOk(answer) &&
             !(check && answer.find("<ERROR") != std::string::npos);
    }
    if (ok) {
        SSL_shutdown(ssl);
        if (resume) {
            if (session != nullptr) SSL_SESSION_free(session);
            session = SSL_get1_session(ssl);
        }
    }
    SSL_free(ssl);
    close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const char* host = nullptr;
    int port = 0, logins = 0;
    bool resume = false;
    std::vector<std::string> files;
    for (int k = 1; k < argc; ++k) {
        std::string option = argv[k];
        if (option == "--host" && k + 1 < argc)
            host = argv[++k];
        else if (option == "--port" && k + 1 < argc)
            port = std::atoi(argv[++k]);
        else if (option == "--logins" && k + 1 < argc)
            logins = std::atoi(argv[++k]);
        else if (option == "--resume")
            resume = true;
        else
            files.push_back(option);
    }
    sockaddr_in addr{};
    if (host == nullptr || !ipv4(host, port, addr) || logins <= 0 || files.empty()) {
        std::fprintf(stderr, "usage: %s --host ADDRESS --port P --logins N [--resume] REQUEST_FILE...\n", argv[0]);
        return 2;
    }
    std::vector<std::string> requests;
    if (!readRequestFiles(files, requests)) return 2;
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = clientContext();
    SSL_SESSION* session = nullptr;
    std::vector<double> micros;
    std::string answer;
    for (int k = 0; k < logins; ++k) {
        auto start = std::chrono::steady_clock::now();
        if (!login(ctx, addr, requests, resume, k == 0, session, answer)) {
            std::fprintf(stderr, "login %d failed; last answer: %.200s\n", k, answer.c_str());
            return 1;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    const char* name = resume ? "peer-resumed" : "peer";
    std::printf("%s-each", name);
    for (double m : micros) std::printf(" %.1f", m);
    std::printf("\n");
    printMedianAndMin(name, micros);
    return 0;
}
