// SPDX-License-Identifier: Apache-2.0
// Builds an alert indication from the input (property names from the listener's set, in any case,
// plus a few it ignores; every CIM type, scalar or array, null or not; values from the bytes) and
// maps it onto a zeroed record of exactly its size on the heap, so that ASan sees any write past
// it. Aborts when anything but a cim::Exception escapes, when a byte the mapping never fills is
// not zero, or when a text field has no NUL inside it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cim/Exception.h"
#include "listener/eventMapping.h"

namespace {

#define CHECK(cond)                                                                       \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

const char* const NAMES[] = {
    "NonPersistent", "CtrlId",   "EventID",     "IndicationIdentifier", "IndicationTime", "Locale",
    "ArgType",       "ArgUnion", "Description", "IndicationFilterName", "SystemName",     "PerceivedSeverity",
    "Other",
};
constexpr std::size_t NAME_COUNT = sizeof NAMES / sizeof NAMES[0];

// Reads the input front to back; past its end every read gives zeros.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : _data(data), _size(size) {}
    bool empty() const { return _pos >= _size; }
    std::uint8_t byte() { return _pos < _size ? _data[_pos++] : 0; }
    template <typename T>
    T number() {
        T value{};
        unsigned char raw[sizeof(T)] = {};
        for (unsigned char& b : raw) b = byte();
        std::memcpy(&value, raw, sizeof raw);
        return value;
    }
    // A length-prefixed run of bytes (at most 255 of them).
    std::string text() {
        std::size_t n = byte();
        std::string s;
        while (n-- > 0 && !empty()) s.push_back(static_cast<char>(byte()));
        return s;
    }

  private:
    const std::uint8_t* _data;
    std::size_t _size;
    std::size_t _pos = 0;
};

// Either a well-formed CIM datetime made of the input's digits, or raw text that may not parse.
cim::CIMDateTime dateTime(Input& in) {
    std::uint8_t mode = in.byte();
    std::string text;
    if (mode & 1) {
        text = in.text();
    } else {
        auto digits = [&](int n) {
            for (int k = 0; k < n; ++k) text.push_back(static_cast<char>('0' + in.byte() % 10));
        };
        bool interval = mode & 2;
        digits(14);
        text.push_back('.');
        digits(6);
        text.push_back(interval ? ':' : ((mode & 4) ? '-' : '+'));
        if (interval) {
            text += "000";
        } else {
            digits(3);
        }
    }
    try {
        return cim::CIMDateTime(cim::String(text));
    } catch (const cim::Exception&) {
        return cim::CIMDateTime("20000101000000.000000+000");
    }
}

template <typename T>
cim::CIMValue scalarOrArray(Input& in, bool isArray) {
    if (!isArray) return cim::CIMValue(in.number<T>());
    cim::Array<T> values;
    std::size_t n = in.byte();
    if (n >= 250) n = 96 + in.byte() * 4;  // now and then longer than the argument area
    for (std::size_t k = 0; k < n && !in.empty(); ++k) values.append(in.number<T>());
    return cim::CIMValue(values);
}

