// SPDX-License-Identifier: Apache-2.0
#include "cim/http/HttpServer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "cim/Exception.h"
#include "cim/http/FileVersion.h"
#include "cim/http/MessageReader.h"
#include "cim/http/TrustStore.h"
#include "cim/http/serverThreads.h"
#include "log/logLine.h"

namespace cim::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr unsigned IO_THREADS = 2;
// With TLS: a handshake's key exchange and signature take a millisecond or more of an I/O thread,
// so that senders that each make one per alert keep every I/O thread busy; up to this many, one
// for every two cores. Not more: each idle I/O thread adds wake-ups to every plain request (with
// 7, a kept-alive plain sender's rate fell to about half).
constexpr unsigned MAX_TLS_IO_THREADS = 4;

unsigned ioThreads(bool tls) {
    if (!tls) return IO_THREADS;
    return std::clamp(std::thread::hardware_concurrency() / 2, IO_THREADS, MAX_TLS_IO_THREADS);
}
// Bytes asked for by each read of a request.
constexpr std::size_t READ_BYTES = 16 * 1024;

using Clock = std::chrono::steady_clock;

// The first byte of a TLS record that carries a handshake message (RFC 8446 5.1): what a TLS
// client's first flight starts with, and no HTTP request can.
constexpr unsigned char TLS_HANDSHAKE_RECORD = 0x16;
// Server-side TLS sessions kept for resumption by session ID (TLS 1.2); tickets need none.
constexpr long TLS_SESSION_CACHE_SIZE = 1024;

class Session;

std::string opensslError() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown reason";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// OpenSSL's verification of a client certificate: every certificate is taken (the handler judges
// it against its pins), so that self-signed senders complete their handshake.
int acceptAnyClientCertificate(int, X509_STORE_CTX*) {
    return 1;
}

std::shared_ptr<net::ssl::context> loadServerContext(const ServerTlsFiles& files) {
    auto context = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
    SSL_CTX* ctx = context->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A client may not make the server renegotiate (a cheap way to make it work hard), and no
    // record is compressed.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(ctx, files.certPath.c_str()) != 1) {
        throw SSLException("cannot load the certificate " + files.certPath + ": " + opensslError());
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, files.keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw SSLException("cannot load the private key " + files.keyPath + ": " + opensslError());
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        throw SSLException("the private key " + files.keyPath + " does not match the certificate " +
                           files.certPath);
    }
    // The client's certificate is asked for, never required; its chain is bounded like a head.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, acceptAnyClientCertificate);
    SSL_CTX_set_max_cert_list(ctx, static_cast<long>(MAX_TLS_CLIENT_CERTIFICATE_BYTES));
    static const unsigned char SESSION_CONTEXT[] = "cim-listener";
    SSL_CTX_set_session_id_context(ctx, SESSION_CONTEXT, sizeof SESSION_CONTEXT - 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(ctx, TLS_SESSION_CACHE_SIZE);
    return context;
}

// The server's TLS settings: loaded at start, and again when a file changed. Any thread.
class ServerTls {
  public:
    explicit ServerTls(ServerTlsFiles files) : _files(std::move(files)) {
        _versions = versions();
        _context = loadServerContext(_files);
    }

    // The settings for a new connection, loaded again first when a file changed since. A change
    // that does not load is written once, and the settings last loaded stay.
    std::shared_ptr<net::ssl::context> current() {
        std::array<FileVersion, 2> now = versions();
        std::lock_guard lock(_mutex);
        if (now == _versions) return _context;
        _versions = now;
        try {
            _context = loadServerContext(_files);
        } catch (const Exception& e) {
            logLine("TLS connections keep the certificate loaded before: " + e.getMessage().str());
        } catch (const std::exception& e) {
            logLine(std::string("TLS connections keep the certificate loaded before: ") + e.what());
        }
        return _context;
    }

  private:
    std::array<FileVersion, 2> versions() const {
        return {FileVersion::of(_files.certPath), FileVersion::of(_files.keyPath)};
    }

    const ServerTlsFiles _files;
    std::mutex _mutex;
    std::array<FileVersion, 2> _versions;
    std::shared_ptr<net::ssl::context> _context;
};

