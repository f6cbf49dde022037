// SPDX-License-Identifier: Apache-2.0
// The user agent against fake agents on loopback, inside a network namespace (port 427 and
// multicast). Nothing here depends on timing: short waits only keep the run quick, and where a
// reply that comes late would cost the lookup another round, the counts are bounds and the
// convergence is checked on what the requests carried, not on how many there were.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "FakeSlpAgent.h"
#include "cim/CIMServerDiscovery.h"
#include "cim/Exception.h"
#include "cim/limits.h"
#include "cim/slp/SlpUserAgent.h"
#include "cim/slp/slpMessage.h"

using fakeslp::Agents;
using fakeslp::AgentSpec;
using fakeslp::Behaviour;

namespace {

cim::SLPClientOptions quick() {
    cim::SLPClientOptions o;
    o.multicastTimeouts = {200, 300, 400, 500, 600};
    o.unicastTimeouts = {200, 300, 400};
    return o;
}

std::string attrs(const std::string& address) {
    return "(template-type=wbem),(template-url-syntax=https://" + address +
           ":5989),(InteropSchemaNamespace=root/interop),(Namespace=root/cimv2,qor/qorov13),"
           "(RegisteredProfilesSupported=DMTF:Profile Registration,QOR Support)";
}

AgentSpec server(const std::string& address, Behaviour b = Behaviour::Good) {
    return AgentSpec{address, {"service:wbem:https://" + address + ":5989"}, attrs(address), b};
}

std::vector<std::string> urls(const cim::Array<cim::CIMServerDescription>& found) {
    std::vector<std::string> out;
    for (const auto& d : found) out.push_back(d.getUrl().str());
    return out;
}

std::vector<std::string> tags(const cim::CIMServerDescription& d) {
    std::vector<std::string> out;
    for (const auto& a : d.getAttributes()) out.push_back(a.getTag().str());
    return out;
}

const cim::CIMServerDescription* withUrl(const cim::Array<cim::CIMServerDescription>& found,
                                         const std::string& url) {
    for (const auto& d : found) {
        if (d.getUrl().str() == url) return &d;
    }
    return nullptr;
}

// An attribute list too long for the 200 bytes an OverflowAttrs agent sends by UDP.
std::string paddedAttrs(const std::string& address) {
    std::string list = attrs(address);
    for (int i = 0; i < 40; ++i) list += ",(Padding" + std::to_string(i) + "=some text to grow the list)";
    return list;
}

}  // namespace

TEST(SlpUserAgent, MulticastFindsEveryServerAndAsksEachForItsAttributes) {
    Agents agents({server("127.0.0.2"), server("127.0.0.3"),
                   // Its URL names another host: attributes are asked of the address that answered.
                   AgentSpec{"127.0.0.4", {"service:wbem:https://10.1.2.3:5989"}, attrs("10.1.2.3")}});
    cim::SLPClientOptions o = quick();
    cim::Array<cim::CIMServerDescription> found = cim::SlpUserAgent(o).lookup();
    agents.stop();

    std::set<std::string> got;
    for (const std::string& u : urls(found)) got.insert(u);
    EXPECT_EQ(got, (std::set<std::string>{"service:wbem:https://127.0.0.2:5989",
                                          "service:wbem:https://127.0.0.3:5989",
                                          "service:wbem:https://10.1.2.3:5989"}));
    ASSERT_EQ(found.size(), 3u);
    for (const auto& d : found) {
        SCOPED_TRACE(d.getUrl().str());
        std::vector<std::string> t = tags(d);
        ASSERT_EQ(t.size(), 5u);
        EXPECT_EQ(t[3], "Namespace=root/cimv2,qor/qorov13");
        EXPECT_EQ(t[4], "RegisteredProfilesSupported=DMTF:Profile Registration,QOR Support");
    }
    auto listed = [](const std::string& pr) {
        std::set<std::string> out;
        for (std::size_t from = 0; from <= pr.size();) {
            std::size_t comma = std::min(pr.find(',', from), pr.size());
            out.insert(pr.substr(from, comma - from));
            from = comma + 1;
        }
        return out;
    };
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("agent " + std::to_string(i));
        const fakeslp::Counters& c = agents.counters(i);
        EXPECT_GE(c.attrRqst, 1u);
        // A round that brings an answer, then two without a new responder end the lookup, each
        // listing every responder so that they keep quiet; never more rounds than wait times.
        ASSERT_GE(c.multicastSrvRqst, 3u);
        ASSERT_LE(c.multicastSrvRqst, o.multicastTimeouts.size());
        EXPECT_EQ(c.prLists[0], "");
        const std::set<std::string> all{"127.0.0.2", "127.0.0.3", "127.0.0.4"};
        EXPECT_EQ(listed(c.prLists[c.prLists.size() - 1]), all);
        EXPECT_EQ(listed(c.prLists[c.prLists.size() - 2]), all);
    }
    // The request goes out of a real interface, so replies have an address to go to.
    EXPECT_EQ(std::set<std::string>(agents.multicastSources().begin(), agents.multicastSources().end()),
              std::set<std::string>{"127.0.0.1"});
    EXPECT_EQ(agents.counters(2).attrUrls, (std::vector<std::string>{"service:wbem:https://10.1.2.3:5989"}));
}

