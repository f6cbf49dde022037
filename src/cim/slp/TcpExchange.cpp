// SPDX-License-Identifier: Apache-2.0
#include "cim/slp/TcpExchange.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cerrno>

#include "cim/slp/slpMessage.h"

namespace cim::slp {

namespace {

// The first bytes of a message, through its 3-byte length field (RFC 2608 section 8).
constexpr std::size_t LENGTH_END = 5;

bool wouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

}  // namespace

TcpExchange::TcpExchange(const boost::asio::ip::address& peer, std::uint16_t port,
                         std::vector<std::uint8_t> request)
    : _request(std::move(request)) {
    const boost::asio::ip::tcp::endpoint to(peer, port);
    _fd = ::socket(to.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (_fd < 0) {
        _state = State::Failed;
        return;
    }
    if (::connect(_fd, to.data(), static_cast<socklen_t>(to.size())) == 0) {
        _step = Step::Writing;
        advance();
    } else if (errno != EINPROGRESS) {
        finish(State::Failed);
    }
}

TcpExchange::~TcpExchange() {
    if (_fd >= 0) ::close(_fd);
}

short TcpExchange::events() const {
    return _step == Step::Reading ? POLLIN : POLLOUT;
}

TcpExchange::State TcpExchange::finish(State state) {
    _state = state;
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
    return _state;
}

TcpExchange::State TcpExchange::advance() {
    if (_state != State::Running) return _state;
    if (_step == Step::Connecting) {
        // Writable once the connection is made or has failed; SO_ERROR tells which.
        pollfd p{_fd, POLLOUT, 0};
        if (::poll(&p, 1, 0) <= 0) return _state;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return finish(State::Failed);
        _step = Step::Writing;
    }
    if (_step == Step::Writing) {
        while (_sent < _request.size()) {
            ssize_t n = ::send(_fd, _request.data() + _sent, _request.size() - _sent, MSG_NOSIGNAL);
            if (n < 0) return wouldBlock(errno) ? _state : finish(State::Failed);
            _sent += static_cast<std::size_t>(n);
        }
        _step = Step::Reading;
        _reply.assign(LENGTH_END, 0);
    }
    for (;;) {
        ssize_t n = ::recv(_fd, _reply.data() + _got, _reply.size() - _got, 0);
        if (n < 0) return wouldBlock(errno) ? _state : finish(State::Failed);
        if (n == 0) return finish(State::Failed);  // closed before the whole reply
        _got += static_cast<std::size_t>(n);
        if (_got < _reply.size()) continue;
        if (_reply.size() > LENGTH_END) return finish(State::Done);
        const std::size_t length = (std::size_t{_reply[2]} << 16) | (std::size_t{_reply[3]} << 8) | _reply[4];
        if (length < HEADER_FIXED_BYTES || length > MAX_SLP_MESSAGE_BYTES) return finish(State::Failed);
        _reply.resize(length);
    }
}

}  // namespace cim::slp
