// SPDX-License-Identifier: Apache-2.0
#include "cim/System.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(System, HostNameIsTheOperatingSystemsName) {
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(cim::System::getHostName().str(), name);
}

TEST(System, HostIpOfAddressesAndNames) {
    struct Case {
        const char* description;
        const char* host;
        bool resolves;
        int af;
        const char* ip;
    };
    const Case cases[] = {
        {"IPv4 literal", "127.0.0.1", true, AF_INET, "127.0.0.1"},
        {"IPv6 literal, without brackets", "::1", true, AF_INET6, "::1"},
        {"localhost prefers IPv4", "localhost", true, AF_INET, "127.0.0.1"},
        {"unresolvable", "no-such-host.invalid", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        int af = 0;
        cim::String ip("stale");
        EXPECT_EQ(cim::System::getHostIP(c.host, &af, ip), c.resolves);
        EXPECT_EQ(ip.str(), c.ip);
        if (c.resolves) {
            EXPECT_EQ(af, c.af);
        }
    }
}

}  // namespace
