#include "cim/model/CIMInstance.h"

#include "cim/Exception.h"

namespace cim {

CIMInstance& CIMInstance::addProperty(const CIMProperty& property) {
    return addProperty(CIMProperty(property));
}

CIMInstance& CIMInstance::addProperty(CIMProperty&& property) {
    if (findProperty(property.getName()) != PEG_NOT_FOUND) {
        throw AlreadyExistsException("AlreadyExistsException: property " +
                                     property.getName().getString().str() + " of " +
                                     _className.getString().str());
    }
    _properties.append(std::move(property));
    return *this;
}

Uint32 CIMInstance::findProperty(const CIMName& name) const {
    for (Uint32 i = 0; i < _properties.size(); ++i) {
        if (_properties[i].getName() == name) return i;
    }
    return PEG_NOT_FOUND;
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
}

}  // namespace cim
