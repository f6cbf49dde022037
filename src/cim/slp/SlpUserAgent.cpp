// SPDX-License-Identifier: Apache-2.0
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
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <unordered_map>

#include "cim/Exception.h"
#include "cim/limits.h"
#include "cim/slp/BackgroundResolver.h"
#include "cim/slp/TcpExchange.h"
#include "cim/slp/slpMessage.h"

namespace cim {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// What a lookup needs to know of this machine's IPv4 interfaces.
struct Interfaces {
    // Those that are up and can multicast, as an SLP user agent without net.slp.interfaces uses
    // them: the request goes out of each, so that every attached network is asked and the
    // request carries a real source address for the replies.
    std::vector<std::string> multicast;
    // The broadcast addresses of the attached networks: no agent answers from one.
    std::set<asio::ip::address_v4> broadcast;
};

Interfaces localInterfaces() {
    Interfaces out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
        if (i->ifa_flags & IFF_MULTICAST) {
            char text[INET_ADDRSTRLEN] = {};
            const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) out.multicast.emplace_back(text);
        }
        if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr && i->ifa_broadaddr->sa_family == AF_INET) {
            const auto* b = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr);
            out.broadcast.insert(asio::ip::address_v4(ntohl(b->sin_addr.s_addr)));
        }
    }
    ::freeifaddrs(list);
    return out;
}

// poll(2) on fds until `deadline` (at most a minute at a time; Clock::time_point::max() waits a
// second), to the nanosecond: a wait rounded up to the millisecond ends up to that much late.
int pollUntil(pollfd* fds, nfds_t n, Clock::time_point deadline) {
    std::chrono::nanoseconds left = std::chrono::seconds(1);
    if (deadline != Clock::time_point::max()) {
        left = std::clamp<std::chrono::nanoseconds>(deadline - Clock::now(), std::chrono::nanoseconds::zero(),
                                                    std::chrono::seconds(60));
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(seconds.count()), static_cast<long>((left - seconds).count())};
    return ::ppoll(fds, n, &timeout, nullptr);
}

// A reply that came with OVERFLOW and was cut short, being asked for again over TCP (RFC 2608
// section 6.1) beside everything else the lookup does, until `deadline`.
struct Fetch {
    asio::ip::address peer;
    std::unique_ptr<slp::TcpExchange> exchange;
    Clock::time_point deadline{};
    bool running() const { return exchange != nullptr; }
};

// One unicast request and its retransmission (RFC 2608 section 6.3): sent again after each
// wait of net.slp.unicastTimeouts and, where `extend` is set, after the last on with the wait
// doubled each time; never after net.slp.unicastMaximumWait has passed since the first send.
// While its reply is fetched over TCP it is not sent again.
struct Unicast {
    std::uint16_t xid = 0;
    std::vector<std::uint8_t> message;
    udp::endpoint to;
    bool direct = false;  // sent from the socket connected to the target's host
    bool extend = false;
    // Sent because a reply from `to` listed what it asks for: counted against that responder.
    bool charged = false;
    bool open = false;  // sent, and neither answered nor given up
    unsigned sent = 0;
    unsigned lastWait = 0;
    Clock::time_point giveUpAt{};
    Clock::time_point deadline{};  // end of the current wait
    Fetch fetch;
};

// One lookup. Every source of servers (the directory agents, the multicast rounds, the request
// to the target's host), every server's attribute request and every reply fetched over TCP runs
// in one loop over the sockets and the waits, so that a server is asked for its attributes as
// soon as it is found and nothing waits for anything else.
class Lookup {
  public:
    Lookup(const SLPClientOptions& options, const SLPServerTarget* target)
        : _options(options), _socket(_io), _direct(_io) {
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
        if (target) {
            _target = *target;
            _hasTarget = true;
        }
    }

    Array<CIMServerDescription> run() {
        const Clock::time_point start = Clock::now();
        startDirectoryAgents(start);
        if (!_daPhase) startMulticast(start);
        for (;;) {
            onTimers(Clock::now());
            if (finished()) break;
            receiveUntil(nextDeadline());
            if (finished()) break;
        }
        Array<CIMServerDescription> out;
        out.reserve(static_cast<Uint32>(_servers.size()));
        for (Server& s : _servers) out.append(CIMServerDescription(String(s.url), s.attributes));
        return out;
    }

  private:
    enum class Match { None, Address, Name };

    struct Server {
        std::string url;
        asio::ip::address responder;
        Array<Attribute> attributes;
        Unicast ask;  // its AttrRqst
        Match match = Match::None;
        // One past the last server of the reply that brought this one.
        std::size_t replyEnd = 0;
    };

