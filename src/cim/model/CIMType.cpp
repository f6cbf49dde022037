// SPDX-License-Identifier: Apache-2.0
#include "cim/model/CIMType.h"

namespace cim {

namespace {
constexpr const char* TYPE_NAMES[] = {"boolean", "uint8",  "sint8",  "uint16",   "sint16",
                                      "uint32",  "sint32", "uint64", "sint64",   "real32",
                                      "real64",  "char16", "string", "datetime", "reference"};
constexpr int TYPE_COUNT = sizeof(TYPE_NAMES) / sizeof(TYPE_NAMES[0]);
static_assert(TYPE_COUNT == CIMTYPE_REFERENCE + 1);
}  // namespace

const char* cimTypeToString(CIMType type) {
    int index = static_cast<int>(type);
    return (index >= 0 && index < TYPE_COUNT) ? TYPE_NAMES[index] : "unknown";
}

bool cimTypeFromString(const String& name, CIMType& type) {
    // DSP0201 type names are lower case; compare exactly. The first letter narrows the candidates,
    // since every answer property goes through here.
    const std::string& text = name.str();
    if (text.empty()) return false;
    for (int i = 0; i < TYPE_COUNT; ++i) {
        if (TYPE_NAMES[i][0] == text[0] && text == TYPE_NAMES[i]) {
            type = static_cast<CIMType>(i);
            return true;
        }
    }
    return false;
}

}  // namespace cim