TEST(SlpUserAgent, NobodyAnsweringGivesAnEmptyResultAfterTheWholeSchedule) {
    Agents agents({AgentSpec{"127.0.0.2", {}, "", Behaviour::Silent}});
    cim::SLPClientOptions o = quick();
    cim::Array<cim::CIMServerDescription> found = cim::SlpUserAgent(o).lookup();
    agents.stop();
    EXPECT_EQ(found.size(), 0u);
    // Quiet rounds end a lookup only once something has answered: one that has heard nothing
    // (a lossy network) keeps asking through every wait of the schedule.
    EXPECT_EQ(agents.counters(0).multicastSrvRqst, o.multicastTimeouts.size());
    EXPECT_EQ(std::set<std::uint16_t>(agents.counters(0).multicastXids.begin(),
                                      agents.counters(0).multicastXids.end())
                  .size(),
              1u);
}

TEST(SlpUserAgent, OnceAnswersHaveComeTwoQuietRoundsEndTheLookup) {
    // The server answers only the second round: heard late, then two rounds without news.
    AgentSpec late = server("127.0.0.2");
    late.ignoreMulticasts = 1;
    Agents agents({late});
    cim::SLPClientOptions o = quick();
    o.multicastTimeouts = std::vector<unsigned>(6, 500);
    cim::Array<cim::CIMServerDescription> found = cim::SlpUserAgent(o).lookup();
    agents.stop();
    EXPECT_EQ(urls(found), (std::vector<std::string>{"service:wbem:https://127.0.0.2:5989"}));
    EXPECT_EQ(agents.counters(0).multicastSrvRqst, 4u);
}

TEST(SlpUserAgent, DirectoryAgentAnswersAndNoMulticastIsSent) {
    AgentSpec da{"127.0.0.9",
                 {"service:wbem:https://127.0.0.20:5989", "service:wbem:https://127.0.0.21:5989"},
                 attrs("127.0.0.20"),
                 Behaviour::Good,
                 true};
    Agents agents({da, server("127.0.0.2")});
    cim::SLPClientOptions o = quick();
    o.daAddresses = {"127.0.0.9"};
    cim::Array<cim::CIMServerDescription> found = cim::SlpUserAgent(o).lookup();
    agents.stop();
    EXPECT_EQ(urls(found), (std::vector<std::string>{"service:wbem:https://127.0.0.20:5989",
                                                     "service:wbem:https://127.0.0.21:5989"}));
    EXPECT_GE(agents.counters(0).unicastSrvRqst, 1u);
    // Each server asked (again only when its answer was late).
    const std::vector<std::string>& asked = agents.counters(0).attrUrls;
    EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()),
              (std::set<std::string>{"service:wbem:https://127.0.0.20:5989",
                                     "service:wbem:https://127.0.0.21:5989"}));
    EXPECT_EQ(agents.counters(1).multicastSrvRqst, 0u);
    EXPECT_EQ(tags(found[1]).size(), 5u);
}

TEST(SlpUserAgent, SilentDirectoryAgentFallsBackToMulticast) {
    Agents agents(
        {AgentSpec{"127.0.0.9", {"service:wbem:https://127.0.0.20:5989"}, "", Behaviour::Silent, true},
         server("127.0.0.2")});
    cim::SLPClientOptions o = quick();
    o.daAddresses = {"127.0.0.9"};
    cim::Array<cim::CIMServerDescription> found = cim::SlpUserAgent(o).lookup();
    agents.stop();
    EXPECT_EQ(urls(found), (std::vector<std::string>{"service:wbem:https://127.0.0.2:5989"}));
    EXPECT_EQ(agents.counters(0).unicastSrvRqst, 3u);  // one per unicast time-out
}