    // What a responder (by address) sent, and what was sent to it because of that.
    struct Budget {
        std::size_t received = 0;  // bytes of its replies
        std::size_t spent = 0;     // bytes of the requests they brought
        std::size_t urls = 0;      // URLs taken from it
    };

    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

    static bool isFinalError(std::uint16_t code) { return code != 0 && code != slp::DA_BUSY_NOW; }

    std::uint16_t nextXid() { return ++_xid; }

    std::vector<std::uint8_t> srvRqst(std::uint16_t xid, bool multicast, const std::string& prList) const {
        return slp::encodeSrvRqst(xid, multicast, prList, slp::WBEM_SERVICE_TYPE, _options.scopes, "", "");
    }

    // -- what responders may make the lookup send (cim/limits.h)

    bool isDirectoryAgent(const asio::ip::address& a) const {
        for (const Unicast& da : _das) {
            if (da.to.address() == a) return true;
        }
        return false;
    }

    // An address an agent can answer from: replies claiming to come from a multicast group, a
    // broadcast address or "this network" are forged, and asking them anything would spread
    // requests over a whole network.
    bool isUnicastSource(const asio::ip::address& a) const {
        if (!a.is_v4()) return !a.is_multicast() && !a.is_unspecified();
        const asio::ip::address_v4 v4 = a.to_v4();
        const unsigned first = v4.to_bytes()[0];
        return first != 0 && !v4.is_multicast() && first < 240 && !_interfaces.broadcast.contains(v4);
    }

    // `bytes` of a reply from `from`, matched to one of the lookup's requests.
    void earn(const asio::ip::address& from, std::size_t bytes) {
        auto it = _budgets.find(from);
        if (it == _budgets.end()) {
            if (_budgets.size() >= MAX_SLP_SERVERS) return;
            it = _budgets.emplace(from, Budget{}).first;
        }
        it->second.received += bytes;
    }

    // Whether `bytes` more may go to `to` on the strength of its replies; counts them if so.
    bool spend(const asio::ip::address& to, std::size_t bytes) {
        if (isDirectoryAgent(to)) return true;
        auto it = _budgets.find(to);
        if (it == _budgets.end()) return false;
        Budget& b = it->second;
        const std::size_t earned = b.received * SLP_REQUEST_BYTES_PER_REPLY_BYTE;
        const std::size_t unearnedBefore = b.spent > earned ? b.spent - earned : 0;
        const std::size_t unearnedAfter = b.spent + bytes > earned ? b.spent + bytes - earned : 0;
        const std::size_t more = unearnedAfter - std::min(unearnedAfter, unearnedBefore);
        if (unearnedAfter > SLP_UNEARNED_REQUEST_BYTES_PER_RESPONDER ||
            more > SLP_UNEARNED_REQUEST_BYTES_PER_LOOKUP - _unearned) {
            return false;
        }
        b.spent += bytes;
        _unearned += more;
        return true;
    }

    // -- replies fetched again over TCP

    // The longest a fetch may take: as long as a unicast request's configured waits together.
    Clock::time_point fetchDeadline(Clock::time_point now) const {
        unsigned total = 0;
        for (unsigned t : _options.unicastTimeouts) total += t;
        return now + Ms(std::min(total, _options.unicastMaximumWait));
    }

    std::size_t fetchesRunning() const {
        std::size_t n = _mcFetches.size() + (_directAsk.fetch.running() ? 1 : 0);
        for (const Unicast& da : _das) n += da.fetch.running() ? 1 : 0;
        for (std::size_t i = _settled; i < _servers.size(); ++i) n += _servers[i].ask.fetch.running() ? 1 : 0;
        return n;
    }

    enum class FetchStart { Started, Busy, Refused };

    // Starts asking `peer` over TCP for the reply to `request` that came cut short. Busy: too
    // many fetches are under way (the reply counts as lost); Refused: the responder's budget does
    // not allow it, or no connection could even be started.
    FetchStart startFetch(Fetch& f, const asio::ip::address& peer, const std::vector<std::uint8_t>& request,
                          Clock::time_point deadline) {
        if (fetchesRunning() >= MAX_SLP_TCP_FETCHES) return FetchStart::Busy;
        if (!spend(peer, request.size() + SLP_TCP_FETCH_COST_BYTES)) return FetchStart::Refused;
        auto exchange = std::make_unique<slp::TcpExchange>(peer, _options.port, request);
        if (exchange->state() == slp::TcpExchange::State::Failed) return FetchStart::Refused;
        f.peer = peer;
        f.exchange = std::move(exchange);
        f.deadline = deadline;
        return FetchStart::Started;
    }

