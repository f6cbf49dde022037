// SPDX-License-Identifier: Apache-2.0
// Which senders the listener accepts: addresses and networks read from the two files, names
// resolved (by a fake resolver here), the session's server, and when the set is rebuilt.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "listener/ManagedSenders.h"

namespace {

namespace fs = std::filesystem;

std::map<std::string, std::vector<std::string>> gNames;  // set before the lookups begin
std::atomic<int> gLookups{0};

// A name server that answers for gSlowName only once released: a lookup that hangs.
std::string gSlowName;
std::mutex gSlowMutex;
std::condition_variable gSlowChanged;
bool gSlowAsked = false, gSlowReleased = false;

void releaseSlowName() {
    std::lock_guard lock(gSlowMutex);
    gSlowReleased = true;
    gSlowChanged.notify_all();
}

std::vector<SenderAddress> fakeResolve(const std::string& host) {
    ++gLookups;
    if (host == gSlowName) {
        std::unique_lock lock(gSlowMutex);
        gSlowAsked = true;
        gSlowChanged.notify_all();
        gSlowChanged.wait(lock, [] { return gSlowReleased; });
    }
    std::vector<SenderAddress> out;
    if (auto numeric = SenderAddress::parse(host)) return {*numeric};
    auto found = gNames.find(host);
    if (found == gNames.end()) return out;
    for (const std::string& text : found->second) out.push_back(*SenderAddress::parse(text));
    return out;
}

bool accepts(ManagedSenders& senders, const std::string& address) {
    return senders.check(address) == ManagedSenders::Verdict::accepted;
}

class ManagedSendersTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "managed-senders.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        gNames.clear();
        gLookups = 0;
        gSlowName.clear();
        gSlowAsked = gSlowReleased = false;
    }
    void TearDown() override { fs::remove_all(dir); }

    void write(const char* name, const std::string& text) {
        std::ofstream(dir / name, std::ios::trunc) << text;
    }
    void append(const char* name, const std::string& text) {
        std::ofstream(dir / name, std::ios::app) << text;
    }

    // The two files in this test's directory, names resolved by fakeResolve.
    ManagedSenders& make() {
        return held.emplace((dir / "known_servers").string(), (dir / "alert_senders").string(), fakeResolve);
    }

    fs::path dir;
    std::optional<ManagedSenders> held;
};

TEST(SenderAddress, ParsesBothFamiliesAndShowsIPv4Plainly) {
    struct Row {
        const char* description;
        const char* text;
        const char* shown;  // nullptr: refused
    } rows[] = {
        {"IPv4", "192.0.2.7", "192.0.2.7"},
        {"IPv4-mapped IPv6 shows as IPv4", "::ffff:192.0.2.7", "192.0.2.7"},
        {"IPv6", "2001:db8::7", "2001:db8::7"},
        {"IPv6 in brackets", "[2001:db8::7]", "2001:db8::7"},
        {"loopback IPv6", "::1", "::1"},
        {"link-local IPv6 with its zone", "fe80::7%eth0", "fe80::7"},
        {"a zone on an IPv4 address", "192.0.2.7%eth0", nullptr},
        {"empty", "", nullptr},
        {"a name", "esx1", nullptr},
        {"IPv4 with a port", "192.0.2.7:5989", nullptr},
        {"IPv4 with too many parts", "192.0.2.7.1", nullptr},
        {"over-long text", "1111:2222:3333:4444:5555:6666:7777:8888:9999:aaaa", nullptr},
    };
    for (const Row& row : rows) {
        auto parsed = SenderAddress::parse(row.text);
        if (row.shown == nullptr) {
            EXPECT_FALSE(parsed) << row.description;
        } else {
            ASSERT_TRUE(parsed) << row.description;
            EXPECT_EQ(parsed->toString(), row.shown) << row.description;
        }
    }
}

TEST(SenderNetwork, ContainsExactlyItsAddresses) {
    struct Row {
        const char* description;
        const char* network;
        const char* address;
        bool inside;
    } rows[] = {
        {"IPv4 /24, inside", "10.1.2.0/24", "10.1.2.250", true},
        {"IPv4 /24, next network", "10.1.2.0/24", "10.1.3.1", false},
        {"IPv4 /23 across the byte", "10.1.2.0/23", "10.1.3.1", true},
        {"IPv4 /23, outside", "10.1.2.0/23", "10.1.4.1", false},
        {"host bits in the base are ignored", "10.1.2.77/24", "10.1.2.1", true},
        {"IPv4 /0 holds every IPv4 address", "0.0.0.0/0", "203.0.113.9", true},
        {"IPv4 /0 holds no IPv6 address", "0.0.0.0/0", "2001:db8::1", false},
        {"IPv4 /32 is one address", "10.1.2.3/32", "10.1.2.4", false},
        {"IPv6 /32", "2001:db8::/32", "2001:db8:ffff::1", true},
        {"IPv6 /32, outside", "2001:db8::/32", "2001:db9::1", false},
        {"IPv6 /127", "2001:db8::2/127", "2001:db8::3", true},
        {"a single address", "2001:db8::2", "2001:db8::3", false},
    };
    for (const Row& row : rows) {
        auto network = SenderNetwork::parse(row.network);
        ASSERT_TRUE(network) << row.description;
        EXPECT_EQ(network->contains(*SenderAddress::parse(row.address)), row.inside) << row.description;
    }
    for (const char* bad : {"10.0.0.0/33", "2001:db8::/129", "10.0.0.0/", "10.0.0.0/x", "10.0.0.0/-1", "/8",
                            "10.0.0.0/8/8", "10.0.0.0/0008"}) {
        EXPECT_FALSE(SenderNetwork::parse(bad)) << bad;
    }
}

