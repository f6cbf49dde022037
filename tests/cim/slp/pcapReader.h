// SPDX-License-Identifier: Apache-2.0
// Reads the UDP datagrams of a classic pcap capture (Ethernet, IPv4), so that tests and fuzz
// targets use the reference captures in place. Header-only; bounds-checked throughout.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pcap {

struct Datagram {
    std::uint32_t source = 0;       // IPv4 address, host order
    std::uint32_t destination = 0;  // IPv4 address, host order
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    std::vector<std::uint8_t> payload;
};

inline std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline bool isCapture(const std::uint8_t* data, std::size_t size) {
    return size >= 24 && ((data[0] == 0xd4 && data[1] == 0xc3 && data[2] == 0xb2 && data[3] == 0xa1) ||
                          (data[0] == 0xa1 && data[1] == 0xb2 && data[2] == 0xc3 && data[3] == 0xd4));
}

// Every UDP datagram of an Ethernet capture, in order; whatever is not one is skipped, and a
// capture that ends mid-record ends the list.
inline std::vector<Datagram> udpDatagrams(const std::uint8_t* data, std::size_t size) {
    std::vector<Datagram> out;
    if (!isCapture(data, size)) return out;
    const bool little = data[0] == 0xd4;
    auto u32 = [&](const std::uint8_t* p) {
        std::uint32_t v = 0;
        std::memcpy(&v, p, 4);
        return little ? v : be32(p);
    };
    if (u32(data + 20) != 1) return out;  // LINKTYPE_ETHERNET only
    std::size_t off = 24;
    while (size - off >= 16) {
        std::uint32_t caplen = u32(data + off + 8);
        off += 16;
        if (caplen > size - off) break;
        const std::uint8_t* f = data + off;
        off += caplen;
        if (caplen < 14 + 20 || be16(f + 12) != 0x0800) continue;
        const std::uint8_t* ip = f + 14;
        std::size_t ipRoom = caplen - 14;
        std::size_t ihl = std::size_t{ip[0] & 0x0fu} * 4;
        if ((ip[0] >> 4) != 4 || ihl < 20 || ihl + 8 > ipRoom || ip[9] != 17) continue;
        std::size_t total = be16(ip + 2);
        if (total > ipRoom || total < ihl + 8) continue;
        const std::uint8_t* udp = ip + ihl;
        std::size_t udpLen = be16(udp + 4);
        if (udpLen < 8 || udpLen > total - ihl) continue;
        Datagram d;
        d.source = be32(ip + 12);
        d.destination = be32(ip + 16);
        d.sourcePort = be16(udp);
        d.destinationPort = be16(udp + 2);
        d.payload.assign(udp + 8, udp + udpLen);
        out.push_back(std::move(d));
    }
    return out;
}

inline std::vector<Datagram> udpDatagrams(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return udpDatagrams(bytes.data(), bytes.size());
}

}  // namespace pcap
