// SPDX-License-Identifier: Apache-2.0
// The pieces the benchmarks' bare OpenSSL peers share (the floors, the stub servers and the
// recorder): IPv4 addresses, a TCP connection or listening socket, the TLS contexts they use, one
// whole HTTP message (head and Content-Length body) written or read, a request file, and the
// figures a floor prints. Plain sockets and OpenSSL calls only, so that a floor built from them
// still does nothing but the unavoidable work. Header-only; every function is for one thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace barepeer {

// ADDRESS:PORT as a socket address; false for a text that is no IPv4 address or a port out of range.
inline bool ipv4(const std::string& address, int port, sockaddr_in& out) {
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<unsigned short>(port));
    return port > 0 && port < 65536 && inet_pton(AF_INET, address.c_str(), &out.sin_addr) == 1;
}

inline sockaddr_in loopback(int port) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<unsigned short>(port));
    out.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return out;
}

// A TCP connection to `to` (with noDelay, each write goes out at once); -1 when it cannot be made.
inline int connectTo(const sockaddr_in& to, bool noDelay) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    if (noDelay) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A socket listening at `at` (address reuse on); -1 when it cannot listen.
inline int listenAt(const sockaddr_in& at, int backlog) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(fd, backlog) != 0) {
        const int error = errno;  // for the caller's perror
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// A client context that checks no certificate.
inline SSL_CTX* clientContext() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return ctx;
}

// A server context presenting the PEM files' certificate chain and key; null, after OpenSSL's
// errors on standard error, when they do not load.
inline SSL_CTX* serverContext(const char* certFile, const char* keyFile) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, keyFile, SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// False when the connection fails first.
inline bool writeAll(SSL* ssl, const char* data, std::size_t size) {
    while (size > 0) {
        int n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

inline bool writeAll(SSL* ssl, const std::string& bytes) {
    return writeAll(ssl, bytes.data(), bytes.size());
}

// Reads one whole message (request or answer: its head and Content-Length body) into message,
// with room for all of it taken once its head is in; false when the connection ends first.
inline bool readMessage(SSL* ssl, std::string& message) {
    message.clear();
    std::size_t head = std::string::npos, length = 0;
    char chunk[65536];
    for (;;) {
        if (head == std::string::npos) {
            std::size_t end = message.find("\r\n\r\n");
            if (end != std::string::npos) {
                head = end + 4;
                for (std::size_t at = message.find("\r\n"); at < end; at = message.find("\r\n", at + 2)) {
                    if (strncasecmp(message.c_str() + at + 2, "Content-Length:", 15) == 0)
                        length = std::strtoul(message.c_str() + at + 17, nullptr, 10);
                }
                message.reserve(head + length);
            }
        }
        if (head != std::string::npos && message.size() >= head + length) return true;
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) return false;
        message.append(chunk, static_cast<std::size_t>(n));
    }
}

// Whether an answer's status is 200.
inline bool isOk(const std::string& answer) {
    return answer.compare(0, 12, "HTTP/1.1 200") == 0;
}

// The whole file, or "" when it cannot be read.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The request files' bytes, in order; false, after naming the file on standard error, when one
// holds no request.
inline bool readRequestFiles(const std::vector<std::string>& files, std::vector<std::string>& requests) {
    requests.clear();
    for (const std::string& file : files) {
        requests.push_back(readFile(file));
        if (requests.back().empty()) {
            std::fprintf(stderr, "no request in %s\n", file.c_str());
            return false;
        }
    }
    return true;
}

// Prints "NAME MEDIAN MIN" of the figures (microseconds each); micros is sorted.
inline void printMedianAndMin(const char* name, std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    std::printf("%s %.1f %.1f\n", name, micros[micros.size() / 2], micros.front());
}

}  // namespace barepeer
