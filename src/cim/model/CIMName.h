// SPDX-License-Identifier: Apache-2.0
// CIM element names (classes, properties, methods, parameters), compared without regard to case,
// and namespace names ("root/cimv2").
#pragma once

#include "cim/model/String.h"

namespace cim {

class CIMName {
public:
    CIMName() = default;
    CIMName(const char* name) : _name(name) {}
    CIMName(const String& name) : _name(name) {}
    CIMName(String&& name) : _name(std::move(name)) {}
    // The text made into the name in place.
    explicit CIMName(std::string_view name) : _name(name) {}

    const String& getString() const { return _name; }
    bool isNull() const { return _name.empty(); }
    bool equal(const CIMName& other) const { return String::equalNoCase(_name, other._name); }
    friend bool operator==(const CIMName& a, const CIMName& b) { return a.equal(b); }

private:
    String _name;
};

class CIMNamespaceName {
public:
    CIMNamespaceName() = default;
    CIMNamespaceName(const char* name) : _name(name) {}
    CIMNamespaceName(const String& name) : _name(name) {}
    CIMNamespaceName(String&& name) : _name(std::move(name)) {}

    const String& getString() const { return _name; }
    bool isNull() const { return _name.empty(); }
    friend bool operator==(const CIMNamespaceName& a, const CIMNamespaceName& b) {
        return String::equalNoCase(a._name, b._name);
    }

private:
    String _name;
};

}  // namespace cim