TEST(SlpUserAgent, HostileRepliesAreDroppedAndGoodOnesKept) {
    Agents agents({server("127.0.0.2", Behaviour::WrongXid), server("127.0.0.3", Behaviour::ErrorCode),
                   server("127.0.0.4", Behaviour::Garbage), server("127.0.0.5", Behaviour::LyingLength),
                   server("127.0.0.6"), server("127.0.0.7", Behaviour::BadAttributes)});
    cim::Array<cim::CIMServerDescription> found = cim::SlpUserAgent(quick()).lookup();
    agents.stop();
    std::set<std::string> got;
    for (const std::string& u : urls(found)) got.insert(u);
    EXPECT_EQ(got, (std::set<std::string>{"service:wbem:https://127.0.0.6:5989",
                                          "service:wbem:https://127.0.0.7:5989"}));
    for (const auto& d : found) {
        if (d.getUrl() == cim::String("service:wbem:https://127.0.0.7:5989")) {
            // Its AttrRply carried an error: found, but without attributes. An error is an
            // answer: it is not asked again.
            EXPECT_EQ(d.getAttributes().size(), 0u);
            EXPECT_EQ(agents.counters(5).attrRqst, 1u);
        } else {
            EXPECT_EQ(d.getAttributes().size(), 5u);
        }
    }
}

TEST(SlpUserAgent, AttributesCutShortWithOverflowAreFetchedOverTcp) {
    AgentSpec big = server("127.0.0.2", Behaviour::OverflowAttrs);
    big.attributes = paddedAttrs("127.0.0.2");
    Agents agents({big});
    cim::Array<cim::CIMServerDescription> found = cim::SlpUserAgent(quick()).lookup();
    agents.stop();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].getAttributes().size(), 45u);
    EXPECT_EQ(agents.counters(0).tcpRequests, 1u);
}

