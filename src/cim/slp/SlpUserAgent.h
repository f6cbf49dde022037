// SPDX-License-Identifier: Apache-2.0
// The SLPv2 user agent behind CIMServerDiscovery: finds "service:wbem" servers (by unicast to
// the configured directory agents, else by multicast with the multicast convergence algorithm of
// RFC 2608 section 6.3, and for a lookup of one server also by unicast to that server's host) and
// asks each server for its attributes as soon as it is found.
// A user agent object serves one lookup at a time; separate objects may run lookups at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cim/CIMServerDiscovery.h"
#include "cim/limits.h"

namespace cim {

// Settings of a lookup, named after the SLP configuration-file properties that set them
// (OpenSLP and RFC 2608 section 6.3 defaults). Wait times are in milliseconds.
struct SLPClientOptions {
    // net.slp.DAAddresses: directory agents asked by unicast. When at least one answers, no
    // multicast is sent (RFC 2608 section 6: a user agent that knows a DA uses it).
    std::vector<std::string> daAddresses;
    // net.slp.multicastMaximumWait: bound on the whole multicast phase (CONFIG_MC_MAX).
    unsigned multicastMaximumWait = 15000;
    // net.slp.multicastTimeouts: the wait after each (re)transmission of the multicast request.
    std::vector<unsigned> multicastTimeouts{500, 750, 1000, 1500, 2000};
    // net.slp.unicastMaximumWait: bound on each unicast request, from its first transmission
    // (CONFIG_RETRY_MAX).
    unsigned unicastMaximumWait = 15000;
    // net.slp.unicastTimeouts: the wait after each (re)transmission of a unicast request. A
    // directory agent is asked once per wait; an attribute request (and the direct request of a
    // lookup for one server) goes on after the last, each wait twice the one before, until
    // unicastMaximumWait has passed (RFC 2608 section 6.3).
    std::vector<unsigned> unicastTimeouts{500, 750, 1000, 1500, 2000};
    // net.slp.interfaces: IPv4 addresses of the interfaces multicast goes out of; empty = the
    // system's choice.
    std::vector<std::string> interfaces;
    // net.slp.useScopes: the scope list of every request.
    std::string scopes = "DEFAULT";
    // net.slp.MTU: the largest datagram sent; bounds the previous-responder list.
    unsigned mtu = 1400;
    // net.slp.multicastTTL.
    unsigned multicastTTL = 255;
    // Port of the agents (427); not a configuration-file setting, it lets tests run agents on a
    // port of their own.
    std::uint16_t port = 427;
};

// Reads settings written like an SLP configuration file: "key = value" lines, '#' or ';'
// comments, keys without regard to case, unknown keys ignored. `source` names the text in
// messages. Throws DiscoveryException for a value that cannot be used (naming the key, the line
// and the value).
SLPClientOptions parseSLPConfiguration(const std::string& text, const std::string& source);

// The settings of a lookup without explicit options: the file named by CIMPLUGIN_SLP_CONF if
// set (it must then be readable), else /etc/slp.conf if present, else the defaults.
// Throws DiscoveryException when the file named cannot be read or holds a bad value.
SLPClientOptions loadSLPConfiguration();

// Receive buffer asked of the system for the lookup's socket: a few hundred agents answer a
// multicast request within the same millisecond.
inline constexpr int SLP_RECEIVE_BUFFER_BYTES = 4 * 1024 * 1024;

class SlpUserAgent {
  public:
    explicit SlpUserAgent(SLPClientOptions options);

    // One description per server (service URL), in the order found, each with the attributes
    // of its AttrRply (empty when it never gave a usable one), as many as fit the attribute caps
    // of cim/limits.h. Replies that are malformed, carry an error code or answer another request
    // are dropped, and so are multicast answers from an address that is not unicast. The
    // multicast goes on through its whole schedule while nothing has answered, and ends after
    // two rounds without a new responder once something has. A reply cut short (OVERFLOW) is
    // fetched again over TCP while everything else goes on, within the waits of the request it
    // answers (a multicast answer's within the multicast). What the lookup sends to a responder
    // because of its answers (URLs taken, attribute requests, fetches) stays within the caps of
    // cim/limits.h: a few times what that responder sent.
    // Throws DiscoveryException when no socket can be opened or no request sent at all.
    Array<CIMServerDescription> lookup();

    // A lookup for one server (CIMServerDiscovery::lookupServer). Beside the multicast the same
    // requests go to the target's host on the SLP port from a connected socket: its answer counts
    // as any responder's, and a port-unreachable answer (no agent there) ends that share at once
    // and counts as heard, so that the multicast then ends after two quiet rounds. A host given
    // by name is resolved on a thread of its own while the lookup runs; no answer in that time,
    // or none at all, just leaves the direct request out. With directory agents configured the
    // lookup asks them as lookup does, and the host directly only if none answers.
    Array<CIMServerDescription> lookupServer(const SLPServerTarget& target);

  private:
    SLPClientOptions _options;
};

}  // namespace cim