    // The reply of a unicast request, cut short: fetched over TCP within the request's own
    // schedule, during which it is not sent again. A fetch that cannot be had ends the request
    // (asking again by UDP would bring the same cut reply); one that must wait for a free place
    // leaves the request to its schedule, as if the reply had been lost.
    void fetchReplyOf(Unicast& u, const asio::ip::address& peer) {
        const Clock::time_point now = Clock::now();
        if (startFetch(u.fetch, peer, u.message, std::min(fetchDeadline(now), u.giveUpAt)) ==
            FetchStart::Refused) {
            close(u);
        }
    }

    static void close(Unicast& u) {
        u.open = false;
        u.fetch = Fetch{};
    }

    // The end of a wait that follows the one ending at `previous`: the waits of a request are
    // counted from its first transmission, so that the moment past its deadline at which one
    // wait is seen to end does not add to the next. A wait the loop comes to late (the machine
    // was busy) still lasts at least half its time.
    static Clock::time_point scheduled(Clock::time_point previous, Clock::time_point now, unsigned wait) {
        return std::max(previous + Ms(wait), now + Ms(wait / 2));
    }

    // Sends `u` for the first time or again when its schedule allows it, else closes it.
    void transmit(Unicast& u, Clock::time_point now) {
        const std::vector<unsigned>& waits = _options.unicastTimeouts;
        if (u.sent == 0) u.giveUpAt = now + Ms(_options.unicastMaximumWait);
        unsigned wait = 0;
        if (u.sent < waits.size()) {
            wait = waits[u.sent];
        } else if (u.extend) {
            wait = std::min(u.lastWait, _options.unicastMaximumWait / 2) * 2;
        }
        if (wait == 0 || (u.sent > 0 && now >= u.giveUpAt) || (u.direct && !_direct.is_open()) ||
            (u.charged && !spend(u.to.address(), u.message.size()))) {
            close(u);
            return;
        }
        boost::system::error_code ec;
        if (u.direct) {
            _direct.send(asio::buffer(u.message), 0, ec);
        } else {
            _socket.send_to(asio::buffer(u.message), u.to, 0, ec);
        }
        u.open = true;
        u.deadline = std::min(u.sent == 0 ? now + Ms(wait) : scheduled(u.deadline, now, wait), u.giveUpAt);
        ++u.sent;
        u.lastWait = wait;
        // An earlier port-unreachable answer can come back on the next send.
        if (u.direct && ec == asio::error::connection_refused) onRefused();
    }

    // -- directory agents (RFC 2608 section 6: a user agent that knows a DA asks it, not the
    // network): each asked once per unicast wait; multicast only when none answers.

    void startDirectoryAgents(Clock::time_point now) {
        for (const std::string& da : _options.daAddresses) {
            boost::system::error_code ec;
            asio::ip::address a = asio::ip::make_address(da, ec);
            if (ec || !a.is_v4()) continue;
            Unicast u;
            u.xid = nextXid();
            u.message = srvRqst(u.xid, false, "");
            u.to = udp::endpoint(a, _options.port);
            _das.push_back(std::move(u));
        }
        for (Unicast& u : _das) transmit(u, now);
        _daPhase = !_das.empty();
    }

    void onDirectoryAgentReply(Unicast& da, std::span<const std::uint8_t> bytes, bool overTcp) {
        slp::SrvRplyMessage reply;
        std::string why;
        slp::DecodeStatus st = slp::decodeSrvRply(bytes, da.xid, reply, why);
        if (st == slp::DecodeStatus::Overflow && !overTcp) {
            if (!da.fetch.running()) fetchReplyOf(da, da.to.address());
            return;
        }
        if (st != slp::DecodeStatus::Ok) return;
        close(da);
        _daAnswered = true;
        addServers(reply.urls, da.to.address(), false);
    }

    // -- multicast convergence (RFC 2608 section 6.3): the same request (same XID) is multicast
    // again after each wait, listing those that answered so that they keep quiet. Once anything
    // has been heard, two rounds in a row without a new responder end it; until then it goes on
    // through the whole schedule, as a request that has brought no result is to be reissued.

    void startMulticast(Clock::time_point now) {
        _mcActive = true;
        _mcXid = nextXid();
        boost::system::error_code ec;
        _socket.set_option(asio::ip::multicast::hops(static_cast<int>(_options.multicastTTL)), ec);
        _socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
        _interfaces = localInterfaces();
        if (!_options.interfaces.empty()) _interfaces.multicast = _options.interfaces;
        _mcEnd = now + Ms(_options.multicastMaximumWait);
        _mcRound = 0;
        if (_options.multicastTimeouts.empty()) {
            _mcActive = false;
            return;
        }
        // The host first: its answer then tends to be the first server found, the one whose
        // attributes alone settle the lookup.
        if (_hasTarget) startDirect(now);
        sendMulticast();
        _mcDeadline = std::min(now + Ms(_options.multicastTimeouts[0]), _mcEnd);
    }