TEST(SlpUserAgent, AReplyCutShortIsFetchedOverTcpWhileTheLookupGoesOn) {
    // The agent that cut its reply short lets nothing through over TCP, so the fetch takes all
    // its time (the unicast waits together, 900 ms). Meanwhile the multicast goes on, and the
    // server that answers only its second round is found and asked for its attributes.
    struct Case {
        const char* description;
        Behaviour cut;
        bool cutServerListed;  // found, without attributes
    };
    const Case cases[] = {
        {"the answer to the multicast", Behaviour::OverflowSrvRply, false},
        {"an attribute reply", Behaviour::OverflowAttrs, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        AgentSpec cut = server("127.0.0.2", c.cut);
        cut.attributes = paddedAttrs("127.0.0.2");
        cut.holdTcp = true;
        AgentSpec late = server("127.0.0.3");
        late.ignoreMulticasts = 1;
        Agents agents({cut, late});
        cim::Array<cim::CIMServerDescription> found = cim::SlpUserAgent(quick()).lookup();
        agents.stop();
        // The second multicast round and the late server's AttrRqst came while the fetch was
        // under way.
        EXPECT_GE(agents.requestsWhileHeld(), 2u);
        // Fetched once; what it repeated was not fetched again.
        EXPECT_EQ(agents.counters(0).tcpConnections, 1u);
        const cim::CIMServerDescription* lateServer = withUrl(found, "service:wbem:https://127.0.0.3:5989");
        ASSERT_NE(lateServer, nullptr);
        EXPECT_EQ(lateServer->getAttributes().size(), 5u);
        const cim::CIMServerDescription* cutServer = withUrl(found, "service:wbem:https://127.0.0.2:5989");
        EXPECT_EQ(cutServer != nullptr, c.cutServerListed);
        if (cutServer) {
            EXPECT_EQ(cutServer->getAttributes().size(), 0u);
        }
    }
}

TEST(SlpUserAgent, OneReplyBringsRequestsOfAtMostAFewTimesItsSize) {
    // One datagram listing 1200 URLs, from an address that never answers an attribute request
    // (a forged source, or a host without an agent): the URLs taken are capped, and so are the
    // attribute requests sent there, retransmissions included.
    std::vector<std::string> listed;
    for (int i = 0; i < 1200; ++i)
        listed.push_back("service:wbem:https://10.0." + std::to_string(i / 256) + "." +
                         std::to_string(i % 256) + ":5989");
    AgentSpec flood{"127.0.0.2", listed, attrs("10.0.0.0")};
    flood.dropAttrRqsts = 1000000;
    Agents agents({flood});
    cim::SLPClientOptions o = quick();
    o.unicastMaximumWait = 2000;
    cim::Array<cim::CIMServerDescription> found = cim::SlpUserAgent(o).lookup();
    agents.stop();
    const std::vector<std::string> taken = urls(found);
    EXPECT_EQ(taken,
              std::vector<std::string>(listed.begin(), listed.begin() + cim::MAX_SLP_URLS_PER_RESPONDER));
    const fakeslp::Counters& c = agents.counters(0);
    EXPECT_GT(c.attrRqst, 0u);
    EXPECT_LE(c.attrRqstBytes, cim::SLP_REQUEST_BYTES_PER_REPLY_BYTE * c.srvRplyBytes +
                                   cim::SLP_UNEARNED_REQUEST_BYTES_PER_RESPONDER);
}

TEST(SlpUserAgent, RepliesFromManyAddressesBringRequestsOfAtMostAFewTimesTheirSizeTogether) {
    // 200 responders, each listing eight URLs and answering no attribute request: each stays
    // within its own budget, and their unearned allowances together within the lookup's, which
    // is less than theirs together and so is spent to within one request. Each responder answers
    // one multicast request only, so that what the lookup got from it is known whatever the
    // timing: its one answer when the lookup listed it as a previous responder, took its servers
    // or asked it for attributes, nothing otherwise (an answer read too late, or lost). The
    // attribute requests end on their budgets alone, as the unicast wait is far longer than it
    // takes to spend them.
    std::vector<AgentSpec> specs;
    std::string longestUrl;
    for (int a = 1; a <= 200; ++a) {
        AgentSpec s{"127.0.2." + std::to_string(a), {}, ""};
        for (int u = 0; u < 8; ++u) {
            s.urls.push_back("service:wbem:https://10.1." + std::to_string(a) + "." + std::to_string(u) +
                             ":5989");
            if (s.urls.back().size() > longestUrl.size()) longestUrl = s.urls.back();
        }
        s.dropAttrRqsts = 1000000;
        s.answersMulticastOnce = true;
        specs.push_back(s);
    }
    Agents agents(specs);
    cim::SLPClientOptions o = quick();
    // Two quiet rounds end the multicast; more rounds only matter to a machine too slow to read
    // 200 answers within the first ones.
    o.multicastTimeouts.insert(o.multicastTimeouts.end(), 10, 1000);
    o.unicastMaximumWait = 10000;
    o.mtu = 4000;  // room for every responder in the previous-responder list
    cim::Array<cim::CIMServerDescription> found = cim::SlpUserAgent(o).lookup();
    agents.stop();
    ASSERT_EQ(agents.datagramsDropped(), 0u) << "requests were lost before the agents counted them";
    const std::vector<std::string> taken = urls(found);
    const std::set<std::string> servers(taken.begin(), taken.end());
    EXPECT_EQ(servers.size(), taken.size());
    const std::size_t oneRequest =
        cim::slp::encodeAttrRqst(0, false, "", longestUrl, o.scopes, "", "").size();
    std::size_t heard = 0;
    std::size_t unearned = 0;  // sent to each responder beyond three times what it sent, together
    for (std::size_t a = 0; a < specs.size(); ++a) {
        SCOPED_TRACE(specs[a].address);
        const fakeslp::Counters& c = agents.counters(a);
        ASSERT_EQ(c.multicastAnswers, 1u);
        std::size_t listed = 0;
        for (const std::string& u : specs[a].urls) listed += servers.count(u);
        const bool named = std::any_of(c.prLists.begin(), c.prLists.end(), [&](const std::string& pr) {
            return ("," + pr + ",").find("," + specs[a].address + ",") != std::string::npos;
        });
        const bool got = named || listed > 0 || c.attrRqst > 0;
        // The caps limit requests, not servers: an answer the lookup took brought all its URLs.
        if (got) {
            EXPECT_EQ(listed, specs[a].urls.size());
        }
        heard += got ? 1 : 0;
        const std::size_t earned = got ? cim::SLP_REQUEST_BYTES_PER_REPLY_BYTE * c.srvRplyBytes : 0;
        EXPECT_LE(c.attrRqstBytes, earned + cim::SLP_UNEARNED_REQUEST_BYTES_PER_RESPONDER);
        unearned += c.attrRqstBytes > earned ? c.attrRqstBytes - earned : 0;
    }
    EXPECT_EQ(taken.size(), 8 * heard);
    RecordProperty("responders_heard", static_cast<int>(heard));
    EXPECT_LE(unearned, cim::SLP_UNEARNED_REQUEST_BYTES_PER_LOOKUP);
    // Spent to within one request: the lookup's allowance, or the allowances of the responders
    // it heard, where those are less (a machine too busy to read most answers in time).
    const std::size_t allowances = heard * (cim::SLP_UNEARNED_REQUEST_BYTES_PER_RESPONDER - oneRequest);
    EXPECT_GT(unearned + oneRequest, std::min(cim::SLP_UNEARNED_REQUEST_BYTES_PER_LOOKUP, allowances));
}

TEST(SlpUserAgent, AnswersFromAnAddressNoAgentAnswersFromAreDropped) {
    // An answer to the multicast that claims to come from a multicast group, a broadcast address
    // or "this network" is forged: nothing is asked of that address.
    for (const char* forged : {"239.255.255.253", "224.0.0.1", "255.255.255.255", "0.1.2.3", "240.0.0.1"}) {
        SCOPED_TRACE(forged);
        AgentSpec liar{"127.0.0.3", {"service:wbem:https://10.6.6.6:5989"}, attrs("10.6.6.6")};
        liar.forgedSource = forged;
        Agents agents({server("127.0.0.2"), liar});
        cim::Array<cim::CIMServerDescription> found = cim::SlpUserAgent(quick()).lookup();
        agents.stop();
        EXPECT_EQ(urls(found), (std::vector<std::string>{"service:wbem:https://127.0.0.2:5989"}));
        EXPECT_EQ(agents.groupAttrRqsts(), 0u);
    }
}

TEST(SlpUserAgent, ManyServersAreAllFoundOnceAndRequestsStayWithinTheMtu) {
    std::vector<AgentSpec> specs;
    for (int i = 0; i < 250; ++i) specs.push_back(server("127.0.1." + std::to_string(i + 1)));
    Agents agents(specs);
    cim::SLPClientOptions o = quick();
    o.mtu = 1400;
    cim::Array<cim::CIMServerDescription> found = cim::SlpUserAgent(o).lookup();
    agents.stop();
    std::set<std::string> got;
    for (const std::string& u : urls(found)) got.insert(u);
    EXPECT_EQ(found.size(), 250u);
    EXPECT_EQ(got.size(), 250u);
    for (const auto& d : found) EXPECT_EQ(d.getAttributes().size(), 5u) << d.getUrl().str();
    EXPECT_LE(agents.largestRequest(), 1400u);
}

TEST(SlpUserAgent, OneResponderCannotMakeALookupHoldMoreAttributesThanTheCaps) {
    // Three URLs, each with a list of about 60 KB of short entries: more than a server may keep.
    std::string list;
    for (int i = 0; list.size() < 60000; ++i) list += (i ? ",(t" : "(t") + std::to_string(i) + ")";
    Agents agents({AgentSpec{"127.0.0.2",
                             {"service:wbem:https://10.0.0.1:5989", "service:wbem:https://10.0.0.2:5989",
                              "service:wbem:https://10.0.0.3:5989"},
                             list}});
    cim::Array<cim::CIMServerDescription> found = cim::SlpUserAgent(quick()).lookup();
    agents.stop();
    ASSERT_EQ(found.size(), 3u);
    for (const auto& d : found) {
        SCOPED_TRACE(d.getUrl().str());
        std::vector<std::string> t = tags(d);
        ASSERT_FALSE(t.empty());
        std::size_t held = 0;
        for (std::size_t i = 0; i < t.size(); ++i) {
            // The first entries, in order.
            EXPECT_EQ(t[i], "t" + std::to_string(i));
            held += t[i].size() + cim::SLP_ATTRIBUTE_COST_BYTES;
        }
        // Up to the cap: one more entry would not have fitted.
        EXPECT_LE(held, cim::MAX_SLP_ATTRIBUTE_BYTES_PER_SERVER);
        EXPECT_GT(held + ("t" + std::to_string(t.size())).size() + cim::SLP_ATTRIBUTE_COST_BYTES,
                  cim::MAX_SLP_ATTRIBUTE_BYTES_PER_SERVER);
    }
}

TEST(CIMServerDiscovery, LookupWithoutOptionsReadsTheNamedConfiguration) {
    Agents agents({server("127.0.0.2")});
    char path[] = "/tmp/slp-conf-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string conf =
        "net.slp.useScopes = cimtest\nnet.slp.multicastTimeouts = 300,300,300,300\nnet.slp.unicastTimeouts = "
        "300\n";
    ASSERT_EQ(::write(fd, conf.data(), conf.size()), static_cast<ssize_t>(conf.size()));
    ::close(fd);
    ::setenv("CIMPLUGIN_SLP_CONF", path, 1);
    cim::CIMServerDiscovery discovery;
    cim::Array<cim::CIMServerDescription> found = discovery.lookup();
    ::unsetenv("CIMPLUGIN_SLP_CONF");
    ::unlink(path);
    agents.stop();
    EXPECT_EQ(urls(found), (std::vector<std::string>{"service:wbem:https://127.0.0.2:5989"}));
    // The file's settings were used: its scope in every request, no more rounds than its waits.
    const fakeslp::Counters& c = agents.counters(0);
    EXPECT_EQ(c.scopeLists, std::vector<std::string>(c.multicastSrvRqst + c.attrRqst, "cimtest"));
    EXPECT_LE(c.multicastSrvRqst, 4u);
}

TEST(SlpUserAgent, NoRequestSentAtAllIsADiscoveryException) {
    for (const char* iface : {"192.0.2.1", "not an address"}) {
        SCOPED_TRACE(iface);
        cim::SLPClientOptions o = quick();
        o.interfaces = {iface};
        try {
            cim::SlpUserAgent(o).lookup();
            ADD_FAILURE() << "no exception";
        } catch (const cim::DiscoveryException& e) {
            EXPECT_EQ(e.getMessage().str().rfind("cannot send the SLP multicast request: ", 0), 0u)
                << e.getMessage().str();
        }
    }
}

// A lookup for one server. Its early end is shown by what the agents saw (how many multicast
// rounds, who was asked for attributes), never by a clock: the waits are long, so that only a
// lookup that did not end early would take them.
namespace {

cim::SLPClientOptions patient() {
    cim::SLPClientOptions o;
    o.multicastTimeouts = {3000, 3000, 3000, 3000};
    o.unicastTimeouts = {3000, 3000};
    return o;
}

cim::SLPServerTarget target(const std::string& hostPort, const std::string& namePort = "") {
    return cim::SLPServerTarget{hostPort, namePort};
}

// The attribute list of a server whose URL template is `templateUrl`, with a vendor namespace
// that tells which list was read.
std::string listFor(const std::string& templateUrl, const std::string& vendor) {
    return "(template-url-syntax=" + templateUrl + "),(Namespace=" + vendor + ")";
}

}  // namespace

TEST(SlpLookupServer, EndsInTheFirstRoundOnceTheServerIsInAndAsksNoLaterResponder) {
    // The target answers at once; another server answers only from the second round on.
    AgentSpec late = server("127.0.0.3");
    late.ignoreMulticasts = 1;
    Agents agents({server("127.0.0.2"), late});
    cim::Array<cim::CIMServerDescription> found =
        cim::SlpUserAgent(patient()).lookupServer(target("127.0.0.2:5989"));
    agents.stop();
    ASSERT_EQ(urls(found), (std::vector<std::string>{"service:wbem:https://127.0.0.2:5989"}));
    EXPECT_EQ(tags(found[0]).size(), 5u);
    EXPECT_EQ(agents.counters(0).multicastSrvRqst, 1u);
    EXPECT_EQ(agents.counters(1).multicastSrvRqst, 1u);
    EXPECT_EQ(agents.counters(1).attrRqst, 0u);
    // Asked directly as well, beside the multicast.
    EXPECT_EQ(agents.counters(0).unicastSrvRqst, 1u);
}

TEST(SlpLookupServer, SelectsWhatAScanOfTheWholeResultWould) {
    struct Case {
        const char* description;
        std::vector<AgentSpec> agents;
        cim::SLPServerTarget wanted;
        // URL -> whether its attributes must be in the result.
        std::vector<std::pair<std::string, bool>> read;
    };
    const std::string byName = "service:wbem:https://cimtest:5989";
    const std::string byAddress = "service:wbem:https://127.0.0.2:5989";
    AgentSpec both{"127.0.0.2", {byName, byAddress}, ""};
    both.urlAttributes = {listFor("https://cimtest:5989", "qor/qorov12"),
                          listFor("https://127.0.0.2:5989", "qor/qorov13")};
    // A directory agent lists two servers whose templates both name the address; the first's
    // first reply is lost, so the second's attributes come first.
    AgentSpec da{"127.0.0.9",
                 {"service:wbem:https://127.0.0.20:5989", "service:wbem:https://127.0.0.21:5989"},
                 "",
                 Behaviour::Good,
                 true};
    da.urlAttributes = {listFor("https://127.0.0.20:5989", "qor/qorov13"),
                        listFor("https://127.0.0.20:5989", "qor/qorov12")};
    da.dropAttrRqsts = 1;
    // The host lists itself by name at once; another agent lists it by address only later.
    AgentSpec named{"127.0.0.2", {byName}, listFor("https://cimtest:5989", "qor/qorov12")};
    AgentSpec lateByAddress{"127.0.0.3", {byAddress}, listFor("https://127.0.0.2:5989", "qor/qorov13")};
    lateByAddress.ignoreMulticasts = 1;
    // Another host lists the name by multicast; the host itself answers only what is sent to it.
    AgentSpec otherByName{"127.0.0.3", {byName}, listFor("https://cimtest:5989", "qor/qorov12")};
    AgentSpec hostDirectOnly{"127.0.0.2", {byAddress}, listFor("https://127.0.0.2:5989", "qor/qorov13")};
    hostDirectOnly.joinsMulticast = false;
    hostDirectOnly.unicastReplyDelayMs = 100;
    const Case cases[] = {
        {"one agent listing the host by name first and by address second: both read",
         {both},
         target("127.0.0.2:5989", "cimtest:5989"),
         {{byName, true}, {byAddress, true}}},
        {"the first server naming the address is waited for although the second came first",
         {da},
         target("127.0.0.20:5989"),
         {{"service:wbem:https://127.0.0.20:5989", true}, {"service:wbem:https://127.0.0.21:5989", true}}},
        {"a host-name match ends it; a later agent listing the address is not waited for",
         {named, lateByAddress},
         target("127.0.0.2:5989", "cimtest:5989"),
         {{byName, true}}},
        {"a host-name match from another host waits for the host's own direct answer",
         {otherByName, hostDirectOnly},
         target("127.0.0.2:5989", "cimtest:5989"),
         {{byName, true}, {byAddress, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        Agents agents(c.agents);
        cim::SLPClientOptions o = patient();
        if (c.agents[0].directoryAgent) o.daAddresses = {c.agents[0].address};
        o.unicastTimeouts = {300, 3000};
        cim::Array<cim::CIMServerDescription> found = cim::SlpUserAgent(o).lookupServer(c.wanted);
        agents.stop();
        ASSERT_EQ(found.size(), c.read.size()) << testing::PrintToString(urls(found));
        for (const auto& [url, read] : c.read) {
            const cim::CIMServerDescription* d = withUrl(found, url);
            ASSERT_NE(d, nullptr) << url;
            EXPECT_EQ(d->getAttributes().size() > 0, read) << url;
        }
        for (std::size_t i = 0; i < c.agents.size(); ++i) {
            if (!c.agents[i].directoryAgent && c.agents[i].joinsMulticast) {
                EXPECT_EQ(agents.counters(i).multicastSrvRqst, 1u) << i;
            }
        }
    }
}

TEST(SlpLookupServer, AResponderWhoseTcpLetsNothingThroughDoesNotHoldUpTheLookup) {
    // Another agent answers the multicast at once with a reply cut short, and its TCP port lets
    // nothing through; the host answers its direct request 100 ms later. The lookup ends in its
    // first round (of 3 s), although fetching the cut reply could take 6 s.
    AgentSpec host = server("127.0.0.2");
    host.joinsMulticast = false;
    host.unicastReplyDelayMs = 100;
    AgentSpec cut = server("127.0.0.3", Behaviour::OverflowSrvRply);
    cut.holdTcp = true;
    Agents agents({host, cut, AgentSpec{"127.0.0.4", {}, "", Behaviour::Silent}});
    cim::Array<cim::CIMServerDescription> found =
        cim::SlpUserAgent(patient()).lookupServer(target("127.0.0.2:5989"));
    agents.stop();
    ASSERT_EQ(urls(found), (std::vector<std::string>{"service:wbem:https://127.0.0.2:5989"}));
    EXPECT_EQ(tags(found[0]).size(), 5u);
    EXPECT_EQ(agents.counters(1).tcpConnections, 1u);
    EXPECT_EQ(agents.counters(2).multicastSrvRqst, 1u);
}

TEST(SlpLookupServer, AHostThatAnswersOnlyDirectRequestsIsFound) {
    // Multicast does not reach it (another subnet, or a filter), but its agent answers.
    AgentSpec unreached = server("127.0.0.2");
    unreached.joinsMulticast = false;
    Agents agents({unreached, AgentSpec{"127.0.0.3", {}, "", Behaviour::Silent}});
    cim::Array<cim::CIMServerDescription> found =
        cim::SlpUserAgent(patient()).lookupServer(target("127.0.0.2:5989"));
    agents.stop();
    ASSERT_EQ(urls(found), (std::vector<std::string>{"service:wbem:https://127.0.0.2:5989"}));
    EXPECT_EQ(tags(found[0])[3], "Namespace=root/cimv2,qor/qorov13");
    EXPECT_EQ(agents.counters(0).unicastSrvRqst, 1u);
    EXPECT_EQ(agents.counters(1).multicastSrvRqst, 1u);
}

TEST(SlpLookupServer, AHostGivenByNameIsResolvedAndAskedDirectly) {
    // "cimtest" is 127.0.0.1 in the test's namespace.
    AgentSpec unreached{
        "127.0.0.1", {"service:wbem:https://cimtest:5989"}, listFor("https://cimtest:5989", "qor/qorov13")};
    unreached.joinsMulticast = false;
    Agents agents({unreached});
    cim::Array<cim::CIMServerDescription> found =
        cim::SlpUserAgent(patient()).lookupServer(target("cimtest:5989"));
    agents.stop();
    ASSERT_EQ(urls(found), (std::vector<std::string>{"service:wbem:https://cimtest:5989"}));
    EXPECT_EQ(found[0].getAttributes().size(), 2u);
    EXPECT_EQ(agents.counters(0).unicastSrvRqst, 1u);
}

TEST(SlpLookupServer, AHostWithoutAnAgentEndsItsShareAndTheMulticastEndsAfterTwoQuietRounds) {
    // 127.0.0.7 has no agent: the direct request is answered with port unreachable. That counts
    // as heard, so the multicast does not go through its whole schedule.
    Agents agents({AgentSpec{"127.0.0.2", {}, "", Behaviour::Silent}});
    cim::SLPClientOptions o = quick();
    o.multicastTimeouts = {600, 600, 3000, 3000};
    cim::Array<cim::CIMServerDescription> found = cim::SlpUserAgent(o).lookupServer(target("127.0.0.7:5989"));
    agents.stop();
    EXPECT_EQ(found.size(), 0u);
    EXPECT_EQ(agents.counters(0).multicastSrvRqst, 2u);
}

TEST(SlpLookupServer, AFilteredHostLeavesTheLookupToTheWholeMulticastSchedule) {
    // The host reads the requests and never answers, as behind a filter: no port unreachable.
    Agents agents({AgentSpec{"127.0.0.2", {}, "", Behaviour::Silent}});
    cim::SLPClientOptions o = quick();
    cim::Array<cim::CIMServerDescription> found = cim::SlpUserAgent(o).lookupServer(target("127.0.0.2:5989"));
    agents.stop();
    EXPECT_EQ(found.size(), 0u);
    EXPECT_EQ(agents.counters(0).multicastSrvRqst, o.multicastTimeouts.size());
    // The direct request was sent again while the multicast went on, and not after it.
    EXPECT_GE(agents.counters(0).unicastSrvRqst, 2u);
    EXPECT_LE(agents.counters(0).unicastSrvRqst, o.unicastTimeouts.size() + 2);
}

TEST(SlpLookupServer, WithADirectoryAgentTheHostIsNotAskedDirectly) {
    AgentSpec da{
        "127.0.0.9", {"service:wbem:https://127.0.0.2:5989"}, attrs("127.0.0.2"), Behaviour::Good, true};
    Agents agents({da, server("127.0.0.2")});
    cim::SLPClientOptions o = patient();
    o.daAddresses = {"127.0.0.9"};
    cim::Array<cim::CIMServerDescription> found = cim::SlpUserAgent(o).lookupServer(target("127.0.0.2:5989"));
    agents.stop();
    ASSERT_EQ(urls(found), (std::vector<std::string>{"service:wbem:https://127.0.0.2:5989"}));
    EXPECT_EQ(tags(found[0]).size(), 5u);
    EXPECT_EQ(agents.counters(0).attrRqst, 1u);
    EXPECT_EQ(agents.counters(1).unicastSrvRqst, 0u);
    EXPECT_EQ(agents.counters(1).multicastSrvRqst, 0u);
}

TEST(SlpUserAgent, AnAttributeRequestWhoseReplyIsLostIsAskedAgain) {
    struct Case {
        const char* description;
        std::vector<unsigned> unicastTimeouts;
        unsigned dropped;
    };
    const Case cases[] = {
        {"within the configured waits", {100, 100, 100, 100}, 2},
        {"beyond them, each further wait twice the last", {100, 100}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        AgentSpec lossy = server("127.0.0.2");
        lossy.dropAttrRqsts = c.dropped;
        Agents agents({lossy});
        cim::SLPClientOptions o = quick();
        o.unicastTimeouts = c.unicastTimeouts;
        cim::Array<cim::CIMServerDescription> found = cim::SlpUserAgent(o).lookup();
        agents.stop();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].getAttributes().size(), 5u);
        EXPECT_EQ(agents.counters(0).attrRqst, c.dropped + 1);
    }
}

TEST(SlpUserAgent, AnAttributeRequestNeverAnsweredEndsWithTheUnicastMaximumWait) {
    AgentSpec lossy = server("127.0.0.2");
    lossy.dropAttrRqsts = 1000;
    Agents agents({lossy});
    cim::SLPClientOptions o = quick();
    o.unicastTimeouts = {100, 100};
    o.unicastMaximumWait = 1000;
    cim::Array<cim::CIMServerDescription> found = cim::SlpUserAgent(o).lookup();
    agents.stop();
    // Kept, without attributes; asked at 0, 100, 200, 400 and 800 ms at most.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].getAttributes().size(), 0u);
    EXPECT_GE(agents.counters(0).attrRqst, 3u);
    EXPECT_LE(agents.counters(0).attrRqst, 5u);
}
