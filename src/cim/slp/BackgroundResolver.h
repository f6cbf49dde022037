// SPDX-License-Identifier: Apache-2.0
// A host name resolved on a thread of its own, for a lookup that must not wait on the resolver:
// getaddrinfo takes no time limit, so the caller polls fd() beside its sockets and takes the
// address when it is there, or goes on without it. The thread holds the shared state until it is
// done, so the object may be dropped first; one object serves one caller thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <memory>
#include <optional>
#include <string>

namespace cim::slp {

class BackgroundResolver {
  public:
    // Starts resolving `host`; started() is false when no thread could be had.
    explicit BackgroundResolver(const std::string& host);

    bool started() const { return _started; }
    // Readable once the answer is in.
    int fd() const;
    // Once fd() is readable: the first IPv4 address of the name, else its first IPv6 one (SLP
    // agents listen on IPv4 first of all, and "localhost" often lists ::1 first); none when the
    // name did not resolve.
    std::optional<boost::asio::ip::address> take();

  private:
    struct State;
    std::shared_ptr<State> _state;
    bool _started = false;
};

}  // namespace cim::slp
