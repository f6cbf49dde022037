// SPDX-License-Identifier: Apache-2.0
#include "discovery/CIMOMDiscoverer.h"

#include <string>

#include "cim/Exception.h"
#include "log/logLine.h"

namespace {

// SLP attribute names of the DMTF WBEM service template. They are matched without regard to
// case: the scans compare lower-cased copies. Plain text with no destructor: a login's lookup
// may still be reading them on its thread while the process exits.
constexpr const char* TEMPLATE_URL_SYNTAX = "template-url-syntax";
constexpr const char* INTEROP_SCHEMA_NAMESPACE = "InteropSchemaNamespace";
constexpr const char* NAMESPACE_QOR = "Namespace";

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
    const cim::String wanted(url);
    const cim::String templateName = lowered(cim::String(TEMPLATE_URL_SYNTAX));
    const cim::CIMServerDescription* selected = nullptr;
    cim::String templateText;
    for (const cim::CIMServerDescription& server : servers) {
        for (const cim::Attribute& attribute : server.getAttributes()) {
            cim::String lower = lowered(attribute.getTag());
            // The same rule as the lookup for one server ends by.
            if (contains(lower, templateName) && cim::urlTemplateNames(attribute.getTag(), wanted)) {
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
    const cim::String interopName = lowered(cim::String(INTEROP_SCHEMA_NAMESPACE));
    const cim::String namespaceName = lowered(cim::String(NAMESPACE_QOR));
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

void CIMOMDiscoverer::lookFor(const std::string& address, const std::string& hostName, unsigned port) {
    _addressUrl = address + ":" + std::to_string(port);
    _nameUrl = hostName.empty() ? std::string() : hostName + ":" + std::to_string(port);
    _found.reset();
}

const cim::Array<cim::CIMServerDescription>& CIMOMDiscoverer::serversFor(const std::string& url) {
    cim::CIMServerDiscovery discovery;
    if (!_addressUrl.empty() && (url == _addressUrl || (!_nameUrl.empty() && url == _nameUrl))) {
        if (!_found) _found = discovery.lookupServer(cim::SLPServerTarget{_addressUrl, _nameUrl});
        return *_found;
    }
    _other = discovery.lookupServer(cim::SLPServerTarget{url, ""});
    return _other;
}

short CIMOMDiscoverer::getSLPAttributes(std::string& url, std::string& qorNameSpace,
                                        std::string& interopNameSpace, bool& useSSL) {
    try {
        return readServerAttributes(serversFor(url), url, qorNameSpace, interopNameSpace, useSSL);
    } catch (const cim::Exception& e) {
        logLine("Exception in getSLPAttributes: " + e.getMessage().str());
        return -1;
    }
}
