#include "cim/slp/SlpUserAgent.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cerrno>
#include <chrono>
#include <random>
#include <set>
#include <unordered_map>

#include "cim/Exception.h"
#include "cim/slp/slpMessage.h"

namespace cim {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// IPv4 addresses of the interfaces that are up and can multicast, as an SLP user agent without
// net.slp.interfaces uses them: the request goes out of each, so that every attached network is
// asked and the request carries a real source address for the replies.
std::vector<std::string> multicastInterfaces() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) out.emplace_back(text);
    }
    ::freeifaddrs(list);
    return out;
}

// Waits until `fd` is ready for `events` or `deadline` passes.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
        if (left < 0) left = 0;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(left) + (left > 0 ? 1 : 0));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

// One request and its reply over TCP (RFC 2608 section 6.1: the way to get a reply that did
// not fit in a datagram). False when no whole reply arrives before `deadline`.
bool tcpExchange(const asio::ip::address& address, std::uint16_t port,
                 const std::vector<std::uint8_t>& request, Clock::time_point deadline,
                 std::vector<std::uint8_t>& reply) {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    boost::system::error_code ec;
    asio::ip::tcp::endpoint peer(address, port);
    sock.open(peer.protocol(), ec);
    if (ec) return false;
    sock.non_blocking(true, ec);
    if (ec) return false;
    int fd = sock.native_handle();
    if (::connect(fd, peer.data(), static_cast<socklen_t>(peer.size())) != 0) {
        if (errno != EINPROGRESS || !waitFor(fd, POLLOUT, deadline)) return false;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        std::size_t n = sock.write_some(asio::buffer(request.data() + sent, request.size() - sent), ec);
        if (ec == asio::error::would_block) {
            if (!waitFor(fd, POLLOUT, deadline)) return false;
            continue;
        }
        if (ec) return false;
        sent += n;
    }
    auto readExactly = [&](std::uint8_t* into, std::size_t want) {
        std::size_t got = 0;
        while (got < want) {
            std::size_t n = sock.read_some(asio::buffer(into + got, want - got), ec);
            if (ec == asio::error::would_block) {
                if (!waitFor(fd, POLLIN, deadline)) return false;
                continue;
            }
            if (ec) return false;
            got += n;
        }
        return true;
    };
    reply.assign(5, 0);
    if (!readExactly(reply.data(), 5)) return false;
    std::size_t length = (std::size_t{reply[2]} << 16) | (std::size_t{reply[3]} << 8) | reply[4];
    if (length < slp::HEADER_FIXED_BYTES || length > slp::MAX_SLP_MESSAGE_BYTES) return false;
    reply.resize(length);
    return readExactly(reply.data() + 5, length - 5);
}

// A datagram as read: the bytes and who sent them.
struct Datagram {
    std::span<const std::uint8_t> bytes;
    udp::endpoint sender;
};

class Lookup {
  public:
    explicit Lookup(const SLPClientOptions& options) : _options(options), _socket(_io) {
        boost::system::error_code ec;
        _socket.open(udp::v4(), ec);
        if (!ec) _socket.bind(udp::endpoint(udp::v4(), 0), ec);
        if (ec) throw DiscoveryException("cannot open a socket for SLP: " + ec.message());
        // A larger buffer than the system's default is a request, not a requirement.
        _socket.set_option(asio::socket_base::receive_buffer_size(SLP_RECEIVE_BUFFER_BYTES), ec);
        _socket.non_blocking(true, ec);
        if (ec) throw DiscoveryException("cannot set up the SLP socket: " + ec.message());
        std::random_device seed;
        _xid = static_cast<std::uint16_t>(seed());
    }

    Array<CIMServerDescription> run() {
        bool daAnswered = false;
        if (!_options.daAddresses.empty()) daAnswered = askDirectoryAgents();
        if (!daAnswered) multicastConvergence();
        return askAttributes();
    }

  private:
    struct Server {
        std::string url;
        asio::ip::address responder;
        Array<Attribute> attributes;
    };

    std::uint16_t nextXid() { return ++_xid; }

    Clock::time_point tcpDeadline() const {
        unsigned total = 0;
        for (unsigned t : _options.unicastTimeouts) total += t;
        return Clock::now() + Ms(std::min(total, _options.unicastMaximumWait));
    }

    // Reads every datagram that arrives before `until`, handing each to `onDatagram`; returns
    // early when `done()` says so.
    template <class OnDatagram, class Done>
    void receiveUntil(Clock::time_point until, OnDatagram onDatagram, Done done) {
        while (!done() && waitFor(_socket.native_handle(), POLLIN, until)) {
            for (;;) {
                udp::endpoint sender;
                boost::system::error_code ec;
                std::size_t n = _socket.receive_from(asio::buffer(_buffer), sender, 0, ec);
                if (ec == asio::error::would_block || ec == asio::error::try_again) break;
                if (ec) break;  // an ICMP error left on the socket; nothing to read
                onDatagram(Datagram{std::span<const std::uint8_t>(_buffer.data(), n), sender});
                // A steady stream of datagrams must not hold the lookup past its wait.
                if (done() || Clock::now() >= until) return;
            }
            if (Clock::now() >= until) return;
        }
    }