    void sendMulticast() {
        const udp::endpoint group(asio::ip::make_address_v4(slp::SLP_MULTICAST_GROUP), _options.port);
        const std::size_t bare = srvRqst(_mcXid, true, "").size();
        const std::size_t room = _options.mtu > bare ? _options.mtu - bare : 0;
        const std::vector<std::uint8_t> message = srvRqst(_mcXid, true, slp::fitPrList(_responders, room));
        boost::system::error_code ec;
        if (_interfaces.multicast.empty()) {
            _socket.send_to(asio::buffer(message), group, 0, ec);
            if (!ec)
                _mcSentOnce = true;
            else
                _mcLastError = ec.message();
        } else {
            for (const std::string& iface : _interfaces.multicast) {
                asio::ip::address_v4 address = asio::ip::make_address_v4(iface, ec);
                if (!ec) _socket.set_option(asio::ip::multicast::outbound_interface(address), ec);
                if (!ec) _socket.send_to(asio::buffer(message), group, 0, ec);
                if (!ec)
                    _mcSentOnce = true;
                else
                    _mcLastError = ec.message();
            }
        }
        if (!_mcSentOnce) throw DiscoveryException("cannot send the SLP multicast request: " + _mcLastError);
    }

    void endRound(Clock::time_point now) {
        if (_newResponder)
            _quietRounds = 0;
        else if (_heard)
            ++_quietRounds;
        _newResponder = false;
        ++_mcRound;
        if (_quietRounds >= 2 || _mcRound >= _options.multicastTimeouts.size() || now >= _mcEnd) {
            stopMulticast();
            return;
        }
        sendMulticast();
        _mcDeadline = std::min(scheduled(_mcDeadline, now, _options.multicastTimeouts[_mcRound]), _mcEnd);
    }

    // The request to the target's host ends with the multicast: a host that keeps quiet (a
    // filter drops what is sent to it) costs no more than the multicast's wait. So do the
    // fetches of multicast answers: a responder whose whole answer has not come by then is
    // one whose answer was lost. The resolver's thread is left to end with the lookup.
    void stopMulticast() {
        _mcActive = false;
        close(_directAsk);
        _mcFetches.clear();
        _awaitingAddress = false;
    }

    void noteResponder(const asio::ip::address& responder) {
        if (_known.size() < MAX_SLP_SERVERS && _known.insert(responder).second) {
            if (responder.is_v4()) _responders.push_back(responder.to_string());
            _newResponder = true;
        }
    }

    void onMulticastReply(std::span<const std::uint8_t> bytes, const asio::ip::address& sender,
                          bool overTcp) {
        if (!isUnicastSource(sender)) return;
        slp::SrvRplyMessage reply;
        std::string why;
        slp::DecodeStatus st = slp::decodeSrvRply(bytes, _mcXid, reply, why);
        if (st == slp::DecodeStatus::Rejected) return;
        earn(sender, bytes.size());
        if (st == slp::DecodeStatus::Overflow) {
            // Asked once for its whole answer, by unicast with the same XID, within the
            // multicast; it counts as heard once that answer is in. Until then it is not listed
            // among the responders and may answer again; what it repeats is not fetched again.
            if (overTcp || _mcFetched.contains(sender) || _mcFetched.size() >= MAX_SLP_SERVERS) return;
            Fetch f;
            const Clock::time_point now = Clock::now();
            const FetchStart started =
                startFetch(f, sender, srvRqst(_mcXid, false, ""), std::min(fetchDeadline(now), _mcEnd));
            if (started != FetchStart::Busy) _mcFetched.insert(sender);
            if (started == FetchStart::Started) _mcFetches.push_back(std::move(f));
            return;
        }
        _heard = true;
        noteResponder(sender);
        addServers(reply.urls, sender, false);
    }

    // -- the request to the target's host, beside the multicast: the same SrvRqst by unicast
    // from a connected socket, so that a port-unreachable answer is reported to it.

    void startDirect(Clock::time_point now) {
        std::string_view host;
        std::string_view port;
        if (!slp::splitHostPort(_target.hostPort.str(), host, port)) return;
        boost::system::error_code ec;
        asio::ip::address address = asio::ip::make_address(std::string(host), ec);
        if (!ec) {
            openDirect(address, now);
            return;
        }
        _resolver = std::make_unique<slp::BackgroundResolver>(std::string(host));
        _awaitingAddress = _resolver->started();
    }

