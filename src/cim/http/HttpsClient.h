// SPDX-License-Identifier: Apache-2.0
// An HTTP/1.1 client over TLS carrying one request at a time on one persistent connection.
// Knows nothing of CIM: bytes and header fields in, status, header fields and bytes out.
// The connection is kept between requests within limits: the server's (Connection: close,
// Keep-Alive timeout= and max=) and an idle limit of its own (5 s, or half the server's
// timeout= when that is shorter), past which a thread of the library closes it.
// Not thread-safe: one thread uses a client at a time (the idle closer only acts on a client
// that no operation is using).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "cim/http/Headers.h"

namespace cim::http {

// Loaded TLS settings of a client: its certificate and key, the trusted CAs. Shared, immutable.
struct ClientTls;

// Loads the client certificate chain (certPath) and its key (keyPath), both PEM; seeds OpenSSL's
// generator from randomFile when it exists; trusts the system CA store, trustStore (a PEM file
// or a directory, when not empty) and trusted_servers.pem in the working directory when present.
// Throws SSLException naming the file that cannot be loaded.
std::shared_ptr<const ClientTls> makeClientTls(const std::string& trustStore, const std::string& certPath,
                                               const std::string& keyPath, const std::string& randomFile);

// The same settings, loaded once and kept: a later call with the same paths returns the kept
// settings while none of the files changed (size, modification and change time, inode and device
// compared on every call; a file that appears or disappears counts as a change), and loads them
// again when one did, so that an edited file counts from the next connection on. Failures as
// makeClientTls's; nothing is kept from a load that failed. Safe to call from several threads.
std::shared_ptr<const ClientTls> clientTls(const std::string& trustStore, const std::string& certPath,
                                           const std::string& keyPath, const std::string& randomFile);

struct Response {
    unsigned status = 0;
    std::string reason;
    Headers headers;
    std::string body;
};

class HttpsClient {
public:
    HttpsClient();
    ~HttpsClient();
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    // Resolves host, opens the TCP connection and completes the TLS handshake, all within
    // timeout (a name lookup that has not ended by then ends the connect), then judges the
    // server's certificate: the one known_servers pins for host:port is accepted as it is; any
    // other is verified against the trusted CAs (host name or address included), or else pinned on
    // first use; either way its fingerprint is recorded (see TrustStore.h). A session
    // kept from an earlier connection to host:port is offered while known_servers pins the
    // certificate it was made with; a resumed connection's certificate is judged all the same, and
    // a refused one ends the host's kept session. Closes a connection already open first.
    // An attempt lost in the network (connect timed out, handshake reset, cut or timed out; each
    // step of an attempt has 10 s at most) is made again after a short pause while timeout lasts;
    // a refused connect is tried again for about two seconds; a handshake the server answered
    // with an alert, and a refused certificate, are final. Throws CannotConnectException
    // (unresolvable, refused, unreachable), ConnectionTimeoutException (name lookup, connect or
    // handshake), SSLException (handshake failed, certificate refused); a message after more
    // than one attempt ends with their number.
    void connect(const std::string& host, std::uint16_t port, std::shared_ptr<const ClientTls> tls,
                 std::chrono::milliseconds timeout);

    // Sends one POST and reads its whole answer, both within timeout. When the server has closed
    // the idle connection since the last answer, opens it again first, as connect does, within
    // the same timeout: the whole request, reopening included, takes timeout at most. A request
    // is sent at most once: once its first byte is on its way, a failure is final, since the
    // server may have acted on it (a command must never run twice).
    // Throws CannotConnectException (not connected, connection broken before the whole answer),
    // ConnectionTimeoutException, SSLException (on reconnecting), ParseException (not HTTP, or a
    // header or body over the limits of cim/limits.h). The connection is closed after any failure.
    Response post(const std::string& target, const Headers& headers, std::string body,
                  std::chrono::milliseconds timeout);

    void close();
    bool isOpen() const;
    // Whether the connection now open can carry the next request to host:port made with tls: it
    // was opened to that host:port with those very settings, known_servers still pins the
    // certificate it was accepted with, its idle and request limits allow another request, and
    // the server has not closed it (no end of stream, reset or TLS close received). When not,
    // connect opens a new one.
    bool keptFor(const std::string& host, std::uint16_t port, const std::shared_ptr<const ClientTls>& tls);
    // Whether the handshake of the connection now open resumed a session of an earlier connection
    // to the same host:port, made with the same settings (clientTls keeps the latest session of
    // up to 64 hosts, for at most two hours); false when no connection is open.
    bool sessionResumed() const;
    // "host:port", with brackets around an IPv6 address ("[fe80::5%eth0]:5989"): the key of the
    // host's pin and the name in messages.
    const std::string& hostPort() const;
    // hostPort as the Host header field gives it: the same, but for a zone's '%', written "%25"
    // ("[fe80::5%25eth0]:5989").
    std::string hostHeader() const;
    // The local address of the connection's socket, as text without a zone ("10.0.0.9",
    // "fd00::9"; an IPv4-mapped address in IPv4 form); "" when not connected. Between requests
    // whose server closed the connection, that of the connection last opened.
    std::string localAddress() const;

    struct Impl;

private:
    std::unique_ptr<Impl> _impl;
};

}  // namespace cim::http
