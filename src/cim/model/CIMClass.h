// SPDX-License-Identifier: Apache-2.0
// A CIM class as GetClass returns it: name, superclass, properties and methods with their
// parameters. Qualifiers are read and dropped. A value type.
#pragma once

#include "cim/model/CIMProperty.h"
#include "cim/model/namedMembers.h"

namespace cim {

class CIMParameter {
public:
    CIMParameter() = default;
    CIMParameter(const CIMName& name, CIMType type, bool isArray = false,
                 const CIMName& referenceClassName = CIMName())
        : _name(name), _type(type), _isArray(isArray), _referenceClassName(referenceClassName) {}

    const CIMName& getName() const { return _name; }
    CIMType getType() const { return _type; }
    bool isArray() const { return _isArray; }
    const CIMName& getReferenceClassName() const { return _referenceClassName; }

private:
    CIMName _name;
    CIMType _type = CIMTYPE_STRING;
    bool _isArray = false;
    CIMName _referenceClassName;
};

class CIMMethod {
public:
    CIMMethod() = default;
    CIMMethod(const CIMName& name, CIMType returnType) : _name(name), _returnType(returnType) {}

    const CIMName& getName() const { return _name; }
    CIMType getType() const { return _returnType; }
    void addParameter(const CIMParameter& parameter) { _parameters.append(parameter); }
    Uint32 getParameterCount() const { return _parameters.size(); }
    const CIMParameter& getParameter(Uint32 index) const { return _parameters[index]; }

private:
    CIMName _name;
    CIMType _returnType = CIMTYPE_UINT32;
    Array<CIMParameter> _parameters;
};

class CIMClass {
public:
    CIMClass() = default;
    explicit CIMClass(const CIMName& className, const CIMName& superClassName = CIMName())
        : _className(className), _superClassName(superClassName) {}

    const CIMName& getClassName() const { return _className; }
    const CIMName& getSuperClassName() const { return _superClassName; }

    // Throw AlreadyExistsException for a second member of the same name.
    CIMClass& addProperty(const CIMProperty& property);
    CIMClass& addProperty(CIMProperty&& property);
    CIMClass& addMethod(const CIMMethod& method);
    // Index, or PEG_NOT_FOUND. Names compare without regard to case.
    Uint32 findProperty(const CIMName& name) const;
    Uint32 findMethod(const CIMName& name) const;
    // Throw IndexOutOfBoundsException for an index past the end.
    const CIMProperty& getProperty(Uint32 index) const { return _properties[index]; }
    const CIMMethod& getMethod(Uint32 index) const { return _methods[index]; }
    Uint32 getPropertyCount() const { return _properties.size(); }
    Uint32 getMethodCount() const { return _methods.size(); }

private:
    CIMName _className;
    CIMName _superClassName;
    Array<CIMProperty> _properties;
    Array<CIMMethod> _methods;
    detail::NameIndex _propertyIndex;
    detail::NameIndex _methodIndex;
};

}  // namespace cim
