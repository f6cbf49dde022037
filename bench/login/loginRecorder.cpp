// SPDX-License-Identifier: Apache-2.0
// Records a login's requests for the login benchmark's peer: a TLS server on ADDRESS:PORT that
// passes every request it reads, whole, to the CIM server at FORWARD_ADDRESS:FORWARD_PORT (over a
// TLS connection of its own for each connection it accepts) and its answer back, and writes each
// request, as it came, to DIR/request-NN (01, 02, ... across connections). One connection at a
// time. Prints "ready" once it listens; runs until killed.
// Usage: loginRecorder --listen ADDRESS --port P --cert PEM --key PEM --forward ADDRESS:PORT --dir DIR
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "barePeer.h"

using namespace barepeer;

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
    sockaddr_in local{}, upstream{};
    std::size_t colon = forward.rfind(':');
    if (cert == nullptr || key == nullptr || dir.empty() || colon == std::string::npos ||
        !ipv4(listenAddress, port, local) ||
        !ipv4(forward.substr(0, colon), std::atoi(forward.c_str() + colon + 1), upstream)) {
        std::fprintf(stderr,
                     "usage: %s --listen ADDRESS --port P --cert PEM --key PEM --forward ADDRESS:PORT --dir DIR\n",
                     argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX* server = serverContext(cert, key);
    if (server == nullptr) return 1;
    SSL_CTX* client = clientContext();
    int listener = listenAt(local, 16);
    if (listener < 0) {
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