// The peer's address as text, IPv4-mapped IPv6 addresses (IPv4 peers on the dual-stack socket)
// in the IPv4 form; empty when the socket no longer knows its peer.
std::string peerAddressOf(const tcp::socket& socket) {
    beast::error_code ec;
    net::ip::address address = socket.remote_endpoint(ec).address();
    if (ec) return {};
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

}  // namespace

struct HttpServer::Running {
    Running(const Handler& h, const ServerLimits& l) : handler(h), limits(l) {}

    const Handler& handler;
    const ServerLimits& limits;
    // Null for a plain HTTP server.
    std::unique_ptr<ServerTls> tls;
    // Guards the session table and each session's phase (see Session).
    std::mutex mutex;
    std::map<Session*, std::weak_ptr<Session>> sessions;
    // Numbers the moments at which sessions begin to wait for a request: lower waited longer.
    std::uint64_t waitCount = 0;
    std::atomic<bool> stopping{false};
    // Handlers running now, on I/O threads or on the pool, and requests waiting for the pool (see
    // Session::dispatch); guarded by the mutex.
    unsigned handlersRunning = 0;
    std::uint16_t port = 0;
    // Declared after the session table: destroying the loop destroys the sessions it still holds,
    // and they take themselves out of the table.
    net::io_context io;
    net::executor_work_guard<net::io_context::executor_type> work{net::make_work_guard(io)};
    // The acceptor lives on a strand of its own: its completions and stop's close never overlap.
    tcp::acceptor acceptor{net::make_strand(io)};
    // When accepting fails for want of descriptors or memory, the next try waits for this timer,
    // on the acceptor's strand, for acceptPause (see acceptLater).
    net::steady_timer acceptTimer{acceptor.get_executor()};
    std::chrono::milliseconds acceptPause{0};
    // The handlers' pool: a loop run by threads of its own, which start makes and stop joins.
    net::io_context pool;
    net::executor_work_guard<net::io_context::executor_type> poolWork{net::make_work_guard(pool)};
    std::vector<std::thread> poolThreads;
    std::vector<std::thread> threads;
};

namespace {

// One connection: reads a request, has the handler answer it on the pool, writes the answer,
// and reads the next one while the connection is kept alive. Runs on its own strand.
// Its phase tells the acceptor whether it may be evicted: while it waits for the first byte of a
// request, or while it reads a request that has been slow. Both sides change the phase under the
// server's mutex, so a session is either claimed by a whole request or evicted, never both.
class Session : public std::enable_shared_from_this<Session> {
  public:
    enum class Phase { waiting, reading, busy, evicted };

    Session(tcp::socket socket, HttpServer::Running& server)
        : _peerAddress(peerAddressOf(socket)),
          _stream(std::move(socket)),
          _server(server),
          _acceptedAt(Clock::now()) {
        beast::error_code ignored;
        _stream.socket().set_option(tcp::no_delay(true), ignored);
    }

    ~Session() {
        std::lock_guard lock(_server.mutex);
        _server.sessions.erase(this);
    }

    void start() {
        net::dispatch(_stream.get_executor(), [self = shared_from_this()] { self->beginRequest(); });
    }

    void close() {
        net::post(_stream.get_executor(), [self = shared_from_this()] { self->shutdown(); });
    }

    // The following four are called with the server's mutex held.
    void markWaitingLocked() {
        _phase = Phase::waiting;
        _waitingSince = ++_server.waitCount;
    }
    // The moment it began to wait for a request, when it is waiting.
    std::optional<std::uint64_t> waitingSinceLocked() const {
        if (_phase != Phase::waiting) return std::nullopt;
        return _waitingSince;
    }
    // When the request it is reading began, when it is reading one.
    std::optional<Clock::time_point> readingSinceLocked() const {
        if (_phase != Phase::reading) return std::nullopt;
        return _requestStart;
    }
    void markEvictedLocked() { _phase = Phase::evicted; }
    // Stop closes every connection at once, also one whose handler runs on its strand (where the
    // posted close waits for the handler): its socket is shut down here, the fd being closed only
    // on the strand after the handler, which clears the flag under the mutex first.
    void breakOffLocked() {
        if (_handlerRunningHere) ::shutdown(_stream.socket().native_handle(), SHUT_RDWR);
    }

