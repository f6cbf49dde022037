// The lookups and the no-duplicates rule that instances and classes share for their named members
// (properties, methods): names compare without regard to case, the first match wins.
//
// Members stay in the order they were added; beside them, a NameIndex maps each name to its
// position once there are more than a few, so that adding n members and looking them up costs
// about n steps, not n * n (an answer may carry tens of thousands of properties).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cim/Exception.h"
#include "cim/model/Array.h"
#include "cim/model/CIMName.h"

namespace cim::detail {

// Hash of a name with ASCII letters folded to lower case, keyed with a secret chosen once per
// process, so that a peer cannot choose names that all land in one slot.
Uint64 hashNameNoCase(const String& name);

// Open-addressed table of positions into an ordered member array, kept by the owner beside it.
// Empty (no memory) while the members are few enough that a scan is cheaper.
class NameIndex {
  public:
    static constexpr Uint32 SCAN_LIMIT = 16;

    template <class Member>
    Uint32 find(const Array<Member>& members, const CIMName& name) const {
        if (_slots.empty()) {
            for (Uint32 i = 0; i < members.size(); ++i) {
                if (members[i].getName() == name) return i;
            }
            return PEG_NOT_FOUND;
        }
        std::size_t mask = _slots.size() - 1;
        for (std::size_t s = hashNameNoCase(name.getString()) & mask;; s = (s + 1) & mask) {
            Uint32 at = _slots[s];
            if (at == PEG_NOT_FOUND) return PEG_NOT_FOUND;
            if (members[at].getName() == name) return at;
        }
    }

    // Records the last member of members, just appended.
    template <class Member>
    void added(const Array<Member>& members) {
        Uint32 count = members.size();
        if (count <= SCAN_LIMIT) return;
        // At most half the slots in use keeps the probe runs short.
        if (std::size_t(count) * 2 > _slots.size()) {
            rebuild(members);
        } else {
            place(members, count - 1);
        }
    }

    // Indexes members afresh (after a removal, or to grow the table).
    template <class Member>
    void rebuild(const Array<Member>& members) {
        _slots.clear();
        Uint32 count = members.size();
        if (count <= SCAN_LIMIT) return;
        std::size_t size = 64;
        while (size < std::size_t(count) * 4) size *= 2;
        _slots.assign(size, PEG_NOT_FOUND);
        for (Uint32 i = 0; i < count; ++i) place(members, i);
    }

  private:
    template <class Member>
    void place(const Array<Member>& members, Uint32 at) {
        std::size_t mask = _slots.size() - 1;
        std::size_t s = hashNameNoCase(members[at].getName().getString()) & mask;
        while (_slots[s] != PEG_NOT_FOUND) s = (s + 1) & mask;
        _slots[s] = at;
    }

    std::vector<Uint32> _slots;
};

// Throws AlreadyExistsException when a member of that name is already there.
template <class Member>
void appendUniquelyNamed(Array<Member>& members, NameIndex& index, Member&& member, const char* kind,
                         const CIMName& owner) {
    if (index.find(members, member.getName()) != PEG_NOT_FOUND) {
        throw AlreadyExistsException(std::string("AlreadyExistsException: ") + kind + " " +
                                     member.getName().getString().str() + " of " + owner.getString().str());
    }
    members.append(std::forward<Member>(member));
    index.added(members);
}

}  // namespace cim::detail
