// Access to the real CIM-XML messages in ../shared/ref, read in place.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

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
