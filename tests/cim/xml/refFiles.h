// SPDX-License-Identifier: Apache-2.0
// Access to the real CIM-XML messages in ../shared/ref, read in place.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace cim::xml::testing {

inline std::filesystem::path refDir() {
    return std::filesystem::path(CIMPLUGIN_SHARED_REF) / "cim-xml";
}

inline std::optional<std::string> readRef(const std::string& name) {
    std::ifstream in(refDir() / name, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace cim::xml::testing

#define REF_OR_SKIP(var, name)                                                                               \
    auto var##Opt = ::cim::xml::testing::readRef(name);                                                      \
    if (!var##Opt) GTEST_SKIP() << "reference file " << name << " not found under " << CIMPLUGIN_SHARED_REF; \
    const std::string& var = *var##Opt

// In a loop over rows that each read a reference file: a row whose file is missing is left out and
// named in `missing` (a std::vector<std::string>), and the other rows still run. After the loop,
// SKIP_IF_ROWS_MISSING reports the test as skipped when any row was left out.
#define REF_ROW_OR_CONTINUE(var, name, missing)         \
    auto var##Opt = ::cim::xml::testing::readRef(name); \
    if (!var##Opt) {                                    \
        (missing).push_back(name);                      \
        continue;                                       \
    }                                                   \
    const std::string& var = *var##Opt

#define SKIP_IF_ROWS_MISSING(missing)                                                               \
    if (!(missing).empty())                                                                         \
    GTEST_SKIP() << (missing).size() << " reference files not found under " << CIMPLUGIN_SHARED_REF \
                 << " (those rows not checked), the first " << (missing).front()
