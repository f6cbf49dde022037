// SPDX-License-Identifier: Apache-2.0
// A named, typed property of an instance or class (DSP0201 PROPERTY, PROPERTY.ARRAY,
// PROPERTY.REFERENCE). A value type.
#pragma once

#include "cim/model/CIMValue.h"

namespace cim {

class CIMProperty {
public:
    CIMProperty() = default;
    // referenceClassName: for a reference property, the class it refers to (empty otherwise).
    CIMProperty(const CIMName& name, const CIMValue& value, Uint32 arraySize = 0,
                const CIMName& referenceClassName = CIMName(), const CIMName& classOrigin = CIMName(),
                Boolean propagated = false)
        : _name(name), _value(value), _arraySize(arraySize), _referenceClassName(referenceClassName),
          _classOrigin(classOrigin), _propagated(propagated) {}
    CIMProperty(CIMName&& name, CIMValue&& value, Uint32 arraySize, CIMName&& referenceClassName,
                CIMName&& classOrigin, Boolean propagated)
        : _name(std::move(name)), _value(std::move(value)), _arraySize(arraySize),
          _referenceClassName(std::move(referenceClassName)), _classOrigin(std::move(classOrigin)),
          _propagated(propagated) {}

    const CIMName& getName() const { return _name; }
    const CIMValue& getValue() const { return _value; }
    CIMType getType() const { return _value.getType(); }
    bool isArray() const { return _value.isArray(); }
    Uint32 getArraySize() const { return _arraySize; }
    const CIMName& getReferenceClassName() const { return _referenceClassName; }
    const CIMName& getClassOrigin() const { return _classOrigin; }
    Boolean getPropagated() const { return _propagated; }
    void setValue(const CIMValue& value) { _value = value; }
    void setValue(CIMValue&& value) { _value = std::move(value); }

private:
    CIMName _name;
    CIMValue _value;
    Uint32 _arraySize = 0;
    CIMName _referenceClassName;
    CIMName _classOrigin;
    Boolean _propagated = false;
};

}  // namespace cim
