// SPDX-License-Identifier: Apache-2.0
#include "cim/CIMServerDiscovery.h"

#include <string_view>

#include "cim/slp/SlpUserAgent.h"
#include "cim/slp/slpMessage.h"

namespace cim {

namespace {

// The port texts as numbers: "5989" and "05989" are one port, "5989x" is none.
bool samePort(std::string_view a, std::string_view b) {
    auto value = [](std::string_view t, unsigned long& v) {
        if (t.empty() || t.size() > 10) return false;
        v = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<unsigned long>(c - '0');
        }
        return true;
    };
    unsigned long x = 0;
    unsigned long y = 0;
    return value(a, x) && value(b, y) && x == y;
}

}  // namespace

bool urlTemplateNames(const String& attribute, const String& hostPort) {
    String lowerTemplate(attribute);
    lowerTemplate.toLower();
    if (lowerTemplate.find(String("template-url-syntax")) == PEG_NOT_FOUND) return false;
    String lowerWanted(hostPort);
    lowerWanted.toLower();
    std::string_view wantHost;
    std::string_view wantPort;
    if (!slp::splitHostPort(lowerWanted.str(), wantHost, wantPort)) return false;
    const std::string& text = lowerTemplate.str();
    std::size_t eq = text.find('=');
    if (eq == std::string::npos) return false;
    std::string_view values = std::string_view(text).substr(eq + 1);
    while (!values.empty()) {
        std::size_t comma = values.find(',');
        std::string_view url = values.substr(0, comma);
        values = comma == std::string_view::npos ? std::string_view() : values.substr(comma + 1);
        std::size_t scheme = url.find("://");
        if (scheme == std::string_view::npos) continue;
        std::string_view authority = url.substr(scheme + 3);
        authority = authority.substr(0, authority.find('/'));
        std::string_view host;
        std::string_view port;
        if (slp::splitHostPort(authority, host, port) && host == wantHost && samePort(port, wantPort))
            return true;
    }
    return false;
}

CIMServerDiscovery::CIMServerDiscovery() = default;
CIMServerDiscovery::~CIMServerDiscovery() = default;

Array<CIMServerDescription> CIMServerDiscovery::lookup(const SLPClientOptions* options) {
    SlpUserAgent agent(options ? *options : loadSLPConfiguration());
    return agent.lookup();
}

Array<CIMServerDescription> CIMServerDiscovery::lookupServer(const SLPServerTarget& target,
                                                             const SLPClientOptions* options) {
    SlpUserAgent agent(options ? *options : loadSLPConfiguration());
    return agent.lookupServer(target);
}

}  // namespace cim
