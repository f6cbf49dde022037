// SPDX-License-Identifier: Apache-2.0
#include "cim/model/CIMDateTime.h"

#include <cstring>
#include <string_view>

#include "cim/Exception.h"

namespace cim {

namespace {

constexpr std::size_t DATETIME_LENGTH = 25;

// DSP0004 lets a sender replace digits it does not know with '*'. Such digits are accepted and
// read as 0 (a month or day of 0 counts as the first); the UTC offset must be digits.
bool isDigitOrWild(char c) {
    return (c >= '0' && c <= '9') || c == '*';
}

Uint32 field(std::string_view s, std::size_t at, std::size_t width, bool& wild) {
    Uint32 v = 0;
    wild = false;
    for (std::size_t i = at; i < at + width; ++i) {
        if (s[i] == '*') {
            wild = true;
            v = v * 10;
        } else {
            v = v * 10 + static_cast<Uint32>(s[i] - '0');
        }
    }
    return v;
}

Uint32 field(std::string_view s, std::size_t at, std::size_t width) {
    bool wild;
    return field(s, at, width, wild);
}

bool isLeap(Uint32 y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

Uint32 daysInMonth(Uint32 y, Uint32 m) {
    static constexpr Uint32 days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return (m == 2 && isLeap(y)) ? 29 : days[m - 1];
}

// Days from 0000-01-01 to y-m-d in the proleptic Gregorian calendar.
Sint64 daysFromYearZero(Sint64 y, Sint64 m, Sint64 d) {
    y -= m <= 2;
    const Sint64 era = (y >= 0 ? y : y - 399) / 400;
    const Sint64 yoe = y - era * 400;
    const Sint64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const Sint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe + 60;  // doe counts from 0000-03-01, 60 days after 0000-01-01
}

[[noreturn]] void invalid(std::string_view text, const std::string& why) {
    throw ParseException("invalid CIM datetime \"" + std::string(text) + "\": " + why);
}

void validate(std::string_view text) {
    const std::string_view s = text;
    if (s.size() != DATETIME_LENGTH) {
        invalid(text, "expected 25 characters, found " + std::to_string(s.size()));
    }
    for (std::size_t i = 0; i < 21; ++i) {
        if (i == 14) continue;
        if (!isDigitOrWild(s[i])) invalid(text, "expected a digit at position " + std::to_string(i));
    }
    if (s[14] != '.') invalid(text, "expected '.' at position 14");
    for (std::size_t i = 22; i < 25; ++i) {
        if (s[i] < '0' || s[i] > '9') invalid(text, "expected a digit at position " + std::to_string(i));
    }
    bool wild;
    if (s[21] == ':') {
        if (s.compare(22, 3, "000") != 0) invalid(text, "expected \":000\" after an interval");
        if (field(s, 8, 2, wild) > 23 && !wild) invalid(text, "hours out of range");
        if (field(s, 10, 2, wild) > 59 && !wild) invalid(text, "minutes out of range");
        if (field(s, 12, 2, wild) > 59 && !wild) invalid(text, "seconds out of range");
        return;
    }
    if (s[21] != '+' && s[21] != '-') invalid(text, "expected '+', '-' or ':' at position 21");
    bool yearWild, monthWild, dayWild;
    Uint32 year = field(s, 0, 4, yearWild);
    Uint32 month = field(s, 4, 2, monthWild);
    Uint32 day = field(s, 6, 2, dayWild);
    if (!monthWild && (month < 1 || month > 12)) invalid(text, "month out of range");
    if (!dayWild && day < 1) invalid(text, "day out of range");
    if (!dayWild && !monthWild && !yearWild && day > daysInMonth(year, month))
        invalid(text, "day out of range");
    if (!dayWild && day > 31) invalid(text, "day out of range");
    if (field(s, 8, 2, wild) > 23 && !wild) invalid(text, "hours out of range");
    if (field(s, 10, 2, wild) > 59 && !wild) invalid(text, "minutes out of range");
    if (field(s, 12, 2, wild) > 59 && !wild) invalid(text, "seconds out of range");
}

}  // namespace

CIMDateTime::CIMDateTime() {
    std::memcpy(_text.data(), "00000000000000.000000:000", DATETIME_LENGTH);
}

CIMDateTime::CIMDateTime(std::string_view text) {
    validate(text);
    std::memcpy(_text.data(), text.data(), DATETIME_LENGTH);
}

CIMDateTime::CIMDateTime(const String& text) : CIMDateTime(std::string_view(text.str())) {}

CIMDateTime::CIMDateTime(String&& text) : CIMDateTime(std::string_view(text.str())) {}

CIMDateTime::CIMDateTime(const char* text) : CIMDateTime(std::string_view(text ? text : "")) {}

String CIMDateTime::toString() const {
    return String(std::string_view(_text.data(), _text.size()));
}

bool CIMDateTime::isInterval() const {
    return _text[21] == ':';
}

Uint64 CIMDateTime::toMicroSeconds() const {
    std::string_view s(_text.data(), _text.size());
    const Uint64 micro = field(s, 15, 6);
    const Uint64 hms = Uint64{field(s, 8, 2)} * 3600 + Uint64{field(s, 10, 2)} * 60 + field(s, 12, 2);
    if (isInterval()) {
        const Uint64 days = field(s, 0, 8);
        return (days * 86400 + hms) * 1000000 + micro;
    }
    Uint32 month = field(s, 4, 2);
    Uint32 day = field(s, 6, 2);
    if (month == 0) month = 1;
    if (day == 0) day = 1;
    const Sint64 days = daysFromYearZero(field(s, 0, 4), month, day);
    // The offset is local time minus UTC, in minutes: UTC = local - offset.
    Sint64 offsetSeconds = Sint64{field(s, 22, 3)} * 60;
    if (s[21] == '-') offsetSeconds = -offsetSeconds;
    const Sint64 seconds = days * 86400 + static_cast<Sint64>(hms) - offsetSeconds;
    // Only the first hours of year 0 with a positive offset fall before the epoch.
    if (seconds < 0) return 0;
    return static_cast<Uint64>(seconds) * 1000000 + micro;
}

}  // namespace cim
