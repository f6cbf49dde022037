// The lookups and the no-duplicates rule that instances and classes share for their named members
// (properties, methods): names compare without regard to case, the first match wins.
#pragma once

#include <string>
#include <utility>

#include "cim/Exception.h"
#include "cim/model/Array.h"
#include "cim/model/CIMName.h"

namespace cim::detail {

template <class Member>
Uint32 findNamed(const Array<Member>& members, const CIMName& name) {
    for (Uint32 i = 0; i < members.size(); ++i) {
        if (members[i].getName() == name) return i;
    }
    return PEG_NOT_FOUND;
}

// Throws AlreadyExistsException when a member of that name is already there.
template <class Member>
void appendUniquelyNamed(Array<Member>& members, Member&& member, const char* kind, const CIMName& owner) {
    if (findNamed(members, member.getName()) != PEG_NOT_FOUND) {
        throw AlreadyExistsException(std::string("AlreadyExistsException: ") + kind + " " +
                                     member.getName().getString().str() + " of " + owner.getString().str());
    }
    members.append(std::forward<Member>(member));
}

}  // namespace cim::detail
