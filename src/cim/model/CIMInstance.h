// SPDX-License-Identifier: Apache-2.0
// A CIM instance: class name, object path and properties in the order they were added.
// A value type.
#pragma once

#include "cim/model/CIMProperty.h"
#include "cim/model/namedMembers.h"

namespace cim {

class CIMInstance {
public:
    CIMInstance() = default;
    explicit CIMInstance(const CIMName& className) : _className(className) {}
    explicit CIMInstance(CIMName&& className) : _className(std::move(className)) {}

    const CIMName& getClassName() const { return _className; }
    const CIMObjectPath& getPath() const { return _path; }
    void setPath(const CIMObjectPath& path) { _path = path; }
    void setPath(CIMObjectPath&& path) { _path = std::move(path); }

    // Throws AlreadyExistsException when a property of that name (without regard to case) is
    // already there.
    CIMInstance& addProperty(const CIMProperty& property);
    CIMInstance& addProperty(CIMProperty&& property);
    // The same for a property made in place from the parts the CIMProperty constructor takes;
    // nothing is moved from them when the name is already there.
    CIMInstance& addProperty(CIMName&& name, CIMValue&& value, Uint32 arraySize, CIMName&& referenceClassName,
                             CIMName&& classOrigin, Boolean propagated);
    // Index of the property, or PEG_NOT_FOUND.
    Uint32 findProperty(const CIMName& name) const;
    // Throws IndexOutOfBoundsException when index >= getPropertyCount().
    const CIMProperty& getProperty(Uint32 index) const;
    Uint32 getPropertyCount() const { return _properties.size(); }
    void removeProperty(Uint32 index);
    // Room for count properties in all, so that adding them does not move the ones already held.
    void reserveProperties(Uint32 count) { _properties.reserve(count); }
    // Gives back the room reserved beyond the properties held.
    void trimProperties() { _properties.shrinkToFit(); }

private:
    CIMName _className;
    CIMObjectPath _path;
    Array<CIMProperty> _properties;
    detail::NameIndex _propertyIndex;
};

}  // namespace cim
