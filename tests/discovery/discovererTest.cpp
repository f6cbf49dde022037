// SPDX-License-Identifier: Apache-2.0
// CIMOMDiscoverer's scans over a lookup result: which servers are listed, which server is
// selected for an address, and what its attributes give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cim/Exception.h"
#include "discovery/CIMOMDiscoverer.h"

namespace {

struct ServerSpec {
    std::string url;
    std::vector<std::string> tags;
};

cim::Array<cim::CIMServerDescription> servers(const std::vector<ServerSpec>& specs) {
    cim::Array<cim::CIMServerDescription> out;
    for (const ServerSpec& s : specs) {
        cim::Array<cim::Attribute> attributes;
        for (const std::string& t : s.tags) attributes.append(cim::Attribute(cim::String(t)));
        out.append(cim::CIMServerDescription(cim::String(s.url), attributes));
    }
    return out;
}

const std::string PROFILES = "RegisteredProfilesSupported=DMTF:Profile Registration,QOR Support,SNIA:Server";

ServerSpec wbem(const std::string& address, std::vector<std::string> tags) {
    return {"service:wbem:https://" + address, std::move(tags)};
}

}  // namespace

TEST(CIMOMDiscoverer, StartsWithTheVendorProfile) {
    CIMOMDiscoverer d;
    EXPECT_EQ(d.profiles, (std::vector<std::string>{"RegisteredProfilesSupported", "QOR Support"}));
    EXPECT_EQ(d.cimomProfile, "QOR Support");
}

TEST(CIMOMDiscoverer, ListsServersWhoseRegisteredProfilesHoldTheVendorProfile) {
    struct Case {
        const char* description;
        std::vector<ServerSpec> servers;
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        {"no server", {}, {}},
        {"the vendor profile",
         {wbem("10.0.0.1:5989", {"template-type=wbem", PROFILES})},
         {"service:wbem:https://10.0.0.1:5989"}},
        {"only other profiles",
         {wbem("10.0.0.1:5989", {"RegisteredProfilesSupported=DMTF:Profile Registration,SNIA:Server"})},
         {}},
        {"the profile in other case",
         {wbem("10.0.0.1:5989", {"RegisteredProfilesSupported=DMTF:Profile Registration,qor support"})},
         {}},
        {"the marker in other case",
         {wbem("10.0.0.1:5989", {"registeredprofilessupported=QOR Support"})},
         {}},
        {"the profile in another attribute",
         {wbem("10.0.0.1:5989", {"RegisteredProfilesSupported=SNIA:Server", "service-hi-name=QOR Support"})},
         {}},
        {"two servers in lookup order",
         {wbem("10.0.0.2:5989", {PROFILES}), wbem("10.0.0.9:5989", {"x=1"}),
          wbem("10.0.0.1:5989", {PROFILES})},
         {"service:wbem:https://10.0.0.2:5989", "service:wbem:https://10.0.0.1:5989"}},
        {"a server with two qualifying attributes is listed twice",
         {wbem("10.0.0.1:5989", {PROFILES, "RegisteredProfilesSupported=QOR Support"})},
         {"service:wbem:https://10.0.0.1:5989", "service:wbem:https://10.0.0.1:5989"}},
    };
    const CIMOMDiscoverer d;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        std::vector<std::string> list;
        appendQualifyingServers(servers(c.servers), d.profiles, list);
        EXPECT_EQ(list, c.listed);
    }
}

TEST(CIMOMDiscoverer, OnlyTheMarkerListsNothing) {
    std::vector<std::string> list;
    appendQualifyingServers(servers({wbem("10.0.0.1:5989", {PROFILES})}), {"RegisteredProfilesSupported"},
                            list);
    EXPECT_TRUE(list.empty());
}

namespace {

struct Outputs {
    short result;
    std::string qor;
    std::string interop;
    bool ssl;
};

Outputs read(const std::vector<ServerSpec>& specs, const std::string& url, bool sslBefore = false) {
    Outputs o{0, "caller-qor", "caller-interop", sslBefore};
    o.result = readServerAttributes(servers(specs), url, o.qor, o.interop, o.ssl);
    return o;
}

const std::string TEMPLATE = "template-url-syntax=https://10.0.0.5:5989";

}  // namespace