  private:
    ReadLimits readLimits() const {
        return ReadLimits{_server.limits.maxHeaderBytes, _server.limits.maxBodyBytes};
    }

    void beginRequest() {
        try {
            _reader.emplace(readLimits());
        } catch (...) {
            return shutdown();
        }
        _continueSent = false;
        const bool buffered = _buffer.size() > 0;
        {
            std::lock_guard lock(_server.mutex);
            if (_phase == Phase::evicted) return shutdown();
            // A request sent right behind the last one is already (partly) here.
            if (buffered) {
                _phase = Phase::reading;
                _requestStart = Clock::now();
            } else if (_phase != Phase::waiting) {
                // A new connection has waited since it was accepted.
                markWaitingLocked();
            }
            if (!buffered) _waitStart = Clock::now();
        }
        if (buffered) return parse();
        readMore();
    }

    // The deadline of the read about to start: for the first byte of a request, the first
    // request's deadline or the idle time-out; for the rest of it, the request's own deadline
    // (and the first request's, until its headers are in).
    Clock::time_point deadline(bool reading) const {
        const ServerLimits& limits = _server.limits;
        const Clock::time_point firstDeadline = _acceptedAt + limits.firstRequestTimeout;
        if (!reading) return _firstRequest ? firstDeadline : _waitStart + limits.idleTimeout;
        Clock::time_point end = _requestStart + limits.requestTimeout;
        if (_firstRequest && !_reader->headerDone()) end = std::min(end, firstDeadline);
        return end;
    }

    void readMore() {
        bool reading;
        {
            std::lock_guard lock(_server.mutex);
            if (_phase == Phase::evicted) return shutdown();
            reading = _phase == Phase::reading;
        }
        _stream.expires_at(deadline(reading));
        try {
            withStream([&](auto& stream) {
                stream.async_read_some(_buffer.prepare(READ_BYTES),
                                       [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                                           self->onBytes(ec, bytes);
                                       });
            });
        } catch (...) {
            shutdown();
        }
    }

    void onBytes(beast::error_code ec, std::size_t bytes) {
        _buffer.commit(bytes);
        {
            std::lock_guard lock(_server.mutex);
            if (_phase == Phase::evicted) return shutdown();
            if (_phase == Phase::waiting && bytes > 0) {
                _phase = Phase::reading;
                _requestStart = Clock::now();
            }
        }
        if (_server.stopping) return shutdown();
        // The connection's first byte tells a TLS client from a plain HTTP one.
        if (!_firstByteSeen && _buffer.size() > 0) {
            _firstByteSeen = true;
            if (_server.tls && !ec &&
                static_cast<const unsigned char*>(_buffer.data().data())[0] == TLS_HANDSHAKE_RECORD) {
                return handshake();
            }
        }
        // The peer went away, went silent past a deadline or broke the connection. A request it
        // had sent whole before closing its side is still answered.
        if (ec) {
            _peerClosed = true;
            if (_buffer.size() > 0) parseBuffered();
            if (_reader->complete()) return dispatch();
            return shutdown();
        }
        parse();
    }

    // The TLS handshake, from the bytes of it already read, within the first request's deadline.
    // Until the first byte of a request comes through it, the connection counts as one that waits
    // for a request: at the cap, one stuck in its handshake is evicted as a silent one is.
    void handshake() {
        try {
            {
                std::lock_guard lock(_server.mutex);
                if (_phase == Phase::evicted) return shutdown();
                _phase = Phase::waiting;
            }
            _tlsContext = _server.tls->current();
            _tls.emplace(_stream, *_tlsContext);
            _stream.expires_at(_acceptedAt + _server.limits.firstRequestTimeout);
            _tls->async_handshake(net::ssl::stream_base::server, _buffer.data(),
                                  [self = shared_from_this()](beast::error_code ec, std::size_t used) {
                                      self->onHandshake(ec, used);
                                  });
        } catch (...) {
            shutdown();
        }
    }