    void openDirect(const asio::ip::address& address, Clock::time_point now) {
        if (address.is_unspecified() || address.is_multicast()) return;
        if (address.is_v4() && address.to_v4() == asio::ip::address_v4::broadcast()) return;
        boost::system::error_code ec;
        _direct.open(address.is_v4() ? udp::v4() : udp::v6(), ec);
        if (!ec) _direct.non_blocking(true, ec);
        if (!ec) _direct.connect(udp::endpoint(address, _options.port), ec);
        if (ec) {
            boost::system::error_code ignored;
            _direct.close(ignored);
            return;
        }
        _directAddress = address;
        _directAsk = Unicast{};
        _directAsk.xid = nextXid();
        _directAsk.message = srvRqst(_directAsk.xid, false, "");
        _directAsk.direct = true;
        _directAsk.extend = true;
        transmit(_directAsk, now);
    }

    void onDirectReply(std::span<const std::uint8_t> bytes, bool overTcp) {
        slp::SrvRplyMessage reply;
        std::string why;
        slp::DecodeStatus st = slp::decodeSrvRply(bytes, _directAsk.xid, reply, why);
        if (st == slp::DecodeStatus::Overflow && !overTcp) {
            earn(_directAddress, bytes.size());
            if (!_directAsk.fetch.running()) fetchReplyOf(_directAsk, _directAddress);
            return;
        }
        if (st != slp::DecodeStatus::Ok &&
            !(st == slp::DecodeStatus::Rejected && isFinalError(reply.errorCode)))
            return;
        if (st == slp::DecodeStatus::Ok) earn(_directAddress, bytes.size());
        close(_directAsk);
        _heard = true;
        // Listed among the responders, so that it does not answer the multicast as well.
        noteResponder(_directAddress);
        addServers(reply.urls, _directAddress, true);
        _directReplyEnd = _servers.size();
    }

    // No agent at the host: its share ends at once, and for the multicast's end this counts as
    // heard (the host answered, with "nobody here").
    void onRefused() {
        _heard = true;
        close(_directAsk);
        for (Server& s : _servers) {
            if (s.ask.direct) close(s.ask);
        }
        boost::system::error_code ignored;
        _direct.close(ignored);
        settle();
    }

    // -- servers and their attributes

    void addServers(const std::vector<std::string>& urls, const asio::ip::address& responder, bool direct) {
        const std::size_t first = _servers.size();
        const bool directoryAgent = isDirectoryAgent(responder);
        auto budget = _budgets.find(responder);
        for (const std::string& url : urls) {
            if (_servers.size() >= MAX_SLP_SERVERS) break;
            if (!directoryAgent &&
                (budget == _budgets.end() || budget->second.urls >= MAX_SLP_URLS_PER_RESPONDER))
                break;
            if (!_seenUrls.insert(url).second) continue;
            if (!directoryAgent) ++budget->second.urls;
            Server s;
            s.url = url;
            s.responder = responder;
            s.ask.xid = nextXid();
            // An empty tag list: with tags an agent rebuilds the text.
            s.ask.message = slp::encodeAttrRqst(s.ask.xid, false, "", url, _options.scopes, "", "");
            s.ask.to = udp::endpoint(responder, _options.port);
            s.ask.direct = direct;
            s.ask.extend = true;
            s.ask.charged = true;
            _attributeRequests[s.ask.xid] = _servers.size();
            _servers.push_back(std::move(s));
        }
        const Clock::time_point now = Clock::now();
        for (std::size_t i = first; i < _servers.size(); ++i) {
            _servers[i].replyEnd = _servers.size();
            transmit(_servers[i].ask, now);
        }
        settle();
    }

