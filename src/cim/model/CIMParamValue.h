// SPDX-License-Identifier: Apache-2.0
// One named parameter of an extrinsic method call, in or out (DSP0201 PARAMVALUE).
// isTyped: the PARAMTYPE of the value is sent (in) or was received (out).
// An output parameter may carry a whole object (CLASS, INSTANCE or VALUE.NAMEDINSTANCE) instead of
// a value: getValue() is then a null value and getInstance() or getClass() gives the object.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "cim/model/CIMClass.h"
#include "cim/model/CIMInstance.h"
#include "cim/model/CIMValue.h"

namespace cim {

class CIMParamValue {
public:
    CIMParamValue() = default;
    CIMParamValue(const String& parameterName, const CIMValue& value, Boolean isTyped = true)
        : _name(parameterName), _value(value), _isTyped(isTyped) {}
    CIMParamValue(const String& parameterName, CIMValue&& value, Boolean isTyped = true)
        : _name(parameterName), _value(std::move(value)), _isTyped(isTyped) {}

    const String& getParameterName() const { return _name; }
    const CIMValue& getValue() const { return _value; }
    CIMValue& getValue() { return _value; }
    Boolean isTyped() const { return _isTyped; }

    // The object the parameter carries, or nullptr; valid while this parameter lives.
    const CIMInstance* getInstance() const { return _instance.get(); }
    const CIMClass* getClass() const { return _class.get(); }
    void setInstance(CIMInstance instance) { _instance = std::make_shared<const CIMInstance>(std::move(instance)); }
    void setClass(CIMClass cls) { _class = std::make_shared<const CIMClass>(std::move(cls)); }

private:
    String _name;
    CIMValue _value;
    Boolean _isTyped = true;
    // Shared between copies: the objects are never changed once set.
    std::shared_ptr<const CIMInstance> _instance;
    std::shared_ptr<const CIMClass> _class;
};

// A string in-parameter whose text its producer writes straight into the request, rather than
// handing it over in a CIMValue first: length characters, which write(dest) puts at dest (exactly
// length of them). It goes out as a typed string PARAMVALUE, like CIMParamValue(name,
// CIMValue(String(text)), true), the same bytes on the wire. For a large text made on the fly (the
// base64 of a relayed command) this saves the text's own buffer and its copy into the request.
struct CIMParamText {
    String name;
    std::size_t length = 0;
    std::function<void(char* dest)> write;
};

}  // namespace cim
