// SPDX-License-Identifier: Apache-2.0
// A typed CIM value: null, or a scalar or an array of one CIM type; an array may hold null
// elements. A value type.
#pragma once

#include <memory>
#include <type_traits>
#include <variant>

#include "cim/model/Array.h"
#include "cim/model/CIMDateTime.h"
#include "cim/model/CIMObjectPath.h"
#include "cim/model/CIMType.h"

namespace cim {

class CIMValue {
public:
    // A null string.
    CIMValue();
    // A null value of the given type.
    CIMValue(CIMType type, bool isArray);

    CIMValue(Boolean x);
    CIMValue(Uint8 x);
    CIMValue(Sint8 x);
    CIMValue(Uint16 x);
    CIMValue(Sint16 x);
    CIMValue(Uint32 x);
    CIMValue(Sint32 x);
    CIMValue(Uint64 x);
    CIMValue(Sint64 x);
    CIMValue(Real32 x);
    CIMValue(Real64 x);
    CIMValue(Char16 x);
    CIMValue(const String& x);
    CIMValue(String&& x);
    CIMValue(const char* x);
    CIMValue(const CIMDateTime& x);
    CIMValue(CIMDateTime&& x);
    CIMValue(const CIMObjectPath& x);
    CIMValue(CIMObjectPath&& x);
    CIMValue(const Array<Boolean>& x);
    CIMValue(const Array<Uint8>& x);
    CIMValue(Array<Uint8>&& x);
    CIMValue(const Array<Sint8>& x);
    CIMValue(const Array<Uint16>& x);
    CIMValue(const Array<Sint16>& x);
    CIMValue(const Array<Uint32>& x);
    CIMValue(const Array<Sint32>& x);
    CIMValue(const Array<Uint64>& x);
    CIMValue(const Array<Sint64>& x);
    CIMValue(const Array<Real32>& x);
    CIMValue(const Array<Real64>& x);
    CIMValue(const Array<Char16>& x);
    CIMValue(const Array<String>& x);
    CIMValue(Array<String>&& x);
    CIMValue(const Array<CIMDateTime>& x);
    CIMValue(const Array<CIMObjectPath>& x);
    // Arrays moved into place.
    CIMValue(Array<Boolean>&& x);
    CIMValue(Array<Sint8>&& x);
    CIMValue(Array<Uint16>&& x);
    CIMValue(Array<Sint16>&& x);
    CIMValue(Array<Uint32>&& x);
    CIMValue(Array<Sint32>&& x);
    CIMValue(Array<Uint64>&& x);
    CIMValue(Array<Sint64>&& x);
    CIMValue(Array<Real32>&& x);
    CIMValue(Array<Real64>&& x);
    CIMValue(Array<Char16>&& x);
    CIMValue(Array<CIMDateTime>&& x);
    CIMValue(Array<CIMObjectPath>&& x);

    CIMType getType() const { return _type; }
    bool isArray() const { return _isArray; }
    bool isNull() const { return _isNull; }
    // Number of elements of an array value; 0 for a scalar or null value.
    Uint32 getArraySize() const;

    // The null elements of an array value (VALUE.NULL items of VALUE.ARRAY or VALUE.REFARRAY),
    // as ascending positions; empty when there are none. The array keeps a slot for each, holding
    // the type's zero (0, false, empty text, empty path): the typed reads return that zero, so
    // the elements after a null one keep their positions.
    const Array<Uint32>& getNullElements() const { return _nullElements; }
    bool isNullElement(Uint32 index) const;
    // Marks elements of an array value null, setting their slots to the type's zero. Throws
    // TypeMismatchException unless this is a non-null array value, IndexOutOfBoundsException for a
    // position past its end.
    void setNullElements(Array<Uint32> positions);

    // Typed reads. Throw TypeMismatchException when the value holds another type or the other
    // arity (a scalar read of an array). A null value of the right type leaves x as it was
    // (an array reads as empty).
    void get(Boolean& x) const;
    void get(Uint8& x) const;
    void get(Sint8& x) const;
    void get(Uint16& x) const;
    void get(Sint16& x) const;
    void get(Uint32& x) const;
    void get(Sint32& x) const;
    void get(Uint64& x) const;
    void get(Sint64& x) const;
    void get(Real32& x) const;
    void get(Real64& x) const;
    void get(Char16& x) const;
    void get(String& x) const;
    void get(CIMDateTime& x) const;
    void get(CIMObjectPath& x) const;
    void get(Array<Boolean>& x) const;
    void get(Array<Uint8>& x) const;
    void get(Array<Sint8>& x) const;
    void get(Array<Uint16>& x) const;
    void get(Array<Sint16>& x) const;
    void get(Array<Uint32>& x) const;
    void get(Array<Sint32>& x) const;
    void get(Array<Uint64>& x) const;
    void get(Array<Sint64>& x) const;
    void get(Array<Real32>& x) const;
    void get(Array<Real64>& x) const;
    void get(Array<Char16>& x) const;
    void get(Array<String>& x) const;
    void get(Array<CIMDateTime>& x) const;
    void get(Array<CIMObjectPath>& x) const;

    // The text form: integers in decimal, booleans "TRUE"/"FALSE", reals in shortest round-trip
    // form, strings and datetimes as they are, references as CIMObjectPath::toString; array
    // elements separated by ","; a null value or null element is the empty text.
    String toString() const;

    // The held value of type T (a scalar or an Array) without a copy; nullptr when the value is
    // null or holds another type or arity.
    template <class T>
    const T* getPointer() const {
        if (_isNull) return nullptr;
        if constexpr (std::is_same_v<T, CIMObjectPath>) {
            const PathBox* box = std::get_if<PathBox>(&_value);
            return box ? box->get() : nullptr;
        } else {
            return std::get_if<T>(&_value);
        }
    }
    // The same, to change in place; not for a reference, whose path copies share.
    template <class T>
        requires(!std::is_same_v<T, CIMObjectPath>)
    T* getPointer() {
        return _isNull ? nullptr : std::get_if<T>(&_value);
    }

    friend bool operator==(const CIMValue& a, const CIMValue& b);

private:
    // A scalar reference is held out of line (never changed once made, so copies share it): the
    // path is several times the size of every other alternative.
    using PathBox = std::shared_ptr<const CIMObjectPath>;
    using Storage = std::variant<Boolean, Uint8, Sint8, Uint16, Sint16, Uint32, Sint32, Uint64, Sint64, Real32,
                                 Real64, Char16, String, CIMDateTime, PathBox, Array<Boolean>,
                                 Array<Uint8>, Array<Sint8>, Array<Uint16>, Array<Sint16>, Array<Uint32>,
                                 Array<Sint32>, Array<Uint64>, Array<Sint64>, Array<Real32>, Array<Real64>,
                                 Array<Char16>, Array<String>, Array<CIMDateTime>, Array<CIMObjectPath>>;
    CIMType _type = CIMTYPE_STRING;
    bool _isArray = false;
    bool _isNull = true;
    Storage _value;
    Array<Uint32> _nullElements;
};

}  // namespace cim