    void addServers(const std::vector<std::string>& urls, const asio::ip::address& responder) {
        for (const std::string& url : urls) {
            if (_servers.size() >= MAX_SLP_SERVERS) return;
            if (_seenUrls.insert(url).second) _servers.push_back(Server{url, responder, {}});
        }
    }

    std::vector<std::uint8_t> srvRqst(std::uint16_t xid, bool multicast, const std::string& prList) const {
        return slp::encodeSrvRqst(xid, multicast, prList, slp::WBEM_SERVICE_TYPE, _options.scopes, "", "");
    }

    // A reply that came with OVERFLOW and was cut short: ask its sender again over TCP.
    template <class Message, class Decode>
    bool fetchOverTcp(const asio::ip::address& from, const std::vector<std::uint8_t>& request,
                      std::uint16_t xid, Decode decode, Message& out) {
        std::vector<std::uint8_t> reply;
        std::string why;
        return tcpExchange(from, _options.port, request, tcpDeadline(), reply) &&
               decode(std::span<const std::uint8_t>(reply), xid, out, why) == slp::DecodeStatus::Ok;
    }

    // Unicast SrvRqst to every configured directory agent at once. True when one answered.
    bool askDirectoryAgents() {
        struct Pending {
            udp::endpoint to;
            std::uint16_t xid;
            std::vector<std::uint8_t> message;
            bool done = false;
        };
        std::vector<Pending> pending;
        for (const std::string& da : _options.daAddresses) {
            boost::system::error_code ec;
            asio::ip::address a = asio::ip::make_address(da, ec);
            if (ec || !a.is_v4()) continue;
            std::uint16_t xid = nextXid();
            pending.push_back(Pending{udp::endpoint(a, _options.port), xid, srvRqst(xid, false, ""), false});
        }
        bool answered = false;
        unicastRounds(pending, [&](const Datagram& d) {
            for (Pending& p : pending) {
                if (p.done || d.sender.address() != p.to.address()) continue;
                slp::SrvRplyMessage reply;
                std::string why;
                slp::DecodeStatus st = slp::decodeSrvRply(d.bytes, p.xid, reply, why);
                if (st == slp::DecodeStatus::Overflow &&
                    !fetchOverTcp(p.to.address(), p.message, p.xid, slp::decodeSrvRply, reply)) {
                    continue;
                }
                if (st == slp::DecodeStatus::Rejected) continue;
                p.done = answered = true;
                addServers(reply.urls, p.to.address());
            }
        });
        return answered;
    }

    // Sends every request not yet answered, waits the next unicast time-out, and again, until
    // all are answered, the time-outs run out or the unicast maximum wait has passed.
    template <class Pending, class OnDatagram>
    void unicastRounds(std::vector<Pending>& pending, OnDatagram onDatagram) {
        if (pending.empty()) return;
        const auto end = Clock::now() + Ms(_options.unicastMaximumWait);
        std::size_t open = pending.size();
        auto done = [&] { return open == 0; };
        for (unsigned wait : _options.unicastTimeouts) {
            for (Pending& p : pending) {
                if (p.done) continue;
                boost::system::error_code ec;
                _socket.send_to(asio::buffer(p.message), p.to, 0, ec);
            }
            receiveUntil(
                std::min(Clock::now() + Ms(wait), end),
                [&](const Datagram& d) {
                    onDatagram(d);
                    open = static_cast<std::size_t>(std::count_if(pending.begin(), pending.end(),
                                                                  [](const Pending& p) { return !p.done; }));
                },
                done);
            if (done() || Clock::now() >= end) return;
        }
    }

