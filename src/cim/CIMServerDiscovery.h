// Finding CIM servers with SLPv2 (service type "service:wbem"): a Service Request by multicast
// (with the multicast convergence algorithm) and to each configured directory agent, then an
// Attribute Request to each server found.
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

class CIMServerDiscovery {
public:
    CIMServerDiscovery();
    ~CIMServerDiscovery();

    // One description per server found, in the order found; empty when none answered. Without
    // options the settings come from the SLP configuration file (CIMPLUGIN_SLP_CONF, else
    // /etc/slp.conf) and fall back to the protocol's defaults.
    // Throws DiscoveryException when no request can be sent at all.
    Array<CIMServerDescription> lookup(const SLPClientOptions* options = nullptr);
};

}  // namespace cim