TEST_F(ManagedSendersTest, NothingIsAcceptedWithoutFilesOrASession) {
    ManagedSenders& s = make();
    s.load();
    EXPECT_FALSE(accepts(s, "127.0.0.1"));
    EXPECT_FALSE(accepts(s, "::1"));
    EXPECT_FALSE(accepts(s, ""));
    EXPECT_FALSE(accepts(s, "not an address"));
}

TEST_F(ManagedSendersTest, KnownServersByAddressAndByNameWithEveryAddressTheNameHas) {
    gNames["esx-a"] = {"10.0.0.5", "10.0.1.5", "fd00::5"};
    write(
        "known_servers",
        "10.9.9.9:5989 sha256:AA\n[fd00::9]:5989 sha256:BB\nesx-a:5989 sha256:CC\nnowhere:5989 sha256:DD\n");
    ManagedSenders& s = make();
    s.load();
    for (const char* accepted : {"10.9.9.9", "fd00::9", "10.0.0.5", "10.0.1.5", "fd00::5"}) {
        EXPECT_TRUE(accepts(s, accepted)) << accepted;
    }
    for (const char* refused : {"10.9.9.8", "10.0.2.5", "fd00::6"})
        EXPECT_FALSE(accepts(s, refused)) << refused;
}

TEST_F(ManagedSendersTest, AlertSendersTakesAddressesNetworksAndCommentsAndNamesBadLines) {
    write("alert_senders",
          "# hosts that send from their second interface\n"
          "  192.0.2.7   # esx1's storage network\n"
          "198.51.100.0/24\n"
          "\n"
          "2001:db8:7::/48\r\n"
          "esx9\n"
          "10.0.0.0/40\n");
    ManagedSenders& s = make();
    testing::internal::CaptureStdout();
    s.load();
    std::string out = testing::internal::GetCapturedStdout();
    for (const char* accepted : {"192.0.2.7", "198.51.100.200", "2001:db8:7:1::1"}) {
        EXPECT_TRUE(accepts(s, accepted)) << accepted;
    }
    for (const char* refused : {"192.0.2.8", "198.51.101.1", "2001:db8:8::1", "10.0.0.1"}) {
        EXPECT_FALSE(accepts(s, refused)) << refused;
    }
    const std::string path = (dir / "alert_senders").string();
    EXPECT_EQ(out, path + " line 6 ignored: \"esx9\" is not an address or a network\n" + path +
                       " line 7 ignored: \"10.0.0.0/40\" is not an address or a network\n");
}

TEST_F(ManagedSendersTest, ChangedFilesAndANewSessionServerCountWithoutAReload) {
    ManagedSenders& s = make();
    s.load();
    EXPECT_FALSE(accepts(s, "10.0.0.7"));
    write("alert_senders", "10.0.0.7\n");
    EXPECT_TRUE(accepts(s, "10.0.0.7"));

    EXPECT_FALSE(accepts(s, "10.0.0.8"));
    append("known_servers", "10.0.0.8:5989 sha256:AA\n");
    EXPECT_TRUE(accepts(s, "10.0.0.8"));

    gNames["esx-b"] = {"10.0.0.9", "10.0.1.9"};
    EXPECT_FALSE(accepts(s, "10.0.1.9"));
    s.setSessionServer("esx-b");
    EXPECT_TRUE(accepts(s, "10.0.1.9"));
    s.setSessionServer("10.0.0.10");
    EXPECT_TRUE(accepts(s, "10.0.0.10"));
    EXPECT_FALSE(accepts(s, "10.0.1.9")) << "the previous session's server is no longer the session's";
}

TEST_F(ManagedSendersTest, AnAddressTakenOutOfTheFileIsRefusedWithinTheRecheckInterval) {
    write("alert_senders", "10.0.0.7\n");
    ManagedSenders& s = make();
    s.load();
    EXPECT_TRUE(accepts(s, "10.0.0.7"));
    fs::remove(dir / "alert_senders");
    // Generous: the point is that it happens, not how fast.
    auto deadline = std::chrono::steady_clock::now() + 30 * ManagedSenders::RECHECK_INTERVAL;
    while (accepts(s, "10.0.0.7") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(accepts(s, "10.0.0.7"));
}

TEST_F(ManagedSendersTest, AcceptedSendersAndRepeatedRefusalsResolveNothing) {
    gNames["esx-a"] = {"10.0.0.5"};
    write("known_servers", "esx-a:5989 sha256:CC\n");
    ManagedSenders& s = make();
    s.load();
    const int afterLoad = gLookups;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(accepts(s, "10.0.0.5"));
        ASSERT_FALSE(accepts(s, "10.0.0.6"));
    }
    EXPECT_EQ(gLookups, afterLoad);
}

