// SPDX-License-Identifier: Apache-2.0
// The PropertyList argument of an operation: null (all properties, the default) or a list of
// names (possibly empty: no properties).
#pragma once

#include "cim/model/Array.h"
#include "cim/model/CIMName.h"

namespace cim {

class CIMPropertyList {
public:
    CIMPropertyList() = default;
    explicit CIMPropertyList(const Array<CIMName>& names) : _isNull(false), _names(names) {}

    bool isNull() const { return _isNull; }
    const Array<CIMName>& getNames() const { return _names; }

private:
    bool _isNull = true;
    Array<CIMName> _names;
};

}  // namespace cim