    void onAttributes(std::size_t index, std::span<const std::uint8_t> bytes, bool overTcp) {
        Server& s = _servers[index];
        slp::AttrRplyMessage reply;
        std::string why;
        slp::DecodeStatus st = slp::decodeAttrRply(bytes, s.ask.xid, reply, why);
        if (st != slp::DecodeStatus::Rejected) earn(s.ask.to.address(), bytes.size());
        if (st == slp::DecodeStatus::Overflow) {
            if (!overTcp && !s.ask.fetch.running()) {
                fetchReplyOf(s.ask, s.ask.to.address());
                settle();
            }
            return;
        }
        if (st == slp::DecodeStatus::Rejected) {
            // An error answer ends the request (RFC 2608 section 6.3: asked until a reply,
            // which may be an error, comes): asking again brings the same error, unless the
            // agent asked to be asked later. The server stays, without attributes.
            if (!isFinalError(reply.errorCode)) return;
            close(s.ask);
            settle();
            return;
        }
        close(s.ask);
        std::vector<std::string> tags;
        // A list that does not parse leaves the server without attributes; asking again would
        // only bring the same text.
        if (slp::parseAttributeList(reply.attrList, tags, why)) {
            const std::size_t kept = slp::attributesWithinCaps(tags, _attributeBytes);
            s.attributes.reserve(static_cast<Uint32>(kept));
            for (std::size_t i = 0; i < kept; ++i) s.attributes.append(Attribute(String(std::move(tags[i]))));
        }
        if (_hasTarget) {
            s.match = matchOf(s.attributes);
            if (s.match == Match::Address) _firstAddressMatch = std::min(_firstAddressMatch, index);
            if (s.match == Match::Name) _nameSettledAt = std::min(_nameSettledAt, s.replyEnd);
        }
        settle();
    }

    Match matchOf(const Array<Attribute>& attributes) const {
        for (const Attribute& a : attributes) {
            if (urlTemplateNames(a.getTag(), _target.hostPort)) return Match::Address;
        }
        if (_target.namePort.empty()) return Match::None;
        for (const Attribute& a : attributes) {
            if (urlTemplateNames(a.getTag(), _target.namePort)) return Match::Name;
        }
        return Match::None;
    }

    // Moves past the servers, from the first, whose attribute request is over.
    void settle() {
        while (_settled < _servers.size() && !_servers[_settled].ask.open) ++_settled;
    }

    // Whether the servers found so far settle which one is the target, as a scan of the whole
    // result in order would choose it: the first server naming the address, once every server
    // before it is settled. A server naming only the host name is taken once every server found
    // up to the reply that brought it is settled, none names the address, and the host itself
    // has had its say: its direct answer is in (and its servers settled), or refused, or not
    // come within the first unicast wait. Other responders that answer later are not waited for.
    bool targetSettled() const {
        if (_firstAddressMatch != NONE) return _firstAddressMatch < _settled;
        if (_nameSettledAt > _settled || _directReplyEnd > _settled) return false;
        return !(_directAsk.open && _directAsk.sent <= 1);
    }

    bool finished() const {
        if (_hasTarget && targetSettled()) return true;
        if (_daPhase || _mcActive) return false;
        return _settled == _servers.size();
    }

    // -- the loop

    // A request whose wait is over is sent again (or given up); one whose reply is being
    // fetched ends when the fetch runs out of time.
    void onTimer(Unicast& u, Clock::time_point now) {
        if (!u.open) return;
        if (u.fetch.running()) {
            if (now >= u.fetch.deadline) close(u);
        } else if (now >= u.deadline) {
            transmit(u, now);
        }
    }

    static Clock::time_point dueAt(const Unicast& u) {
        if (!u.open) return Clock::time_point::max();
        return u.fetch.running() ? u.fetch.deadline : u.deadline;
    }

    void onTimers(Clock::time_point now) {
        if (_daPhase) {
            bool open = false;
            for (Unicast& da : _das) {
                onTimer(da, now);
                open = open || da.open;
            }
            if (!open) {
                _daPhase = false;
                if (!_daAnswered) startMulticast(now);
            }
        }
        if (_mcActive && now >= _mcDeadline) endRound(now);
        std::erase_if(_mcFetches, [now](const Fetch& f) { return now >= f.deadline; });
        onTimer(_directAsk, now);
        for (std::size_t i = _settled; i < _servers.size(); ++i) onTimer(_servers[i].ask, now);
        settle();
    }

    Clock::time_point nextDeadline() const {
        Clock::time_point next = Clock::time_point::max();
        for (const Unicast& da : _das) next = std::min(next, dueAt(da));
        if (_mcActive) next = std::min(next, _mcDeadline);
        for (const Fetch& f : _mcFetches) next = std::min(next, f.deadline);
        next = std::min(next, dueAt(_directAsk));
        for (std::size_t i = _settled; i < _servers.size(); ++i)
            next = std::min(next, dueAt(_servers[i].ask));
        return next;
    }

    // -- the fetches' sockets

    void addFetch(std::vector<pollfd>& fds, const Fetch& f) const {
        if (f.running()) fds.push_back(pollfd{f.exchange->fd(), f.exchange->events(), 0});
    }

