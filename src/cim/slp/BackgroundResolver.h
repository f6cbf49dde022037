// SPDX-License-Identifier: Apache-2.0
// A host name resolved on a thread of its own, for a lookup that must not wait on the resolver:
// getaddrinfo takes no time limit, so the caller polls fd() beside its sockets and takes the
// address when it is there, or goes on without it. The object owns its thread: the destructor
// waits for it (for getaddrinfo to return, within the system resolver's own time-outs), so that
// no thread of the library is left running on its own; drop the object only where that wait is
// acceptable (a lookup keeps it until its end). One object serves one caller thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace cim::slp {

class BackgroundResolver {
  public:
    using Resolve = std::function<std::optional<boost::asio::ip::address>(const std::string&)>;

    // Starts resolving `host` (with the system's resolver, or `resolve`); started() is false when
    // no thread could be had.
    explicit BackgroundResolver(const std::string& host);
    BackgroundResolver(const std::string& host, Resolve resolve);
    ~BackgroundResolver();
    BackgroundResolver(const BackgroundResolver&) = delete;
    BackgroundResolver& operator=(const BackgroundResolver&) = delete;

    bool started() const { return _thread.joinable(); }
    // Readable once the answer is in.
    int fd() const { return _fd; }
    // Once fd() is readable: the first IPv4 address of the name, else its first IPv6 one (SLP
    // agents listen on IPv4 first of all, and "localhost" often lists ::1 first); none when the
    // name did not resolve.
    std::optional<boost::asio::ip::address> take();

  private:
    int _fd = -1;
    std::mutex _mutex;
    std::optional<boost::asio::ip::address> _address;
    std::thread _thread;
};

}  // namespace cim::slp
