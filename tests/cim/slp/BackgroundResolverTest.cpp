// SPDX-License-Identifier: Apache-2.0
// The resolver's thread, with a stand-in for the system's resolver: no network needed.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "cim/slp/BackgroundResolver.h"

using boost::asio::ip::address;
using boost::asio::ip::make_address;

TEST(BackgroundResolver, ItsThreadHasEndedWhenTheObjectIsGone) {
    // The owner goes while the name is still being resolved: it waits for the thread, which
    // then no longer runs on its own (nor after the library that holds its code is unloaded).
    std::atomic<bool> returned{false};
    {
        cim::slp::BackgroundResolver resolver("slow.example", [&returned](const std::string&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            returned = true;
            return std::optional<address>();
        });
        ASSERT_TRUE(resolver.started());
    }
    EXPECT_TRUE(returned);
}

TEST(BackgroundResolver, TheAnswerIsSignalledOnItsDescriptor) {
    struct Case {
        const char* description;
        std::optional<address> answer;
    };
    const Case cases[] = {
        {"a name that resolves", make_address("10.0.0.7")},
        {"a name that does not", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        std::string asked;
        cim::slp::BackgroundResolver resolver("esx-7", [&](const std::string& host) {
            asked = host;
            return c.answer;
        });
        ASSERT_TRUE(resolver.started());
        pollfd p{resolver.fd(), POLLIN, 0};
        // A bound so that a fault cannot hang the test, not a time the answer must keep to.
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        EXPECT_EQ(resolver.take(), c.answer);
        EXPECT_EQ(asked, "esx-7");
    }
}
