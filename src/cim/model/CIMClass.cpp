#include "cim/model/CIMClass.h"

#include "cim/Exception.h"

namespace cim {

CIMClass& CIMClass::addProperty(const CIMProperty& property) {
    return addProperty(CIMProperty(property));
}

CIMClass& CIMClass::addProperty(CIMProperty&& property) {
    if (findProperty(property.getName()) != PEG_NOT_FOUND) {
        throw AlreadyExistsException("AlreadyExistsException: property " +
                                     property.getName().getString().str() + " of " +
                                     _className.getString().str());
    }
    _properties.append(std::move(property));
    return *this;
}

CIMClass& CIMClass::addMethod(const CIMMethod& method) {
    if (findMethod(method.getName()) != PEG_NOT_FOUND) {
        throw AlreadyExistsException("AlreadyExistsException: method " + method.getName().getString().str() +
                                     " of " + _className.getString().str());
    }
    _methods.append(method);
    return *this;
}

Uint32 CIMClass::findProperty(const CIMName& name) const {
    for (Uint32 i = 0; i < _properties.size(); ++i) {
        if (_properties[i].getName() == name) return i;
    }
    return PEG_NOT_FOUND;
}

Uint32 CIMClass::findMethod(const CIMName& name) const {
    for (Uint32 i = 0; i < _methods.size(); ++i) {
        if (_methods[i].getName() == name) return i;
    }
    return PEG_NOT_FOUND;
}

}  // namespace cim