    void onHandshake(beast::error_code ec, std::size_t used) {
        _buffer.consume(used);
        // A failed handshake has had its alert sent by the TLS layer where there was one to send.
        if (ec || _server.stopping) return shutdown();
        if (X509* cert = SSL_get0_peer_certificate(_tls->native_handle())) {
            int length = i2d_X509(cert, nullptr);
            if (length > 0) {
                std::string der(static_cast<std::size_t>(length), '\0');
                auto* out = reinterpret_cast<unsigned char*>(der.data());
                i2d_X509(cert, &out);
                try {
                    _peerCertificate = fingerprintSha256(der);
                } catch (const Exception&) {
                    return shutdown();
                }
            }
        }
        // The TLS layer took every byte read before the handshake (a client sends nothing else
        // before the server's answer); from here on the request is read through it.
        if (_buffer.size() > 0) return shutdown();
        readMore();
    }

    // Runs op with the connection's stream: the TLS one after a handshake began, else the TCP one.
    template <class Op>
    void withStream(Op&& op) {
        if (_tls) {
            op(*_tls);
        } else {
            op(_stream);
        }
    }

    // Feeds the buffered bytes to the reader and drops those it consumed.
    void parseBuffered() {
        const auto data = _buffer.data();
        std::size_t used =
            _reader->feed(std::string_view(static_cast<const char*>(data.data()), data.size()));
        _buffer.consume(used);
    }

    void parse() {
        parseBuffered();
        if (_reader->failed()) {
            // A peer that sent something other than an acceptable request is told why before
            // the connection closes; what it sent after it is not read.
            _buffer.consume(_buffer.size());
            {
                std::lock_guard lock(_server.mutex);
                if (_phase == Phase::evicted) return shutdown();
                _phase = Phase::busy;
            }
            return write(ServerReply{_reader->errorStatus(), {}, {}}, 11, false);
        }
        if (_reader->complete()) return dispatch();
        // A sender that asks to be told before sending the body (RFC 9110 10.1.1, as HTTP client
        // libraries do for larger bodies) would otherwise wait for its own time-out on every
        // request.
        if (_reader->expectsContinue() && !_continueSent && _buffer.size() == 0) {
            _continueSent = true;
            return writeContinue();
        }
        readMore();
    }

    void writeContinue() {
        try {
            auto proceed = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
            _stream.expires_at(deadline(true));
            withStream([&](auto& stream) {
                bhttp::async_write(stream, *proceed,
                                   [self = shared_from_this(), proceed](beast::error_code ec, std::size_t) {
                                       if (ec) return self->shutdown();
                                       self->readMore();
                                   });
            });
        } catch (...) {
            shutdown();
        }
    }

    // Has the handler answer the whole request: here, on the thread that read it, when no other
    // handler runs; otherwise on the pool, the answer coming back to the strand. Handing a request to another
    // thread and back costs two wake-ups, more than a small handler's own work.
    void dispatch() {
        bool here;
        {
            std::lock_guard lock(_server.mutex);
            if (_phase == Phase::evicted) return shutdown();
            _phase = Phase::busy;
            // A handler may block (the indication consumer waits until the console has taken its
            // alert): only one that has no other handler to wait for runs on an I/O thread, so the
            // other I/O thread stays free, and one that would queue behind others waits on the pool.
            here = _server.handlersRunning == 0;
            ++_server.handlersRunning;
            _handlerRunningHere = here;
        }
        _firstRequest = false;
        _stream.expires_never();
        const bool keepAlive = _reader->keepAlive() && !_peerClosed;
        if (here) return answerHere(keepAlive);
        try {
            auto request = std::make_shared<ServerRequest>(_reader->take());
            request->peerAddress = _peerAddress;
            request->tls = _tls.has_value();
            request->peerCertificate = _peerCertificate;
            net::post(_server.pool, [self = shared_from_this(), request, keepAlive] {
                struct Done {
                    HttpServer::Running& server;
                    ~Done() {
                        std::lock_guard lock(server.mutex);
                        --server.handlersRunning;
                    }
                } done{self->_server};
                try {
                    if (self->_server.stopping) return;
                    ServerReply reply;
                    try {
                        reply = self->_server.handler(*request);
                    } catch (...) {
                        reply = ServerReply{500, {}, {}};
                    }
                    unsigned version = request->version;
                    net::post(self->_stream.get_executor(),
                              [self, reply = std::move(reply), version, keepAlive]() mutable {
                                  self->write(std::move(reply), version, keepAlive);
                              });
                } catch (...) {
                    // Out of memory on the way back: the connection closes when its last
                    // reference goes.
                }
            });
        } catch (...) {
            // Not handed to the pool.
            {
                std::lock_guard lock(_server.mutex);
                --_server.handlersRunning;
            }
            shutdown();
        }
    }