TEST_F(ManagedSendersTest, ARebuildForANewPinResolvesOnlyTheNewName) {
    gNames["esx-a"] = {"10.0.0.5"};
    gNames["esx-b"] = {"10.0.0.6"};
    write("known_servers", "esx-a:5989 sha256:AA\n");
    ManagedSenders& s = make();
    s.load();
    EXPECT_EQ(gLookups, 1);
    append("known_servers", "esx-b:5989 sha256:BB\n");
    EXPECT_TRUE(accepts(s, "10.0.0.6"));
    EXPECT_TRUE(accepts(s, "10.0.0.5"));
    EXPECT_EQ(gLookups, 2) << "esx-a was resolved a moment ago and is not asked about again";
}

TEST_F(ManagedSendersTest, WhileANameLookupHangsNobodyElseWaitsForIt) {
    gNames["esx-slow"] = {"10.0.0.66"};
    write("alert_senders", "10.0.0.7\n");
    ManagedSenders& s = make();
    s.load();
    // A new pin for a host by name; a sender its address makes the name be looked up, and the
    // name server does not answer.
    gSlowName = "esx-slow";
    append("known_servers", "esx-slow:5989 sha256:AA\n");
    auto slow = std::async(std::launch::async, [&] { return s.check("10.0.0.66"); });
    {
        std::unique_lock lock(gSlowMutex);
        gSlowChanged.wait(lock, [] { return gSlowAsked; });
    }
    // Meanwhile: a managed host, a new session's server given by address, and a stranger. Each is
    // answered while the lookup still hangs (a wait far longer than an answer takes).
    auto others = std::async(std::launch::async, [&] {
        std::vector<ManagedSenders::Verdict> verdicts;
        verdicts.push_back(s.check("10.0.0.7"));
        s.setSessionServer("10.0.0.9");
        verdicts.push_back(s.check("10.0.0.9"));
        verdicts.push_back(s.check("10.0.0.77"));
        return verdicts;
    });
    const bool answered = others.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    releaseSlowName();
    ASSERT_TRUE(answered) << "a sender waited for another sender's name lookup";
    using V = ManagedSenders::Verdict;
    EXPECT_EQ(others.get(), (std::vector<V>{V::accepted, V::accepted, V::notYetKnown}));
    EXPECT_EQ(slow.get(), V::accepted);
    EXPECT_EQ(s.check("10.0.0.77"), V::refused) << "known to be a stranger once the lookup is done";
}

TEST_F(ManagedSendersTest, AnAcceptedSendersRecheckResolvesNoName) {
    gNames["esx-b"] = {"10.0.0.6"};
    write("alert_senders", "10.0.0.7\n");
    ManagedSenders& s = make();
    s.load();
    const int afterLoad = gLookups;
    // A new pin for a host by name: the accepted sender's looks at the files (one per recheck
    // interval) see it, and look no name up, so its alerts never wait for a name server.
    append("known_servers", "esx-b:5989 sha256:BB\n");
    const auto end = std::chrono::steady_clock::now() + 2 * ManagedSenders::RECHECK_INTERVAL;
    while (std::chrono::steady_clock::now() < end) {
        ASSERT_TRUE(accepts(s, "10.0.0.7"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(gLookups, afterLoad);
    // The host's own first alert looks its name up.
    EXPECT_TRUE(accepts(s, "10.0.0.6"));
    EXPECT_EQ(gLookups, afterLoad + 1);
}

TEST_F(ManagedSendersTest, EachAddressIsReportedOnceAMinute) {
    ManagedSenders& s = make();
    EXPECT_TRUE(s.reportRefusal("10.0.0.6"));
    for (int i = 0; i < 1000; ++i) ASSERT_FALSE(s.reportRefusal("10.0.0.6"));
    EXPECT_FALSE(s.reportRefusal("::ffff:10.0.0.6")) << "the same peer in its IPv4-mapped form";
    EXPECT_TRUE(s.reportRefusal("10.0.0.7"));
    EXPECT_TRUE(s.reportRefusal("fd00::6"));
}

TEST_F(ManagedSendersTest, ReportsStopAtTheCapInsteadOfGrowing) {
    ManagedSenders& s = make();
    for (std::size_t i = 0; i < ManagedSenders::MAX_REPORTED_SENDERS; ++i) {
        std::string address = "fd00::" + std::to_string(i / 10000) + ":" + std::to_string(i % 10000);
        ASSERT_TRUE(s.reportRefusal(address)) << address;
    }
    EXPECT_FALSE(s.reportRefusal("10.0.0.1"));
}

}  // namespace
