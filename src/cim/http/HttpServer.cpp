#include "cim/http/HttpServer.h"

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cim/Exception.h"

namespace cim::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr unsigned IO_THREADS = 2;
// Bytes asked for by the read that waits for the start of a request.
constexpr std::size_t FIRST_READ_BYTES = 4096;

bool isHttpError(const beast::error_code& ec) {
    return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_version).category();
}

class Session;

}  // namespace

struct HttpServer::Running {
    Running(const Handler& h, const ServerLimits& l)
        : handler(h), limits(l), pool(l.handlerThreads == 0 ? 1 : l.handlerThreads) {}

    const Handler& handler;
    const ServerLimits& limits;
    // Guards the session table and each session's phase (see Session).
    std::mutex mutex;
    std::map<Session*, std::weak_ptr<Session>> sessions;
    // Numbers the moments at which sessions begin to wait for a request: lower waited longer.
    std::uint64_t waitCount = 0;
    std::atomic<bool> stopping{false};
    std::uint16_t port = 0;
    // Declared after the session table: destroying the loop destroys the sessions it still holds,
    // and they take themselves out of the table.
    net::io_context io;
    net::executor_work_guard<net::io_context::executor_type> work{net::make_work_guard(io)};
    // The acceptor lives on a strand of its own: its completions and stop's close never overlap.
    tcp::acceptor acceptor{net::make_strand(io)};
    net::thread_pool pool;
    std::vector<std::thread> threads;
};

namespace {

// One connection: reads a request, has the handler answer it on the pool, writes the answer,
// and reads the next one while the connection is kept alive. Runs on its own strand.
// Its phase tells the acceptor whether it may be evicted: only while it waits for the first byte
// of a request. Both sides change the phase under the server's mutex, so a session is either
// claimed by the bytes of a request or evicted, never both.
class Session : public std::enable_shared_from_this<Session> {
  public:
    enum class Phase { waiting, busy, evicted };

    Session(tcp::socket socket, HttpServer::Running& server) : _stream(std::move(socket)), _server(server) {
        beast::error_code ignored;
        _stream.socket().set_option(tcp::no_delay(true), ignored);
    }

    ~Session() {
        std::lock_guard lock(_server.mutex);
        _server.sessions.erase(this);
    }

    void start() {
        net::dispatch(_stream.get_executor(), [self = shared_from_this()] { self->read(); });
    }

    void close() {
        net::post(_stream.get_executor(), [self = shared_from_this()] { self->shutdown(); });
    }

    // The following three are called with the server's mutex held.
    void markWaitingLocked() {
        _phase = Phase::waiting;
        _waitingSince = ++_server.waitCount;
    }
    // The moment it began to wait for a request, when it is waiting.
    std::optional<std::uint64_t> waitingSinceLocked() const {
        if (_phase != Phase::waiting) return std::nullopt;
        return _waitingSince;
    }
    void markEvictedLocked() { _phase = Phase::evicted; }

  private:
    void read() {
        _parser.emplace();
        _parser->header_limit(static_cast<std::uint32_t>(_server.limits.maxHeaderBytes));
        _parser->body_limit(static_cast<std::uint64_t>(_server.limits.maxBodyBytes));
        _stream.expires_after(_firstRequest ? _server.limits.firstRequestTimeout
                                            : _server.limits.idleTimeout);
        // A request sent right behind the last one is already (partly) here: read on.
        if (_buffer.size() > 0) return readHeader();
        {
            std::lock_guard lock(_server.mutex);
            if (_phase == Phase::evicted) return shutdown();
            // A new connection has waited since it was accepted.
            if (_phase != Phase::waiting) markWaitingLocked();
        }
        _stream.async_read_some(_buffer.prepare(FIRST_READ_BYTES),
                                [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                                    self->onFirstBytes(ec, bytes);
                                });
    }

    void onFirstBytes(beast::error_code ec, std::size_t bytes) {
        _buffer.commit(bytes);
        {
            std::lock_guard lock(_server.mutex);
            if (_phase == Phase::evicted) return shutdown();
            _phase = Phase::busy;
        }
        // The peer went away, went silent or broke the connection before sending anything.
        if (ec || _server.stopping) return shutdown();
        readHeader();
    }

