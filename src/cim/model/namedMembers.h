// SPDX-License-Identifier: Apache-2.0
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
// Empty (no memory) while the members are few enough that a scan is cheaper. Each slot keeps the
// name's hash beside the position, so that growing the table hashes no name again and a probe
// compares names only when their hashes agree.
class NameIndex {
public:
    static constexpr Uint32 SCAN_LIMIT = 16;

    template <class Member>
    Uint32 find(const Array<Member>& members, const CIMName& name) const {
        if (_slots.empty()) return scan(members, name);
        return find(members, name, hashOf(name));
    }

    // Appends member to members unless one of that name is there; returns false when one is.
    template <class Member>
    bool appendUnique(Array<Member>& members, Member&& member) {
        return emplaceUnique(members, member.getName(), std::forward<Member>(member));
    }

    // The same for a member made in place from parts, which are used only when name is new; name
    // is the name the member will have.
    template <class Member, class... Parts>
    bool emplaceUnique(Array<Member>& members, const CIMName& name, Parts&&... parts) {
        if (_slots.empty()) {
            if (scan(members, name) != PEG_NOT_FOUND) return false;
            members.emplace(std::forward<Parts>(parts)...);
            if (members.size() > SCAN_LIMIT) rebuild(members);
            return true;
        }
        Uint32 hash = hashOf(name);
        if (find(members, name, hash) != PEG_NOT_FOUND) return false;
        members.emplace(std::forward<Parts>(parts)...);
        // At most half the slots in use keeps the probe runs short.
        if (std::size_t(members.size()) * 2 > _slots.size()) {
            grow();
        } else {
            place(members.size() - 1, hash);
        }
        return true;
    }

    // Indexes members afresh (after a removal).
    template <class Member>
    void rebuild(const Array<Member>& members) {
        _slots.clear();
        Uint32 count = members.size();
        if (count <= SCAN_LIMIT) return;
        _slots.assign(tableSize(count), Slot{});
        for (Uint32 i = 0; i < count; ++i) place(i, hashOf(members[i].getName()));
    }

private:
    struct Slot {
        Uint32 at = PEG_NOT_FOUND;
        Uint32 hash = 0;
    };

    // 32 bits of the keyed hash: the low ones choose the slot, all of them are kept to compare.
    static Uint32 hashOf(const CIMName& name) {
        Uint64 h = hashNameNoCase(name.getString());
        return static_cast<Uint32>(h ^ (h >> 32));
    }

    static std::size_t tableSize(Uint32 count) {
        std::size_t size = 64;
        while (size < std::size_t(count) * 4) size *= 2;
        return size;
    }

    template <class Member>
    static Uint32 scan(const Array<Member>& members, const CIMName& name) {
        for (Uint32 i = 0; i < members.size(); ++i) {
            if (members[i].getName() == name) return i;
        }
        return PEG_NOT_FOUND;
    }

    template <class Member>
    Uint32 find(const Array<Member>& members, const CIMName& name, Uint32 hash) const {
        std::size_t mask = _slots.size() - 1;
        for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
            const Slot& slot = _slots[s];
            if (slot.at == PEG_NOT_FOUND) return PEG_NOT_FOUND;
            if (slot.hash == hash && members[slot.at].getName() == name) return slot.at;
        }
    }

    // Doubles the table (or more), placing every member again from the hashes kept in the slots.
    void grow() {
        std::vector<Slot> old = std::move(_slots);
        Uint32 count = 0;
        for (const Slot& slot : old) count += slot.at != PEG_NOT_FOUND;
        _slots.assign(tableSize(count + 1), Slot{});
        std::size_t mask = _slots.size() - 1;
        for (const Slot& slot : old) {
            if (slot.at == PEG_NOT_FOUND) continue;
            std::size_t s = slot.hash & mask;
            while (_slots[s].at != PEG_NOT_FOUND) s = (s + 1) & mask;
            _slots[s] = slot;
        }
    }

    void place(Uint32 at, Uint32 hash) {
        std::size_t mask = _slots.size() - 1;
        std::size_t s = hash & mask;
        while (_slots[s].at != PEG_NOT_FOUND) s = (s + 1) & mask;
        _slots[s] = Slot{at, hash};
    }

    std::vector<Slot> _slots;
};

[[noreturn]] void throwAlreadyExists(const char* kind, const CIMName& name, const CIMName& owner);

// Throws AlreadyExistsException when a member of that name is already there.
template <class Member>
void appendUniquelyNamed(Array<Member>& members, NameIndex& index, Member&& member, const char* kind,
                         const CIMName& owner) {
    if (!index.appendUnique(members, std::forward<Member>(member)))
        throwAlreadyExists(kind, member.getName(), owner);
}

// The same for a member made in place from parts, named name (one of the parts).
template <class Member, class... Parts>
void emplaceUniquelyNamed(Array<Member>& members, NameIndex& index, const char* kind, const CIMName& owner,
                          const CIMName& name, Parts&&... parts) {
    if (!index.emplaceUnique(members, name, std::forward<Parts>(parts)...))
        throwAlreadyExists(kind, name, owner);
}

}  // namespace cim::detail
