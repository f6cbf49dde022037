// SPDX-License-Identifier: Apache-2.0
// SLPv2 encoders and decoders: the real agent's replies in the reference captures, the exact
// bytes of the requests, hostile replies built from a good one, attribute lists and settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cim/Exception.h"
#include "cim/limits.h"
#include "cim/slp/SlpUserAgent.h"
#include "cim/slp/slpMessage.h"
#include "pcapReader.h"

using namespace cim::slp;
using Bytes = std::vector<std::uint8_t>;

namespace {

const std::string SLP_REF = std::string(CIMPLUGIN_SHARED_REF) + "/slp/";

std::vector<pcap::Datagram> capture(const std::string& name) {
    return pcap::udpDatagrams(SLP_REF + name + ".pcap");
}

// The n-th datagram (from 0) of the capture that has function `function`.
Bytes message(const std::string& name, std::uint8_t function, int n = 0) {
    for (const pcap::Datagram& d : capture(name)) {
        if (d.payload.size() > 1 && d.payload[1] == function && n-- == 0) return d.payload;
    }
    return {};
}

std::uint16_t xidOf(const Bytes& m) {
    return static_cast<std::uint16_t>((m[10] << 8) | m[11]);
}

#define REQUIRE_REF() \
    if (!std::filesystem::exists(SLP_REF)) GTEST_SKIP() << "reference captures absent: " << SLP_REF

}  // namespace

TEST(SlpCaptures, SrvRplyFromTheAgentGivesItsThreeUrlsInOrder) {
    REQUIRE_REF();
    for (const char* name : {"02-findsrvs-mcast", "05-findsrvs-ucast", "51-da-findsrvs-daaddresses"}) {
        SCOPED_TRACE(name);
        Bytes m = message(name, SrvRply);
        ASSERT_FALSE(m.empty());
        SrvRplyMessage reply;
        std::string why;
        ASSERT_EQ(decodeSrvRply(m, xidOf(m), reply, why), DecodeStatus::Ok) << why;
        EXPECT_EQ(reply.header.languageTag, "en");
        EXPECT_EQ(reply.urls, (std::vector<std::string>{"service:wbem:https://127.0.0.1:5989",
                                                        "service:wbem:http://127.0.0.1:5988",
                                                        "service:wbem:https://127.0.0.3:15989"}));
    }
}

TEST(SlpCaptures, AttrRplyGivesTheRegisteredTextAndItsEntries) {
    REQUIRE_REF();
    Bytes m = message("03-findattrs-mcast", AttrRply);
    ASSERT_FALSE(m.empty());
    AttrRplyMessage reply;
    std::string why;
    ASSERT_EQ(decodeAttrRply(m, xidOf(m), reply, why), DecodeStatus::Ok) << why;
    EXPECT_EQ(reply.attrList.size(), 371u);
    std::vector<std::string> tags;
    ASSERT_TRUE(parseAttributeList(reply.attrList, tags, why)) << why;
    EXPECT_EQ(tags,
              (std::vector<std::string>{
                  "template-type=wbem", "template-version=1.0", "template-url-syntax=https://127.0.0.1:5989",
                  "service-hi-name=qorcim-1", "service-id=cimsrv:127.0.0.1-5989",
                  "CommunicationMechanism=CIM-XML", "InteropSchemaNamespace=root/interop",
                  "ProtocolVersion=1.0", "Namespace=root/cimv2,qor/qorov13,root/qorov12",
                  "RegisteredProfilesSupported=DMTF:Profile Registration,QOR Support,SNIA:Server"}));
}

TEST(SlpCaptures, OverflowFlagOnAWholeDatagramStillDecodes) {
    REQUIRE_REF();
    Bytes m = message("37-forms-bigattrs-udp", AttrRply);
    ASSERT_FALSE(m.empty());
    AttrRplyMessage reply;
    std::string why;
    ASSERT_EQ(decodeAttrRply(m, xidOf(m), reply, why), DecodeStatus::Ok) << why;
    EXPECT_TRUE(reply.header.flags & FLAG_OVERFLOW);
    EXPECT_EQ(reply.attrList.size(), 1541u);
}

TEST(SlpCaptures, EmptyAttrRplyForAnUnknownUrl) {
    REQUIRE_REF();
    Bytes m = message("22-probe-attr-unknown-url-ucast", AttrRply);
    AttrRplyMessage reply;
    std::string why;
    ASSERT_EQ(decodeAttrRply(m, xidOf(m), reply, why), DecodeStatus::Ok) << why;
    EXPECT_TRUE(reply.attrList.empty());
}

