// SPDX-License-Identifier: Apache-2.0
// An HTTP/1.1 server: accepts connections on a port, reads each request within the limits
// it is given (header size, body size, a deadline for each whole request, idle time, connections
// at once), and answers with what a handler returns. A handler that no other handler runs beside
// runs on the I/O thread that read its request, the others on a small pool of threads, so several
// run at once and a slow handler or a slow peer never stops the server from serving others. At
// the connection cap, a new connection takes the place of the one that has waited longest for a
// request, or else of the slowest sender, so that neither idle peers nor peers that trickle their
// requests can keep others out. Nothing a peer sends, and nothing a handler throws, ends the
// process: a bad request gets its 4xx answer and the connection closes.
// Given a certificate and key, it also speaks TLS (1.2 or later) on the same port: a connection
// whose first byte opens a TLS handshake record is served over TLS, any other as plain HTTP. The
// handshake has the first request's deadline, and until a request's first byte comes through it
// the connection counts as one waiting for a request (at the cap, one stuck in its handshake is
// evicted as a silent one is); the client is asked for a certificate, which it need not send.
// start and stop are called from one thread at a time; the handler may be called from any of the
// server's threads, concurrently.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cim/http/Headers.h"
#include "cim/limits.h"

namespace cim::http {

struct ServerRequest {
    std::string method;  // as received, e.g. "POST", "M-POST"
    std::string target;
    unsigned version = 11;  // 10 or 11
    Headers headers;
    std::string body;
    // The peer's IP address as text; an IPv4 peer on the dual-stack socket in the IPv4 form.
    std::string peerAddress;
    // Whether the request came over TLS, and the SHA-256 fingerprint of the certificate the
    // client presented in its handshake ("sha256:AB:...", as fingerprintSha256 writes it; "" when
    // it presented none). Any certificate is taken: judging it is the handler's business.
    bool tls = false;
    std::string peerCertificate;
};

struct ServerReply {
    unsigned status = 200;
    Headers headers;
    std::string body;
};

// Must not throw; a handler that does gets a 500 answer sent for it.
using Handler = std::function<ServerReply(const ServerRequest&)>;

struct ServerLimits {
    std::size_t maxHeaderBytes = 64 * 1024;
    std::size_t maxBodyBytes = 4 * 1024 * 1024;
    // Connections open at once. At the cap, a new connection closes the one that has waited
    // longest for the start of a request; when none is waiting, the one whose request has been
    // read the longest, if that has taken at least slowRequestAfter (never one whose request is
    // being handled or answered); when there is neither, the new connection is closed at once.
    std::size_t maxConnections = 64;
    // From accepting a connection to the end of its first request's headers.
    std::chrono::milliseconds firstRequestTimeout{
        std::chrono::seconds(LISTENER_FIRST_REQUEST_TIMEOUT_SECONDS)};
    // From the first byte of a request to the end of its body.
    std::chrono::milliseconds requestTimeout{std::chrono::seconds(LISTENER_REQUEST_TIMEOUT_SECONDS)};
    // A request still being read this long after its first byte may be closed to make room. None
    // by default: under slow senders that reconnect as fast as they are closed, any grace lets
    // their fresh connections fill every slot, while a good sender is never the oldest reader.
    std::chrono::milliseconds slowRequestAfter{0};
    // Silence allowed between two requests of a kept-alive connection, and for writing an answer.
    std::chrono::milliseconds idleTimeout{30000};
    unsigned handlerThreads = 4;
};

// The certificate chain and private key (PEM files) a server with TLS presents. They are loaded
// when the server starts, and again for a new connection when either file has changed since
// (size, times, inode); a change that does not load is written once and the last good pair is
// kept.
struct ServerTlsFiles {
    std::string certPath;
    std::string keyPath;
};

class HttpServer {
  public:
    // tls: also serve TLS on the port with these files (none: plain HTTP only).
    HttpServer(Handler handler, ServerLimits limits, std::optional<ServerTlsFiles> tls = std::nullopt);
    // Stops the server if it is running.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds every local address on port (0: a free port) and starts serving.
    // Throws BindFailedException when the port cannot be bound, SSLException (naming the file)
    // when the certificate or key cannot be loaded.
    void start(std::uint16_t port);
    // Stops accepting, closes every connection and waits until no handler call is running.
    // Requests read but not yet handled are dropped. A stopped server can be started again.
    void stop();
    bool isRunning() const;
    // The bound port while running.
    std::uint16_t port() const;

    struct Running;

  private:
    Handler _handler;
    ServerLimits _limits;
    std::optional<ServerTlsFiles> _tls;
    std::unique_ptr<Running> _running;
};

}  // namespace cim::http
