// SPDX-License-Identifier: Apache-2.0
// A CIM datetime (DSP0004): a time stamp "yyyymmddhhmmss.mmmmmmsutc" or an interval
// "ddddddddhhmmss.mmmmmm:000". A value type.
#pragma once

#include <array>
#include <string_view>

#include "cim/model/String.h"

namespace cim {

class CIMDateTime {
public:
    // 00000000000000.000000:000, the zero interval.
    CIMDateTime();
    // Throws ParseException when the text is not a 25-character CIM datetime.
    explicit CIMDateTime(const String& text);
    explicit CIMDateTime(String&& text);
    explicit CIMDateTime(std::string_view text);
    explicit CIMDateTime(const char* text);

    bool isInterval() const;
    // For a time stamp: microseconds since 0000-01-01 00:00:00 UTC (the UTC offset applied), so
    // that two time stamps subtract to the microseconds between them. For an interval: its length.
    Uint64 toMicroSeconds() const;
    String toString() const;

    friend bool operator==(const CIMDateTime& a, const CIMDateTime& b) { return a._text == b._text; }

private:
    // The 25 characters, held in place: a value type without memory of its own.
    std::array<char, 25> _text;
};

}  // namespace cim
