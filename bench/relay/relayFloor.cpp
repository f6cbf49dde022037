// SPDX-License-Identifier: Apache-2.0
// The floor of the extended relay: a bare OpenSSL client that does only the unavoidable work of one
// relay call, REPS times: a new TCP connection and TLS handshake to 127.0.0.1:PORT, the request's
// bytes (as read from FILE: what the relay itself sent, recorded by relayStub) written whole, the
// whole answer read (head and Content-Length body), close_notify, close. No certificate checks, no
// parsing. Prints "floor MEDIAN_US MIN_US" (microseconds per call). With --resume each call after
// the first offers the TLS session of the one before (the server may resume it or not).
// Usage: relayFloor --port P --request FILE --reps N [--resume]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// One call; false when anything failed.
bool call(SSL_CTX* ctx, int port, const std::string& request, std::string& answer, SSL_SESSION** session) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return false;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (session != nullptr && *session != nullptr) SSL_set_session(ssl, *session);
    bool ok = SSL_connect(ssl) == 1;
    for (std::size_t at = 0; ok && at < request.size();) {
        int n = SSL_write(ssl, request.data() + at,
                          static_cast<int>(std::min<std::size_t>(request.size() - at, 1 << 30)));
        if (n <= 0)
            ok = false;
        else
            at += static_cast<std::size_t>(n);
    }
    answer.clear();
    std::size_t head = std::string::npos, length = 0;
    char chunk[65536];
    while (ok) {
        if (head == std::string::npos) {
            std::size_t end = answer.find("\r\n\r\n");
            if (end != std::string::npos) {
                head = end + 4;
                for (std::size_t at = answer.find("\r\n"); at < end; at = answer.find("\r\n", at + 2)) {
                    if (strncasecmp(answer.c_str() + at + 2, "Content-Length:", 15) == 0)
                        length = std::strtoul(answer.c_str() + at + 17, nullptr, 10);
                }
                answer.reserve(head + length);
            }
        }
        if (head != std::string::npos && answer.size() >= head + length) break;
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0)
            ok = false;
        else
            answer.append(chunk, static_cast<std::size_t>(n));
    }
    if (ok) SSL_shutdown(ssl);
    if (ok && session != nullptr) {
        // TLS 1.3 sends its tickets after the handshake: the session is taken once the answer is in.
        if (*session != nullptr) SSL_SESSION_free(*session);
        *session = SSL_get1_session(ssl);
    }
    SSL_free(ssl);
    close(fd);
    return ok && answer.compare(0, 12, "HTTP/1.1 200") == 0;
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
    std::ifstream in(file, std::ios::binary);
    std::string request((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (request.empty()) {
        std::fprintf(stderr, "no request in %s\n", file);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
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
    std::sort(micros.begin(), micros.end());
    std::printf("floor %.1f %.1f\n", micros[micros.size() / 2], micros.front());
    return 0;
}