TEST(SlpCaptures, DAAdvertWithErrorAndGarbageBodyIsDroppedGoodOneDecodes) {
    REQUIRE_REF();
    Bytes bad = message("13-probe-dadisc-127.0.0.1", DAAdvert);
    ASSERT_FALSE(bad.empty());
    DAAdvertMessage advert;
    std::string why;
    EXPECT_EQ(decodeDAAdvert(bad, xidOf(bad), advert, why), DecodeStatus::Rejected);
    EXPECT_EQ(why, "error code 10");

    Bytes good = message("50-da-startup", DAAdvert);
    ASSERT_FALSE(good.empty());
    ASSERT_EQ(decodeDAAdvert(good, xidOf(good), advert, why), DecodeStatus::Ok) << why;
    EXPECT_EQ(advert.url, "service:directory-agent://127.0.0.2");
    EXPECT_EQ(advert.scopeList, "DEFAULT");
}

TEST(SlpCaptures, RequestsAreByteForByteWhatTheRealClientSends) {
    REQUIRE_REF();
    // The service request (first and with a previous responder) and attribute request.
    // UDP datagrams only: the first SrvRqst of the capture asks for directory agents.
    Bytes first = message("02-findsrvs-mcast", SrvRqst, 1);
    Bytes again = message("02-findsrvs-mcast", SrvRqst, 2);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(encodeSrvRqst(xidOf(first), true, "", "service:wbem", "DEFAULT", "", ""), first);
    EXPECT_EQ(encodeSrvRqst(xidOf(again), true, "127.0.0.1", "service:wbem", "DEFAULT", "", ""), again);
    Bytes unicast = message("51-da-findsrvs-daaddresses", SrvRqst, 0);
    ASSERT_FALSE(unicast.empty());
    EXPECT_EQ(encodeSrvRqst(xidOf(unicast), false, "", "service:wbem", "DEFAULT", "", ""), unicast);

    Bytes attr = message("03-findattrs-mcast", AttrRqst);
    ASSERT_FALSE(attr.empty());
    EXPECT_EQ(encodeAttrRqst(xidOf(attr), true, "", "service:wbem:https://127.0.0.1:5989", "DEFAULT", "", ""),
              attr);
    Bytes attrUnicast = message("37-forms-bigattrs-udp", AttrRqst);
    ASSERT_FALSE(attrUnicast.empty());
    EXPECT_EQ(encodeAttrRqst(xidOf(attrUnicast), false, "", "service:wbem:https://127.0.0.7:5989", "DEFAULT",
                             "", ""),
              attrUnicast);
}

// Hostile replies, each made from one good SrvRply by a small change.
class HostileReply : public ::testing::Test {
  protected:
    // version 2, SrvRply, header + "en", error 0, two URL entries.
    Bytes good() const {
        Bytes m{2, SrvRply, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0, 2, 'e', 'n', 0, 0, 0, 2};
        for (std::string url :
             {"service:wbem:https://127.0.0.5:5989", "service:wbem:http://127.0.0.6:5988"}) {
            m.insert(m.end(), {0, 0xff, 0xff, 0, static_cast<std::uint8_t>(url.size())});
            m.insert(m.end(), url.begin(), url.end());
            m.push_back(0);  // no authentication blocks
        }
        setLength(m, m.size());
        return m;
    }
    static void setLength(Bytes& m, std::size_t n) {
        m[2] = static_cast<std::uint8_t>(n >> 16);
        m[3] = static_cast<std::uint8_t>(n >> 8);
        m[4] = static_cast<std::uint8_t>(n);
    }
    static void setU16(Bytes& m, std::size_t at, std::uint16_t v) {
        m[at] = static_cast<std::uint8_t>(v >> 8);
        m[at + 1] = static_cast<std::uint8_t>(v);
    }
    DecodeStatus decode(const Bytes& m, std::string& why) const {
        SrvRplyMessage reply;
        return decodeSrvRply(m, 0x1234, reply, why);
    }
};

TEST_F(HostileReply, GoodReplyDecodes) {
    std::string why;
    SrvRplyMessage reply;
    ASSERT_EQ(decodeSrvRply(good(), 0x1234, reply, why), DecodeStatus::Ok) << why;
    EXPECT_EQ(reply.urls.size(), 2u);
}

