// SPDX-License-Identifier: Apache-2.0
// The path of a CIM class or instance: host, namespace, class name and key bindings (DSP0201
// INSTANCEPATH / LOCALINSTANCEPATH / INSTANCENAME). A value type; the default path is empty and
// stands for "not found".
#pragma once

#include "cim/model/Array.h"
#include "cim/model/CIMName.h"

namespace cim {

class CIMObjectPath;

// One key of an instance name. The value is kept as text, as it travels in KEYVALUE; a
// reference-valued key keeps the text form of the path it refers to.
class CIMKeyBinding {
public:
    enum Type { BOOLEAN, STRING, NUMERIC, REFERENCE };

    CIMKeyBinding() = default;
    CIMKeyBinding(const CIMName& name, const String& value, Type type)
        : _name(name), _value(value), _type(type) {}
    CIMKeyBinding(CIMName&& name, String&& value, Type type)
        : _name(std::move(name)), _value(std::move(value)), _type(type) {}
    CIMKeyBinding(const CIMName& name, const CIMObjectPath& reference);

    const CIMName& getName() const { return _name; }
    const String& getValue() const { return _value; }
    Type getType() const { return _type; }

    friend bool operator==(const CIMKeyBinding& a, const CIMKeyBinding& b) {
        return a._name == b._name && a._value == b._value && a._type == b._type;
    }

private:
    CIMName _name;
    String _value;
    Type _type = STRING;
};

class CIMObjectPath {
public:
    CIMObjectPath() = default;
    CIMObjectPath(const String& host, const CIMNamespaceName& nameSpace, const CIMName& className,
                  const Array<CIMKeyBinding>& keyBindings = Array<CIMKeyBinding>())
        : _host(host), _nameSpace(nameSpace), _className(className), _keyBindings(keyBindings) {}

    const String& getHost() const { return _host; }
    const CIMNamespaceName& getNameSpace() const { return _nameSpace; }
    const CIMName& getClassName() const { return _className; }
    const Array<CIMKeyBinding>& getKeyBindings() const { return _keyBindings; }
    void setHost(const String& host) { _host = host; }
    void setNameSpace(const CIMNamespaceName& nameSpace) { _nameSpace = nameSpace; }
    void setClassName(const CIMName& className) { _className = className; }
    void setClassName(CIMName&& className) { _className = std::move(className); }
    void setHost(String&& host) { _host = std::move(host); }
    void setNameSpace(CIMNamespaceName&& nameSpace) { _nameSpace = std::move(nameSpace); }
    void setKeyBindings(const Array<CIMKeyBinding>& keyBindings) { _keyBindings = keyBindings; }
    void setKeyBindings(Array<CIMKeyBinding>&& keyBindings) { _keyBindings = std::move(keyBindings); }

    // "//host/namespace:Class.key1=\"text\",key2=42"; the host part only when there is a host, the
    // namespace part only when there is a namespace. Key values appear as given (string values
    // in double quotes, with '"' and '\' escaped by '\'), in the order held.
    String toString() const;
    // Same host, namespace and class (without regard to case) and the same keys in any order.
    bool identical(const CIMObjectPath& other) const;

private:
    String _host;
    CIMNamespaceName _nameSpace;
    CIMName _className;
    Array<CIMKeyBinding> _keyBindings;
};

}  // namespace cim
