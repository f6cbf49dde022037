// SPDX-License-Identifier: Apache-2.0
// A fast stand-in for the managed host's CIM server in the relay benchmark: a TLS server on
// 127.0.0.1 that reads each request whole (head and Content-Length body) and answers every one with
// the same canned InvokeCommandEx answer (return value 0, "ReturnCode" 0, and an answer image of a
// 32-byte record header and DATA_BYTES of data in "cmd"), only the MESSAGE ID taken from the
// request. Every other request (the login's) is passed to the simulator on --forward's port over a
// TLS connection of its own and its answer passed back, so that a session logs in and relays on the
// one server. One connection at a time, served on the accepting thread; the answer's text is built
// once at start. With --record FILE the first InvokeCommandEx request is written to FILE whole, for
// the bare client (relayFloor) to send the very same bytes. With --no-resume no TLS session is
// resumed (no tickets, no session cache): every connection makes a full handshake. With
// --answer-tail FILE the answer's body after its MESSAGE ID is FILE's content instead (a hostile or
// broken answer for the reader's benchmark); with --content-length N the head announces N bytes
// and the connection is closed after the head.
// Usage: relayStub --port P --cert PEM --key PEM --data-bytes N --forward PORT [--record FILE] [--no-resume]
//                  [--answer-tail FILE] [--content-length N]
// Prints "ready" once it listens, then "handshake full" or "handshake resumed" for each connection;
// runs until killed.
#include <openssl/evp.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "barePeer.h"

namespace {

using namespace barepeer;

std::string base64(const std::vector<unsigned char>& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                            static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

// Everything of the answer's body after its MESSAGE ID.
std::string answerTail(std::size_t dataBytes) {
    std::vector<unsigned char> image(32 + dataBytes);
    image[0] = 1;  // cmdType
    image[1] = 2;  // cmd
    const std::uint32_t ctrlId = 0x01000000, size = static_cast<std::uint32_t>(dataBytes);
    std::memcpy(&image[4], &ctrlId, 4);
    std::memcpy(&image[28], &size, 4);  // dataSize
    for (std::size_t i = 0; i < dataBytes; ++i) image[32 + i] = static_cast<unsigned char>(i * 13 + 5);
    return "\" PROTOCOLVERSION=\"1.0\"><SIMPLERSP><METHODRESPONSE NAME=\"InvokeCommandEx\">"
           "<RETURNVALUE PARAMTYPE=\"uint32\"><VALUE>0</VALUE></RETURNVALUE>"
           "<PARAMVALUE NAME=\"ReturnCode\" PARAMTYPE=\"uint32\"><VALUE>0</VALUE></PARAMVALUE>"
           "<PARAMVALUE NAME=\"cmd\" PARAMTYPE=\"string\"><VALUE>" +
           base64(image) + "</VALUE></PARAMVALUE></METHODRESPONSE></SIMPLERSP></MESSAGE></CIM>\n";
}

constexpr std::string_view BODY_HEAD =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"";

// The simulator's answer to request over a new TLS connection to 127.0.0.1:port; "" on failure.
std::string forward(SSL_CTX* client, int port, const std::string& request) {
    std::string answer;
    int fd = connectTo(loopback(port), false);
    if (fd < 0) return answer;
    SSL* ssl = SSL_new(client);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1 || !writeAll(ssl, request) || !readMessage(ssl, answer)) answer.clear();
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    return answer;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0, forwardPort = 0;
    std::size_t dataBytes = 0;
    const char *cert = nullptr, *key = nullptr, *record = nullptr, *answerFile = nullptr;
    std::string announced;
    bool resume = true;
    for (int k = 1; k < argc; ++k) {
        std::string option = argv[k];
        if (option == "--no-resume") {
            resume = false;
            continue;
        }
        if (k + 1 >= argc) break;
        ++k;
        if (option == "--port")
            port = std::atoi(argv[k]);
        else if (option == "--cert")
            cert = argv[k];
        else if (option == "--key")
            key = argv[k];
        else if (option == "--data-bytes")
            dataBytes = std::strtoul(argv[k], nullptr, 10);
        else if (option == "--record")
            record = argv[k];
        else if (option == "--forward")
            forwardPort = std::atoi(argv[k]);
        else if (option == "--answer-tail")
            answerFile = argv[k];
        else if (option == "--content-length")
            announced = argv[k];
    }
    if (port <= 0 || forwardPort <= 0 || cert == nullptr || key == nullptr) {
        std::fprintf(
            stderr, "usage: %s --port P --cert PEM --key PEM --data-bytes N --forward PORT [--record FILE]\n",
            argv[0]);
        return 2;
    }
    // A client that went away before its answer was written must not end the server.
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX* client = clientContext();
    SSL_CTX* ctx = serverContext(cert, key);
    if (ctx == nullptr) return 1;
    if (!resume) {
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    }
    std::string tail = answerTail(dataBytes);
    if (answerFile != nullptr) tail = readFile(answerFile);

    int listenFd = listenAt(loopback(port), 64);
    if (listenFd < 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::string request;
    for (;;) {
        int fd = accept(listenFd, nullptr, nullptr);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::printf("handshake %s\n", SSL_session_reused(ssl) ? "resumed" : "full");
            std::fflush(stdout);
            while (readMessage(ssl, request)) {
                std::size_t headEnd = request.find("\r\n\r\n");
                if (request.substr(0, headEnd).find("InvokeCommandEx") == std::string::npos) {
                    std::string answer = forward(client, forwardPort, request);
                    if (answer.empty() || !writeAll(ssl, answer.data(), answer.size())) break;
                    continue;
                }
                if (record != nullptr) {
                    std::ofstream(record, std::ios::binary)
                        .write(request.data(), static_cast<std::streamsize>(request.size()));
                    record = nullptr;
                }
                std::string id = "1";
                std::size_t at = request.find("<MESSAGE ID=\"");
                if (at != std::string::npos) {
                    std::size_t end = request.find('"', at + 13);
                    if (end != std::string::npos && end - at - 13 < 32)
                        id = request.substr(at + 13, end - at - 13);
                }
                std::string head =
                    "HTTP/1.1 200 OK\r\nContent-Type: application/xml; charset=\"utf-8\"\r\n"
                    "CIMOperation: MethodResponse\r\nContent-Length: " +
                    (announced.empty() ? std::to_string(BODY_HEAD.size() + id.size() + tail.size()) : announced) +
                    "\r\n\r\n";
                if (!announced.empty()) {
                    writeAll(ssl, head.data(), head.size());
                    break;
                }
                head.append(BODY_HEAD).append(id);
                if (!writeAll(ssl, head.data(), head.size()) || !writeAll(ssl, tail.data(), tail.size()))
                    break;
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        close(fd);
    }
}
