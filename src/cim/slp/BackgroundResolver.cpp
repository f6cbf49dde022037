// SPDX-License-Identifier: Apache-2.0
#include "cim/slp/BackgroundResolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <system_error>

namespace cim::slp {

namespace asio = boost::asio;

namespace {

std::optional<asio::ip::address> resolveWithSystem(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return std::nullopt;
    std::optional<asio::ip::address> v4;
    std::optional<asio::ip::address> v6;
    for (addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && !v4) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &in->sin_addr, b.size());
            v4 = asio::ip::address_v4(b);
        } else if (a->ai_family == AF_INET6 && !v6) {
            const auto* in = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &in->sin6_addr, b.size());
            v6 = asio::ip::address_v6(b, in->sin6_scope_id);
        }
    }
    ::freeaddrinfo(list);
    return v4 ? v4 : v6;
}

}  // namespace

BackgroundResolver::BackgroundResolver(const std::string& host)
    : BackgroundResolver(host, resolveWithSystem) {}

BackgroundResolver::BackgroundResolver(const std::string& host, Resolve resolve) {
    _fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (_fd < 0) return;
    try {
        _thread = std::thread([this, host, resolve = std::move(resolve)] {
            std::optional<asio::ip::address> found = resolve(host);
            {
                std::lock_guard<std::mutex> lock(_mutex);
                _address = found;
            }
            std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(_fd, &one, sizeof one);
        });
    } catch (const std::system_error&) {
        // No thread to be had: the caller goes on without the address.
    }
}

BackgroundResolver::~BackgroundResolver() {
    if (_thread.joinable()) _thread.join();
    if (_fd >= 0) ::close(_fd);
}

std::optional<asio::ip::address> BackgroundResolver::take() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _address;
}

}  // namespace cim::slp