    // Moves `f` on if poll found its socket ready. Done: the whole reply, out of the fetch (which
    // is then over); an empty optional while it goes on; Failed leaves an empty reply.
    static std::optional<std::vector<std::uint8_t>> advanceFetch(Fetch& f, const std::vector<pollfd>& ready) {
        if (!f.running()) return std::nullopt;
        const int fd = f.exchange->fd();
        auto it = std::find_if(ready.begin(), ready.end(), [fd](const pollfd& p) { return p.fd == fd; });
        if (it == ready.end() || it->revents == 0) return std::nullopt;
        switch (f.exchange->advance()) {
            case slp::TcpExchange::State::Running:
                return std::nullopt;
            case slp::TcpExchange::State::Done: {
                std::vector<std::uint8_t> reply = f.exchange->reply();
                f = Fetch{};
                return reply;
            }
            case slp::TcpExchange::State::Failed:
                break;
        }
        f = Fetch{};
        return std::vector<std::uint8_t>{};
    }

    // The fetches whose sockets are ready: each whole reply goes to the request it answers, as
    // if it had come in one datagram; a failed fetch ends that request.
    void onFetches(const std::vector<pollfd>& ready) {
        for (Unicast& da : _das) {
            if (auto reply = advanceFetch(da.fetch, ready)) {
                if (reply->empty())
                    close(da);
                else
                    onDirectoryAgentReply(da, *reply, true);
            }
        }
        if (auto reply = advanceFetch(_directAsk.fetch, ready)) {
            if (reply->empty())
                close(_directAsk);
            else
                onDirectReply(*reply, true);
        }
        for (std::size_t i = _settled; i < _servers.size(); ++i) {
            if (auto reply = advanceFetch(_servers[i].ask.fetch, ready)) {
                if (reply->empty())
                    close(_servers[i].ask);
                else
                    onAttributes(i, *reply, true);
            }
        }
        for (std::size_t i = 0; i < _mcFetches.size();) {
            Fetch& f = _mcFetches[i];
            const asio::ip::address peer = f.peer;
            std::optional<std::vector<std::uint8_t>> reply = advanceFetch(f, ready);
            if (!reply) {
                ++i;
                continue;
            }
            _mcFetches.erase(_mcFetches.begin() + static_cast<std::ptrdiff_t>(i));
            if (!reply->empty()) onMulticastReply(*reply, peer, true);
        }
        settle();
    }

    // Reads what arrives on the sockets (the lookup's own, the one connected to the target's
    // host, the fetches' and the resolver's) until `until`, or until the lookup has what it needs;
    // a steady stream of datagrams does not hold it past `until`.
    void receiveUntil(Clock::time_point until) {
        std::vector<pollfd>& fds = _pollFds;
        fds.clear();
        fds.push_back(pollfd{_socket.native_handle(), POLLIN, 0});
        const std::size_t direct = _direct.is_open() ? fds.size() : 0;
        if (direct) fds.push_back(pollfd{_direct.native_handle(), POLLIN, 0});
        const std::size_t resolver = _awaitingAddress ? fds.size() : 0;
        if (resolver) fds.push_back(pollfd{_resolver->fd(), POLLIN, 0});
        const std::size_t fetches = fds.size();
        for (const Unicast& da : _das) addFetch(fds, da.fetch);
        addFetch(fds, _directAsk.fetch);
        for (std::size_t i = _settled; i < _servers.size(); ++i) addFetch(fds, _servers[i].ask.fetch);
        for (const Fetch& f : _mcFetches) addFetch(fds, f);
        int r = pollUntil(fds.data(), fds.size(), until);
        if (r <= 0) return;
        // The fetches first, while the poll's answer for their sockets still holds: what the
        // datagrams bring can end a fetch, and its socket's number be taken by another.
        if (fds.size() > fetches) {
            onFetches(std::vector<pollfd>(fds.begin() + static_cast<std::ptrdiff_t>(fetches), fds.end()));
            if (stop(until)) return;
        }
        if (fds[0].revents) {
            for (;;) {
                udp::endpoint sender;
                boost::system::error_code ec;
                std::size_t got = _socket.receive_from(asio::buffer(_buffer), sender, 0, ec);
                if (ec) break;  // nothing more waiting, or an error left on the socket
                onDatagram(std::span<const std::uint8_t>(_buffer.data(), got), sender);
                if (stop(until)) return;
            }
        }
        if (direct && fds[direct].revents && _direct.is_open()) {
            for (;;) {
                boost::system::error_code ec;
                std::size_t got = _direct.receive(asio::buffer(_buffer), 0, ec);
                if (ec == asio::error::connection_refused) {
                    onRefused();
                    break;
                }
                if (ec) break;
                onDirectDatagram(std::span<const std::uint8_t>(_buffer.data(), got));
                if (stop(until) || !_direct.is_open()) return;
            }
        }
        if (resolver && fds[resolver].revents && _awaitingAddress) {
            std::optional<asio::ip::address> address = _resolver->take();
            _awaitingAddress = false;
            // A name that does not resolve just leaves the direct request out.
            if (address && _mcActive && !_direct.is_open()) openDirect(*address, Clock::now());
        }
    }

