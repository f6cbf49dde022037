// SPDX-License-Identifier: Apache-2.0
// Which certificates the known-servers file pins for a sender's address: entries by address and
// by name (resolved by a fake resolver here), any port, and when the file is read again.
#include "listener/SenderPins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scratchWorkDir.h"

namespace {

int gLookups = 0;

std::vector<SenderAddress> fakeResolve(const std::string& host) {
    ++gLookups;
    if (host == "esx-a.example") return {*SenderAddress::parse("192.0.2.10"), *SenderAddress::parse("2001:db8::10")};
    if (host == "esx-b.example") return {*SenderAddress::parse("192.0.2.11")};
    return {};
}

using Pins = std::vector<std::string>;

TEST(SenderPins, EveryPinOfTheHostsAtTheAddressWhateverThePortOrHowTheHostIsNamed) {
    ScratchWorkDir dir;
    dir.write("known_servers",
              "# pinned by the console\n"
              "192.0.2.7:5989 sha256:AA\n"
              "192.0.2.7:15989 sha256:BB\n"
              "192.0.2.7:5989 sha256:AA\n"
              "[2001:db8::7]:5989 sha256:CC\n"
              "esx-a.example:5989 sha256:DD\n"
              "  esx-b.example:5989   sha256:EE  \n"
              "192.0.2.11:5989 sha256:FF\n"
              "not an entry\n");
    SenderPins pins("known_servers", fakeResolve);
    struct Row {
        const char* description;
        const char* address;
        Pins expected;
    } rows[] = {
        {"an address pinned on two ports, listed once each", "192.0.2.7", {"sha256:AA", "sha256:BB"}},
        {"an IPv6 address in brackets", "2001:db8::7", {"sha256:CC"}},
        {"a name's IPv4 address", "192.0.2.10", {"sha256:DD"}},
        {"a name's IPv6 address", "2001:db8::10", {"sha256:DD"}},
        {"an address both by name and as itself", "192.0.2.11", {"sha256:EE", "sha256:FF"}},
        {"an IPv4-mapped form of a pinned address", "::ffff:192.0.2.7", {"sha256:AA", "sha256:BB"}},
        {"an address nothing pins", "192.0.2.99", {}},
        {"not an address", "", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.description);
        EXPECT_EQ(pins.pinsFor(row.address), row.expected);
    }
}

TEST(SenderPins, AChangedFileCountsAtOnceAndNamesAreNotResolvedOnEveryCall) {
    ScratchWorkDir dir;
    gLookups = 0;
    SenderPins pins("known_servers", fakeResolve);
    EXPECT_EQ(pins.pinsFor("192.0.2.10"), Pins{}) << "no file: nothing pinned";
    dir.write("known_servers", "esx-a.example:5989 sha256:DD\n");
    EXPECT_EQ(pins.pinsFor("192.0.2.10"), Pins{"sha256:DD"});
    for (int i = 0; i < 10; ++i) pins.pinsFor("192.0.2.10");
    EXPECT_EQ(gLookups, 1);
    dir.write("known_servers", "esx-a.example:5989 sha256:D2D2\n");
    EXPECT_EQ(pins.pinsFor("192.0.2.10"), Pins{"sha256:D2D2"}) << "a new pin counts from the next alert";
    dir.write("known_servers", "");
    EXPECT_EQ(pins.pinsFor("192.0.2.10"), Pins{}) << "an un-pinned host is judged by its address again";
}

}  // namespace