    void answerHere(bool keepAlive) {
        ServerReply reply;
        unsigned version = 11;
        bool built = true;
        try {
            ServerRequest request = _reader->take();
            request.peerAddress = _peerAddress;
            request.tls = _tls.has_value();
            request.peerCertificate = _peerCertificate;
            version = request.version;
            try {
                if (!_server.stopping) reply = _server.handler(request);
            } catch (...) {
                reply = ServerReply{500, {}, {}};
            }
        } catch (...) {
            built = false;
        }
        {
            std::lock_guard lock(_server.mutex);
            --_server.handlersRunning;
            _handlerRunningHere = false;
        }
        if (!built) return shutdown();
        write(std::move(reply), version, keepAlive);
    }

    void write(ServerReply reply, unsigned version, bool keepAlive) {
        if (_server.stopping) return shutdown();
        try {
            auto response = std::make_shared<bhttp::response<bhttp::string_body>>();
            response->version(version);
            response->result(reply.status);
            for (auto& [name, value] : reply.headers) response->insert(name, value);
            response->body() = std::move(reply.body);
            response->keep_alive(keepAlive);
            response->prepare_payload();
            _stream.expires_after(_server.limits.idleTimeout);
            withStream([&](auto& stream) {
                bhttp::async_write(
                    stream, *response,
                    [self = shared_from_this(), response, keepAlive](beast::error_code ec, std::size_t) {
                        if (!ec && !keepAlive && !self->_server.stopping) return self->closeNotify();
                        if (ec || !keepAlive || self->_server.stopping) return self->shutdown();
                        self->beginRequest();
                    });
            });
        } catch (...) {
            // An answer that cannot be built (a header value too long for the serializer, no
            // memory): the connection closes without one.
            shutdown();
        }
    }

    // After the last answer on a TLS connection: its close_notify goes out (so that the client can
    // tell the end of the answer from a cut), without waiting for the client's own.
    void closeNotify() {
        if (!_tls) return shutdown();
        try {
            SSL_set_shutdown(_tls->native_handle(), SSL_RECEIVED_SHUTDOWN);
            _tls->async_shutdown([self = shared_from_this()](beast::error_code) { self->shutdown(); });
        } catch (...) {
            shutdown();
        }
    }

    void shutdown() {
        beast::error_code ec;
        _stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        _stream.close();
    }

