// SPDX-License-Identifier: Apache-2.0
// One SLP request and its reply over TCP (RFC 2608 section 6.1: how a reply that did not fit in a
// datagram is asked for again), without blocking: the caller polls fd() for events() beside its
// other sockets and calls advance() when it is ready; the caller also keeps the time limit. The
// socket closes when the exchange ends or the object goes. One object, one exchange, one thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <vector>

namespace cim::slp {

class TcpExchange {
  public:
    enum class State { Running, Done, Failed };

    // Starts connecting to `peer` on `port` and sends `request` as soon as the connection is up;
    // state() is Failed at once when no socket can be had or the connection is refused outright.
    TcpExchange(const boost::asio::ip::address& peer, std::uint16_t port, std::vector<std::uint8_t> request);
    ~TcpExchange();
    TcpExchange(const TcpExchange&) = delete;
    TcpExchange& operator=(const TcpExchange&) = delete;

    // The socket to poll while state() is Running (-1 after), and for what: POLLOUT until the
    // request is written, then POLLIN.
    int fd() const { return _fd; }
    short events() const;
    State state() const { return _state; }

    // Goes on as far as the socket allows, without waiting.
    State advance();

    // Once Done: the whole reply, as many bytes as its length field gives. A reply whose length
    // field is out of range (shorter than a header, longer than MAX_SLP_MESSAGE_BYTES), or a
    // connection closed before the last byte, is Failed.
    const std::vector<std::uint8_t>& reply() const { return _reply; }

  private:
    enum class Step { Connecting, Writing, Reading };

    State finish(State state);

    int _fd = -1;
    State _state = State::Running;
    Step _step = Step::Connecting;
    std::vector<std::uint8_t> _request;
    std::size_t _sent = 0;
    std::vector<std::uint8_t> _reply;
    std::size_t _got = 0;
};

}  // namespace cim::slp