    // RFC 2608 section 6.3: the same request (same XID) is multicast again after each wait,
    // listing those that answered so that they keep quiet; the lookup has converged when two
    // rounds in a row bring no new responder.
    void multicastConvergence() {
        const std::uint16_t xid = nextXid();
        const udp::endpoint group(asio::ip::make_address_v4(slp::SLP_MULTICAST_GROUP), _options.port);
        const std::size_t bare = srvRqst(xid, true, "").size();
        const std::size_t room = _options.mtu > bare ? _options.mtu - bare : 0;
        boost::system::error_code ec;
        _socket.set_option(asio::ip::multicast::hops(static_cast<int>(_options.multicastTTL)), ec);
        _socket.set_option(asio::ip::multicast::enable_loopback(true), ec);

        std::vector<std::string> responders;
        std::set<asio::ip::address> known;
        const auto end = Clock::now() + Ms(_options.multicastMaximumWait);
        unsigned quietRounds = 0;
        bool sentOnce = false;
        std::string lastError;
        const std::vector<std::string> interfaces =
            _options.interfaces.empty() ? multicastInterfaces() : _options.interfaces;
        for (unsigned wait : _options.multicastTimeouts) {
            if (Clock::now() >= end) break;
            const std::vector<std::uint8_t> message = srvRqst(xid, true, slp::fitPrList(responders, room));
            if (interfaces.empty()) {
                _socket.send_to(asio::buffer(message), group, 0, ec);
                if (!ec)
                    sentOnce = true;
                else
                    lastError = ec.message();
            } else {
                for (const std::string& iface : interfaces) {
                    asio::ip::address_v4 address = asio::ip::make_address_v4(iface, ec);
                    if (!ec) _socket.set_option(asio::ip::multicast::outbound_interface(address), ec);
                    if (!ec) _socket.send_to(asio::buffer(message), group, 0, ec);
                    if (!ec)
                        sentOnce = true;
                    else
                        lastError = ec.message();
                }
            }
            if (!sentOnce) throw DiscoveryException("cannot send the SLP multicast request: " + lastError);
            bool newResponder = false;
            receiveUntil(
                std::min(Clock::now() + Ms(wait), end),
                [&](const Datagram& d) {
                    slp::SrvRplyMessage reply;
                    std::string why;
                    slp::DecodeStatus st = slp::decodeSrvRply(d.bytes, xid, reply, why);
                    if (st == slp::DecodeStatus::Overflow &&
                        !fetchOverTcp(d.sender.address(), srvRqst(xid, false, ""), xid, slp::decodeSrvRply,
                                      reply)) {
                        return;
                    }
                    if (st == slp::DecodeStatus::Rejected) return;
                    if (known.size() < MAX_SLP_SERVERS && known.insert(d.sender.address()).second) {
                        responders.push_back(d.sender.address().to_string());
                        newResponder = true;
                    }
                    addServers(reply.urls, d.sender.address());
                },
                [] { return false; });
            quietRounds = newResponder ? 0 : quietRounds + 1;
            if (quietRounds >= 2) break;
        }
    }

    // AttrRqst (empty tag list: with tags an agent rebuilds the text) to every server's
    // responder at once, each with its own XID.
    Array<CIMServerDescription> askAttributes() {
        struct Pending {
            udp::endpoint to;
            std::uint16_t xid;
            std::vector<std::uint8_t> message;
            bool done = false;
            std::size_t server = 0;
        };
        std::vector<Pending> pending;
        std::unordered_map<std::uint16_t, std::size_t> byXid;
        pending.reserve(_servers.size());
        for (std::size_t i = 0; i < _servers.size(); ++i) {
            std::uint16_t xid = nextXid();
            byXid[xid] = pending.size();
            pending.push_back(Pending{
                udp::endpoint(_servers[i].responder, _options.port), xid,
                slp::encodeAttrRqst(xid, false, "", _servers[i].url, _options.scopes, "", ""), false, i});
        }
        unicastRounds(pending, [&](const Datagram& d) {
            slp::Header header;
            std::string why;
            if (!slp::decodeHeader(d.bytes, header, why)) return;
            auto it = byXid.find(header.xid);
            if (it == byXid.end()) return;
            Pending& p = pending[it->second];
            if (p.done || d.sender.address() != p.to.address()) return;
            slp::AttrRplyMessage reply;
            slp::DecodeStatus st = slp::decodeAttrRply(d.bytes, p.xid, reply, why);
            if (st == slp::DecodeStatus::Overflow &&
                !fetchOverTcp(p.to.address(), p.message, p.xid, slp::decodeAttrRply, reply)) {
                return;
            }
            if (st == slp::DecodeStatus::Rejected) return;
            p.done = true;
            std::vector<std::string> tags;
            // A list that does not parse leaves the server without attributes; asking again
            // would only bring the same text.
            if (slp::parseAttributeList(reply.attrList, tags, why)) {
                const std::size_t kept = slp::attributesWithinCaps(tags, _attributeBytes);
                Array<Attribute>& attributes = _servers[p.server].attributes;
                attributes.reserve(static_cast<Uint32>(kept));
                for (std::size_t i = 0; i < kept; ++i)
                    attributes.append(Attribute(String(std::move(tags[i]))));
            }
        });
        Array<CIMServerDescription> out;
        out.reserve(static_cast<Uint32>(_servers.size()));
        for (Server& s : _servers) out.append(CIMServerDescription(String(s.url), s.attributes));
        return out;
    }

    const SLPClientOptions& _options;
    asio::io_context _io;
    udp::socket _socket;
    std::uint16_t _xid = 0;
    std::array<std::uint8_t, 65536> _buffer{};
    std::vector<Server> _servers;
    std::set<std::string> _seenUrls;
    // Attribute bytes kept so far, as limits.h counts them.
    std::size_t _attributeBytes = 0;
};

}  // namespace

SlpUserAgent::SlpUserAgent(SLPClientOptions options) : _options(std::move(options)) {}

Array<CIMServerDescription> SlpUserAgent::lookup() {
    Lookup lookup(_options);
    return lookup.run();
}

}  // namespace cim