    const std::string _peerAddress;
    beast::tcp_stream _stream;
    HttpServer::Running& _server;
    beast::flat_buffer _buffer;
    std::optional<RequestReader> _reader;
    const Clock::time_point _acceptedAt;
    Clock::time_point _waitStart;
    bool _firstRequest = true;
    bool _continueSent = false;
    bool _peerClosed = false;
    // Guarded by the server's mutex.
    Phase _phase = Phase::busy;
    bool _handlerRunningHere = false;
    std::uint64_t _waitingSince = 0;
    Clock::time_point _requestStart;
    bool _firstByteSeen = false;
    // Over TLS: the settings the handshake used (they outlive the stream), the stream over _stream,
    // and the fingerprint of the client's certificate ("" for none).
    std::shared_ptr<net::ssl::context> _tlsContext;
    std::optional<net::ssl::stream<beast::tcp_stream&>> _tls;
    std::string _peerCertificate;
};

// At the cap: takes the session to close out of the table and marks it evicted, for the caller
// to close: the one that has waited longest for a request, else the one whose slow request began
// first. Sessions already being destroyed are dropped from the table (their slot is free).
// Called with the server's mutex held; null when a slot is free or no session may be evicted.
std::shared_ptr<Session> takeEvictableLocked(HttpServer::Running& server) {
    const Clock::time_point now = Clock::now();
    std::shared_ptr<Session> waiting, reading;
    std::uint64_t waitingSince = 0;
    Clock::time_point readingSince;
    for (auto it = server.sessions.begin(); it != server.sessions.end();) {
        std::shared_ptr<Session> session = it->second.lock();
        if (!session) {
            it = server.sessions.erase(it);
            continue;
        }
        if (std::optional<std::uint64_t> since = session->waitingSinceLocked()) {
            if (!waiting || *since < waitingSince) {
                waiting = session;
                waitingSince = *since;
            }
        } else if (std::optional<Clock::time_point> start = session->readingSinceLocked()) {
            if (now - *start >= server.limits.slowRequestAfter && (!reading || *start < readingSince)) {
                reading = session;
                readingSince = *start;
            }
        }
        ++it;
    }
    if (server.sessions.size() < server.limits.maxConnections) return nullptr;
    std::shared_ptr<Session> chosen = waiting ? waiting : reading;
    if (chosen) {
        chosen->markEvictedLocked();
        server.sessions.erase(chosen.get());
    }
    return chosen;
}

void accept(HttpServer::Running& server);

// Out of file descriptors (or of kernel memory) a connection stays in the backlog, so accepting
// again at once would fail at once, over and over: the next try waits, 10 ms at first and twice
// as long each time up to a second, until one succeeds. On the acceptor's strand.
void acceptLater(HttpServer::Running& server) {
    constexpr std::chrono::milliseconds FIRST{10}, LONGEST{1000};
    server.acceptPause = server.acceptPause < FIRST ? FIRST : std::min(server.acceptPause * 2, LONGEST);
    server.acceptTimer.expires_after(server.acceptPause);
    server.acceptTimer.async_wait([&server](beast::error_code ec) {
        if (ec || !server.acceptor.is_open()) return;
        accept(server);
    });
}

bool outOfResources(const beast::error_code& ec) {
    namespace errc = boost::system::errc;
    return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
           ec == errc::no_buffer_space || ec == errc::not_enough_memory;
}

void accept(HttpServer::Running& server) {
    server.acceptor.async_accept(
        net::make_strand(server.io), [&server](beast::error_code ec, tcp::socket socket) {
            if (!server.acceptor.is_open()) return;
            if (outOfResources(ec)) return acceptLater(server);
            if (!ec) {
                server.acceptPause = std::chrono::milliseconds(0);
                try {
                    std::shared_ptr<Session> session, evicted;
                    {
                        std::lock_guard lock(server.mutex);
                        if (!server.stopping) {
                            if (server.sessions.size() >= server.limits.maxConnections) {
                                evicted = takeEvictableLocked(server);
                            }
                            if (server.sessions.size() < server.limits.maxConnections) {
                                session = std::make_shared<Session>(std::move(socket), server);
                                server.sessions[session.get()] = session;
                                session->markWaitingLocked();
                            }
                        }
                    }
                    if (evicted) evicted->close();
                    if (session) {
                        session->start();
                    } else {
                        // Every connection is being answered or reading a fresh request: refused by
                        // closing at once, so that those already being served finish.
                        beast::error_code ignored;
                        socket.close(ignored);
                    }
                } catch (...) {
                    // No memory for the new connection: it is dropped, the others go on.
                }
            }
            accept(server);
        });
}

}  // namespace

