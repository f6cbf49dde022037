#include "cim/model/CIMClass.h"

#include "cim/model/namedMembers.h"

namespace cim {

CIMClass& CIMClass::addProperty(const CIMProperty& property) {
    return addProperty(CIMProperty(property));
}

CIMClass& CIMClass::addProperty(CIMProperty&& property) {
    detail::appendUniquelyNamed(_properties, std::move(property), "property", _className);
    return *this;
}

CIMClass& CIMClass::addMethod(const CIMMethod& method) {
    detail::appendUniquelyNamed(_methods, CIMMethod(method), "method", _className);
    return *this;
}

Uint32 CIMClass::findProperty(const CIMName& name) const {
    return detail::findNamed(_properties, name);
}

Uint32 CIMClass::findMethod(const CIMName& name) const {
    return detail::findNamed(_methods, name);
}

}  // namespace cim
