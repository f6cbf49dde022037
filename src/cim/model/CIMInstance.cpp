// SPDX-License-Identifier: Apache-2.0
#include "cim/model/CIMInstance.h"

namespace cim {

CIMInstance& CIMInstance::addProperty(const CIMProperty& property) {
    return addProperty(CIMProperty(property));
}

CIMInstance& CIMInstance::addProperty(CIMProperty&& property) {
    detail::appendUniquelyNamed(_properties, _propertyIndex, std::move(property), "property", _className);
    return *this;
}

CIMInstance& CIMInstance::addProperty(CIMName&& name, CIMValue&& value, Uint32 arraySize,
                                      CIMName&& referenceClassName, CIMName&& classOrigin,
                                      Boolean propagated) {
    detail::emplaceUniquelyNamed(_properties, _propertyIndex, "property", _className, name, std::move(name),
                                 std::move(value), arraySize, std::move(referenceClassName),
                                 std::move(classOrigin), propagated);
    return *this;
}

Uint32 CIMInstance::findProperty(const CIMName& name) const {
    return _propertyIndex.find(_properties, name);
}

const CIMProperty& CIMInstance::getProperty(Uint32 index) const {
    return _properties[index];
}

void CIMInstance::removeProperty(Uint32 index) {
    if (index >= _properties.size()) throwIndexOutOfBounds(index, _properties.size());
    std::vector<CIMProperty> rest;
    rest.reserve(_properties.size() - 1);
    for (Uint32 i = 0; i < _properties.size(); ++i) {
        if (i != index) rest.push_back(_properties[i]);
    }
    _properties = Array<CIMProperty>(std::move(rest));
    _propertyIndex.rebuild(_properties);
}

}  // namespace cim