TEST_F(HostileReply, EveryCorruptionIsRejectedWithItsReason) {
    struct Case {
        const char* description;
        void (*corrupt)(Bytes&);
        DecodeStatus expected;
        const char* reason;  // a part of the reason given
    };
    const Case cases[] = {
        {"empty datagram", [](Bytes& m) { m.clear(); }, DecodeStatus::Rejected, "shorter than an SLP header"},
        {"header cut short", [](Bytes& m) { m.resize(9); }, DecodeStatus::Rejected,
         "shorter than an SLP header"},
        {"SLPv1", [](Bytes& m) { m[0] = 1; }, DecodeStatus::Rejected, "version 1"},
        {"another function", [](Bytes& m) { m[1] = AttrRply; }, DecodeStatus::Rejected, "expected SrvRply"},
        {"another XID", [](Bytes& m) { m[11] = 0x35; }, DecodeStatus::Rejected, "XID 4661"},
        {"length field larger than the datagram", [](Bytes& m) { setLength(m, m.size() + 10); },
         DecodeStatus::Rejected, "only"},
        {"length field smaller than the datagram", [](Bytes& m) { setLength(m, m.size() - 3); },
         DecodeStatus::Rejected, "arrived"},
        {"length field below a header", [](Bytes& m) { setLength(m, 3); }, DecodeStatus::Rejected,
         "out of range"},
        {"length field beyond any datagram", [](Bytes& m) { setLength(m, 0xffffff); }, DecodeStatus::Rejected,
         "out of range"},
        {"datagram cut short", [](Bytes& m) { m.resize(m.size() - 5); }, DecodeStatus::Rejected, "only"},
        {"cut short with OVERFLOW set",
         [](Bytes& m) {
             m[5] = 0x80;
             m.resize(m.size() - 5);
         },
         DecodeStatus::Overflow, "only"},
        {"language tag longer than the message", [](Bytes& m) { setU16(m, 12, 0x7fff); },
         DecodeStatus::Rejected, "language tag"},
        {"error code", [](Bytes& m) { setU16(m, 16, 4); }, DecodeStatus::Rejected, "error code 4"},
        {"more URL entries than sent", [](Bytes& m) { setU16(m, 18, 3); }, DecodeStatus::Rejected,
         "URL entry 2 of 3"},
        {"URL length past the end", [](Bytes& m) { setU16(m, 23, 0xfff0); }, DecodeStatus::Rejected,
         "URL entry 0"},
        {"authentication block past the end", [](Bytes& m) { m.back() = 1; }, DecodeStatus::Rejected,
         "URL entry 1"},
        {"bytes after the body",
         [](Bytes& m) {
             m.push_back(0);
             setLength(m, m.size());
         },
         DecodeStatus::Rejected, "after the end of the body"},
        {"extension offset outside the message", [](Bytes& m) { m[9] = 0xff; }, DecodeStatus::Rejected,
         "extension offset"},
        {"control character in a URL", [](Bytes& m) { m[30] = '\n'; }, DecodeStatus::Rejected,
         "control character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        Bytes m = good();
        c.corrupt(m);
        std::string why;
        EXPECT_EQ(decode(m, why), c.expected);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

TEST_F(HostileReply, AnErrorReplyKeepsItsCodeForTheCaller) {
    Bytes m = good();
    setU16(m, 16, 12);
    std::string why;
    SrvRplyMessage reply;
    EXPECT_EQ(decodeSrvRply(m, 0x1234, reply, why), DecodeStatus::Rejected);
    EXPECT_EQ(reply.errorCode, 12u);
    // Refused before the code was read: none.
    m[11] = 0x35;
    EXPECT_EQ(decodeSrvRply(m, 0x1234, reply, why), DecodeStatus::Rejected);
    EXPECT_EQ(reply.errorCode, 0u);
    Bytes attr{2, AttrRply, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0, 2, 'e', 'n', 0, 4, 0, 0, 0};
    setLength(attr, attr.size());
    AttrRplyMessage attributes;
    EXPECT_EQ(decodeAttrRply(attr, 0x1234, attributes, why), DecodeStatus::Rejected);
    EXPECT_EQ(attributes.errorCode, 4u);
}

TEST_F(HostileReply, EveryTruncationIsRejectedWithoutReadingPastIt) {
    Bytes m = good();
    for (std::size_t n = 0; n < m.size(); ++n) {
        // An exact-size copy, so that the sanitizers see any read past it.
        Bytes cut(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(n));
        std::string why;
        SrvRplyMessage s;
        AttrRplyMessage a;
        DAAdvertMessage d;
        EXPECT_EQ(decodeSrvRply(cut, 0x1234, s, why), DecodeStatus::Rejected) << n;
        EXPECT_EQ(decodeAttrRply(cut, 0x1234, a, why), DecodeStatus::Rejected) << n;
        EXPECT_EQ(decodeDAAdvert(cut, 0x1234, d, why), DecodeStatus::Rejected) << n;
    }
}

TEST(AttributeList, EntriesAsTheDiscovererReadsThem) {
    struct Case {
        const char* description;
        const char* list;
        std::vector<std::string> tags;
    };
    const Case cases[] = {
        {"empty list", "", {}},
        {"one attribute", "(a=b)", {"a=b"}},
        {"keyword attributes", "secure,(a=1),fast", {"secure", "a=1", "fast"}},
        {"multi-valued attribute kept as written",
         "(Namespace=root/cimv2,qor/qorov13)",
         {"Namespace=root/cimv2,qor/qorov13"}},
        {"repeated attribute kept twice", "(x=1),(x=2)", {"x=1", "x=2"}},
        {"escapes decoded",
         "(RegisteredProfilesSupported=QOR\\20Support\\2cSNIA:Server\\28x\\29)",
         {"RegisteredProfilesSupported=QOR Support,SNIA:Server(x)"}},
        {"backslash without two hex digits kept", "(a=b\\zz),(c=\\4)", {"a=b\\zz", "c=\\4"}},
        {"escape of a control character kept", "(a=x\\00y\\0a)", {"a=x\\00y\\0a"}},
        {"opaque value kept as written", "(key=\\FF\\00\\41)", {"key=\\FF\\00\\41"}},
        {"white space around entries dropped", " ( a=b ) , c ", {"a=b", "c"}},
        {"empty entries skipped", "(a=1),,()", {"a=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        std::vector<std::string> tags;
        std::string why;
        ASSERT_TRUE(parseAttributeList(c.list, tags, why)) << why;
        EXPECT_EQ(tags, c.tags);
    }
}

TEST(AttributeList, UnbalancedParenthesesAreRefused) {
    for (const char* list : {"(a=b", "(a=(b))", "a)", "(a=b)x", "(a=b),(c"}) {
        SCOPED_TRACE(list);
        std::vector<std::string> tags{"stale"};
        std::string why;
        EXPECT_FALSE(parseAttributeList(list, tags, why));
        EXPECT_FALSE(why.empty());
        EXPECT_TRUE(tags.empty());
    }
}

TEST(AttributeList, KeptWithinTheCapsOfAServerAndOfTheLookup) {
    const std::size_t perServer = cim::MAX_SLP_ATTRIBUTE_BYTES_PER_SERVER;
    const std::size_t perLookup = cim::MAX_SLP_ATTRIBUTE_BYTES_PER_LOOKUP;
    const std::size_t cost = cim::SLP_ATTRIBUTE_COST_BYTES;
    struct Case {
        const char* description;
        std::vector<std::string> entries;
        std::size_t lookupBefore;
        std::size_t kept;
    };
    const Case cases[] = {
        {"a usual server", {"template-type=wbem", "Namespace=root/cimv2,qor/qorov13"}, 0, 2},
        {"none", {}, 0, 0},
        // 1,000-byte entries: as many as fit the server's cap, whatever the lookup holds.
        {"long entries past the server's cap", std::vector<std::string>(100, std::string(1000, 'a')), 0,
         perServer / (1000 + cost)},
        {"one entry longer than the server's cap", {std::string(perServer, 'a'), "b"}, 0, 0},
        // Tiny entries are bounded by what each costs, not only by their text.
        {"tiny entries past the server's cap", std::vector<std::string>(5000, "k"), 0,
         perServer / (1 + cost)},
        {"the lookup nearly full", {std::string(50, 'a'), std::string(50, 'b')}, perLookup - 100, 1},
        {"the lookup full", {"a"}, perLookup, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        std::size_t lookup = c.lookupBefore;
        EXPECT_EQ(attributesWithinCaps(c.entries, lookup), c.kept);
        std::size_t added = 0;
        for (std::size_t i = 0; i < c.kept; ++i) added += c.entries[i].size() + cost;
        EXPECT_EQ(lookup, c.lookupBefore + added);
        EXPECT_LE(added, perServer);
        EXPECT_LE(lookup, perLookup);
    }
}

TEST(HostPort, SplitsAtTheLastColonWithoutIpv6Brackets) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        const char* port;
    };
    const Case cases[] = {
        {"10.0.0.5:5989", true, "10.0.0.5", "5989"},
        {"esx1.example:5989", true, "esx1.example", "5989"},
        {"[fd00::5]:5989", true, "fd00::5", "5989"},
        {"fd00::5:5989", true, "fd00::5", "5989"},
        {"10.0.0.5", false, "", ""},
        {"10.0.0.5:", false, "", ""},
        {":5989", false, "", ""},
        {"[]:5989", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string_view host;
        std::string_view port;
        ASSERT_EQ(cim::slp::splitHostPort(c.text, host, port), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

TEST(PreviousResponders, KeepsTheFirstThatFit) {
    const std::vector<std::string> r{"127.0.0.2", "127.0.0.3", "127.0.0.44"};
    EXPECT_EQ(fitPrList(r, 100), "127.0.0.2,127.0.0.3,127.0.0.44");
    EXPECT_EQ(fitPrList(r, 19), "127.0.0.2,127.0.0.3");
    EXPECT_EQ(fitPrList(r, 18), "127.0.0.2");
    EXPECT_EQ(fitPrList(r, 8), "");
    EXPECT_EQ(fitPrList({}, 0), "");
}

TEST(SlpConfiguration, ReadsTheUsualFileForm) {
    cim::SLPClientOptions o = cim::parseSLPConfiguration(
        "# comment\n; another\n"
        "net.slp.DAAddresses = 127.0.0.1, 127.0.0.9\n"
        "NET.SLP.multicastMaximumWait=3000\n"
        "net.slp.multicastTimeouts = 100,200\n"
        "net.slp.unicastMaximumWait = 900\n"
        "net.slp.unicastTimeouts = 300\n"
        "net.slp.interfaces = 127.0.0.1\n"
        "net.slp.useScopes = DEFAULT,lab\n"
        "net.slp.MTU = 1200\n"
        "net.slp.isDA = false\n"
        "no equals sign here\n",
        "test");
    EXPECT_EQ(o.daAddresses, (std::vector<std::string>{"127.0.0.1", "127.0.0.9"}));
    EXPECT_EQ(o.multicastMaximumWait, 3000u);
    EXPECT_EQ(o.multicastTimeouts, (std::vector<unsigned>{100, 200}));
    EXPECT_EQ(o.unicastMaximumWait, 900u);
    EXPECT_EQ(o.unicastTimeouts, (std::vector<unsigned>{300}));
    EXPECT_EQ(o.interfaces, (std::vector<std::string>{"127.0.0.1"}));
    EXPECT_EQ(o.scopes, "DEFAULT,lab");
    EXPECT_EQ(o.mtu, 1200u);

    cim::SLPClientOptions d = cim::parseSLPConfiguration("", "empty");
    EXPECT_TRUE(d.daAddresses.empty());
    EXPECT_EQ(d.multicastMaximumWait, 15000u);
    EXPECT_EQ(d.multicastTimeouts, (std::vector<unsigned>{500, 750, 1000, 1500, 2000}));
    EXPECT_EQ(d.mtu, 1400u);
    EXPECT_EQ(d.scopes, "DEFAULT");
}

TEST(SlpConfiguration, BadValuesAreRefusedNamingKeyAndLine) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"net.slp.MTU = big", "SLP configuration f line 1: bad value for net.slp.MTU: 'big'"},
        {"\nnet.slp.MTU = 20", "line 2: bad value for net.slp.MTU: '20'"},
        {"net.slp.multicastTimeouts = 500,-1", "bad value for net.slp.multicastTimeouts: '-1'"},
        {"net.slp.unicastTimeouts = ,", "bad value for net.slp.unicastTimeouts"},
        {"net.slp.multicastMaximumWait = 99999999999", "bad value for net.slp.multicastMaximumWait"},
        {"net.slp.DAAddresses = da.example", "bad value for net.slp.DAAddresses: 'da.example'"},
        {"net.slp.interfaces = ::1", "bad value for net.slp.interfaces"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            cim::parseSLPConfiguration(c.text, "f");
            ADD_FAILURE() << "accepted";
        } catch (const cim::DiscoveryException& e) {
            EXPECT_NE(e.getMessage().str().find(c.message), std::string::npos) << e.getMessage().str();
        }
    }
}

TEST(SlpConfiguration, NamedFileMustBeReadable) {
    ::setenv("CIMPLUGIN_SLP_CONF", "/nonexistent/slp.conf", 1);
    EXPECT_THROW(cim::loadSLPConfiguration(), cim::DiscoveryException);
    ::unsetenv("CIMPLUGIN_SLP_CONF");
}