    bool stop(Clock::time_point until) const {
        return (_hasTarget && targetSettled()) || Clock::now() >= until;
    }

    // A datagram on the lookup's own socket: a multicast answer, a directory agent's, or an
    // attribute reply of a server found through either.
    void onDatagram(std::span<const std::uint8_t> bytes, const udp::endpoint& sender) {
        slp::Header header;
        std::string why;
        if (!slp::decodeHeader(bytes, header, why)) return;
        if (header.function == slp::SrvRply) {
            if (_mcActive && header.xid == _mcXid) {
                onMulticastReply(bytes, sender.address(), false);
                return;
            }
            for (Unicast& da : _das) {
                if (da.open && da.xid == header.xid && sender.address() == da.to.address()) {
                    onDirectoryAgentReply(da, bytes, false);
                    return;
                }
            }
        } else if (header.function == slp::AttrRply) {
            auto it = _attributeRequests.find(header.xid);
            if (it == _attributeRequests.end()) return;
            const Unicast& ask = _servers[it->second].ask;
            if (!ask.open || ask.direct || sender.address() != ask.to.address()) return;
            onAttributes(it->second, bytes, false);
        }
    }

    // A datagram from the target's host, on the connected socket.
    void onDirectDatagram(std::span<const std::uint8_t> bytes) {
        slp::Header header;
        std::string why;
        if (!slp::decodeHeader(bytes, header, why)) return;
        if (header.function == slp::SrvRply) {
            if (_directAsk.open && header.xid == _directAsk.xid) onDirectReply(bytes, false);
        } else if (header.function == slp::AttrRply) {
            auto it = _attributeRequests.find(header.xid);
            if (it == _attributeRequests.end()) return;
            const Unicast& ask = _servers[it->second].ask;
            if (ask.open && ask.direct) onAttributes(it->second, bytes, false);
        }
    }

    const SLPClientOptions& _options;
    SLPServerTarget _target;
    bool _hasTarget = false;
    asio::io_context _io;
    udp::socket _socket;
    std::uint16_t _xid = 0;
    std::array<std::uint8_t, 65536> _buffer{};

    std::vector<Unicast> _das;
    bool _daPhase = false;
    bool _daAnswered = false;

    bool _mcActive = false;
    std::uint16_t _mcXid = 0;
    std::size_t _mcRound = 0;
    Clock::time_point _mcDeadline{};
    Clock::time_point _mcEnd{};
    Interfaces _interfaces;
    bool _mcSentOnce = false;
    std::string _mcLastError;
    std::vector<std::string> _responders;
    std::set<asio::ip::address> _known;
    bool _heard = false;  // any reply to the lookup's requests, or the target's "no agent here"
    bool _newResponder = false;
    unsigned _quietRounds = 0;
    std::vector<Fetch> _mcFetches;           // of multicast answers cut short
    std::set<asio::ip::address> _mcFetched;  // their responders

    udp::socket _direct;
    asio::ip::address _directAddress;
    Unicast _directAsk;
    // Kept until the lookup ends, which waits for its thread (see BackgroundResolver).
    std::unique_ptr<slp::BackgroundResolver> _resolver;
    bool _awaitingAddress = false;

    std::vector<Server> _servers;
    std::set<std::string> _seenUrls;
    std::unordered_map<std::uint16_t, std::size_t> _attributeRequests;  // by XID
    // Attribute bytes kept so far, as limits.h counts them.
    std::size_t _attributeBytes = 0;
    // The servers before this index have their attribute requests over.
    std::size_t _settled = 0;
    std::size_t _firstAddressMatch = NONE;
    std::size_t _nameSettledAt = NONE;
    // One past the last server of the host's direct answer.
    std::size_t _directReplyEnd = 0;

    std::map<asio::ip::address, Budget> _budgets;  // by responder
    // Bytes sent beyond what responders earned, all responders together.
    std::size_t _unearned = 0;
    std::vector<pollfd> _pollFds;
};

}  // namespace

SlpUserAgent::SlpUserAgent(SLPClientOptions options) : _options(std::move(options)) {}

Array<CIMServerDescription> SlpUserAgent::lookup() {
    Lookup lookup(_options, nullptr);
    return lookup.run();
}

Array<CIMServerDescription> SlpUserAgent::lookupServer(const SLPServerTarget& target) {
    Lookup lookup(_options, &target);
    return lookup.run();
}

}  // namespace cim
