// SPDX-License-Identifier: Apache-2.0
#include "listener/eventMapping.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cim/Exception.h"
#include "cim/xml/CimXml.h"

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

cim::Array<cim::Uint8> bytesOf(const std::vector<unsigned char>& bytes) {
    cim::Array<cim::Uint8> out;
    for (unsigned char b : bytes) out.append(b);
    return out;
}

std::vector<unsigned char> counting(std::size_t n) {
    std::vector<unsigned char> out(n);
    for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<unsigned char>(k + 1);
    return out;
}

// One property at a time: its field holds the bytes the record layout gives, and every other byte
// of the record stays zero.
TEST(EventMapping, EachPropertyFillsOnlyItsField) {
    struct Row {
        const char* what;
        const char* property;
        CIMValue value;
        std::size_t offset;
        std::vector<unsigned char> bytes;
    };
    const Row rows[] = {
        {"NonPersistent true sets byte 58", "NonPersistent", CIMValue(true), 58, {1}},
        {"NonPersistent false leaves the record zero", "NonPersistent", CIMValue(false), 58, {0}},
        {"Locale fills the low half of the class/locale word", "Locale", CIMValue(cim::Uint8(7)), 80, {7, 0}},
        {"CtrlId is copied, little-endian", "CtrlId", CIMValue(cim::Uint32(0x01000002)), 60, {2, 0, 0, 1}},
        {"ArgType is copied", "ArgType", CIMValue(cim::Uint8(9)), 84, {9}},
        {"ArgUnion bytes go to args in order", "ArgUnion", CIMValue(bytesOf(counting(12))), 100,
         counting(12)},
        {"ArgUnion longer than its 96-byte field is cut", "ArgUnion",
         CIMValue(bytesOf(std::vector<unsigned char>(200, 0xAB))), 100, std::vector<unsigned char>(96, 0xAB)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto r = mapped(alertWith(row.property, row.value));
        ASSERT_EQ(r.size(), 324u);
        EXPECT_EQ(
            std::vector<unsigned char>(r.begin() + row.offset, r.begin() + row.offset + row.bytes.size()),
            row.bytes);
        expectZeroOutside(r, row.offset, row.offset + row.bytes.size());
    }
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
        {"20000101010000.000000+060", 0},            // 01:00 at UTC+1 is the base instant
        {"21360207062815.999999+000", 0xFFFFFFFFu},  // the last second the field holds
        // What the field cannot hold gives 0, as a missing time does, never a wrapped count.
        {"21360207062816.000000+000", 0},
        {"19991231235959.999999+000", 0},
        {"19700101000000.000000+000", 0},
        {"20000101000000.000000+001", 0},  // one minute before the base instant
        {"00000001000000.000000:000", 0},  // an interval of one day is no instant
        {"99999999235959.999999:000", 0},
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

TEST(EventMapping, NullValuesLeaveFieldsZero) {
    CIMInstance i = alert();
    i.addProperty(CIMProperty(cim::CIMName("CtrlId"), CIMValue(cim::CIMTYPE_UINT32, false)));
    i.addProperty(CIMProperty(cim::CIMName("SystemName"), CIMValue(cim::CIMTYPE_STRING, false)));
    expectZeroOutside(mapped(i), 0, 0);
}

// A null element of ArgUnion is a missing byte: it stays zero at its own offset, the bytes after
// it keep theirs, and the alert is still mapped.
TEST(EventMapping, NullArgumentElementLeavesItsByteZero) {
    cim::xml::ExportIndication alertRequest = cim::xml::decodeExportIndicationRequest(
        "<?xml version=\"1.0\"?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"1\" "
        "PROTOCOLVERSION=\"1.0\"><SIMPLEEXPREQ><EXPMETHODCALL NAME=\"ExportIndication\"><EXPPARAMVALUE "
        "NAME=\"NewIndication\"><INSTANCE CLASSNAME=\"QORVEX_AlertIndication\"><PROPERTY NAME=\"ArgType\" "
        "TYPE=\"uint8\"><VALUE>3</VALUE></PROPERTY><PROPERTY.ARRAY NAME=\"ArgUnion\" TYPE=\"uint8\"><VALUE.ARRAY>"
        "<VALUE>7</VALUE><VALUE.NULL/><VALUE>9</VALUE></VALUE.ARRAY></PROPERTY.ARRAY></INSTANCE></EXPPARAMVALUE>"
        "</EXPMETHODCALL></SIMPLEEXPREQ></MESSAGE></CIM>");
    auto r = mapped(alertRequest.indication);
    EXPECT_EQ(r[84], 3);
    EXPECT_EQ(r[100], 7);
    EXPECT_EQ(r[101], 0);
    EXPECT_EQ(r[102], 9);
    expectZeroOutside(r, 84, 103);
}

TEST(EventMapping, WrongTypeThrowsTypeMismatch) {
    EXPECT_THROW(mapped(alertWith("CtrlId", CIMValue(cim::String("7")))), cim::TypeMismatchException);
    EXPECT_THROW(mapped(alertWith("Locale", CIMValue(cim::Uint16(7)))), cim::TypeMismatchException);
}

}  // namespace
