#include "listener/eventMapping.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cim/Exception.h"

namespace {

using cim::CIMInstance;
using cim::CIMProperty;
using cim::CIMValue;

std::vector<unsigned char> mapped(const CIMInstance& indication) {
    JNIPXEvtDetails record;
    std::memset(&record, 0, sizeof record);
    mapIndication(indication, record);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    return std::vector<unsigned char>(bytes, bytes + sizeof record);
}

CIMInstance alert() { return CIMInstance(cim::CIMName("QORVEX_AlertIndication")); }

CIMInstance alertWith(const char* name, const CIMValue& value) {
    CIMInstance i = alert();
    i.addProperty(CIMProperty(cim::CIMName(name), value));
    return i;
}

U32 u32At(const std::vector<unsigned char>& r, std::size_t off) {
    U32 v;
    std::memcpy(&v, r.data() + off, 4);
    return v;
}

// Every byte outside [from, to) is zero.
void expectZeroOutside(const std::vector<unsigned char>& r, std::size_t from, std::size_t to) {
    for (std::size_t i = 0; i < r.size(); ++i) {
        if (i >= from && i < to) continue;
        ASSERT_EQ(r[i], 0) << "byte " << i;
    }
}

TEST(EventMapping, IndicationWithoutMappedPropertiesGivesZeroRecord) {
    CIMInstance i = alert();
    i.addProperty(CIMProperty(cim::CIMName("PerceivedSeverity"), CIMValue(cim::Uint16(3))));
    auto r = mapped(i);
    ASSERT_EQ(r.size(), 324u);
    expectZeroOutside(r, 0, 0);
}

TEST(EventMapping, NonPersistentTrueSetsOnlyByte58) {
    auto r = mapped(alertWith("NonPersistent", CIMValue(true)));
    EXPECT_EQ(r[58], 1);
    expectZeroOutside(r, 58, 59);
    expectZeroOutside(mapped(alertWith("NonPersistent", CIMValue(false))), 0, 0);
}

TEST(EventMapping, LocaleFillsLowHalfOfClassLocaleWord) {
    auto r = mapped(alertWith("Locale", CIMValue(cim::Uint8(7))));
    EXPECT_EQ(r[80], 7);
    EXPECT_EQ(r[81], 0);
    expectZeroOutside(r, 80, 81);
}

TEST(EventMapping, ArgUnionBytesGoToArgsInOrder) {
    cim::Array<cim::Uint8> args;
    for (int k = 1; k <= 12; ++k) args.append(static_cast<cim::Uint8>(k));
    auto r = mapped(alertWith("ArgUnion", CIMValue(args)));
    for (int k = 0; k < 12; ++k) EXPECT_EQ(r[100 + k], k + 1);
    expectZeroOutside(r, 100, 112);
}

TEST(EventMapping, ArgUnionLongerThanItsFieldIsCut) {
    cim::Array<cim::Uint8> args;
    for (int k = 0; k < 200; ++k) args.append(0xAB);
    auto r = mapped(alertWith("ArgUnion", CIMValue(args)));
    for (int k = 100; k < 196; ++k) EXPECT_EQ(r[k], 0xAB) << k;
    expectZeroOutside(r, 100, 196);
}

struct NumberCase {
    const char* description;
    const char* property;
    const char* text;
    std::size_t offset;
    U32 expected;
};

TEST(EventMapping, DecimalTextFields) {
    const NumberCase cases[] = {
        {"EventID with blanks, digits and a letter", "EventID", "  17x", 76, 17},
        {"EventID minus one wraps to all ones", "EventID", "-1", 76, 0xFFFFFFFFu},
        {"EventID without digits", "EventID", "abc", 76, 0},
        {"IndicationIdentifier: sequence after 17 characters", "IndicationIdentifier", "ABCDEFGHIJKLMNOPQ0042", 68,
         42},
        {"IndicationIdentifier of exactly 17 characters", "IndicationIdentifier", "ABCDEFGHIJKLMNOPQ", 68, 0},
        {"IndicationIdentifier shorter than 17 characters", "IndicationIdentifier", "short", 68, 0},
    };
    for (const auto& c : cases) {
        auto r = mapped(alertWith(c.property, CIMValue(cim::String(c.text))));
        EXPECT_EQ(u32At(r, c.offset), c.expected) << c.description;
        expectZeroOutside(r, c.offset, c.offset + 4);
    }
}

TEST(EventMapping, TimeStampCountsWholeSecondsFromTheBase) {
    const struct {
        const char* time;
        U32 expected;
    } cases[] = {
        {"20000101000000.000000+000", 0},
        {"20000101000001.500000+000", 1},
        {"20000102000000.000000+000", 86400},
        {"20000101010000.000000+060", 0},  // 01:00 at UTC+1 is the base instant
    };
    for (const auto& c : cases) {
        auto r = mapped(alertWith("IndicationTime", CIMValue(cim::CIMDateTime(cim::String(c.time)))));
        EXPECT_EQ(u32At(r, 72), c.expected) << c.time;
    }
}

TEST(EventMapping, TextsCarryTheirNulAndAreCutToTheirFields) {
    CIMInstance i = alert();
    i.addProperty(CIMProperty(cim::CIMName("IndicationFilterName"), CIMValue(std::string(60, 'F'))));
    i.addProperty(CIMProperty(cim::CIMName("SystemName"), CIMValue(cim::String("host-1"))));
    i.addProperty(CIMProperty(cim::CIMName("Description"), CIMValue(std::string(300, 'd'))));
    testing::internal::CaptureStdout();
    auto r = mapped(i);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "System Name is host-1\n");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data())), std::string(39, 'F'));
    EXPECT_EQ(r[39], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 40)), "host-1");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 196)), std::string(127, 'd'));
    EXPECT_EQ(r[323], 0);
}

TEST(EventMapping, CtrlIdAndArgTypeAreCopied) {
    CIMInstance i = alert();
    i.addProperty(CIMProperty(cim::CIMName("CtrlId"), CIMValue(cim::Uint32(0x01000002))));
    i.addProperty(CIMProperty(cim::CIMName("ArgType"), CIMValue(cim::Uint8(9))));
    auto r = mapped(i);
    EXPECT_EQ(u32At(r, 60), 0x01000002u);
    EXPECT_EQ(r[84], 9);
}

TEST(EventMapping, NullValuesLeaveFieldsZero) {
    CIMInstance i = alert();
    i.addProperty(CIMProperty(cim::CIMName("CtrlId"), CIMValue(cim::CIMTYPE_UINT32, false)));
    i.addProperty(CIMProperty(cim::CIMName("SystemName"), CIMValue(cim::CIMTYPE_STRING, false)));
    expectZeroOutside(mapped(i), 0, 0);
}

TEST(EventMapping, WrongTypeThrowsTypeMismatch) {
    EXPECT_THROW(mapped(alertWith("CtrlId", CIMValue(cim::String("7")))), cim::TypeMismatchException);
    EXPECT_THROW(mapped(alertWith("Locale", CIMValue(cim::Uint16(7)))), cim::TypeMismatchException);
}

}  // namespace
