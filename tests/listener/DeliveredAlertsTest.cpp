// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cim/model/CIMValue.h"
#include "listener/DeliveredAlerts.h"

namespace {

using cim::CIMInstance;
using cim::CIMName;
using cim::CIMProperty;
using cim::CIMValue;

// An alert as a host sends it: its description stands for the rest of its content.
CIMInstance alert(std::optional<CIMValue> context, std::optional<CIMValue> number,
                  const std::string& description = "disk 3 failed") {
    CIMInstance i(CIMName("QORVEX_AlertIndication"));
    i.addProperty(CIMProperty(CIMName("Description"), CIMValue(cim::String(description))));
    if (context) i.addProperty(CIMProperty(CIMName("SequenceContext"), *context));
    if (number) i.addProperty(CIMProperty(CIMName("SequenceNumber"), *number));
    return i;
}

DeliveredAlerts::Identifier idOf(const std::string& context, std::int64_t number,
                                 const std::string& description = "disk 3 failed") {
    std::optional<DeliveredAlerts::Identifier> id = DeliveredAlerts::identifierOf(
        alert(CIMValue(cim::String(context)), CIMValue(cim::Sint64(number)), description));
    EXPECT_TRUE(id.has_value());
    return id.value_or(DeliveredAlerts::Identifier{});
}

TEST(DeliveredAlerts, TheSequenceIdentifierIsReadOnlyWhenBothPropertiesAreThere) {
    struct Case {
        const char* description;
        CIMInstance indication;
        bool tracked;
        std::int64_t number;
    };
    const CIMValue context(cim::String("hostA:boot-17"));
    const Case cases[] = {
        {"neither property", alert(std::nullopt, std::nullopt), false, 0},
        {"only the context", alert(context, std::nullopt), false, 0},
        {"only the number", alert(std::nullopt, CIMValue(cim::Sint64(4))), false, 0},
        {"a null context", alert(CIMValue(cim::CIMTYPE_STRING, false), CIMValue(cim::Sint64(4))), false, 0},
        {"a null number", alert(context, CIMValue(cim::CIMTYPE_SINT64, false)), false, 0},
        {"an empty context", alert(CIMValue(cim::String("")), CIMValue(cim::Sint64(4))), false, 0},
        {"a context of 257 bytes",
         alert(CIMValue(cim::String(std::string(257, 'c'))), CIMValue(cim::Sint64(4))), false, 0},
        {"the number as text", alert(context, CIMValue(cim::String("4"))), false, 0},
        {"a context that is not text", alert(CIMValue(cim::Uint32(9)), CIMValue(cim::Sint64(4))), false, 0},
        {"sint64, as the schema has it", alert(context, CIMValue(cim::Sint64(4))), true, 4},
        {"a context of 256 bytes",
         alert(CIMValue(cim::String(std::string(256, 'c'))), CIMValue(cim::Sint64(4))), true, 4},
        {"the largest sint64", alert(context, CIMValue(std::numeric_limits<cim::Sint64>::max())), true,
         std::numeric_limits<std::int64_t>::max()},
        {"uint32", alert(context, CIMValue(cim::Uint32(77))), true, 77},
        {"uint64", alert(context, CIMValue(cim::Uint64(78))), true, 78},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        std::optional<DeliveredAlerts::Identifier> id = DeliveredAlerts::identifierOf(c.indication);
        ASSERT_EQ(id.has_value(), c.tracked);
        if (c.tracked) {
            EXPECT_EQ(id->number, c.number);
        }
    }
    // The fingerprint follows the content, not the identifier alone.
    EXPECT_EQ(idOf("ctx", 1).fingerprint, idOf("ctx", 1).fingerprint);
    EXPECT_NE(idOf("ctx", 1).fingerprint, idOf("ctx", 1, "fan 2 stopped").fingerprint);
}

// One alert offered in turn: handed on (or not) when fresh, and whether it was taken for a repeat.
struct Step {
    std::string sender;
    std::string context;
    std::int64_t number;
    std::string content;
    bool handOn;
    bool repeat;
};

struct Scenario {
    const char* description;
    DeliveredAlerts::Limits limits;
    std::vector<Step> steps;
};

TEST(DeliveredAlerts, RepeatsOfAlertsHandedOnAreKnownWithinBoundedMemory) {
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    const std::string A = "192.0.2.7", B = "192.0.2.8", X = "disk 3 failed", Y = "fan 2 stopped";
    const DeliveredAlerts::Limits roomy{};
    const Scenario scenarios[] = {
        {"a retry of an alert handed on is a repeat, the next number is not",
         roomy,
         {{A, "c1", 5, X, true, false},
          {A, "c1", 5, X, true, true},
          {A, "c1", 5, X, true, true},
          {A, "c1", 6, X, true, false},
          {A, "c1", 6, X, true, true}}},
        {"numbers out of order, each once",
         roomy,
         {{A, "c1", 3, X, true, false},
          {A, "c1", 1, X, true, false},
          {A, "c1", 2, X, true, false},
          {A, "c1", 1, X, true, true},
          {A, "c1", 3, X, true, true}}},
        {"a restarted sender's new context counts from 0 again",
         roomy,
         {{A, "boot1", 0, X, true, false},
          {A, "boot1", 1, Y, true, false},
          {A, "boot2", 0, X, true, false},
          {A, "boot2", 1, Y, true, false},
          {A, "boot2", 1, Y, true, true}}},
        {"the same number under the same context with other content is a new alert (numbers reset)",
         roomy,
         {{A, "c1", 0, X, true, false},
          {A, "c1", 0, Y, true, false},
          {A, "c1", 0, Y, true, true},
          {A, "c1", 0, X, true, false}}},
        {"the number wraps past the sint64 range",
         roomy,
         {{A, "c1", MAX - 1, X, true, false},
          {A, "c1", MAX, X, true, false},
          {A, "c1", 0, X, true, false},
          {A, "c1", MAX, X, true, true},
          {A, "c1", 0, X, true, true}}},
        {"another sender's alert with the same identifier is its own",
         roomy,
         {{A, "c1", 5, X, true, false}, {B, "c1", 5, X, true, false}, {B, "c1", 5, X, true, true}}},
        {"an alert that did not reach the console is handed on when it comes again",
         roomy,
         {{A, "c1", 5, X, false, false}, {A, "c1", 5, X, true, false}, {A, "c1", 5, X, true, true}}},
        {"a context keeps its last numbers only",
         {64, 4, 3},
         {{A, "c1", 1, X, true, false},
          {A, "c1", 2, X, true, false},
          {A, "c1", 3, X, true, false},
          {A, "c1", 4, X, true, false},
          {A, "c1", 2, X, true, true},
          {A, "c1", 4, X, true, true},
          {A, "c1", 1, X, true, false}}},
        {"a sender keeps the contexts it used last",
         {64, 2, 8},
         {{A, "c1", 1, X, true, false},
          {A, "c2", 1, X, true, false},
          {A, "c1", 2, X, true, false},
          {A, "c3", 1, X, true, false},
          {A, "c1", 1, X, true, true},
          {A, "c2", 1, X, true, false}}},
        {"the senders heard from last are kept",
         {2, 4, 8},
         {{A, "c1", 1, X, true, false},
          {B, "c1", 1, X, true, false},
          {A, "c1", 2, X, true, false},
          {"192.0.2.9", "c1", 1, X, true, false},
          {A, "c1", 1, X, true, true},
          {B, "c1", 1, X, true, false}}},
    };
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.description);
        DeliveredAlerts delivered(scenario.limits);
        int index = 0;
        for (const Step& step : scenario.steps) {
            SCOPED_TRACE("step " + std::to_string(index++));
            DeliveredAlerts::Claim claim =
                delivered.claim(step.sender, idOf(step.context, step.number, step.content));
            EXPECT_EQ(claim.repeat(), step.repeat);
            if (!claim.repeat() && step.handOn) claim.handedOn();
        }
    }
}

TEST(DeliveredAlerts, ARepeatArrivingWhileTheFirstIsHandedOnWaitsForItsOutcome) {
    using namespace std::chrono_literals;
    DeliveredAlerts delivered;
    const DeliveredAlerts::Identifier id = idOf("c1", 9);
    for (bool handedOn : {true, false}) {
        SCOPED_TRACE(handedOn ? "the first reached the console" : "the first was dropped");
        const std::string sender = handedOn ? "192.0.2.7" : "192.0.2.8";
        std::optional<DeliveredAlerts::Claim> first(delivered.claim(sender, id));
        ASSERT_FALSE(first->repeat());
        auto second = std::async(std::launch::async, [&] {
            DeliveredAlerts::Claim claim = delivered.claim(sender, id);
            bool repeat = claim.repeat();
            if (!repeat) claim.handedOn();
            return repeat;
        });
        // Not a measure: a repeat that does not wait would be answered within this bound.
        EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
        if (handedOn) first->handedOn();
        first.reset();
        EXPECT_EQ(second.get(), handedOn);
        EXPECT_TRUE(delivered.claim(sender, id).repeat());
    }
}

}  // namespace
