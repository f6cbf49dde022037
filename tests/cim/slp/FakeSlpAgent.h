// SPDX-License-Identifier: Apache-2.0
// Fake SLP service and directory agents for user-agent tests: each agent answers from its own
// address (UDP, and TCP for replies too big for a datagram), multicast requests are read by one
// group socket and answered by every agent not in the previous-responder list, as real agents
// do. Agents can misbehave on purpose, down to answering from a forged source address (a raw
// socket). Binds port 427 and joins 239.255.255.253: use only inside a network namespace. One
// thread serves all agents; counters are read after stop().
#pragma once

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fakeslp {

using Bytes = std::vector<std::uint8_t>;

enum class Behaviour {
    Good,
    Silent,           // reads requests, never answers
    WrongXid,         // answers with another XID
    ErrorCode,        // answers with error 10 and a garbage body, like a real agent can
    Garbage,          // answers with bytes that are not SLP
    LyingLength,      // the length field says more than was sent, no OVERFLOW
    BadAttributes,    // a good SrvRply, then AttrRply errors
    OverflowAttrs,    // AttrRply cut at 200 bytes with OVERFLOW set; the whole reply over TCP
    OverflowSrvRply,  // SrvRply by UDP cut at 30 bytes with OVERFLOW set; the whole reply over TCP
};

struct AgentSpec {
    std::string address;            // e.g. "127.0.0.2"
    std::vector<std::string> urls;  // what it registers
    std::string attributes;         // the attribute list of every URL
    Behaviour behaviour = Behaviour::Good;
    bool directoryAgent = false;  // answers unicast only, never multicast
    bool joinsMulticast = true;
    // Attribute lists by URL, in the order of `urls`; empty: `attributes` for every URL.
    std::vector<std::string> urlAttributes{};
    // The first so many multicast SrvRqsts go unanswered: an agent that answers late.
    unsigned ignoreMulticasts = 0;
    // Answers one multicast SrvRqst, never another (listed or not): a lookup then got either
    // that one answer or nothing from it, however late it read its socket.
    bool answersMulticastOnce = false;
    // The first so many AttrRqsts go unanswered, as if their replies were lost.
    unsigned dropAttrRqsts = 0;
    // Replies to SrvRqsts sent to the agent's own address (UDP) go out this much later.
    unsigned unicastReplyDelayMs = 0;
    // TCP connections are accepted and held open, never answered, until the peer closes them: a
    // responder whose TCP port lets nothing through, as far as the asker can tell.
    bool holdTcp = false;
    // When set, its answers to multicast requests claim to come from this address (port 427).
    std::string forgedSource{};
};

struct Counters {
    unsigned multicastSrvRqst = 0;
    unsigned multicastAnswers = 0;  // multicast SrvRqsts answered
    unsigned unicastSrvRqst = 0;
    std::vector<std::uint16_t> multicastXids;  // of every multicast SrvRqst seen
    unsigned attrRqst = 0;
    std::size_t attrRqstBytes = 0;  // of the AttrRqst datagrams received
    std::size_t srvRplyBytes = 0;   // of the SrvRply datagrams sent
    unsigned tcpRequests = 0;
    unsigned tcpConnections = 0;       // accepted
    std::vector<std::string> prLists;  // of every multicast SrvRqst seen
    std::vector<std::string> attrUrls;
    std::vector<std::string> scopeLists;  // of every SrvRqst and AttrRqst seen
};

inline void put16(Bytes& b, std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
inline void putString(Bytes& b, const std::string& s) {
    put16(b, s.size());
    b.insert(b.end(), s.begin(), s.end());
}
inline Bytes header(std::uint8_t function, std::uint16_t xid) {
    Bytes b{2, function, 0, 0, 0, 0, 0, 0, 0, 0};
    put16(b, xid);
    putString(b, "en");
    return b;
}
inline void setLength(Bytes& b, std::size_t n) {
    b[2] = static_cast<std::uint8_t>(n >> 16);
    b[3] = static_cast<std::uint8_t>(n >> 8);
    b[4] = static_cast<std::uint8_t>(n);
}
inline Bytes srvRply(std::uint16_t xid, const std::vector<std::string>& urls, std::uint16_t error = 0) {
    Bytes b = header(2, xid);
    put16(b, error);
    put16(b, urls.size());
    for (const std::string& u : urls) {
        b.push_back(0);
        put16(b, 65535);
        putString(b, u);
        b.push_back(0);
    }
    setLength(b, b.size());
    return b;
}
inline Bytes attrRply(std::uint16_t xid, const std::string& attrs, std::uint16_t error = 0) {
    Bytes b = header(7, xid);
    put16(b, error);
    putString(b, attrs);
    b.push_back(0);
    setLength(b, b.size());
    return b;
}

// Reads one request: function, XID, and its first strings (previous responders, then the
// service type or URL, then the scope list when present).
struct Request {
    std::uint8_t function = 0;
    std::uint16_t xid = 0;
    bool multicast = false;
    std::string prList;
    std::string second;
    std::string scopes;
};
inline bool parseRequest(const std::uint8_t* d, std::size_t n, Request& r) {
    if (n < 14 || d[0] != 2) return false;
    r.function = d[1];
    r.multicast = (d[5] & 0x20) != 0;
    r.xid = static_cast<std::uint16_t>((d[10] << 8) | d[11]);
    std::size_t off = 14 + ((std::size_t{d[12]} << 8) | d[13]);
    auto str = [&](std::string& out) {
        if (n < off + 2) return false;
        std::size_t len = (std::size_t{d[off]} << 8) | d[off + 1];
        if (n - off - 2 < len) return false;
        out.assign(reinterpret_cast<const char*>(d + off + 2), len);
        off += 2 + len;
        return true;
    };
    if (!str(r.prList) || !str(r.second)) return false;
    str(r.scopes);
    return true;
}

class Agents {
  public:
    explicit Agents(std::vector<AgentSpec> specs, std::uint16_t port = 427)
        : _specs(std::move(specs)), _port(port) {
        for (const AgentSpec& s : _specs) {
            _udp.push_back(bound(SOCK_DGRAM, s.address));
            _tcp.push_back(bound(SOCK_STREAM, s.address));
            if (::listen(_tcp.back(), 16) != 0) throw std::runtime_error("listen");
        }
        _counters.resize(_specs.size());
        _group = ::socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        ::setsockopt(_group, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        largeReceiveBuffer(_group);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(_port);
        a.sin_addr.s_addr = inet_addr("239.255.255.253");
        if (::bind(_group, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("bind group");
        ip_mreq m{};
        m.imr_multiaddr.s_addr = inet_addr("239.255.255.253");
        m.imr_interface.s_addr = inet_addr("127.0.0.1");
        if (::setsockopt(_group, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
            throw std::runtime_error("join group");
        }
        for (const AgentSpec& s : _specs) {
            if (s.forgedSource.empty() || _raw >= 0) continue;
            _raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
            if (_raw < 0) throw std::runtime_error(std::string("raw socket: ") + std::strerror(errno));
        }
        if (::pipe(_wake) != 0) throw std::runtime_error("pipe");
        _thread = std::thread([this] { loop(); });
    }
    ~Agents() {
        stop();
        for (int fd : _udp) ::close(fd);
        for (int fd : _tcp) ::close(fd);
        for (int fd : _held) ::close(fd);
        if (_raw >= 0) ::close(_raw);
        ::close(_group);
        ::close(_wake[0]);
        ::close(_wake[1]);
    }
    void stop() {
        if (_thread.joinable()) {
            char c = 0;
            [[maybe_unused]] auto n = ::write(_wake[1], &c, 1);
            _thread.join();
        }
    }
    const Counters& counters(std::size_t agent) const { return _counters[agent]; }
    // Source addresses of the multicast requests received.
    const std::vector<std::string>& multicastSources() const { return _sources; }
    // Largest request datagram any agent received.
    std::size_t largestRequest() const { return _largest; }
    // Requests (datagrams to any agent or the group) that arrived while a held TCP connection
    // was open.
    unsigned requestsWhileHeld() const { return _requestsWhileHeld; }
    // AttrRqsts that arrived at the multicast group.
    unsigned groupAttrRqsts() const { return _groupAttrRqsts; }
    // Datagrams to the agents or the group that the system dropped (a full receive buffer),
    // which the counters therefore miss.
    unsigned long datagramsDropped() const {
        unsigned long dropped = droppedAt(_group);
        for (int fd : _udp) dropped += droppedAt(fd);
        return dropped;
    }

  private:
    // Room for the bursts a lookup sends (a request to every URL of a reply at once), so that
    // the counters see every datagram: beyond the system's cap where the namespace allows it.
    static void largeReceiveBuffer(int fd) {
        int big = 8 * 1024 * 1024;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }

    static unsigned long droppedAt(int fd) {
        std::uint32_t info[SK_MEMINFO_VARS] = {};
        socklen_t len = sizeof info;
        if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 ||
            len <= SK_MEMINFO_DROPS * sizeof info[0])
            throw std::runtime_error(std::string("SO_MEMINFO: ") + std::strerror(errno));
        return info[SK_MEMINFO_DROPS];
    }

    int bound(int type, const std::string& address) {
        int fd = ::socket(AF_INET, type, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (type == SOCK_DGRAM) largeReceiveBuffer(fd);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(_port);
        a.sin_addr.s_addr = inet_addr(address.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            throw std::runtime_error("bind " + address + ": " + std::strerror(errno));
        }
        return fd;
    }

    bool listed(const AgentSpec& s, const std::string& prList) const {
        std::size_t from = 0;
        while (from <= prList.size()) {
            std::size_t comma = prList.find(',', from);
            if (comma == std::string::npos) comma = prList.size();
            if (prList.substr(from, comma - from) == s.address) return true;
            from = comma + 1;
        }
        return false;
    }

    // The reply of agent i to a request, or nothing.
    Bytes answer(std::size_t i, const Request& r, bool viaGroup, bool tcp) {
        const AgentSpec& s = _specs[i];
        Counters& c = _counters[i];
        if (r.function == 1 || r.function == 6) c.scopeLists.push_back(r.scopes);
        if (r.function == 1) {
            if (viaGroup) {
                ++c.multicastSrvRqst;
                c.multicastXids.push_back(r.xid);
                c.prLists.push_back(r.prList);
                if (s.directoryAgent || listed(s, r.prList)) return {};
                if (c.multicastSrvRqst <= s.ignoreMulticasts) return {};
                if (s.answersMulticastOnce && c.multicastAnswers > 0) return {};
            } else {
                ++c.unicastSrvRqst;
            }
            switch (s.behaviour) {
                case Behaviour::Silent:
                    return {};
                case Behaviour::WrongXid:
                    return srvRply(static_cast<std::uint16_t>(r.xid + 1), s.urls);
                case Behaviour::ErrorCode: {
                    Bytes b = header(2, r.xid);
                    put16(b, 10);
                    b.insert(b.end(), {'e', '.', '\n', 0, ' ', 't', 'r', 'y', 0xff, 0xff, 0xff, 0xff});
                    setLength(b, b.size());
                    return b;
                }
                case Behaviour::Garbage:
                    return Bytes{'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4', '0', '0'};
                case Behaviour::LyingLength: {
                    Bytes b = srvRply(r.xid, s.urls);
                    setLength(b, b.size() + 40);
                    return b;
                }
                case Behaviour::OverflowSrvRply: {
                    Bytes b = srvRply(r.xid, s.urls);
                    if (!tcp && b.size() > 30) {
                        b.resize(30);
                        b[5] |= 0x80;
                    }
                    return b;
                }
                default:
                    return srvRply(r.xid, s.urls);
            }
        }
        if (r.function == 6) {
            ++c.attrRqst;
            c.attrUrls.push_back(r.second);
            if (c.attrRqst <= s.dropAttrRqsts) return {};
            if (s.behaviour == Behaviour::BadAttributes) return attrRply(r.xid, "", 2);
            std::string list = s.attributes;
            for (std::size_t u = 0; u < s.urls.size() && u < s.urlAttributes.size(); ++u) {
                if (s.urls[u] == r.second) list = s.urlAttributes[u];
            }
            Bytes b = attrRply(r.xid, list);
            if (s.behaviour == Behaviour::OverflowAttrs && !tcp && b.size() > 200) {
                b.resize(200);
                b[5] |= 0x80;
            }
            return b;
        }
        return {};
    }

    // A held connection's peer has closed it (or it failed): the connection is dropped.
    bool closedByPeer(int fd) {
        std::uint8_t sink[4096];
        for (;;) {
            ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n > 0) continue;
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }

    void noteRequest() {
        if (!_held.empty()) ++_requestsWhileHeld;
    }

    void sendFrom(std::size_t i, const Bytes& b, const sockaddr_in& to) {
        if (b.empty()) return;
        if (b.size() > 1 && b[1] == 2) _counters[i].srvRplyBytes += b.size();
        ::sendto(_udp[i], b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    // `b` as a UDP datagram from `source`:427 to `to`, built whole on a raw socket (the system
    // fills in the IP checksum; a UDP checksum of 0 means none).
    void sendForged(const Bytes& b, const std::string& source, const sockaddr_in& to) {
        if (b.empty()) return;
        Bytes packet(sizeof(iphdr) + sizeof(udphdr) + b.size());
        iphdr ip{};
        ip.version = 4;
        ip.ihl = 5;
        ip.ttl = 64;
        ip.protocol = IPPROTO_UDP;
        ip.tot_len = htons(static_cast<std::uint16_t>(packet.size()));
        ip.saddr = inet_addr(source.c_str());
        ip.daddr = to.sin_addr.s_addr;
        udphdr udp{};
        udp.source = htons(_port);
        udp.dest = to.sin_port;
        udp.len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + b.size()));
        std::memcpy(packet.data(), &ip, sizeof ip);
        std::memcpy(packet.data() + sizeof ip, &udp, sizeof udp);
        std::memcpy(packet.data() + sizeof ip + sizeof udp, b.data(), b.size());
        ::sendto(_raw, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    void serveTcp(std::size_t i) {
        int conn = ::accept(_tcp[i], nullptr, nullptr);
        if (conn < 0) return;
        ++_counters[i].tcpConnections;
        if (_specs[i].holdTcp) {
            _held.push_back(conn);
            return;
        }
        timeval tv{2, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::uint8_t buf[65536];
        std::size_t got = 0;
        while (got < 5 || got < ((std::size_t{buf[2]} << 16) | (std::size_t{buf[3]} << 8) | buf[4])) {
            ssize_t n = ::recv(conn, buf + got, sizeof buf - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        Request r;
        if (parseRequest(buf, got, r)) {
            ++_counters[i].tcpRequests;
            Bytes b = answer(i, r, false, true);
            if (!b.empty()) [[maybe_unused]]
                auto n = ::send(conn, b.data(), b.size(), MSG_NOSIGNAL);
        }
        ::close(conn);
    }

    void loop() {
        std::vector<pollfd> fds;
        fds.push_back({_wake[0], POLLIN, 0});
        fds.push_back({_group, POLLIN, 0});
        for (int fd : _udp) fds.push_back({fd, POLLIN, 0});
        for (int fd : _tcp) fds.push_back({fd, POLLIN, 0});
        const std::size_t fixed = fds.size();
        std::uint8_t buf[65536];
        const std::size_t n = _specs.size();
        for (;;) {
            fds.resize(fixed);
            for (int fd : _held) fds.push_back({fd, POLLIN, 0});
            int timeout = -1;
            if (!_delayed.empty()) {
                auto first =
                    std::min_element(_delayed.begin(), _delayed.end(),
                                     [](const Delayed& a, const Delayed& b) { return a.due < b.due; });
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    first->due - std::chrono::steady_clock::now());
                timeout = static_cast<int>(std::max<long long>(0, left.count() + 1));
            }
            if (::poll(fds.data(), fds.size(), timeout) < 0) continue;
            if (fds[0].revents) return;
            // Closed connections first, so that a request sent after a close does not count as
            // sent while the connection was held.
            std::erase_if(_held, [this](int fd) {
                if (!closedByPeer(fd)) return false;
                ::close(fd);
                return true;
            });
            const auto now = std::chrono::steady_clock::now();
            for (auto it = _delayed.begin(); it != _delayed.end();) {
                if (it->due <= now) {
                    sendFrom(it->agent, it->bytes, it->to);
                    it = _delayed.erase(it);
                } else {
                    ++it;
                }
            }
            if (fds[1].revents & POLLIN) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t got =
                    ::recvfrom(_group, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                Request r;
                if (got > 0) {
                    _largest = std::max(_largest, static_cast<std::size_t>(got));
                    char text[INET_ADDRSTRLEN] = {};
                    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
                    _sources.emplace_back(text);
                }
                if (got > 0 && parseRequest(buf, static_cast<std::size_t>(got), r)) {
                    noteRequest();
                    if (r.function == 6) ++_groupAttrRqsts;
                    for (std::size_t i = 0; i < n; ++i) {
                        if (!_specs[i].joinsMulticast) continue;
                        const Bytes reply = answer(i, r, true, false);
                        if (!reply.empty()) ++_counters[i].multicastAnswers;
                        if (_specs[i].forgedSource.empty())
                            sendFrom(i, reply, from);
                        else
                            sendForged(reply, _specs[i].forgedSource, from);
                    }
                }
            }
            for (std::size_t i = 0; i < n; ++i) {
                if (fds[2 + i].revents & POLLIN) {
                    sockaddr_in from{};
                    socklen_t len = sizeof from;
                    ssize_t got =
                        ::recvfrom(_udp[i], buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                    Request r;
                    if (got > 0 && parseRequest(buf, static_cast<std::size_t>(got), r)) {
                        noteRequest();
                        if (r.function == 6) _counters[i].attrRqstBytes += static_cast<std::size_t>(got);
                        Bytes reply = answer(i, r, false, false);
                        if (r.function == 1 && _specs[i].unicastReplyDelayMs > 0) {
                            _delayed.push_back(
                                Delayed{std::chrono::steady_clock::now() +
                                            std::chrono::milliseconds(_specs[i].unicastReplyDelayMs),
                                        i, std::move(reply), from});
                        } else {
                            sendFrom(i, reply, from);
                        }
                    }
                }
                if (fds[2 + n + i].revents & POLLIN) serveTcp(i);
            }
        }
    }

    struct Delayed {
        std::chrono::steady_clock::time_point due;
        std::size_t agent;
        Bytes bytes;
        sockaddr_in to;
    };

    std::vector<AgentSpec> _specs;
    std::uint16_t _port;
    std::vector<Delayed> _delayed;
    std::vector<int> _udp;
    std::vector<int> _tcp;
    int _group = -1;
    int _wake[2] = {-1, -1};
    std::vector<Counters> _counters;
    std::size_t _largest = 0;
    std::vector<std::string> _sources;
    std::vector<int> _held;
    int _raw = -1;
    unsigned _requestsWhileHeld = 0;
    unsigned _groupAttrRqsts = 0;
    std::thread _thread;
};

}  // namespace fakeslp
