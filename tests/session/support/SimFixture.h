// SPDX-License-Identifier: Apache-2.0
// One simulator for the whole test program (starting it costs a certificate and a second or so),
// reset before every test, and helpers to read what the session wrote on standard output.
// Runs only inside the network namespace of tests/netns/run.sh: logins look the server up by SLP
// multicast, and the simulator answers SLP on port 427.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SimHost.h"

namespace simhost {

// The scenario every test starts from. The vendor and interop namespaces differ from the
// session's fall-back ones, so a test can tell namespaces found by SLP from the defaults.
inline constexpr const char* SUITE_SCENARIO =
    R"({"namespaces": {"vendor": "qor/qorov12", "interop": "root/pg_interop"},
        "users": {"admin": "Adm1n-Secret-4471", "reader": {"password": "Re4der-Secret-5512", "permission": 1}}})";
inline constexpr const char* ADMIN_PASSWORD = "Adm1n-Secret-4471";
inline constexpr const char* READER_PASSWORD = "Re4der-Secret-5512";
inline constexpr const char* VENDOR_NS = "qor/qorov12";
inline constexpr const char* INTEROP_NS = "root/pg_interop";

SimHost& sharedSim();

class SimTest : public testing::Test {
  protected:
    void SetUp() override;
    SimHost& sim() { return sharedSim(); }
};

// The lines written, without the transport's first-use trust note.
// The lines written, without the transport's note on trusting a certificate on first use.
std::vector<std::string> lines(const std::string& out);
int countLines(const std::vector<std::string>& all, const std::string& line);
int countPrefix(const std::vector<std::string>& all, const std::string& prefix);
// Index of the first line equal to line at or after from, or -1.
int indexOf(const std::vector<std::string>& all, const std::string& line, int from = 0);
// The requests of one operation ("GetClass", "CreateInstance", ...) in order.
std::vector<minijson::Value> requestsOf(const std::vector<minijson::Value>& all,
                                        const std::string& operation);
// The class each request addressed, in order ("class" or the instance path's class).
std::vector<std::string> classesOf(const std::vector<minijson::Value>& requests);

}  // namespace simhost