cim::CIMValue value(Input& in, cim::CIMType type, bool isArray) {
    switch (type) {
        case cim::CIMTYPE_BOOLEAN:
            if (!isArray) return cim::CIMValue(cim::Boolean((in.byte() & 1) != 0));
            {
                cim::Array<cim::Boolean> values;
                for (std::size_t n = in.byte() % 8; n > 0; --n) values.append((in.byte() & 1) != 0);
                return cim::CIMValue(values);
            }
        case cim::CIMTYPE_UINT8:
            return scalarOrArray<cim::Uint8>(in, isArray);
        case cim::CIMTYPE_SINT8:
            return scalarOrArray<cim::Sint8>(in, isArray);
        case cim::CIMTYPE_UINT16:
            return scalarOrArray<cim::Uint16>(in, isArray);
        case cim::CIMTYPE_SINT16:
            return scalarOrArray<cim::Sint16>(in, isArray);
        case cim::CIMTYPE_UINT32:
            return scalarOrArray<cim::Uint32>(in, isArray);
        case cim::CIMTYPE_SINT32:
            return scalarOrArray<cim::Sint32>(in, isArray);
        case cim::CIMTYPE_UINT64:
            return scalarOrArray<cim::Uint64>(in, isArray);
        case cim::CIMTYPE_SINT64:
            return scalarOrArray<cim::Sint64>(in, isArray);
        case cim::CIMTYPE_REAL32:
            return scalarOrArray<cim::Real32>(in, isArray);
        case cim::CIMTYPE_REAL64:
            return scalarOrArray<cim::Real64>(in, isArray);
        case cim::CIMTYPE_CHAR16:
            return scalarOrArray<cim::Char16>(in, isArray);
        case cim::CIMTYPE_STRING:
            if (!isArray) return cim::CIMValue(cim::String(in.text()));
            {
                cim::Array<cim::String> values;
                for (std::size_t n = in.byte() % 4; n > 0; --n) values.append(cim::String(in.text()));
                return cim::CIMValue(values);
            }
        case cim::CIMTYPE_DATETIME:
            if (!isArray) return cim::CIMValue(dateTime(in));
            {
                cim::Array<cim::CIMDateTime> values;
                for (std::size_t n = in.byte() % 3; n > 0; --n) values.append(dateTime(in));
                return cim::CIMValue(values);
            }
        case cim::CIMTYPE_REFERENCE:
            if (!isArray) return cim::CIMValue(cim::CIMObjectPath());
            return cim::CIMValue(cim::Array<cim::CIMObjectPath>());
    }
    return cim::CIMValue();
}

// The name, with some of its ASCII letters in the other case: property names are case-blind.
std::string caseVariant(const char* name, std::uint8_t mask) {
    std::string s(name);
    for (std::size_t k = 0; k < s.size() && k < 8; ++k) {
        if ((mask >> k) & 1) {
            char& c = s[k];
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
            else if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

bool zeroRange(const unsigned char* r, std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
        if (r[k] != 0) return false;
    }
    return true;
}

bool hasNul(const char* field, std::size_t size) {
    return std::memchr(field, 0, size) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The mapping prints a line per SystemName; keep the run's output readable.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    cim::CIMInstance indication(cim::CIMName("QORVEX_AlertIndication"));
    for (int count = 0; count < 16 && !in.empty(); ++count) {
        std::uint8_t pick = in.byte();
        std::uint8_t shape = in.byte();
        std::string name = caseVariant(NAMES[pick % NAME_COUNT], in.byte());
        auto type = static_cast<cim::CIMType>(shape % (cim::CIMTYPE_REFERENCE + 1));
        bool isArray = (shape & 0x20) != 0;
        bool isNull = (shape & 0x40) != 0 && (shape & 0x80) != 0;
        cim::CIMValue v = isNull ? cim::CIMValue(type, isArray) : value(in, type, isArray);
        try {
            indication.addProperty(cim::CIMProperty(cim::CIMName(cim::String(name)), v));
        } catch (const cim::AlreadyExistsException&) {
            // The same name twice: an instance holds one property of a name.
        }
    }

    auto record = std::make_unique<JNIPXEvtDetails>();
    std::memset(record.get(), 0, sizeof(JNIPXEvtDetails));
    try {
        mapIndication(indication, *record);
    } catch (const cim::Exception&) {
        // A property of another type than the record expects: the indication is refused.
        return 0;
    }

    const auto* r = reinterpret_cast<const unsigned char*>(record.get());
    CHECK(zeroRange(r, 56, 58));   // status
    CHECK((r[58] & 0xFE) == 0);    // flags: only nonPersistent
    CHECK(r[59] == 0);             // reserved1
    CHECK(zeroRange(r, 64, 68));   // registrationId
    CHECK(zeroRange(r, 82, 84));   // upper half of the class and locale word
    CHECK(zeroRange(r, 85, 100));  // reserved1 of the firmware detail
    CHECK(hasNul(record->filterName, sizeof record->filterName));
    CHECK(hasNul(record->systemName, sizeof record->systemName));
    CHECK(
        hasNul(record->pxEvtDetail.evtDetail.description, sizeof record->pxEvtDetail.evtDetail.description));
    return 0;
}