TEST(CIMOMDiscoverer, SelectsTheServerAndReadsItsNamespaces) {
    struct Case {
        const char* description;
        std::vector<ServerSpec> servers;
        std::string url;
        Outputs expected;
        bool sslBefore = false;
    };
    const Case cases[] = {
        {"a secure server with both namespaces",
         {wbem("10.0.0.5:5989", {"template-type=wbem", TEMPLATE, "InteropSchemaNamespace=root/interop",
                                 "Namespace=root/cimv2,qor/qorov13,root/qorov12", PROFILES})},
         "10.0.0.5:5989",
         {0, "qor/qorov13", "root/interop", true}},
        {"a plain HTTP template",
         {wbem("10.0.0.5:5988", {"template-url-syntax=http://10.0.0.5:5988", "Namespace=qor/qorov13"})},
         "10.0.0.5:5988",
         {0, "qor/qorov13", "caller-interop", false},
         true},
        {"no server with the address",
         {wbem("10.0.0.6:5989", {"template-url-syntax=https://10.0.0.6:5989"})},
         "10.0.0.5:5989",
         {-1, "caller-qor", "caller-interop", true},
         true},
        {"the address outside a template attribute",
         {wbem("10.0.0.5:5989", {"service-id=10.0.0.5:5989", "Namespace=qor/qorov13"})},
         "10.0.0.5:5989",
         {-1, "caller-qor", "caller-interop", false}},
        {"the same address on another port",
         {wbem("10.0.0.5:5988", {"template-url-syntax=https://10.0.0.5:5988"})},
         "10.0.0.5:5989",
         {-1, "caller-qor", "caller-interop", false}},
        {"a longer address ending in it, listed first, is another server",
         {wbem("110.0.0.5:5989", {"template-url-syntax=https://110.0.0.5:5989", "Namespace=qor/qorov12"}),
          wbem("10.0.0.5:5989", {TEMPLATE, "Namespace=qor/qorov13"})},
         "10.0.0.5:5989",
         {0, "qor/qorov13", "caller-interop", true}},
        {"a longer port starting with it, listed first, is another server",
         {wbem("10.0.0.5:59890", {"template-url-syntax=https://10.0.0.5:59890", "Namespace=qor/qorov12"}),
          wbem("10.0.0.5:5989", {TEMPLATE, "Namespace=qor/qorov13"})},
         "10.0.0.5:5989",
         {0, "qor/qorov13", "caller-interop", true}},
        {"only a longer address",
         {wbem("110.0.0.5:5989", {"template-url-syntax=https://110.0.0.5:5989", "Namespace=qor/qorov12"})},
         "10.0.0.5:5989",
         {-1, "caller-qor", "caller-interop", false}},
        {"only a shorter address",
         {wbem("10.0.0.5:5989", {TEMPLATE, "Namespace=qor/qorov12"})},
         "0.0.0.5:5989",
         {-1, "caller-qor", "caller-interop", false}},
        {"the address and port in the template's path are not its host",
         {wbem("10.0.0.6:5989", {"template-url-syntax=https://10.0.0.6:5989/10.0.0.5:5989"})},
         "10.0.0.5:5989",
         {-1, "caller-qor", "caller-interop", false}},
        {"a template without a port",
         {wbem("10.0.0.5", {"template-url-syntax=https://10.0.0.5", "Namespace=qor/qorov12"})},
         "10.0.0.5:5989",
         {-1, "caller-qor", "caller-interop", false}},
        {"the second of two URLs in the template",
         {wbem("10.0.0.5:5989",
               {"template-url-syntax=http://10.0.0.6:5988,https://10.0.0.5:5989", "Namespace=qor/qorov12"})},
         "10.0.0.5:5989",
         {0, "qor/qorov12", "caller-interop", true}},
        {"an IPv6 address, in brackets in the template",
         {wbem("[fd00::5]:5989", {"template-url-syntax=https://[FD00::5]:5989", "Namespace=qor/qorov12"})},
         "fd00::5:5989",
         {0, "qor/qorov12", "caller-interop", true}},
        {"another IPv6 address that ends the same",
         {wbem("[fd00::15]:5989", {"template-url-syntax=https://[fd00::15]:5989", "Namespace=qor/qorov12"})},
         "fd00::5:5989",
         {-1, "caller-qor", "caller-interop", false}},
        {"a host name",
         {wbem("esx1.example:5989",
               {"template-url-syntax=https://esx1.example:5989/cimom", "Namespace=qor/qorov12"})},
         "esx1.example:5989",
         {0, "qor/qorov12", "caller-interop", true}},
        {"names and address compared without regard to case",
         {wbem("cim.example:5989", {"TEMPLATE-URL-SYNTAX=HTTPS://CIM.EXAMPLE:5989",
                                    "INTEROPSCHEMANAMESPACE=Root/Interop", "NAMESPACE=QOR/QOROV13"})},
         "Cim.Example:5989",
         {0, "QOR/QOROV13", "Root/Interop", true}},
        {"both tokens, qorov12 first",
         {wbem("10.0.0.5:5989", {TEMPLATE, "Namespace=qor/qorov12,qor/qorov13"})},
         "10.0.0.5:5989",
         {0, "qor/qorov13", "caller-interop", true}},
        {"both tokens, qorov13 first",
         {wbem("10.0.0.5:5989", {TEMPLATE, "Namespace=qor/qorov13,qor/qorov12"})},
         "10.0.0.5:5989",
         {0, "qor/qorov13", "caller-interop", true}},
        {"only qorov12",
         {wbem("10.0.0.5:5989", {TEMPLATE, "Namespace=root/cimv2,qor/qorov12"})},
         "10.0.0.5:5989",
         {0, "qor/qorov12", "caller-interop", true}},
        {"the root form",
         {wbem("10.0.0.5:5989", {TEMPLATE, "Namespace=root/cimv2,root/qorov13"})},
         "10.0.0.5:5989",
         {0, "root/qorov13", "caller-interop", true}},
        {"the vendor prefix in capitals stays in capitals",
         {wbem("10.0.0.5:5989", {TEMPLATE, "Namespace=QOR/qorov13"})},
         "10.0.0.5:5989",
         {0, "QOR/qorov13", "caller-interop", true}},
        {"the token right after '=' is not taken",
         {wbem("10.0.0.5:5989", {TEMPLATE, "Namespace=qorov13"})},
         "10.0.0.5:5989",
         {0, "caller-qor", "caller-interop", true}},
        {"any three letters ending in 'r' are taken as the vendor prefix",
         {wbem("10.0.0.5:5989", {TEMPLATE, "Namespace=bar/qorov13"})},
         "10.0.0.5:5989",
         {0, "bar/qorov13", "caller-interop", true}},
        {"another letter before the slash: the next token is tried",
         {wbem("10.0.0.5:5989", {TEMPLATE, "Namespace=abc/qorov13,qor/qorov12"})},
         "10.0.0.5:5989",
         {0, "qor/qorov12", "caller-interop", true}},
        {"the interop value is everything after the first '='",
         {wbem("10.0.0.5:5989", {TEMPLATE, "InteropSchemaNamespace=root/interop=x"})},
         "10.0.0.5:5989",
         {0, "caller-qor", "root/interop=x", true}},
        {"the interop attribute is not read as the vendor namespace",
         {wbem("10.0.0.5:5989", {TEMPLATE, "InteropSchemaNamespace=root/qorov13"})},
         "10.0.0.5:5989",
         {0, "caller-qor", "root/qorov13", true}},
        {"an interop keyword without a value changes nothing",
         {wbem("10.0.0.5:5989", {TEMPLATE, "InteropSchemaNamespace"})},
         "10.0.0.5:5989",
         {0, "caller-qor", "caller-interop", true}},
        {"a later attribute replaces an earlier value",
         {wbem("10.0.0.5:5989", {TEMPLATE, "Namespace=qor/qorov12", "InteropSchemaNamespace=a",
                                 "Namespace=root/qorov13", "InteropSchemaNamespace=b"})},
         "10.0.0.5:5989",
         {0, "root/qorov13", "b", true}},
        {"only the selected server's attributes are read",
         {wbem("10.0.0.4:5989", {"Namespace=qor/qorov12"}), wbem("10.0.0.5:5989", {TEMPLATE})},
         "10.0.0.5:5989",
         {0, "caller-qor", "caller-interop", true}},
        {"the vendor form four characters in",
         {wbem("10.0.0.5:5989", {TEMPLATE, "aqr/qorov13 namespace"})},
         "10.0.0.5:5989",
         {0, "aqr/qorov13", "caller-interop", true}},
        {"a token at position 2 after another letter: next token",
         {wbem("10.0.0.5:5989", {TEMPLATE, "abqorov13 namespace"})},
         "10.0.0.5:5989",
         {0, "caller-qor", "caller-interop", true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        Outputs o = read(c.servers, c.url, c.sslBefore);
        EXPECT_EQ(o.result, c.expected.result);
        EXPECT_EQ(o.qor, c.expected.qor);
        EXPECT_EQ(o.interop, c.expected.interop);
        EXPECT_EQ(o.ssl, c.expected.ssl);
    }
}

TEST(CIMOMDiscoverer, TokenTooNearTheStartIsAStringAccessError) {
    // Nothing before the start of the text is read: a token at position 0 or 1 has no
    // character two places before it, and at positions 2 to 4 the vendor or root form would
    // begin before the text.
    for (const char* text : {"qorov13 namespace", "xqorov13 namespace", "r/qorov13 namespace",
                             "xr/qorov13 namespace", "abt/qorov13 namespace"}) {
        SCOPED_TRACE(text);
        std::string qor = "caller-qor";
        std::string interop = "caller-interop";
        bool ssl = false;
        auto list = servers({wbem("10.0.0.5:5989", {"InteropSchemaNamespace=root/interop", TEMPLATE, text})});
        EXPECT_THROW(readServerAttributes(list, "10.0.0.5:5989", qor, interop, ssl),
                     cim::IndexOutOfBoundsException);
        // What was set before the failure stays set.
        EXPECT_TRUE(ssl);
        EXPECT_EQ(interop, "root/interop");
        EXPECT_EQ(qor, "caller-qor");
    }
}
