// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "cim/Exception.h"
#include "cim/model/CIMClass.h"
#include "cim/model/CIMInstance.h"
#include "cim/model/CIMValue.h"

namespace cim {
namespace {

TEST(String, EqualNoCaseComparesAsciiLettersOnly) {
    EXPECT_TRUE(String::equalNoCase("QORVEX_AlertIndication", "qorvex_alertindication"));
    EXPECT_FALSE(String::equalNoCase("abc", "abcd"));
    EXPECT_FALSE(String::equalNoCase("a_b", "a-b"));
    EXPECT_FALSE(String::equalNoCase("\xC3\xA9", "\xC3\x89"));  // é and É differ beyond ASCII
}

TEST(String, IndexAndSubStringAreBounded) {
    String s("QORVEX:esx1:0000:0042");
    EXPECT_EQ(s.subString(17).str(), "0042");
    EXPECT_EQ(s.subString(21).str(), "");
    EXPECT_EQ(s.subString(0, 6).str(), "QORVEX");
    EXPECT_EQ(s.subString(17, 100).str(), "0042");
    EXPECT_THROW(s.subString(22), IndexOutOfBoundsException);
    EXPECT_EQ(s[0], 'Q');
    EXPECT_THROW(s[21], IndexOutOfBoundsException);
    EXPECT_EQ(s.find("esx1"), 7u);
    EXPECT_EQ(s.find('z'), PEG_NOT_FOUND);
}

TEST(Array, IndexPastEndThrowsWithIndexAndSize) {
    Array<int> a{1, 2, 3};
    try {
        a[3];
        FAIL();
    } catch (const IndexOutOfBoundsException& e) {
        EXPECT_EQ(e.getMessage().str(), "IndexOutOfBoundsException: index 3, size 3");
    }
}

TEST(CIMType, NamesRoundTrip) {
    for (int t = CIMTYPE_BOOLEAN; t <= CIMTYPE_REFERENCE; ++t) {
        CIMType back;
        ASSERT_TRUE(cimTypeFromString(cimTypeToString(static_cast<CIMType>(t)), back));
        EXPECT_EQ(back, t);
    }
    CIMType unused;
    EXPECT_FALSE(cimTypeFromString("uint128", unused));
    EXPECT_STREQ(cimTypeToString(CIMTYPE_DATETIME), "datetime");
}

TEST(CIMException, MessageNamesTheCode) {
    EXPECT_EQ(CIMException(CIM_ERR_NOT_FOUND, "no such instance").getMessage().str(),
              "CIM_ERR_NOT_FOUND: no such instance");
    EXPECT_EQ(CIMException(static_cast<CIMStatusCode>(27), "x").getMessage().str(),
              "CIM_ERR_SERVER_LIMITS_EXCEEDED: x");
    EXPECT_EQ(CIMException(static_cast<CIMStatusCode>(99), "x").getMessage().str(), "CIM status 99: x");
}

TEST(CIMDateTime, MicroSecondsBetweenTimeStamps) {
    const Uint64 base = CIMDateTime("20000101000000.000000+000").toMicroSeconds();
    struct Row {
        const char* what;
        const char* text;
        Sint64 deltaFromBase;
    } rows[] = {
        {"1.5 s later", "20000101000001.500000+000", 1500000},
        {"one day later", "20000102000000.000000+000", 86400000000LL},
        {"leap day 2000", "20000301000000.000000+000", 60LL * 86400000000LL},
        {"local +60 is an hour earlier in UTC", "20000101000000.000000+060", -3600000000LL},
        {"local -060 is an hour later in UTC", "20000101000000.000000-060", 3600000000LL},
        {"one year later (leap year)", "20010101000000.000000+000", 366LL * 86400000000LL},
        {"wildcard microseconds read as zero", "20000101000001.******+000", 1000000},
    };
    for (const Row& row : rows) {
        CIMDateTime dt(row.text);
        EXPECT_FALSE(dt.isInterval()) << row.what;
        EXPECT_EQ(static_cast<Sint64>(dt.toMicroSeconds() - base), row.deltaFromBase) << row.what;
    }
    // Known absolute value: 730485 days from 0000-01-01 to 2000-01-01.
    EXPECT_EQ(base, 730485ULL * 86400ULL * 1000000ULL);
    EXPECT_EQ(CIMDateTime("00000101000000.000000+000").toMicroSeconds(), 0u);
}

TEST(CIMDateTime, IntervalLength) {
    CIMDateTime zero;
    EXPECT_TRUE(zero.isInterval());
    EXPECT_EQ(zero.toMicroSeconds(), 0u);
    CIMDateTime dt("00000001020304.000005:000");
    EXPECT_TRUE(dt.isInterval());
    EXPECT_EQ(dt.toMicroSeconds(), ((86400ULL + 2 * 3600 + 3 * 60 + 4) * 1000000ULL) + 5);
}

TEST(CIMDateTime, RejectsMalformedText) {
    const char* bad[] = {
        "",
        "20000101000000.000000+00",    // 24 characters
        "20000101000000.000000+0000",  // 26
        "20001301000000.000000+000",   // month 13
        "20000230000000.000000+000",   // 30 February
        "20010229000000.000000+000",   // not a leap year
        "20000101240000.000000+000",   // hour 24
        "20000101006000.000000+000",   // minute 60
        "2000010100000a.000000+000",
        "20000101000000,000000+000",
        "20000101000000.000000*000",
        "20000101000000.000000+***",
        "00000001000000.000000:001",
        "00000001240000.000000:000",
    };
    // The same refusal, with the same message, whichever form the text comes in.
    auto messageOf = [](auto make) {
        try {
            make();
        } catch (const ParseException& e) {
            return e.getMessage().str();
        }
        return std::string("accepted");
    };
    for (const char* text : bad) {
        const std::string fromString = messageOf([&] { CIMDateTime{String(text)}; });
        EXPECT_NE(fromString.find("invalid CIM datetime"), std::string::npos) << text << ": " << fromString;
        EXPECT_EQ(messageOf([&] { CIMDateTime{std::string_view(text)}; }), fromString) << text;
        EXPECT_EQ(messageOf([&] { CIMDateTime{text}; }), fromString) << text;
    }
}

TEST(CIMObjectPath, ToStringQuotesAndEscapesStringKeys) {
    CIMObjectPath p("esx1", "qor/qorov13", "QORVEX_PravixCmd",
                    {CIMKeyBinding("InstanceID", "a\"b\\c", CIMKeyBinding::STRING),
                     CIMKeyBinding("Index", "42", CIMKeyBinding::NUMERIC),
                     CIMKeyBinding("On", "TRUE", CIMKeyBinding::BOOLEAN)});
    EXPECT_EQ(p.toString().str(),
              "//esx1/qor/qorov13:QORVEX_PravixCmd.InstanceID=\"a\\\"b\\\\c\",Index=42,On=TRUE");
    EXPECT_EQ(CIMObjectPath("", "", "C").toString().str(), "C");
    EXPECT_EQ(CIMObjectPath("", "root/interop", "C").toString().str(), "root/interop:C");
    EXPECT_EQ(CIMObjectPath().toString().str(), "");
}

TEST(CIMObjectPath, ReferenceKeyHoldsTheReferencedPathText) {
    CIMObjectPath filter("", "root/interop", "CIM_IndicationFilter",
                         {CIMKeyBinding("Name", "AENFilter", CIMKeyBinding::STRING)});
    CIMKeyBinding key("Filter", filter);
    EXPECT_EQ(key.getType(), CIMKeyBinding::REFERENCE);
    EXPECT_EQ(key.getValue().str(), "root/interop:CIM_IndicationFilter.Name=\"AENFilter\"");
    CIMObjectPath sub("", "root/interop", "CIM_IndicationSubscription", {key});
    EXPECT_NE(sub.toString().find("AENFilter"), PEG_NOT_FOUND);
}

TEST(CIMObjectPath, IdenticalIgnoresCaseOfNamesAndOrderOfKeys) {
    CIMObjectPath a(
        "H", "root/cimv2", "CIM_X",
        {CIMKeyBinding("A", "1", CIMKeyBinding::NUMERIC), CIMKeyBinding("B", "v", CIMKeyBinding::STRING)});
    CIMObjectPath b(
        "h", "ROOT/cimv2", "cim_x",
        {CIMKeyBinding("b", "v", CIMKeyBinding::STRING), CIMKeyBinding("a", "1", CIMKeyBinding::NUMERIC)});
    EXPECT_TRUE(a.identical(b));
    CIMObjectPath c = b;
    c.setKeyBindings(
        {CIMKeyBinding("b", "V", CIMKeyBinding::STRING), CIMKeyBinding("a", "1", CIMKeyBinding::NUMERIC)});
    EXPECT_FALSE(a.identical(c));  // string key values are case-sensitive
    EXPECT_FALSE(a.identical(CIMObjectPath()));
    EXPECT_TRUE(CIMObjectPath().identical(CIMObjectPath()));
    CIMObjectPath d = a;
    d.setKeyBindings({CIMKeyBinding("A", "1", CIMKeyBinding::NUMERIC)});
    EXPECT_FALSE(a.identical(d));
}

TEST(CIMValue, TypedGetChecksTypeAndArity) {
    CIMValue v(Uint32{7});
    Uint32 u = 0;
    v.get(u);
    EXPECT_EQ(u, 7u);
    String s;
    try {
        v.get(s);
        FAIL();
    } catch (const TypeMismatchException& e) {
        EXPECT_EQ(e.getMessage().str(), "TypeMismatchException: expected string, found uint32");
    }
    Array<Uint32> arr;
    try {
        v.get(arr);
        FAIL();
    } catch (const TypeMismatchException& e) {
        EXPECT_EQ(e.getMessage().str(), "TypeMismatchException: expected uint32[], found uint32");
    }
    Uint16 narrow;
    EXPECT_THROW(v.get(narrow), TypeMismatchException);
    EXPECT_THROW(CIMValue(String("5")).get(u), TypeMismatchException);
}

TEST(CIMValue, NullReadsLeaveScalarAndEmptyArray) {
    CIMValue nullU8s(CIMTYPE_UINT8, true);
    EXPECT_TRUE(nullU8s.isNull());
    Array<Uint8> bytes{1, 2};
    nullU8s.get(bytes);
    EXPECT_EQ(bytes.size(), 0u);
    CIMValue nullU32(CIMTYPE_UINT32, false);
    Uint32 u = 9;
    nullU32.get(u);
    EXPECT_EQ(u, 9u);
    EXPECT_THROW(nullU32.get(bytes), TypeMismatchException);
    CIMValue def;
    EXPECT_TRUE(def.isNull());
    EXPECT_EQ(def.getType(), CIMTYPE_STRING);
}

TEST(CIMValue, ToStringForms) {
    struct Row {
        const char* what;
        CIMValue value;
        const char* text;
    } rows[] = {
        {"uint8 as a number", CIMValue(Uint8{250}), "250"},
        {"sint8 negative", CIMValue(Sint8{-5}), "-5"},
        {"uint64 max", CIMValue(Uint64{18446744073709551615ULL}), "18446744073709551615"},
        {"boolean", CIMValue(true), "TRUE"},
        {"real64 shortest", CIMValue(Real64{0.1}), "0.1"},
        {"real32 shortest", CIMValue(Real32{1.5f}), "1.5"},
        {"char16", CIMValue(Char16{u'A'}), "A"},
        {"string", CIMValue("a,b"), "a,b"},
        {"datetime", CIMValue(CIMDateTime("20240102030405.500000+000")), "20240102030405.500000+000"},
        {"reference", CIMValue(CIMObjectPath("", "ns", "C")), "ns:C"},
        {"uint8 array", CIMValue(Array<Uint8>{1, 2, 3}), "1,2,3"},
        {"boolean array", CIMValue(Array<Boolean>{true, false}), "TRUE,FALSE"},
        {"null", CIMValue(CIMTYPE_UINT32, false), ""},
    };
    for (const Row& row : rows) EXPECT_EQ(row.value.toString().str(), row.text) << row.what;
}

TEST(CIMValue, Equality) {
    EXPECT_EQ(CIMValue(Uint8{1}), CIMValue(Uint8{1}));
    EXPECT_FALSE(CIMValue(Uint8{1}) == CIMValue(Uint16{1}));
    EXPECT_FALSE(CIMValue(Uint8{1}) == CIMValue(Array<Uint8>{1}));
    EXPECT_EQ(CIMValue(CIMTYPE_STRING, false), CIMValue());
    EXPECT_FALSE(CIMValue(CIMTYPE_STRING, false) == CIMValue(""));
    EXPECT_EQ(CIMValue(Array<Uint8>{1, 2}).getArraySize(), 2u);
    EXPECT_EQ(CIMValue(CIMObjectPath("", "ns", "C")), CIMValue(CIMObjectPath("", "NS", "c")));
}

template <class T>
T get(const CIMValue& v) {
    T x{};
    v.get(x);
    return x;
}

TEST(CIMValue, NullElementsAreMarkedOnlyInArrays) {
    CIMValue v(Array<String>{"a", "b", "c"});
    v.setNullElements(Array<Uint32>{2, 0, 2});
    EXPECT_EQ(v.getNullElements(), (Array<Uint32>{0, 2}));
    EXPECT_EQ(get<Array<String>>(v), (Array<String>{"", "b", ""}));
    EXPECT_EQ(v.toString().str(), ",b,");
    EXPECT_FALSE(v.isNullElement(1));
    EXPECT_FALSE(v.isNullElement(3));
    CIMValue copy = v;
    EXPECT_EQ(copy, v);
    copy.setNullElements(Array<Uint32>{0});
    EXPECT_FALSE(copy == v);

    EXPECT_THROW(v.setNullElements(Array<Uint32>{3}), IndexOutOfBoundsException);
    CIMValue scalar(Uint8{1});
    EXPECT_THROW(scalar.setNullElements(Array<Uint32>{0}), TypeMismatchException);
    CIMValue nullArray(CIMTYPE_UINT8, true);
    EXPECT_THROW(nullArray.setNullElements(Array<Uint32>{0}), TypeMismatchException);
    CIMValue flags(Array<Boolean>{true, true});
    flags.setNullElements(Array<Uint32>{1});
    EXPECT_EQ(get<Array<Boolean>>(flags), (Array<Boolean>{true, false}));
}

TEST(CIMInstance, PropertiesKeepOrderAndRefuseDuplicates) {
    CIMInstance inst("QORVEX_PravixCmd");
    inst.addProperty(CIMProperty("InstanceID", CIMValue("Host_VMWare")));
    inst.addProperty(CIMProperty("CmdType", CIMValue(Uint8{3})));
    EXPECT_THROW(inst.addProperty(CIMProperty("cmdtype", CIMValue(Uint8{4}))), AlreadyExistsException);
    EXPECT_EQ(inst.getPropertyCount(), 2u);
    EXPECT_EQ(inst.findProperty("CMDTYPE"), 1u);
    EXPECT_EQ(inst.findProperty("PData"), PEG_NOT_FOUND);
    EXPECT_THROW(inst.getProperty(2), IndexOutOfBoundsException);
    inst.removeProperty(0);
    EXPECT_EQ(inst.getProperty(0).getName().getString().str(), "CmdType");
    EXPECT_THROW(inst.removeProperty(1), IndexOutOfBoundsException);
}

// Past a few members the names are found through the index: every one, in any case, and only once.
TEST(CIMInstance, ManyPropertiesAreFoundByNameAndRemovalKeepsTheRestFindable) {
    const Uint32 count = 300;
    CIMInstance inst("C");
    for (Uint32 i = 0; i < count; ++i) {
        inst.addProperty(CIMProperty(CIMName(String("Prop" + std::to_string(i))), CIMValue(i)));
    }
    struct Row {
        const char* what;
        std::string name;
        Uint32 expected;
    } rows[] = {
        {"first", "Prop0", 0},
        {"last, other case", "PROP299", 299},
        {"middle, lower case", "prop150", 150},
        {"absent, longer than a hash word", "Prop150_but_longer", PEG_NOT_FOUND},
        {"absent, empty", "", PEG_NOT_FOUND},
    };
    for (const Row& row : rows)
        EXPECT_EQ(inst.findProperty(CIMName(String(row.name))), row.expected) << row.what;
    EXPECT_THROW(inst.addProperty(CIMProperty("pROP299", CIMValue(Uint32{0}))), AlreadyExistsException);
    EXPECT_THROW(inst.addProperty(CIMProperty("prop17", CIMValue(Uint32{0}))), AlreadyExistsException);
    EXPECT_EQ(inst.getPropertyCount(), count);

    inst.removeProperty(10);
    EXPECT_EQ(inst.findProperty("Prop10"), PEG_NOT_FOUND);
    EXPECT_EQ(inst.findProperty("Prop11"), 10u);
    EXPECT_EQ(inst.findProperty("Prop299"), count - 2);
    inst.addProperty(CIMProperty("Prop10", CIMValue(Uint32{10})));
    EXPECT_EQ(inst.findProperty("PROP10"), count - 1);

    CIMInstance copy = inst;
    EXPECT_EQ(copy.findProperty("prop200"), 199u);
    EXPECT_THROW(copy.addProperty(CIMProperty("Prop200", CIMValue(Uint32{0}))), AlreadyExistsException);
}

// A property made in place from its parts is the one the CIMProperty form makes; a repeated name is
// refused, in the scan of a few properties and through the index of many alike, and takes nothing
// from the parts.
TEST(CIMInstance, PropertyMadeInPlaceMatchesTheWholeFormAndARepeatIsRefusedUntouched) {
    for (Uint32 count : {3u, 40u}) {
        CIMInstance inst("C");
        for (Uint32 i = 0; i < count; ++i)
            inst.addProperty(CIMProperty(CIMName(String("Prop" + std::to_string(i))), CIMValue(i)));
        const std::string longText(40, 'x');
        CIMName name("PROP1");
        CIMValue value{String(longText)};
        CIMName referenceClass("ReferencedClassWithALongName");
        CIMName origin("OriginClassWithALongName");
        try {
            inst.addProperty(std::move(name), std::move(value), 0, std::move(referenceClass),
                             std::move(origin), true);
            ADD_FAILURE() << count << ": a repeated name was taken";
        } catch (const AlreadyExistsException& e) {
            EXPECT_EQ(e.getMessage().str(), "AlreadyExistsException: property PROP1 of C") << count;
        }
        EXPECT_EQ(inst.getPropertyCount(), count);
        EXPECT_EQ(name.getString().str(), "PROP1") << count;
        EXPECT_EQ(value, CIMValue(String(longText))) << count;
        EXPECT_EQ(referenceClass.getString().str(), "ReferencedClassWithALongName") << count;
        EXPECT_EQ(origin.getString().str(), "OriginClassWithALongName") << count;

        CIMProperty whole(CIMName("Extra"), CIMValue(String(longText)), 7, CIMName("Ref"), CIMName("Origin"),
                          true);
        inst.addProperty(CIMName("Extra"), CIMValue(String(longText)), 7, CIMName("Ref"), CIMName("Origin"),
                         true);
        ASSERT_EQ(inst.findProperty("extra"), count) << count;
        const CIMProperty& made = inst.getProperty(count);
        EXPECT_EQ(made.getName().getString().str(), whole.getName().getString().str());
        EXPECT_EQ(made.getValue(), whole.getValue());
        EXPECT_EQ(made.getArraySize(), whole.getArraySize());
        EXPECT_EQ(made.getReferenceClassName().getString().str(), "Ref");
        EXPECT_EQ(made.getClassOrigin().getString().str(), "Origin");
        EXPECT_EQ(made.getPropagated(), whole.getPropagated());
        EXPECT_EQ(inst.findProperty("prop1"), 1u) << count;
    }
}

TEST(CIMClass, ManyMethodsAreFoundByName) {
    CIMClass cls("C");
    for (int i = 0; i < 100; ++i)
        cls.addMethod(CIMMethod(CIMName(String("M" + std::to_string(i))), CIMTYPE_UINT32));
    EXPECT_EQ(cls.findMethod("m99"), 99u);
    EXPECT_EQ(cls.findMethod("M100"), PEG_NOT_FOUND);
    EXPECT_THROW(cls.addMethod(CIMMethod("m42", CIMTYPE_UINT32)), AlreadyExistsException);
}

TEST(CIMClass, FindMethodIgnoresCase) {
    CIMClass cls("QORVEX_PravixCommandService");
    CIMMethod m("InvokeCommandEx", CIMTYPE_UINT32);
    m.addParameter(CIMParameter("cmd", CIMTYPE_STRING));
    cls.addMethod(m);
    cls.addProperty(CIMProperty("LibType", CIMValue(CIMTYPE_UINT32, false)));
    EXPECT_EQ(cls.findMethod("invokecommandex"), 0u);
    EXPECT_EQ(cls.findMethod("InvokeCommand"), PEG_NOT_FOUND);
    EXPECT_THROW(cls.addMethod(CIMMethod("INVOKECOMMANDEX", CIMTYPE_UINT32)), AlreadyExistsException);
    EXPECT_THROW(cls.getMethod(1), IndexOutOfBoundsException);
    EXPECT_EQ(cls.getMethod(0).getParameter(0).getName().getString().str(), "cmd");
}

}  // namespace
}  // namespace cim
