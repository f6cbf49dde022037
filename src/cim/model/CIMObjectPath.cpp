// SPDX-License-Identifier: Apache-2.0
#include "cim/model/CIMObjectPath.h"

namespace cim {

CIMKeyBinding::CIMKeyBinding(const CIMName& name, const CIMObjectPath& reference)
    : _name(name), _value(reference.toString()), _type(REFERENCE) {}

namespace {

void appendQuoted(std::string& out, const std::string& value) {
    out += '"';
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

bool sameKeyValue(const CIMKeyBinding& a, const CIMKeyBinding& b) {
    if (a.getType() != b.getType()) return false;
    // TRUE and true are the same boolean key.
    if (a.getType() == CIMKeyBinding::BOOLEAN) return String::equalNoCase(a.getValue(), b.getValue());
    return a.getValue() == b.getValue();
}

}  // namespace

String CIMObjectPath::toString() const {
    std::string out;
    if (!_host.empty()) {
        out += "//";
        out += _host.str();
        out += '/';
    }
    if (!_nameSpace.isNull()) {
        out += _nameSpace.getString().str();
        out += ':';
    }
    out += _className.getString().str();
    for (Uint32 i = 0; i < _keyBindings.size(); ++i) {
        const CIMKeyBinding& key = _keyBindings[i];
        out += i == 0 ? '.' : ',';
        out += key.getName().getString().str();
        out += '=';
        if (key.getType() == CIMKeyBinding::STRING || key.getType() == CIMKeyBinding::REFERENCE) {
            appendQuoted(out, key.getValue().str());
        } else {
            out += key.getValue().str();
        }
    }
    return String(std::move(out));
}

bool CIMObjectPath::identical(const CIMObjectPath& other) const {
    if (!String::equalNoCase(_host, other._host) || !(_nameSpace == other._nameSpace) ||
        !(_className == other._className) || _keyBindings.size() != other._keyBindings.size()) {
        return false;
    }
    for (const CIMKeyBinding& key : _keyBindings) {
        bool found = false;
        for (const CIMKeyBinding& theirs : other._keyBindings) {
            if (key.getName() == theirs.getName()) {
                found = sameKeyValue(key, theirs);
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

}  // namespace cim