namespace {

// Runs loop until it is out of work; the last stop for anything that escapes a completion: the
// loop runs on, and the connection whose completion threw closes as its last reference goes.
void runLoop(net::io_context& loop) {
    for (;;) {
        try {
            loop.run();
            return;
        } catch (...) {
        }
    }
}

// The handlers' threads, the first accept, then the I/O threads.
void startThreads(HttpServer::Running& running) {
    const unsigned handlers = running.limits.handlerThreads == 0 ? 1 : running.limits.handlerThreads;
    running.poolThreads.reserve(handlers);
    const unsigned ioCount = ioThreads(running.tls != nullptr);
    running.threads.reserve(ioCount);
    for (unsigned i = 0; i < handlers; ++i) {
        running.poolThreads.push_back(startServerThread([pool = &running.pool] { runLoop(*pool); }));
    }
    accept(running);
    for (unsigned i = 0; i < ioCount; ++i) {
        running.threads.push_back(startServerThread([io = &running.io] { runLoop(*io); }));
    }
}

// Undoes a start whose threads could not all be made: no handler has run yet. The acceptor is
// closed once no thread runs the loop (a thread may already be taking a connection on it).
void abandon(HttpServer::Running& running) {
    running.stopping = true;
    running.poolWork.reset();
    running.pool.stop();
    running.work.reset();
    running.io.stop();
    for (auto& thread : running.poolThreads) thread.join();
    for (auto& thread : running.threads) thread.join();
    beast::error_code ignored;
    running.acceptor.close(ignored);
}

}  // namespace

HttpServer::HttpServer(Handler handler, ServerLimits limits, std::optional<ServerTlsFiles> tls)
    : _handler(std::move(handler)), _limits(limits), _tls(std::move(tls)) {}

HttpServer::~HttpServer() {
    stop();
}

void HttpServer::start(std::uint16_t port) {
    if (_running) return;
    auto running = std::make_unique<Running>(_handler, _limits);
    if (_tls) running->tls = std::make_unique<ServerTls>(*_tls);
    auto listen = [&](const tcp::endpoint& endpoint, bool dualStack) {
        beast::error_code ec;
        running->acceptor.open(endpoint.protocol(), ec);
        if (ec) return ec;
        if (dualStack) running->acceptor.set_option(net::ip::v6_only(false), ec);
        running->acceptor.set_option(net::socket_base::reuse_address(true), ec);
        running->acceptor.bind(endpoint, ec);
        if (!ec) running->acceptor.listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            beast::error_code ignored;
            running->acceptor.close(ignored);
        }
        return ec;
    };
    beast::error_code ec = listen(tcp::endpoint(net::ip::address_v6::any(), port), true);
    // A machine without IPv6 (or with it disabled) is served on IPv4 alone.
    if (ec && ec != net::error::address_in_use && ec != net::error::access_denied) {
        ec = listen(tcp::endpoint(net::ip::address_v4::any(), port), false);
    }
    if (ec) throw BindFailedException("cannot listen on port " + std::to_string(port) + ": " + ec.message());
    running->port = running->acceptor.local_endpoint().port();
    // The threads come last. A start that cannot make them all stops and joins those it made
    // before it fails: a thread left joinable would end the process as the start unwinds.
    try {
        startThreads(*running);
    } catch (const std::system_error& e) {
        abandon(*running);
        throw Exception(std::string("cannot start the server's threads: ") + e.what());
    } catch (...) {
        abandon(*running);
        throw;
    }
    _running = std::move(running);
}

void HttpServer::stop() {
    if (!_running) return;
    Running& running = *_running;
    running.stopping = true;
    net::post(running.acceptor.get_executor(), [&running] {
        beast::error_code ignored;
        running.acceptor.close(ignored);
        running.acceptTimer.cancel();
    });
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard lock(running.mutex);
        for (auto& [raw, weak] : running.sessions) {
            if (auto session = weak.lock()) {
                session->breakOffLocked();
                open.push_back(std::move(session));
            }
        }
    }
    for (auto& session : open) session->close();
    open.clear();
    // The handlers finish what they were given; then the I/O loop ends with its last connection.
    running.poolWork.reset();
    for (auto& thread : running.poolThreads) thread.join();
    running.work.reset();
    for (auto& thread : running.threads) thread.join();
    _running.reset();
}

bool HttpServer::isRunning() const {
    return _running != nullptr;
}

std::uint16_t HttpServer::port() const {
    return _running ? _running->port : 0;
}

}  // namespace cim::http
