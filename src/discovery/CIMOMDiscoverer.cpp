#include "discovery/CIMOMDiscoverer.h"

#include <string>
#include <string_view>

#include "cim/Exception.h"
#include "log/logLine.h"

namespace {

// SLP attribute names of the DMTF WBEM service template, built at load in this order. They
// are matched without regard to case: the scans compare lower-cased copies.
const cim::String TEMPLATE_URL_SYNTAX("template-url-syntax");
const cim::String INTEROP_SCHEMA_NAMESPACE("InteropSchemaNamespace");
const cim::String NAMESPACE_QOR("Namespace");

cim::String lowered(const cim::String& s) {
    cim::String out(s);
    out.toLower();
    return out;
}

bool contains(const cim::String& text, const cim::String& part) {
    return text.find(part) != cim::PEG_NOT_FOUND;
}

// The position `back` characters before `p`. A position before the start of the text is an
// error of the checked string access, as reading there would be; nothing before the text is
// ever read.
cim::Uint32 positionBefore(const cim::String& text, cim::Uint32 p, cim::Uint32 back) {
    if (p < back) {
        throw cim::IndexOutOfBoundsException("IndexOutOfBoundsException: index " +
                                             std::to_string(static_cast<long long>(p) - back) + ", size " +
                                             std::to_string(text.size()));
    }
    return p - back;
}

// "host" and "port" of an "address:port" text, brackets around an IPv6 address removed (the
// port is what follows the last colon). False when there is no port.
bool splitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return !host.empty();
}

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

// Whether a lower-cased URL-template attribute ("template-url-syntax=https://10.0.0.5:5989",
// possibly several URLs separated by commas) names exactly the host and port of the lower-cased
// "address:port" text: 10.0.0.5:5989 is neither 110.0.0.5:5989 nor 10.0.0.5:59890.
bool templateNames(const std::string& lowerTemplate, const std::string& lowerUrl) {
    std::string_view wantHost;
    std::string_view wantPort;
    if (!splitHostPort(lowerUrl, wantHost, wantPort)) return false;
    std::size_t eq = lowerTemplate.find('=');
    if (eq == std::string::npos) return false;
    std::string_view values = std::string_view(lowerTemplate).substr(eq + 1);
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
        if (splitHostPort(authority, host, port) && host == wantHost && samePort(port, wantPort)) return true;
    }
    return false;
}

}  // namespace

CIMOMDiscoverer::CIMOMDiscoverer()
    : profiles{"RegisteredProfilesSupported", "QOR Support"}, cimomProfile("QOR Support") {}

void appendQualifyingServers(const cim::Array<cim::CIMServerDescription>& servers,
                             const std::vector<std::string>& profiles,
                             std::vector<std::string>& cimomServerList) {
    if (profiles.empty()) return;
    const cim::String marker(profiles[0]);
    for (const cim::CIMServerDescription& server : servers) {
        for (const cim::Attribute& attribute : server.getAttributes()) {
            const cim::String& text = attribute.getTag();
            if (!contains(text, marker)) continue;
            std::size_t i = 1;
            while (i < profiles.size() && contains(text, cim::String(profiles[i]))) ++i;
            if (profiles.size() > 1 && i == profiles.size()) cimomServerList.push_back(server.getUrl().str());
        }
    }
}

short readServerAttributes(const cim::Array<cim::CIMServerDescription>& servers, const std::string& url,
                           std::string& qorNameSpace, std::string& interopNameSpace, bool& useSSL) {
    const cim::String lowerUrl = lowered(cim::String(url));
    const cim::String templateName = lowered(TEMPLATE_URL_SYNTAX);
    const cim::CIMServerDescription* selected = nullptr;
    cim::String templateText;
    for (const cim::CIMServerDescription& server : servers) {
        for (const cim::Attribute& attribute : server.getAttributes()) {
            cim::String lower = lowered(attribute.getTag());
            if (contains(lower, templateName) && templateNames(lower.str(), lowerUrl.str())) {
                selected = &server;
                templateText = lower;
                break;
            }
        }
        if (selected) break;
    }
    if (!selected) return -1;

    useSSL = contains(templateText, "https:");

    const cim::String tokens[] = {"qorov13", "qorov12"};
    const cim::String interopName = lowered(INTEROP_SCHEMA_NAMESPACE);
    const cim::String namespaceName = lowered(NAMESPACE_QOR);
    for (const cim::Attribute& attribute : selected->getAttributes()) {
        const cim::String& text = attribute.getTag();
        const cim::String lower = lowered(text);
        // The interop attribute's name also holds "namespace": it must be tested first.
        if (contains(lower, interopName)) {
            cim::Uint32 eq = text.find('=');
            // An entry without "=" carries no value and leaves the output as it was.
            if (eq != cim::PEG_NOT_FOUND) interopNameSpace = text.subString(eq + 1).str();
        } else if (contains(lower, namespaceName)) {
            for (const cim::String& token : tokens) {
                cim::Uint32 p = lower.find(token);
                if (p == cim::PEG_NOT_FOUND) continue;
                char before = lower[positionBefore(lower, p, 2)];
                if (before == 'r') {  // "qor/" + token
                    qorNameSpace = text.subString(positionBefore(text, p, 4), 11).str();
                    break;
                }
                if (before == 't') {  // "root/" + token
                    qorNameSpace = text.subString(positionBefore(text, p, 5), 12).str();
                    break;
                }
            }
        }
    }
    return 0;
}

void CIMOMDiscoverer::discoverCIMOM(std::vector<std::string>& cimomServerList) {
    cimomServerList.clear();
    try {
        cim::CIMServerDiscovery discovery;
        appendQualifyingServers(discovery.lookup(), profiles, cimomServerList);
    } catch (const cim::Exception& e) {
        logLine("Exception in discoverCIMOM: " + e.getMessage().str());
    }
}

short CIMOMDiscoverer::getSLPAttributes(std::string& url, std::string& qorNameSpace,
                                        std::string& interopNameSpace, bool& useSSL) {
    try {
        cim::CIMServerDiscovery discovery;
        return readServerAttributes(discovery.lookup(), url, qorNameSpace, interopNameSpace, useSSL);
    } catch (const cim::Exception& e) {
        logLine("Exception in getSLPAttributes: " + e.getMessage().str());
        return -1;
    }
}
