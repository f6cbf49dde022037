// SPDX-License-Identifier: Apache-2.0
#include "cim/model/CIMValue.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "cim/Exception.h"

namespace cim {

namespace {

template <class T>
struct TypeOf;
#define CIM_TYPE_OF(T, TYPE)                  \
    template <>                               \
    struct TypeOf<T> {                        \
        static constexpr CIMType type = TYPE; \
    };                                        \
    template <>                               \
    struct TypeOf<Array<T>> {                 \
        static constexpr CIMType type = TYPE; \
    };
CIM_TYPE_OF(Boolean, CIMTYPE_BOOLEAN)
CIM_TYPE_OF(Uint8, CIMTYPE_UINT8)
CIM_TYPE_OF(Sint8, CIMTYPE_SINT8)
CIM_TYPE_OF(Uint16, CIMTYPE_UINT16)
CIM_TYPE_OF(Sint16, CIMTYPE_SINT16)
CIM_TYPE_OF(Uint32, CIMTYPE_UINT32)
CIM_TYPE_OF(Sint32, CIMTYPE_SINT32)
CIM_TYPE_OF(Uint64, CIMTYPE_UINT64)
CIM_TYPE_OF(Sint64, CIMTYPE_SINT64)
CIM_TYPE_OF(Real32, CIMTYPE_REAL32)
CIM_TYPE_OF(Real64, CIMTYPE_REAL64)
CIM_TYPE_OF(Char16, CIMTYPE_CHAR16)
CIM_TYPE_OF(String, CIMTYPE_STRING)
CIM_TYPE_OF(CIMDateTime, CIMTYPE_DATETIME)
CIM_TYPE_OF(CIMObjectPath, CIMTYPE_REFERENCE)
#undef CIM_TYPE_OF

template <class T>
struct IsArray : std::false_type {};
template <class T>
struct IsArray<Array<T>> : std::true_type {};

std::string typeText(CIMType type, bool isArray) {
    std::string text = cimTypeToString(type);
    if (isArray) text += "[]";
    return text;
}

void appendChar16(std::string& out, Char16 c) {
    // One UTF-16 code unit as UTF-8; a lone surrogate has no UTF-8 form and becomes U+FFFD.
    char32_t cp = (c >= 0xD800 && c <= 0xDFFF) ? 0xFFFD : c;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

template <class T>
void appendText(std::string& out, const T& x) {
    if constexpr (std::is_same_v<T, Boolean>) {
        out += x ? "TRUE" : "FALSE";
    } else if constexpr (std::is_same_v<T, Char16>) {
        appendChar16(out, x);
    } else if constexpr (std::is_arithmetic_v<T>) {
        char buffer[64];
        auto result = std::to_chars(buffer, buffer + sizeof(buffer), x);
        out.append(buffer, result.ptr);
    } else if constexpr (std::is_same_v<T, String>) {
        out += x.str();
    } else {
        out += x.toString().str();
    }
}

}  // namespace

CIMValue::CIMValue() = default;

CIMValue::CIMValue(CIMType type, bool isArray) : _type(type), _isArray(isArray), _isNull(true) {}

#define CIM_VALUE_CTOR(T)                                                                           \
    CIMValue::CIMValue(T x) : _type(TypeOf<T>::type), _isArray(false), _isNull(false), _value(x) {} \
    CIMValue::CIMValue(const Array<T>& x)                                                           \
        : _type(TypeOf<T>::type), _isArray(true), _isNull(false), _value(x) {}
CIM_VALUE_CTOR(Boolean)
CIM_VALUE_CTOR(Uint8)
CIM_VALUE_CTOR(Sint8)
CIM_VALUE_CTOR(Uint16)
CIM_VALUE_CTOR(Sint16)
CIM_VALUE_CTOR(Uint32)
CIM_VALUE_CTOR(Sint32)
CIM_VALUE_CTOR(Uint64)
CIM_VALUE_CTOR(Sint64)
CIM_VALUE_CTOR(Real32)
CIM_VALUE_CTOR(Real64)
CIM_VALUE_CTOR(Char16)
#undef CIM_VALUE_CTOR

CIMValue::CIMValue(const String& x) : _type(CIMTYPE_STRING), _isArray(false), _isNull(false), _value(x) {}
CIMValue::CIMValue(String&& x)
    : _type(CIMTYPE_STRING), _isArray(false), _isNull(false), _value(std::move(x)) {}
CIMValue::CIMValue(const char* x) : CIMValue(String(x)) {}
CIMValue::CIMValue(Array<Uint8>&& x)
    : _type(CIMTYPE_UINT8), _isArray(true), _isNull(false), _value(std::move(x)) {}
CIMValue::CIMValue(Array<String>&& x)
    : _type(CIMTYPE_STRING), _isArray(true), _isNull(false), _value(std::move(x)) {}
CIMValue::CIMValue(const CIMDateTime& x)
    : _type(CIMTYPE_DATETIME), _isArray(false), _isNull(false), _value(x) {}
CIMValue::CIMValue(const CIMObjectPath& x)
    : _type(CIMTYPE_REFERENCE), _isArray(false), _isNull(false), _value(std::make_shared<const CIMObjectPath>(x)) {}
CIMValue::CIMValue(const Array<String>& x)
    : _type(CIMTYPE_STRING), _isArray(true), _isNull(false), _value(x) {}
CIMValue::CIMValue(const Array<CIMDateTime>& x)
    : _type(CIMTYPE_DATETIME), _isArray(true), _isNull(false), _value(x) {}
CIMValue::CIMValue(const Array<CIMObjectPath>& x)
    : _type(CIMTYPE_REFERENCE), _isArray(true), _isNull(false), _value(x) {}
CIMValue::CIMValue(CIMDateTime&& x)
    : _type(CIMTYPE_DATETIME), _isArray(false), _isNull(false), _value(std::move(x)) {}
CIMValue::CIMValue(CIMObjectPath&& x)
    : _type(CIMTYPE_REFERENCE), _isArray(false), _isNull(false),
      _value(std::make_shared<const CIMObjectPath>(std::move(x))) {}

#define CIM_VALUE_MOVE_ARRAY(T)      \
    CIMValue::CIMValue(Array<T>&& x) \
        : _type(TypeOf<T>::type), _isArray(true), _isNull(false), _value(std::move(x)) {}
CIM_VALUE_MOVE_ARRAY(Boolean)
CIM_VALUE_MOVE_ARRAY(Sint8)
CIM_VALUE_MOVE_ARRAY(Uint16)
CIM_VALUE_MOVE_ARRAY(Sint16)
CIM_VALUE_MOVE_ARRAY(Uint32)
CIM_VALUE_MOVE_ARRAY(Sint32)
CIM_VALUE_MOVE_ARRAY(Uint64)
CIM_VALUE_MOVE_ARRAY(Sint64)
CIM_VALUE_MOVE_ARRAY(Real32)
CIM_VALUE_MOVE_ARRAY(Real64)
CIM_VALUE_MOVE_ARRAY(Char16)
CIM_VALUE_MOVE_ARRAY(CIMDateTime)
CIM_VALUE_MOVE_ARRAY(CIMObjectPath)
#undef CIM_VALUE_MOVE_ARRAY

Uint32 CIMValue::getArraySize() const {
    if (!_isArray || _isNull) return 0;
    return std::visit(
        [](const auto& v) -> Uint32 {
            using V = std::decay_t<decltype(v)>;
            if constexpr (IsArray<V>::value) {
                return v.size();
            } else {
                return 0;
            }
        },
        _value);
}

namespace {

template <class T, class Storage>
void typedGet(CIMType type, bool isArray, bool isNull, const Storage& value, T& x) {
    constexpr bool wantArray = IsArray<T>::value;
    if (type != TypeOf<T>::type || isArray != wantArray) {
        throw TypeMismatchException("TypeMismatchException: expected " +
                                    typeText(TypeOf<T>::type, wantArray) + ", found " +
                                    typeText(type, isArray));
    }
    if (isNull) {
        if constexpr (wantArray) x.clear();
        return;
    }
    if constexpr (std::is_same_v<T, CIMObjectPath>) {
        x = *std::get<std::shared_ptr<const CIMObjectPath>>(value);
    } else {
        x = std::get<T>(value);
    }
}

}  // namespace

#define CIM_VALUE_GET(T)                               \
    void CIMValue::get(T& x) const {                   \
        typedGet(_type, _isArray, _isNull, _value, x); \
    }                                                  \
    void CIMValue::get(Array<T>& x) const {            \
        typedGet(_type, _isArray, _isNull, _value, x); \
    }
CIM_VALUE_GET(Boolean)
CIM_VALUE_GET(Uint8)
CIM_VALUE_GET(Sint8)
CIM_VALUE_GET(Uint16)
CIM_VALUE_GET(Sint16)
CIM_VALUE_GET(Uint32)
CIM_VALUE_GET(Sint32)
CIM_VALUE_GET(Uint64)
CIM_VALUE_GET(Sint64)
CIM_VALUE_GET(Real32)
CIM_VALUE_GET(Real64)
CIM_VALUE_GET(Char16)
CIM_VALUE_GET(String)
CIM_VALUE_GET(CIMDateTime)
CIM_VALUE_GET(CIMObjectPath)
#undef CIM_VALUE_GET

bool CIMValue::isNullElement(Uint32 index) const {
    const std::vector<Uint32>& nulls = _nullElements.items();
    return std::binary_search(nulls.begin(), nulls.end(), index);
}

void CIMValue::setNullElements(Array<Uint32> positions) {
    if (_isNull || !_isArray) {
        throw TypeMismatchException("TypeMismatchException: null elements need a non-null array value, not " +
                                    typeText(_type, _isArray) + (_isNull ? " (null)" : ""));
    }
    Uint32 size = getArraySize();
    std::vector<Uint32> sorted = positions.items();
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    if (!sorted.empty() && sorted.back() >= size) throwIndexOutOfBounds(sorted.back(), size);
    std::visit(
        [&sorted](auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (IsArray<V>::value) {
                // Through iterators: Array<Boolean> keeps its bits packed.
                using Item = std::decay_t<decltype(*std::as_const(v).begin())>;
                for (Uint32 at : sorted) *(v.begin() + at) = Item{};
            }
        },
        _value);
    _nullElements = Array<Uint32>(std::move(sorted));
}

String CIMValue::toString() const {
    if (_isNull) return String();
    std::string out;
    std::visit(
        [this, &out](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (IsArray<V>::value) {
                const std::vector<Uint32>& nulls = _nullElements.items();
                std::size_t nextNull = 0;
                Uint32 i = 0;
                for (const auto& item : v) {
                    if (i != 0) out += ',';
                    if (nextNull < nulls.size() && nulls[nextNull] == i) {
                        ++nextNull;
                    } else {
                        appendText(out, item);
                    }
                    ++i;
                }
            } else if constexpr (std::is_same_v<V, std::shared_ptr<const CIMObjectPath>>) {
                appendText(out, *v);
            } else {
                appendText(out, v);
            }
        },
        _value);
    return String(std::move(out));
}

namespace {

bool sameValue(const std::shared_ptr<const CIMObjectPath>& a, const std::shared_ptr<const CIMObjectPath>& b) {
    return a->identical(*b);
}
template <class T>
bool sameValue(const T& a, const T& b) {
    return a == b;
}
bool sameValue(const Array<CIMObjectPath>& a, const Array<CIMObjectPath>& b) {
    if (a.size() != b.size()) return false;
    for (Uint32 i = 0; i < a.size(); ++i) {
        if (!a[i].identical(b[i])) return false;
    }
    return true;
}

}  // namespace

bool operator==(const CIMValue& a, const CIMValue& b) {
    if (a._type != b._type || a._isArray != b._isArray || a._isNull != b._isNull) return false;
    if (a._isNull) return true;
    if (a._value.index() != b._value.index() || !(a._nullElements == b._nullElements)) return false;
    return std::visit(
        [&b](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            return sameValue(v, std::get<V>(b._value));
        },
        a._value);
}

}  // namespace cim
