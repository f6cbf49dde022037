// SPDX-License-Identifier: Apache-2.0
// Records a login's requests for the login benchmark's peer: a TLS server on ADDRESS:PORT that
// passes every request it reads, whole, to the CIM server at FORWARD_ADDRESS:FORWARD_PORT (over a
// TLS connection of its own for each connection it accepts) and its answer back, and writes each
// request, as it came, to DIR/request-NN (01, 02, ... across connections). One connection at a
// time. Prints "ready" once it listens; runs until killed.
// Usage: loginRecorder --listen ADDRESS --port P --cert PEM --key PEM --forward ADDRESS:PORT --dir DIR
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

bool writeAll(SSL* ssl, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        int n = SSL_write(ssl, bytes.data() + at, static_cast<int>(bytes.size() - at));
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one whole message (head and Content-Length body); false when the connection ends first.
bool readMessage(SSL* ssl, std::string& message) {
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
            }
        }
        if (head != std::string::npos && message.size() >= head + length) return true;
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) return false;
        message.append(chunk, static_cast<std::size_t>(n));
    }
}

bool parseAddress(const std::string& text, int port, sockaddr_in& addr) {
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    return port > 0 && port < 65536 && inet_pton(AF_INET, text.c_str(), &addr.sin_addr) == 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string listenAddress, forward, dir;
    const char *cert = nullptr, *key = nullptr;
    int port = 0;
    for (int k = 1; k + 1 < argc; k += 2) {
        std::string option = argv[k];
        if (option == "--listen")
            listenAddress = argv[k + 1];
        else if (option == "--port")
            port = std::atoi(argv[k + 1]);
        else if (option == "--cert")
            cert = argv[k + 1];
        else if (option == "--key")
            key = argv[k + 1];
        else if (option == "--forward")
            forward = argv[k + 1];
        else if (option == "--dir")
            dir = argv[k + 1];
    }
    sockaddr_in listenAt{}, upstream{};
    std::size_t colon = forward.rfind(':');
    if (cert == nullptr || key == nullptr || dir.empty() || colon == std::string::npos ||
        !parseAddress(listenAddress, port, listenAt) ||
        !parseAddress(forward.substr(0, colon), std::atoi(forward.c_str() + colon + 1), upstream)) {
        std::fprintf(stderr,
                     "usage: %s --listen ADDRESS --port P --cert PEM --key PEM --forward ADDRESS:PORT --dir DIR\n",
                     argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX* server = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(server, cert) != 1 ||
        SSL_CTX_use_PrivateKey_file(server, key, SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listener, reinterpret_cast<sockaddr*>(&listenAt), sizeof listenAt) != 0 || listen(listener, 16) != 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int recorded = 0;
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        SSL* down = SSL_new(server);
        SSL_set_fd(down, fd);
        int upFd = socket(AF_INET, SOCK_STREAM, 0);
        SSL* up = SSL_new(client);
        SSL_set_fd(up, upFd);
        bool ok = SSL_accept(down) == 1 &&
                  connect(upFd, reinterpret_cast<sockaddr*>(&upstream), sizeof upstream) == 0 &&
                  SSL_connect(up) == 1;
        std::string request, answer;
        while (ok && readMessage(down, request)) {
            char name[32];
            std::snprintf(name, sizeof name, "/request-%02d", ++recorded);
            std::ofstream(dir + name, std::ios::binary).write(request.data(), static_cast<std::streamsize>(request.size()));
            ok = writeAll(up, request) && readMessage(up, answer) && writeAll(down, answer);
        }
        SSL_shutdown(down);
        SSL_free(down);
        close(fd);
        SSL_free(up);
        close(upFd);
    }
}
