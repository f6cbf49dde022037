// SPDX-License-Identifier: Apache-2.0
// Finding CIM servers with SLPv2 (service type "service:wbem"): a Service Request by multicast
// (with the multicast convergence algorithm) or to the configured directory agents, and an
// Attribute Request to each server as soon as it is found. A lookup for one server also asks
// that server's host directly and ends as soon as the server is in.
// Each lookup is independent; lookups on different CIMServerDiscovery objects may run at once.
#pragma once

#include "cim/model/Array.h"
#include "cim/model/String.h"

namespace cim {

// One entry of a server's SLP attribute list: "name=value" without its parentheses; a keyword
// attribute (no value) is its name alone.
class Attribute {
public:
    Attribute() = default;
    explicit Attribute(const String& tag) : _tag(tag) {}
    const String& getTag() const { return _tag; }

private:
    String _tag;
};

class CIMServerDescription {
public:
    CIMServerDescription() = default;
    CIMServerDescription(const String& url, const Array<Attribute>& attributes)
        : _url(url), _attributes(attributes) {}
    // The service URL, for example "service:wbem:https://10.0.0.5:5989".
    const String& getUrl() const { return _url; }
    const Array<Attribute>& getAttributes() const { return _attributes; }

private:
    String _url;
    Array<Attribute> _attributes;
};

struct SLPClientOptions;

// What a lookup for one server looks for. Each text is "host:port" (an IPv6 host with or
// without brackets): the server is the one whose URL template names exactly that host and port
// (see urlTemplateNames).
struct SLPServerTarget {
    // The server's address and port. The host is also where the direct request goes (to the
    // SLP port): an address, or a name that is resolved for it.
    String hostPort;
    // A second choice, usually the host's name and the same port: taken when no server
    // answering so far names hostPort. Empty for none.
    String namePort;
};

// Whether `attribute` (one entry of a server's attribute list) is a URL template
// ("template-url-syntax=URL[,URL...]", the name without regard to case) one of whose URLs has
// exactly the host and port of `hostPort` as its authority: the host without regard to case,
// IPv6 brackets ignored, the ports as numbers. 10.0.0.5:5989 is neither 110.0.0.5:5989 nor
// 10.0.0.5:59890, and a host and port in the URL's path do not count.
bool urlTemplateNames(const String& attribute, const String& hostPort);

class CIMServerDiscovery {
public:
    CIMServerDiscovery();
    ~CIMServerDiscovery();

    // One description per server found, in the order found; empty when none answered. Without
    // options the settings come from the SLP configuration file (CIMPLUGIN_SLP_CONF, else
    // /etc/slp.conf) and fall back to the protocol's defaults.
    // Throws DiscoveryException when no request can be sent at all.
    Array<CIMServerDescription> lookup(const SLPClientOptions* options = nullptr);

    // A lookup for one server: like lookup, but it also asks the host of target.hostPort
    // directly, and it ends as soon as the result settles which server is the one: the first
    // server found whose template names target.hostPort, once every server found before it has
    // its attributes; or, when none names it, one that names target.namePort, once every server
    // found up to the reply that brought it has its attributes and the host has answered the
    // direct request (or let its first unicast wait pass). Servers still waiting for their
    // attributes then come back without them. Without such a server it ends as lookup does.
    // Throws as lookup does.
    Array<CIMServerDescription> lookupServer(const SLPServerTarget& target,
                                             const SLPClientOptions* options = nullptr);
};

}  // namespace cim
