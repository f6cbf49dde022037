// One named parameter of an extrinsic method call, in or out (DSP0201 PARAMVALUE).
// isTyped: the PARAMTYPE of the value is sent (in) or was received (out).
#pragma once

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
    Boolean isTyped() const { return _isTyped; }

private:
    String _name;
    CIMValue _value;
    Boolean _isTyped = true;
};

}  // namespace cim
