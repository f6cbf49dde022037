// SPDX-License-Identifier: Apache-2.0
#include "cim/model/CIMClass.h"

namespace cim {

CIMClass& CIMClass::addProperty(const CIMProperty& property) {
    return addProperty(CIMProperty(property));
}

CIMClass& CIMClass::addProperty(CIMProperty&& property) {
    detail::appendUniquelyNamed(_properties, _propertyIndex, std::move(property), "property", _className);
    return *this;
}

CIMClass& CIMClass::addMethod(const CIMMethod& method) {
    detail::appendUniquelyNamed(_methods, _methodIndex, CIMMethod(method), "method", _className);
    return *this;
}

Uint32 CIMClass::findProperty(const CIMName& name) const {
    return _propertyIndex.find(_properties, name);
}

Uint32 CIMClass::findMethod(const CIMName& name) const {
    return _methodIndex.find(_methods, name);
}

}  // namespace cim