    void readHeader() {
        bhttp::async_read_header(
            _stream, _buffer, *_parser,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    // A sender that asks to be told before sending the body (RFC 9110 10.1.1, as HTTP client
    // libraries do for larger bodies) would otherwise wait for its own time-out on every request.
    void onHeader(beast::error_code ec) {
        if (ec || _server.stopping) return onRead(ec);
        if (_firstRequest) {
            // The short deadline covers the first headers only; the body has the usual time.
            _firstRequest = false;
            _stream.expires_after(_server.limits.idleTimeout);
        }
        const auto& header = _parser->get();
        if (header.version() >= 11 && beast::iequals(header[bhttp::field::expect], "100-continue")) {
            auto proceed = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
            bhttp::async_write(_stream, *proceed,
                               [self = shared_from_this(), proceed](beast::error_code ec, std::size_t) {
                                   if (ec) return self->shutdown();
                                   self->readBody();
                               });
            return;
        }
        readBody();
    }

    void readBody() {
        bhttp::async_read(
            _stream, _buffer, *_parser,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        if (_server.stopping) return shutdown();
        if (ec) {
            // A peer that went away, went silent or broke the connection is simply dropped; one
            // that sent something other than an acceptable request is told why before closing.
            if (!isHttpError(ec) || ec == bhttp::error::end_of_stream ||
                ec == bhttp::error::partial_message) {
                return shutdown();
            }
            unsigned status = ec == bhttp::error::body_limit     ? 413
                              : ec == bhttp::error::header_limit ? 431
                                                                 : 400;
            return write(ServerReply{status, {}, {}}, 11, false);
        }
        auto message = _parser->release();
        _stream.expires_never();
        ServerRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.version = message.version();
        for (const auto& field : message) {
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        request.body = std::move(message.body());
        const bool keepAlive = message.keep_alive();
        net::post(_server.pool,
                  [self = shared_from_this(), request = std::move(request), keepAlive]() mutable {
                      if (self->_server.stopping) return;
                      ServerReply reply;
                      try {
                          reply = self->_server.handler(request);
                      } catch (...) {
                          reply = ServerReply{500, {}, {}};
                      }
                      unsigned version = request.version;
                      net::post(self->_stream.get_executor(),
                                [self, reply = std::move(reply), version, keepAlive]() mutable {
                                    self->write(std::move(reply), version, keepAlive);
                                });
                  });
    }

    void write(ServerReply reply, unsigned version, bool keepAlive) {
        if (_server.stopping) return shutdown();
        auto response = std::make_shared<bhttp::response<bhttp::string_body>>();
        response->version(version);
        response->result(reply.status);
        for (auto& [name, value] : reply.headers) response->insert(name, value);
        response->body() = std::move(reply.body);
        response->keep_alive(keepAlive);
        response->prepare_payload();
        _stream.expires_after(_server.limits.idleTimeout);
        bhttp::async_write(
            _stream, *response,
            [self = shared_from_this(), response, keepAlive](beast::error_code ec, std::size_t) {
                if (ec || !keepAlive || self->_server.stopping) return self->shutdown();
                self->read();
            });
    }

    void shutdown() {
        beast::error_code ec;
        _stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        _stream.close();
    }

    beast::tcp_stream _stream;
    HttpServer::Running& _server;
    beast::flat_buffer _buffer;
    std::optional<bhttp::request_parser<bhttp::string_body>> _parser;
    bool _firstRequest = true;
    // Guarded by the server's mutex.
    Phase _phase = Phase::busy;
    std::uint64_t _waitingSince = 0;
};

// At the cap: takes the session that has waited longest for a request out of the table and marks
// it evicted, for the caller to close. Sessions already being destroyed are dropped from the table
// (their slot is free). Called with the server's mutex held; null when no session is waiting.
std::shared_ptr<Session> takeLongestWaitingLocked(HttpServer::Running& server) {
    std::shared_ptr<Session> oldest;
    std::uint64_t oldestSince = 0;
    for (auto it = server.sessions.begin(); it != server.sessions.end();) {
        std::shared_ptr<Session> session = it->second.lock();
        if (!session) {
            it = server.sessions.erase(it);
            continue;
        }
        std::optional<std::uint64_t> since = session->waitingSinceLocked();
        if (since && (!oldest || *since < oldestSince)) {
            oldest = std::move(session);
            oldestSince = *since;
        }
        ++it;
    }
    if (server.sessions.size() < server.limits.maxConnections) return nullptr;
    if (oldest) {
        oldest->markEvictedLocked();
        server.sessions.erase(oldest.get());
    }
    return oldest;
}

void accept(HttpServer::Running& server) {
    server.acceptor.async_accept(
        net::make_strand(server.io), [&server](beast::error_code ec, tcp::socket socket) {
            if (!server.acceptor.is_open()) return;
            if (!ec) {
                std::shared_ptr<Session> session, evicted;
                {
                    std::lock_guard lock(server.mutex);
                    if (!server.stopping) {
                        if (server.sessions.size() >= server.limits.maxConnections) {
                            evicted = takeLongestWaitingLocked(server);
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
                    // Every connection is mid-request or being answered: refused by closing at once,
                    // so that those already being served finish.
                    beast::error_code ignored;
                    socket.close(ignored);
                }
            }
            accept(server);
        });
}

}  // namespace

HttpServer::HttpServer(Handler handler, ServerLimits limits)
    : _handler(std::move(handler)), _limits(limits) {}

HttpServer::~HttpServer() {
    stop();
}

void HttpServer::start(std::uint16_t port) {
    if (_running) return;
    auto running = std::make_unique<Running>(_handler, _limits);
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
    accept(*running);
    for (unsigned i = 0; i < IO_THREADS; ++i) {
        running->threads.emplace_back([io = &running->io] { io->run(); });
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
    });
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard lock(running.mutex);
        for (auto& [raw, weak] : running.sessions) {
            if (auto session = weak.lock()) open.push_back(std::move(session));
        }
    }
    for (auto& session : open) session->close();
    open.clear();
    running.pool.join();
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
