// SPDX-License-Identifier: Apache-2.0
// Test helpers for the transport: self-signed certificates made in memory, a scripted TLS server
// on 127.0.0.1 (each connection runs a script: read requests, write any bytes, stall, close), a
// temporary working directory, and canned CIM-XML answers from the reference messages.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace cimtest {

struct Certificate {
    std::string certPem;
    std::string keyPem;
};

// A self-signed EC certificate for CN=commonName, valid for that name and 127.0.0.1 (or for what
// subjectAltName lists, "DNS:a.example,IP:::1", when it is given); a CA certificate unless ca is
// false (then an end-entity certificate, as most self-signed hosts have).
Certificate makeCertificate(const std::string& commonName = "localhost", bool ca = true,
                            const std::string& subjectAltName = "");
// Makes ctx present the certificate (with its key); false when either does not load.
bool useCertificate(SSL_CTX* ctx, const Certificate& certificate);

struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The value of the first header named name (case ignored), or "" when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    // The MESSAGE ID of a CIM-XML body, or "".
    std::string messageId() const;
};

struct TlsTestServerOptions {
    // Ask each client for its certificate (any is accepted, none is required).
    bool askClientCertificate = false;
    // Highest protocol version offered (TLS1_2_VERSION, ...; 0: the library's highest).
    int maxProtocol = 0;
    // Port to listen on (0: any free one); a given port lets a new server take an old one's place.
    std::uint16_t port = 0;
    // The first connections accepted are reset (RST) before the TLS handshake.
    int resetFirst = 0;
    // The port is bound at once but listens only after this long: connections are refused until then.
    std::chrono::milliseconds listenAfter{0};
    // How long the n-th connection accepted (from 0) waits before its TLS handshake; none for
    // those past the end.
    std::vector<std::chrono::milliseconds> handshakeDelays{};
    // The address to listen on: IPv4 or IPv6, with a zone where it needs one ("fe80::5%lo").
    std::string address = "127.0.0.1";
};

class TlsTestServer {
public:
    class Connection {
    public:
        // Reads one whole request (Content-Length body). False at end of stream or on an error.
        bool readRequest(Request& request);
        void write(std::string_view bytes);
        // Blocks until the client closes the connection (or the server stops).
        void stallUntilClosed();
        // Ends the connection without a TLS close_notify: with a TCP FIN (cut) or a reset (reset).
        void cut();
        void reset();

    private:
        friend class TlsTestServer;
        SSL* _ssl = nullptr;
        int _fd = -1;
        // Ended by cut or reset: no close_notify follows.
        bool _ended = false;
        std::string _pending;
        TlsTestServer* _server = nullptr;
    };
    using Script = std::function<void(Connection&)>;

    using Options = TlsTestServerOptions;

    TlsTestServer(const Certificate& certificate, Script script, Options options = {});
    ~TlsTestServer();

    std::uint16_t port() const { return _port; }
    std::vector<Request> requests() const;
    // Connections whose TLS handshake completed.
    int connections() const { return _connections; }
    // Connections reset before their handshake (Options::resetFirst).
    int resetConnections() const { return _reset; }
    // Connections whose handshake resumed an earlier session (ticket or session ID).
    int resumedConnections() const { return _resumed; }
    // The DER of the certificate each client presented, in handshake order (only when asked for).
    std::vector<std::string> clientCertificates() const;
    // Connections whose script has returned and whose socket is closed.
    int finished() const { return _finished; }
    // Blocks until finished() reaches count.
    void waitFinished(int count) const;

private:
    void acceptLoop();
    void serve(int fd, std::chrono::milliseconds handshakeDelay);

    Script _script;
    SSL_CTX* _ctx = nullptr;
    int _listenFd = -1;
    std::uint16_t _port = 0;
    std::atomic<bool> _stopping{false};
    std::atomic<int> _connections{0};
    std::atomic<int> _finished{0};
    std::atomic<int> _resumed{0};
    std::atomic<int> _reset{0};
    int _resetFirst = 0;
    std::chrono::milliseconds _listenAfter{0};
    std::vector<std::chrono::milliseconds> _handshakeDelays;
    int _accepted = 0;
    std::vector<std::string> _clientCertificates;
    mutable std::mutex _mutex;
    std::vector<Request> _requests;
    std::vector<int> _fds;
    std::vector<std::thread> _threads;
    std::thread _acceptor;
};

// An HTTP/1.1 answer with Content-Length (or chunked) and the given header lines.
std::string httpAnswer(std::string_view body, const std::string& statusLine = "200 OK",
                       const std::vector<std::string>& headerLines = {"CIMOperation: MethodResponse"},
                       bool chunked = false);
// A CIM-XML answer: 200, Content-Type, CIMOperation: MethodResponse.
std::string cimAnswer(std::string_view xml);
// The text with its first MESSAGE ID replaced by id.
std::string withMessageId(std::string xml, const std::string& id);
// A file of ../shared/ref, or "" when it is absent.
std::string readRef(const std::string& relativePath);
bool refAvailable();

// A script that answers every request on the connection with answer(request).
TlsTestServer::Script answerEach(std::function<std::string(const Request&)> answer);

// Plain TCP to 127.0.0.1:port; -1 when it cannot connect.
int connectLoopback(std::uint16_t port);
void sendAll(int fd, std::string_view bytes);
// Reads one HTTP answer (head, then Content-Length bytes, or up to end of stream without one;
// an interim 1xx answer is its head alone).
// "" when the connection closes before any byte.
std::string readAnswer(int fd);
// Connects, sends request, reads one answer, closes.
std::string exchange(std::uint16_t port, std::string_view request);
// The status code of an HTTP answer, or 0.
unsigned statusOf(std::string_view answer);
// The value of a header of an HTTP answer, or "".
std::string headerOf(std::string_view answer, std::string_view name);
std::string bodyOf(std::string_view answer);

// Makes a fresh temporary directory the working directory for its lifetime.
class TempWorkDir {
public:
    TempWorkDir();
    ~TempWorkDir();
    const std::string& path() const { return _path; }
    void writeFile(const std::string& name, const std::string& content) const;
    std::string readFile(const std::string& name) const;
    bool exists(const std::string& name) const;

private:
    std::string _path;
    std::string _previous;
};

// Writes a new client certificate and its key into dir as server.cert and server.key, the files
// the client's TLS settings load.
void writeClientCertificate(const TempWorkDir& dir);

}  // namespace cimtest
