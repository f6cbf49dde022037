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
// resumed (no tickets, no session cache): every connection makes a full handshake.
// Usage: relayStub --port P --cert PEM --key PEM --data-bytes N --forward PORT [--record FILE] [--no-resume]
// Prints "ready" once it listens, then "handshake full" or "handshake resumed" for each connection;
// runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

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

bool writeAll(SSL* ssl, const char* data, std::size_t size) {
    while (size > 0) {
        int n = SSL_write(ssl, data, static_cast<int>(size > (1 << 30) ? (1 << 30) : size));
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one whole message (request or answer) into message; false when the connection ends first.
bool readMessage(SSL* ssl, std::string& request) {
    request.clear();
    std::size_t head = std::string::npos, length = 0;
    char chunk[65536];
    for (;;) {
        if (head == std::string::npos) {
            std::size_t end = request.find("\r\n\r\n");
            if (end != std::string::npos) {
                head = end + 4;
                for (std::size_t at = request.find("\r\n"); at < end; at = request.find("\r\n", at + 2)) {
                    if (strncasecmp(request.c_str() + at + 2, "Content-Length:", 15) == 0)
                        length = std::strtoul(request.c_str() + at + 17, nullptr, 10);
                }
                request.reserve(head + length);
            }
        }
        if (head != std::string::npos && request.size() >= head + length) return true;
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) return false;
        request.append(chunk, static_cast<std::size_t>(n));
    }
}

// The simulator's answer to request over a new TLS connection to 127.0.0.1:port; "" on failure.
std::string forward(SSL_CTX* client, int port, const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        SSL* ssl = SSL_new(client);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1 || !writeAll(ssl, request.data(), request.size()) ||
            !readMessage(ssl, answer))
            answer.clear();
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    close(fd);
    return answer;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0, forwardPort = 0;
    std::size_t dataBytes = 0;
    const char *cert = nullptr, *key = nullptr, *record = nullptr;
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
    }
    if (port <= 0 || forwardPort <= 0 || cert == nullptr || key == nullptr) {
        std::fprintf(
            stderr, "usage: %s --port P --cert PEM --key PEM --data-bytes N --forward PORT [--record FILE]\n",
            argv[0]);
        return 2;
    }
    // A client that went away before its answer was written must not end the server.
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    if (!resume) {
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    }
    const std::string tail = answerTail(dataBytes);

    int listenFd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd, 64) != 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::string request;
    for (;;) {
        int fd = accept(listenFd, nullptr, nullptr);
        if (fd < 0) continue;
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
                    std::to_string(BODY_HEAD.size() + id.size() + tail.size()) + "\r\n\r\n";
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
