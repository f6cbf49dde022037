// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "cim/Exception.h"
#include "cim/limits.h"
#include "cim/xml/CimXml.h"
#include "refFiles.h"

namespace cim::xml {
namespace {

// T appears only in the result, so a caller has to name it, as in get<Uint8>(value).
template <class T>
T get(const CIMValue& v) {
    // The braces give x a defined start, 0 for the number types, before get writes into it.
    T x{};
    v.get(x);
    return x;
}

// Looks a property up by name, so that a test does not depend on the order in which the answer
// lists them. The result is a reference, so inst has to live as long as it is used.
const CIMProperty& prop(const CIMInstance& inst, const char* name) {
    Uint32 i = inst.findProperty(name);
    // Throws because the ASSERT macros work only in functions that return void. GoogleTest reports
    // the exception as a failure of the running test, with the name that was looked for.
    if (i == PEG_NOT_FOUND) throw std::runtime_error(std::string("no property ") + name);
    return inst.getProperty(i);
}

// ---- Real answers ----

TEST(XmlReader, GetClassWithMethodsAndParameters) {
    REF_OR_SKIP(body, "getclass-methods.rsp.pywbem-testdata.xml");
    // The number is the MESSAGE ID that the answer has to carry; a different one is refused, as
    // the corruption tests below show.
    CIMClass cls = decodeGetClassResponse(body, 1001);
    EXPECT_EQ(cls.getClassName().getString().str(), "CIM_ComputerSystem");
    EXPECT_EQ(cls.getSuperClassName().getString().str(), "CIM_System");
    ASSERT_EQ(cls.getPropertyCount(), 1u);
    // In a class the property is a declaration: its type and its being an array are known while
    // its value is null.
    EXPECT_TRUE(cls.getProperty(0).isArray());
    EXPECT_EQ(cls.getProperty(0).getType(), CIMTYPE_UINT16);
    EXPECT_TRUE(cls.getProperty(0).getValue().isNull());
    ASSERT_EQ(cls.getMethodCount(), 2u);
    Uint32 m = cls.findMethod("requeststatechange");
    // Has to hold before m is used as an index, because findMethod answers PEG_NOT_FOUND for a
    // name the class does not have, as the last check of this test expects.
    ASSERT_NE(m, PEG_NOT_FOUND);
    const CIMMethod& method = cls.getMethod(m);
    EXPECT_EQ(method.getType(), CIMTYPE_UINT32);
    ASSERT_EQ(method.getParameterCount(), 3u);
    EXPECT_EQ(method.getParameter(0).getType(), CIMTYPE_UINT16);
    EXPECT_EQ(method.getParameter(1).getType(), CIMTYPE_REFERENCE);
    // A reference parameter also names the class it refers to, apart from its CIM type.
    EXPECT_EQ(method.getParameter(1).getReferenceClassName().getString().str(), "CIM_ConcreteJob");
    EXPECT_EQ(method.getParameter(2).getType(), CIMTYPE_DATETIME);
    EXPECT_NE(cls.findMethod("SetPowerState"), PEG_NOT_FOUND);
    EXPECT_EQ(cls.findMethod("InvokeCommandEx"), PEG_NOT_FOUND);
}

TEST(XmlReader, GetClassOfAnAssociationSkipsQualifiers) {
    REF_OR_SKIP(body, "getclass.rsp.pegasus.xml");
    // The expected ID is a number, so an ID padded with zeros matches it.
    CIMClass cls = decodeGetClassResponse(body, 1);  // MESSAGE ID="00001"
    EXPECT_EQ(cls.getClassName().getString().str(), "CIM_InstalledProductImage");
    ASSERT_EQ(cls.getPropertyCount(), 2u);
    EXPECT_EQ(cls.getProperty(0).getType(), CIMTYPE_REFERENCE);
    EXPECT_EQ(cls.getProperty(0).getReferenceClassName().getString().str(), "CIM_Product");
    EXPECT_EQ(cls.getMethodCount(), 0u);
}

TEST(XmlReader, GetInstanceWithEveryScalarType) {
    REF_OR_SKIP(body, "getinstance.rsp.pegasus.xml");
    CIMInstance inst = decodeGetInstanceResponse(body, 52004);
    EXPECT_EQ(inst.getClassName().getString().str(), "PG_TestPropertyTypes");
    EXPECT_EQ(get<Uint64>(prop(inst, "InstanceId").getValue()), 1u);
    EXPECT_EQ(get<Uint8>(prop(inst, "PropertyUint8").getValue()), 120);
    EXPECT_EQ(get<Sint8>(prop(inst, "PropertySint8").getValue()), -120);
    EXPECT_EQ(get<Sint64>(prop(inst, "PropertySint64").getValue()), -6400);
    EXPECT_TRUE(get<Boolean>(prop(inst, "PropertyBoolean").getValue()));
    // Compares within a few units in the last place, since the decimal text has no exact Real32
    // form.
    EXPECT_FLOAT_EQ(get<Real32>(prop(inst, "PropertyReal32").getValue()), 1.1234567f);
    CIMDateTime dt = get<CIMDateTime>(prop(inst, "PropertyDatetime").getValue());
    // The ":" before the last three digits marks an interval where a point in time has a sign.
    // This one reads as 20010515 days, 10 hours, 43 minutes and 54 seconds.
    EXPECT_TRUE(dt.isInterval());
    EXPECT_EQ(dt.toString().str(), "20010515104354.000000:000");
    // Strings keep the white space the answer carries.
    EXPECT_EQ(get<String>(prop(inst, "CreationClassName").getValue()).str(), "\nPG_TestPropertyTypes\n");
}

TEST(XmlReader, GetInstanceCompactForm) {
    REF_OR_SKIP(body, "getinstance.rsp.sfcb.xml");
    CIMInstance inst = decodeGetInstanceResponse(body, 4700);
    ASSERT_EQ(inst.getPropertyCount(), 2u);
    EXPECT_EQ(get<String>(prop(inst, "name").getValue()).str(), "Michael");
}

TEST(XmlReader, EnumerateInstancesGivesNamedInstancesWithNamespace) {
    REF_OR_SKIP(body, "enumerateinstances.rsp.pegasus.xml");
    // The last argument is the namespace that was asked; the path of each decoded instance has to
    // carry it.
    Array<CIMInstance> list = decodeEnumerateInstancesResponse(body, 51000, "test/static");
    ASSERT_EQ(list.size(), 2u);
    const CIMObjectPath& path = list[0].getPath();
    EXPECT_EQ(path.getNameSpace().getString().str(), "test/static");
    EXPECT_EQ(path.getClassName().getString().str(), "PG_TestPropertyTypes");
    // Checked with ASSERT because the lines below index the second key.
    ASSERT_EQ(path.getKeyBindings().size(), 2u);
    EXPECT_EQ(path.getKeyBindings()[1].getType(), CIMKeyBinding::NUMERIC);
    // A key keeps its value as text even when it is NUMERIC, so it is compared with "1", while the
    // property below is read as a number.
    EXPECT_EQ(path.getKeyBindings()[1].getValue().str(), "1");
    EXPECT_EQ(get<Uint32>(prop(list[0], "PropertyUint32").getValue()), 3200u);
    EXPECT_EQ(list[1].getPath().getKeyBindings()[1].getValue().str(), "2");
}

TEST(XmlReader, CreateInstanceAnswersWithTheNewName) {
    {
        // Each answer has a block of its own, so that the name body can be declared anew.
        REF_OR_SKIP(body, "createinstance-filter.rsp.sfcb.xml");
        CIMObjectPath p = decodeCreateInstanceResponse(body, 4711);
        EXPECT_EQ(p.getClassName().getString().str(), "CIM_IndicationFilter");
        ASSERT_EQ(p.getKeyBindings().size(), 4u);
        EXPECT_EQ(p.getKeyBindings()[3].getValue().str(), "TestFilter0");
    }
    {
        REF_OR_SKIP(body, "createinstance-subscription.rsp.sfcb.xml");
        CIMObjectPath p = decodeCreateInstanceResponse(body, 4711);
        ASSERT_EQ(p.getKeyBindings().size(), 2u);
        const CIMKeyBinding& filter = p.getKeyBindings()[0];
        EXPECT_EQ(filter.getType(), CIMKeyBinding::REFERENCE);
        // A reference-valued key holds the nested path in its text form: namespace, ":", class,
        // ".", then the keys with quoted values and commas between them.
        EXPECT_EQ(filter.getValue().str(),
                  "root/interop:CIM_IndicationFilter.SystemCreationClassName=\"CIM_ComputerSystem\","
                  "SystemName=\"localhost.localdomain\",CreationClassName=\"CIM_IndicationFilter\","
                  "Name=\"TestFilter0\"");
        EXPECT_NE(p.getKeyBindings()[1].getValue().find("TestHandler0"), PEG_NOT_FOUND);
    }
    {
        REF_OR_SKIP(body, "createinstance-handler.rsp.sfcb.xml");
        EXPECT_EQ(decodeCreateInstanceResponse(body, 4711).getClassName().getString().str(),
                  "CIM_IndicationHandlerCIMXML");
    }
    {
        REF_OR_SKIP(body, "createinstance.rsp.pegasus.xml");
        EXPECT_EQ(decodeCreateInstanceResponse(body, 53000).getKeyBindings()[1].getValue().str(), "1");
    }
}

// A subscription path read from an answer (reference-valued keys kept as text) is written back
// for its deletion with the nested paths as VALUE.REFERENCEs.
TEST(XmlReader, ReferenceKeysReadBackIntoRequests) {
    REF_OR_SKIP(body, "createinstance-subscription.rsp.sfcb.xml");
    CIMObjectPath sub = decodeCreateInstanceResponse(body, 4711);
    // Takes the path just as it was decoded, so the text of its two reference keys has to be
    // parsed again before it can be written as elements.
    Request r = encodeDeleteInstance(3, "root/interop", sub);
    // The text "root/interop:CIM_IndicationFilter..." has a namespace but no host. It therefore
    // becomes a LOCALINSTANCEPATH, and the namespace is split at "/" into two NAMESPACE elements.
    EXPECT_NE(
        r.body.find(
            "<KEYBINDING NAME=\"Filter\"><VALUE.REFERENCE><LOCALINSTANCEPATH><LOCALNAMESPACEPATH>"
            "<NAMESPACE NAME=\"root\"/><NAMESPACE NAME=\"interop\"/></LOCALNAMESPACEPATH>"
            "<INSTANCENAME CLASSNAME=\"CIM_IndicationFilter\"><KEYBINDING NAME=\"SystemCreationClassName\">"
            "<KEYVALUE VALUETYPE=\"string\" TYPE=\"string\">CIM_ComputerSystem</KEYVALUE>"),
        std::string::npos)
        << r.body;
    // The second key, the handler, has to be taken apart in the same way as the filter.
    EXPECT_NE(r.body.find("<KEYVALUE VALUETYPE=\"string\" TYPE=\"string\">TestHandler0</KEYVALUE>"),
              std::string::npos);
    // And the keys survive a second trip: the path read back from the written request's keys is the same.
    CIMObjectPath filter("", "root/interop", "CIM_IndicationFilter",
                         {CIMKeyBinding("Name", "with \"quotes\" and \\", CIMKeyBinding::STRING),
                          CIMKeyBinding("Id", "7", CIMKeyBinding::NUMERIC)});
    // Puts the filter path inside another path, so its quotes and its backslash pass through the
    // text form of a reference key before they are written.
    CIMObjectPath holder("", "root/interop", "CIM_IndicationSubscription", {CIMKeyBinding("Filter", filter)});
    r = encodeDeleteInstance(3, "root/interop", holder);
    // Escaping for the text form has to be undone before the XML is written: the quotes appear as
    // &quot; and the one backslash is still one. An escape left in would send a different key to
    // the server.
    EXPECT_NE(r.body.find(">with &quot;quotes&quot; and \\</KEYVALUE>"), std::string::npos) << r.body;
    // A numeric key is written with VALUETYPE alone, where the string keys above carry TYPE as
    // well.
    EXPECT_NE(r.body.find("<KEYVALUE VALUETYPE=\"numeric\">7</KEYVALUE>"), std::string::npos) << r.body;
}

TEST(XmlReader, DeleteInstanceAcceptsBothSuccessForms) {
    REF_OR_SKIP(empty, "deleteinstance-subscription.rsp.sfcb.xml");
    // A deletion gives nothing back, so its success shows only in that nothing is thrown; a
    // refusal would come as a CIMException, as in the test of error answers.
    EXPECT_NO_THROW(decodeDeleteInstanceResponse(empty, 4711));
    REF_OR_SKIP(absent, "deleteinstance.rsp.pywbem-testdata.xml");
    EXPECT_NO_THROW(decodeDeleteInstanceResponse(absent, 1001));
}

TEST(XmlReader, InvokeMethodReturnValueAndOutParameters) {
    struct Row {
        const char* file;
        // Each file was answered to a message with its own ID, and the decode compares the two.
        Uint32 id;
        // A function for each row, because the return type and the number of parameters differ. An
        // ASSERT that fails inside leaves this function alone, and the loop goes on with the next
        // row.
        std::function<void(const CIMValue&, const Array<CIMParamValue>&)> check;
    } rows[] = {
        {"invokemethod-outparam.rsp.sfcb.xml", 4711,
         [](const CIMValue& rv, const Array<CIMParamValue>& out) {
             EXPECT_EQ(get<Uint32>(rv), 0u);
             ASSERT_EQ(out.size(), 1u);
             EXPECT_EQ(out[0].getParameterName().str(), "Result");
             EXPECT_TRUE(out[0].isTyped());
             EXPECT_EQ(get<String>(out[0].getValue()).str(), "LogMessage success");
         }},
        {"invokemethod-outparams.rsp.pywbem-testdata.xml", 1001,
         [](const CIMValue& rv, const Array<CIMParamValue>& out) {
             // The answer's PARAMTYPE decides the type of the return value: a signed number here,
             // an unsigned one in the row before.
             EXPECT_EQ(get<Sint32>(rv), 0);
             ASSERT_EQ(out.size(), 2u);
             EXPECT_EQ(get<Uint32>(out[1].getValue()), 42u);
         }},
        {"invokemethod-stringreturn-outparam.rsp.sfcb.xml", 87872,
         [](const CIMValue& rv, const Array<CIMParamValue>& out) {
             EXPECT_EQ(get<String>(rv).str(), "Hello,Harry!");
             ASSERT_EQ(out.size(), 1u);
             EXPECT_EQ(get<String>(out[0].getValue()).str(), "Have a good day");
         }},
        {"invokemethod-stringreturn.rsp.pegasus.xml", 87872,
         [](const CIMValue& rv, const Array<CIMParamValue>& out) {
             // The line ends around the text belong to the string. White space is dropped around
             // numbers and booleans, not here.
             EXPECT_EQ(get<String>(rv).str(), "\nHello\n");
             EXPECT_EQ(out.size(), 0u);
         }},
    };
    // Collects the rows whose file is not at hand, so that the others are still checked; the skip
    // is decided after the loop.
    std::vector<std::string> missing;
    for (const Row& row : rows) {
        REF_ROW_OR_CONTINUE(body, row.file, missing);
        // Adds the file name to the failures reported inside check, which is not told which row it
        // serves.
        SCOPED_TRACE(row.file);
        // Starts with an entry that is in none of the answers. Were the decode to add to the list
        // and not replace it, each size checked above would be one too high, and the last row
        // would not give 0.
        Array<CIMParamValue> out{CIMParamValue("stale", CIMValue(Uint8{1}))};
        CIMValue rv = decodeInvokeMethodResponse(body, row.id, out);
        row.check(rv, out);
    }
    SKIP_IF_ROWS_MISSING(missing);
}

TEST(XmlReader, ErrorAnswersBecomeCIMExceptions) {
    struct Row {
        const char* file;
        Uint32 id;
        // One signature for all operations, so that a single loop can run them; the lambdas below
        // drop the result and supply what else an operation needs.
        std::function<void(std::string_view, Uint32)> decode;
        CIMStatusCode code;
        const char* description;
    };
    // Throws away the decoded class, since these rows are about the exception.
    auto getClass = [](std::string_view b, Uint32 id) { decodeGetClassResponse(b, id); };
    auto create = [](std::string_view b, Uint32 id) { decodeCreateInstanceResponse(b, id); };
    auto del = [](std::string_view b, Uint32 id) { decodeDeleteInstanceResponse(b, id); };
    auto enumerate = [](std::string_view b, Uint32 id) {
        decodeEnumerateInstancesResponse(b, id, "root/cimv2");
    };
    auto invoke = [](std::string_view b, Uint32 id) {
        // The list is needed for the call only; nothing looks at it after an error.
        Array<CIMParamValue> out;
        decodeInvokeMethodResponse(b, id, out);
    };
    Row rows[] = {
        {"error-1-failed.rsp.sfcb.xml", 4711, getClass, CIM_ERR_FAILED, "invalid imethodcall XML"},
        {"error-3-invalid-namespace.rsp.pegasus.xml", 16, getClass, CIM_ERR_INVALID_NAMESPACE,
         "CIM_ERR_INVALID_NAMESPACE: test/NotANameSpace"},
        {"error-3-invalid-namespace.rsp.sfcb.xml", 4711, getClass, CIM_ERR_INVALID_NAMESPACE,
         "The target namespace does not exist"},
        {"error-4-invalid-parameter.rsp.pegasus.xml", 53003, create, CIM_ERR_INVALID_PARAMETER,
         "CIM_ERR_INVALID_PARAMETER"},
        {"error-5-invalid-class.rsp.pegasus.xml", 51003, enumerate, CIM_ERR_INVALID_CLASS,
         "CIM_ERR_INVALID_CLASS: test_classname"},
        {"error-6-not-found-deleteinstance.rsp.pegasus.xml", 55000, del, CIM_ERR_NOT_FOUND,
         "CIM_ERR_NOT_FOUND"},
        {"error-6-not-found.rsp.pegasus.xml", 17, getClass, CIM_ERR_NOT_FOUND,
         "CIM_ERR_NOT_FOUND: NotAClass"},
        {"error-6-not-found.rsp.sfcb.xml", 4711, getClass, CIM_ERR_NOT_FOUND,
         "The requested object could not be found"},
        {"error-7-not-supported.rsp.pegasus.xml", 7873, getClass, CIM_ERR_NOT_SUPPORTED,
         "CIM_ERR_NOT_SUPPORTED: Unrecognized intrinsic method: numerateClassNames"},
        {"error-11-already-exists.rsp.sfcb.xml", 4700, create, CIM_ERR_ALREADY_EXISTS,
         "Operation cannot be carried out because an object already exists"},
        {"error-16-method-not-available.rsp.pegasus.xml", 52101, invoke, CIM_ERR_METHOD_NOT_AVAILABLE,
         "CIM_ERR_METHOD_NOT_AVAILABLE: BogusMethod"},
    };
    // Gathers names as in the test before, so one absent file does not hide the other rows.
    std::vector<std::string> missing;
    for (const Row& row : rows) {
        REF_ROW_OR_CONTINUE(body, row.file, missing);
        // Written out in place of EXPECT_THROW, because the code and the description of the
        // exception are compared as well.
        try {
            row.decode(body, row.id);
            // Reached when the decode returns. It records a failure without leaving the loop, so
            // the remaining rows still run.
            ADD_FAILURE() << row.file << ": no exception";
        } catch (const CIMException& e) {
            EXPECT_EQ(e.getCode(), row.code) << row.file;
            // The description is the server's own text. Some servers put the name of the code in
            // it, as the Pegasus rows show, while the sfcb rows hold the plain sentence; nothing
            // is added or cut here.
            EXPECT_EQ(e.getDescription().str(), row.description) << row.file;
        }
    }
    // The message is the code's name and the description.
    REF_OR_SKIP(sfcb3, "error-3-invalid-namespace.rsp.sfcb.xml");
    try {
        decodeGetClassResponse(sfcb3, 4711);
        ADD_FAILURE() << "error-3-invalid-namespace.rsp.sfcb.xml: no exception";
    } catch (const CIMException& e) {
        EXPECT_EQ(e.getCode(), CIM_ERR_INVALID_NAMESPACE);
        // The description alone is "The target namespace does not exist"; getMessage puts the name
        // of the code and ": " in front of it.
        EXPECT_EQ(e.getMessage().str(), "CIM_ERR_INVALID_NAMESPACE: The target namespace does not exist");
    }
    SKIP_IF_ROWS_MISSING(missing);
}

TEST(XmlReader, ExportRequestsDecode) {
    {
        REF_OR_SKIP(body, "exportindication-alert.req.pywbem.xml");
        ExportIndication e = decodeExportIndicationRequest(body);
        EXPECT_EQ(e.messageId, "1001");
        // A reference into e, which stays in scope until the block ends.
        const CIMInstance& ind = e.indication;
        EXPECT_EQ(ind.getClassName().getString().str(), "QORVEX_AlertIndication");
        EXPECT_EQ(get<String>(prop(ind, "IndicationIdentifier").getValue()).str(), "QORVEX:esx1:0000:0042");
        // "+000" is the offset from UTC in minutes, so this is a point in time, half a second past
        // 03:04:05 on 2 January 2024.
        EXPECT_EQ(get<CIMDateTime>(prop(ind, "IndicationTime").getValue()).toString().str(),
                  "20240102030405.500000+000");
        EXPECT_EQ(get<Uint8>(prop(ind, "Locale").getValue()), 1);
        Array<Uint8> args = get<Array<Uint8>>(prop(ind, "ArgUnion").getValue());
        // Guards the indexes 4 and 11 below, the last of which needs all twelve elements.
        ASSERT_EQ(args.size(), 12u);
        EXPECT_EQ(args[4], 250);
        EXPECT_EQ(args[11], 9);
        EXPECT_TRUE(get<Boolean>(prop(ind, "NonPersistent").getValue()));
        EXPECT_EQ(get<Uint32>(prop(ind, "CtrlId").getValue()), 16777216u);
        EXPECT_EQ(get<Uint16>(prop(ind, "PerceivedSeverity").getValue()), 2);
    }
    {
        REF_OR_SKIP(body, "exportindication-alltypes.req.pywbem-testdata.xml");
        // An object of its own, because the decoded request is a temporary that ends with this
        // statement.
        const CIMInstance ind = decodeExportIndicationRequest(body).indication;
        EXPECT_EQ(get<Sint16>(prop(ind, "scalSint16").getValue()), -4216);
        // 32.25 has an exact binary form, so no rounding of the decimal text enters the
        // comparison.
        EXPECT_DOUBLE_EQ(get<Real64>(prop(ind, "scalReal64").getValue()), 32.25);
        // C3 A4 is one letter in UTF-8 and reaches the String as the same two bytes. The hex
        // escape stops at "m", which is no hex digit.
        EXPECT_EQ(get<Array<String>>(prop(ind, "arrayString").getValue())[1].str(), "H\xC3\xA4m");
        EXPECT_EQ(get<Array<Sint64>>(prop(ind, "arraySint64").getValue())[1], -999999);
        EXPECT_TRUE(get<Array<CIMDateTime>>(prop(ind, "arrayTimeDelta").getValue())[0].isInterval());
    }
    {
        REF_OR_SKIP(body, "exportindication.req.pegasus-wetest.xml");
        const CIMInstance ind = decodeExportIndicationRequest(body).indication;
        EXPECT_EQ(get<Uint32>(prop(ind, "DeviceId").getValue()), 1u);
    }
    REF_OR_SKIP(bogus, "exportindication-error-7.req.pegasus-wetest.xml");
    try {
        // This request names its parameter Bogus where NewIndication is expected. The message has
        // to quote the name it found, so that a sender's mistake can be traced.
        decodeExportIndicationRequest(bogus);
        ADD_FAILURE() << "accepted EXPPARAMVALUE Bogus";
    } catch (const ParseException& e) {
        EXPECT_NE(e.getMessage().find("found \"Bogus\""), PEG_NOT_FOUND) << e.getMessage().str();
    }
}

// ---- Values and shapes, over small documents ----

std::string rsp(const std::string& inner, const char* id = "1") {
    // Puts inner into a complete response envelope. The default ID "1" is what the tests on small
    // documents pass to the decode functions, so the two have to change together.
    return std::string("<?xml version=\"1.0\" ?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"") +
           id + "\" PROTOCOLVERSION=\"1.0\"><SIMPLERSP>" + inner + "</SIMPLERSP></MESSAGE></CIM>";
}

std::string instanceRsp(const std::string& properties) {
    // The text before properties is 184 bytes long with the default ID. The memory test counts on
    // it: an element that comes first in the instance is reported at offset 185, just after its
    // "<". A change of the envelope here or in rsp moves those numbers.
    return rsp("<IMETHODRESPONSE NAME=\"GetInstance\"><IRETURNVALUE><INSTANCE CLASSNAME=\"C\">" + properties +
               "</INSTANCE></IRETURNVALUE></IMETHODRESPONSE>");
}

CIMValue decodeOne(const char* type, const char* text) {
    // The type and the text go into the document as they are. A row can therefore hold references
    // such as &lt;, and has to escape markup itself.
    CIMInstance inst =
        decodeGetInstanceResponse(instanceRsp(std::string("<PROPERTY NAME=\"P\" TYPE=\"") + type +
                                              "\"><VALUE>" + text + "</VALUE></PROPERTY>"),
                                  1);
    // Returned by value, because the instance ends with this function.
    return inst.getProperty(0).getValue();
}

TEST(XmlReader, ScalarValuesAreParsedStrictly) {
    struct Good {
        const char* type;
        const char* text;
        // Made from a literal of the exact type. The smallest Sint32 is written as -2147483647 -
        // 1, because 2147483648 does not fit an int before the minus sign is applied; the same
        // holds for Sint64.
        CIMValue expected;
    } good[] = {
        {"uint8", "255", CIMValue(Uint8{255})},
        {"uint8", "\n 7 \n", CIMValue(Uint8{7})},
        {"uint8", "0xFF", CIMValue(Uint8{255})},
        {"uint16", "+65535", CIMValue(Uint16{65535})},
        {"sint8", "-128", CIMValue(Sint8{-128})},
        {"sint8", "-0x80", CIMValue(Sint8{-128})},
        {"sint32", "-2147483648", CIMValue(Sint32{-2147483647 - 1})},
        {"uint64", "18446744073709551615", CIMValue(Uint64{18446744073709551615ULL})},
        {"sint64", "-9223372036854775808", CIMValue(Sint64{-9223372036854775807LL - 1})},
        {"uint32", "-0", CIMValue(Uint32{0})},
        {"boolean", "true", CIMValue(true)},
        {"boolean", " FaLsE ", CIMValue(false)},
        {"real64", "1.5e3", CIMValue(Real64{1500})},
        {"real64", "-INF", CIMValue(-std::numeric_limits<Real64>::infinity())},
        {"real32", ".5", CIMValue(Real32{0.5f})},
        {"char16", "A", CIMValue(Char16{u'A'})},
        {"char16", " ", CIMValue(Char16{u' '})},
        {"char16", "\xC3\xA9", CIMValue(Char16{u'\u00e9'})},
        {"string", "  keep  ", CIMValue("  keep  ")},
        {"string", "&lt;&#65;&amp;", CIMValue("<A&")},
        {"datetime", " 20240102030405.500000+000 ", CIMValue(CIMDateTime("20240102030405.500000+000"))},
    };
    for (const Good& row : good) {
        // The good rows stand at the limits of their types, such as 255 for uint8 and -0x80, which
        // is -128, for sint8. White space around numbers, booleans and dates is dropped, but for
        // char16 and string it is the value.
        EXPECT_EQ(decodeOne(row.type, row.text), row.expected) << row.type << " \"" << row.text << "\"";
    }
    // Many of these rows lie one step outside a range: 256 and -1 for uint8, 128 and -129 for
    // sint8. 1e39 is above the largest Real32, about 3.4e38. The four bytes of the last char16 row
    // are U+1F600, which needs two UTF-16 units, and the last date has the month 13.
    struct Bad {
        const char* type;
        const char* text;
    } bad[] = {
        {"uint8", "256"},
        {"uint8", "-1"},
        {"uint8", ""},
        {"uint8", "1 2"},
        {"uint8", "0x"},
        {"uint8", "12abc"},
        {"sint8", "128"},
        {"sint8", "-129"},
        {"uint64", "18446744073709551616"},
        {"sint64", "9223372036854775808"},
        {"uint32", "1.0"},
        {"boolean", "yes"},
        {"boolean", "1"},
        {"real64", "abc"},
        {"real64", "1e999"},
        {"real32", "1e39"},
        {"real64", "0x10"},
        {"char16", "AB"},
        {"char16", ""},
        {"char16", "\xF0\x9F\x98\x80"},
        {"datetime", "2024"},
        {"datetime", "20241302030405.500000+000"},
    };
    for (const Bad& row : bad) {
        try {
            decodeOne(row.type, row.text);
            ADD_FAILURE() << row.type << " \"" << row.text << "\" accepted";
        } catch (const ParseException& e) {
            // The wording differs from type to type, so the check is for the prefix that the
            // messages share.
            EXPECT_NE(e.getMessage().find("CIM-XML:"), PEG_NOT_FOUND) << e.getMessage().str();
        }
    }
}

TEST(XmlReader, NullAndArrayProperties) {
    // One property for each form, named by a letter or two. The lookups below go by these names,
    // so a new form can be added anywhere in the list.
    CIMInstance inst = decodeGetInstanceResponse(
        instanceRsp("<PROPERTY NAME=\"N\" TYPE=\"uint32\"></PROPERTY>"
                    "<PROPERTY NAME=\"E\" TYPE=\"string\"><VALUE></VALUE></PROPERTY>"
                    "<PROPERTY NAME=\"W\" TYPE=\"string\"><VALUE> </VALUE></PROPERTY>"
                    "<PROPERTY.ARRAY NAME=\"A\" TYPE=\"uint8\" ARRAYSIZE=\"2\"><VALUE.ARRAY><VALUE>1</VALUE>"
                    "<VALUE>2</VALUE></VALUE.ARRAY></PROPERTY.ARRAY>"
                    "<PROPERTY.ARRAY NAME=\"NA\" TYPE=\"uint8\"/>"
                    "<PROPERTY.REFERENCE NAME=\"R\" REFERENCECLASS=\"X\"/>"
                    "<PROPERTY NAME=\"O\" TYPE=\"string\" CLASSORIGIN=\"Base\" PROPAGATED=\"true\"/>"),
        1);
    // Without a VALUE element the property is null, yet its TYPE is still known.
    EXPECT_TRUE(prop(inst, "N").getValue().isNull());
    EXPECT_EQ(prop(inst, "N").getType(), CIMTYPE_UINT32);
    EXPECT_EQ(get<String>(prop(inst, "E").getValue()).str(), "");
    // An empty VALUE is an empty string and not null; what makes the difference is whether the
    // element is there.
    EXPECT_FALSE(prop(inst, "E").getValue().isNull());
    // One blank is the whole content and has to survive, although white space between elements is
    // dropped.
    EXPECT_EQ(get<String>(prop(inst, "W").getValue()).str(), " ");
    EXPECT_EQ(prop(inst, "A").getArraySize(), 2u);
    // The parentheses around the expected array keep the macro from taking the comma inside the
    // braces as the start of another argument.
    EXPECT_EQ(get<Array<Uint8>>(prop(inst, "A").getValue()), (Array<Uint8>{1, 2}));
    EXPECT_TRUE(prop(inst, "NA").getValue().isNull());
    // The element name PROPERTY.ARRAY makes it an array, even with no value to tell it from.
    EXPECT_TRUE(prop(inst, "NA").isArray());
    EXPECT_TRUE(prop(inst, "R").getValue().isNull());
    EXPECT_EQ(prop(inst, "R").getType(), CIMTYPE_REFERENCE);
    EXPECT_EQ(prop(inst, "O").getClassOrigin().getString().str(), "Base");
    EXPECT_TRUE(prop(inst, "O").getPropagated());
}

// ---- Shapes the DTD allows that real servers send ----

std::string arrayProperty(const char* type, const std::string& items) {
    // Takes the elements of VALUE.ARRAY as raw XML, so a row can mix VALUE with VALUE.NULL or put
    // in something that is not allowed. The property is the instance's only one, at index 0.
    return instanceRsp(std::string("<PROPERTY.ARRAY NAME=\"A\" TYPE=\"") + type + "\"><VALUE.ARRAY>" + items +
                       "</VALUE.ARRAY></PROPERTY.ARRAY>");
}

TEST(XmlReader, NullArrayElementsKeepTheirPositions) {
    struct Row {
        const char* what;
        std::string body;
        // The positions of the null elements, counted from 0 over the null and the other elements
        // together.
        std::vector<Uint32> nulls;
        // The text form leaves the place of a null element empty: 1, null, 3 is "1,,3".
        const char* text;
        // The same array without any mark for null, holding 0, false or the empty string in those
        // places.
        CIMValue asRead;
    } rows[] = {
        {"the only element, a string", arrayProperty("string", "<VALUE.NULL/>"), {0}, "", CIMValue(Array<String>{""})},
        {"between two bytes", arrayProperty("uint8", "<VALUE>1</VALUE><VALUE.NULL/><VALUE>3</VALUE>"), {1}, "1,,3",
         CIMValue(Array<Uint8>{1, 0, 3})},
        {"first and last", arrayProperty("uint16", "<VALUE.NULL/><VALUE>7</VALUE><VALUE.NULL></VALUE.NULL>"),
         {0, 2}, ",7,", CIMValue(Array<Uint16>{0, 7, 0})},
        {"an empty boolean element is null too", arrayProperty("boolean", "<VALUE>TRUE</VALUE><VALUE> </VALUE><VALUE.NULL/>"),
         {1, 2}, "TRUE,,", CIMValue(Array<Boolean>{true, false, false})},
    };
    for (const Row& row : rows) {
        CIMValue v = decodeGetInstanceResponse(row.body, 1).getProperty(0).getValue();
        // An array is not null itself, even when its only element is.
        EXPECT_FALSE(v.isNull()) << row.what;
        EXPECT_EQ(v.getNullElements().items(), row.nulls) << row.what;
        for (Uint32 at : row.nulls) EXPECT_TRUE(v.isNullElement(at)) << row.what;
        EXPECT_EQ(v.toString().str(), row.text) << row.what;
        // The typed read gives the zero of the type in each null slot.
        CIMValue plain = row.asRead;
        // Equality looks at the null marks too. {1, 0, 3} with position 1 marked differs from a
        // plain {1, 0, 3}, and the two are equal once the same mark is set below. Without this a
        // null could not be told from a real 0.
        EXPECT_FALSE(v == plain) << row.what;
        plain.setNullElements(Array<Uint32>(row.nulls));
        EXPECT_EQ(v, plain) << row.what;
    }

    // References: VALUE.REFARRAY in a method's output.
    Array<CIMParamValue> out;
    // The answer has no return value, so the result of the call is dropped. The null comes first
    // here, to show that the reference after it keeps index 1.
    decodeInvokeMethodResponse(rsp("<METHODRESPONSE NAME=\"M\"><PARAMVALUE NAME=\"Refs\" PARAMTYPE=\"reference\">"
                                   "<VALUE.REFARRAY><VALUE.NULL/><VALUE.REFERENCE><CLASSNAME NAME=\"X\"/>"
                                   "</VALUE.REFERENCE></VALUE.REFARRAY></PARAMVALUE></METHODRESPONSE>"),
                               1, out);
    ASSERT_EQ(out.size(), 1u);
    Array<CIMObjectPath> refs = get<Array<CIMObjectPath>>(out[0].getValue());
    // The null counts as an element, so there are two; the lines below index the second.
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_TRUE(out[0].getValue().isNullElement(0));
    EXPECT_FALSE(out[0].getValue().isNullElement(1));
    EXPECT_EQ(refs[1].getClassName().getString().str(), "X");

    struct Bad {
        const char* what;
        std::string body;
        // Part of the message that has to appear. The last row sets the rule apart from booleans:
        // an empty VALUE is null for a boolean, but for a number it is an error.
        const char* messagePart;
    } bad[] = {
        {"VALUE.NULL with content", arrayProperty("uint8", "<VALUE.NULL><VALUE>1</VALUE></VALUE.NULL>"),
         "unexpected <VALUE> in <VALUE.NULL>"},
        {"another element", arrayProperty("uint8", "<VALUE>1</VALUE><VALUE.ARRAY/>"),
         "expected <VALUE> or <VALUE.NULL> in <VALUE.ARRAY>, found <VALUE.ARRAY>"},
        {"an empty number is not null", arrayProperty("uint8", "<VALUE></VALUE>"), "expected a uint8 value"},
    };
    for (const Bad& row : bad) {
        try {
            decodeGetInstanceResponse(row.body, 1);
            ADD_FAILURE() << row.what << ": accepted";
        } catch (const ParseException& e) {
            EXPECT_NE(e.getMessage().find(row.messagePart), PEG_NOT_FOUND) << row.what << ": " << e.getMessage().str();
        }
    }
}

TEST(XmlReader, NullArrayElementsAreWrittenBackAsTheyWereRead) {
    // Position 1 holds a 0 in the decoded array, next to the mark that says it is null.
    std::string body = arrayProperty("uint8", "<VALUE>1</VALUE><VALUE.NULL/><VALUE>3</VALUE>");
    CIMInstance inst = decodeGetInstanceResponse(body, 1);
    std::string written = encodeCreateInstance(2, "root/cimv2", inst).body;
    // The writer has to go by the mark. Written from the stored number the middle element would be
    // <VALUE>0</VALUE>, and the server would get a value where it had sent none.
    EXPECT_NE(written.find("<VALUE.ARRAY><VALUE>1</VALUE><VALUE.NULL/><VALUE>3</VALUE></VALUE.ARRAY>"),
              std::string::npos)
        << written;
}

// A method's output may carry objects; the return value and the other parameters read as before.
TEST(XmlReader, ObjectParametersAreRead) {
    const std::string instance =
        "<INSTANCE CLASSNAME=\"CIM_Job\"><PROPERTY NAME=\"Name\" TYPE=\"string\"><VALUE>j1</VALUE></PROPERTY>"
        "</INSTANCE>";
    // The KEYVALUE has no VALUETYPE and is therefore read as a string, which is why the paths
    // below print the 7 in quotes.
    const std::string instanceName =
        "<INSTANCENAME CLASSNAME=\"CIM_Job\"><KEYBINDING NAME=\"Id\"><KEYVALUE>7</KEYVALUE></KEYBINDING>"
        "</INSTANCENAME>";
    Array<CIMParamValue> out;
    CIMValue rv = decodeInvokeMethodResponse(
        rsp("<METHODRESPONSE NAME=\"M\"><RETURNVALUE PARAMTYPE=\"uint32\"><VALUE>0</VALUE></RETURNVALUE>"
            "<PARAMVALUE NAME=\"Job\" PARAMTYPE=\"instance\">" +
            instance +
            "</PARAMVALUE>"
            "<PARAMVALUE NAME=\"Named\" PARAMTYPE=\"object\"><VALUE.NAMEDINSTANCE>" +
            instanceName + instance +
            "</VALUE.NAMEDINSTANCE></PARAMVALUE>"
            "<PARAMVALUE NAME=\"Cls\"><CLASS NAME=\"CIM_Job\"><PROPERTY NAME=\"Name\" TYPE=\"string\"/>"
            "</CLASS></PARAMVALUE>"
            "<PARAMVALUE NAME=\"ClsName\" PARAMTYPE=\"object\"><CLASSNAME NAME=\"CIM_Job\"/></PARAMVALUE>"
            "<PARAMVALUE NAME=\"Ref\" PARAMTYPE=\"reference\">" +
            instanceName +
            "</PARAMVALUE>"
            "<PARAMVALUE NAME=\"Text\" PARAMTYPE=\"instance\"><VALUE>&lt;INSTANCE CLASSNAME=\"X\"/&gt;</VALUE>"
            "</PARAMVALUE>"
            "<PARAMVALUE NAME=\"ReturnCode\" PARAMTYPE=\"uint32\"><VALUE>5</VALUE></PARAMVALUE>"
            "</METHODRESPONSE>"),
        1, out);
    // The RETURNVALUE goes into the result and not into the list, so out holds the seven
    // PARAMVALUEs in the order of the document.
    EXPECT_EQ(get<Uint32>(rv), 0u);
    ASSERT_EQ(out.size(), 7u);
    ASSERT_NE(out[0].getInstance(), nullptr);
    // An object is reached through getInstance or getClass, and the value beside it stays null.
    // Code that looks at getValue alone would take the parameter for an empty one.
    EXPECT_TRUE(out[0].getValue().isNull());
    EXPECT_EQ(get<String>(prop(*out[0].getInstance(), "Name").getValue()).str(), "j1");
    ASSERT_NE(out[1].getInstance(), nullptr);
    // VALUE.NAMEDINSTANCE has the name ahead of the instance, and the name becomes the path of the
    // decoded instance.
    EXPECT_EQ(out[1].getInstance()->getPath().toString().str(), "CIM_Job.Id=\"7\"");
    // This parameter has no PARAMTYPE, so the element inside it decides that it is a class.
    ASSERT_NE(out[2].getClass(), nullptr);
    // The property was sent as "Name" and is found as "name": the lookup ignores case.
    EXPECT_EQ(out[2].getClass()->findProperty("name"), 0u);
    EXPECT_EQ(out[2].getInstance(), nullptr);
    // A CLASSNAME is a path and not an object, even where PARAMTYPE says object, so it is read
    // from the value.
    EXPECT_EQ(get<CIMObjectPath>(out[3].getValue()).getClassName().getString().str(), "CIM_Job");
    EXPECT_EQ(get<CIMObjectPath>(out[4].getValue()).toString().str(), "CIM_Job.Id=\"7\"");
    // Some text may describe an instance in escaped form. It stays a string, and the decoder does
    // not parse it a second time.
    EXPECT_EQ(get<String>(out[5].getValue()).str(), "<INSTANCE CLASSNAME=\"X\"/>");
    EXPECT_EQ(out[6].getParameterName().str(), "ReturnCode");
    // A parameter that is called ReturnCode stays apart from the real return value: 5 here and 0
    // in rv.
    EXPECT_EQ(get<Uint32>(out[6].getValue()), 5u);

    struct Bad {
        const char* what;
        // One PARAMVALUE as raw XML. The first two rows set an announced type against an element
        // that cannot hold it, the last two give content that is wrong whatever the type.
        std::string param;
        const char* messagePart;
    } bad[] = {
        {"an instance where a number was announced",
         "<PARAMVALUE NAME=\"P\" PARAMTYPE=\"uint32\">" + instance + "</PARAMVALUE>",
         "expected a value of type uint32 in <PARAMVALUE>, found <INSTANCE>"},
        {"a class name where text was announced",
         "<PARAMVALUE NAME=\"P\" PARAMTYPE=\"string\"><CLASSNAME NAME=\"C\"/></PARAMVALUE>",
         "expected a value of type string in <PARAMVALUE>, found <CLASSNAME>"},
        {"a broken instance", "<PARAMVALUE NAME=\"P\"><INSTANCE/></PARAMVALUE>",
         "without the required attribute CLASSNAME"},
        {"an element the DTD does not allow", "<PARAMVALUE NAME=\"P\"><QUALIFIER/></PARAMVALUE>",
         "expected VALUE, VALUE.ARRAY, VALUE.REFERENCE, VALUE.REFARRAY, CLASSNAME, INSTANCENAME, CLASS, INSTANCE or "
         "VALUE.NAMEDINSTANCE in <PARAMVALUE>, found <QUALIFIER>"},
    };
    for (const Bad& row : bad) {
        try {
            // The list from above is passed again; nothing is read from it after a failure.
            decodeInvokeMethodResponse(rsp("<METHODRESPONSE NAME=\"M\">" + row.param + "</METHODRESPONSE>"), 1, out);
            ADD_FAILURE() << row.what << ": accepted";
        } catch (const ParseException& e) {
            EXPECT_NE(e.getMessage().find(row.messagePart), PEG_NOT_FOUND) << row.what << ": " << e.getMessage().str();
        }
    }
}

// What bytes of a string value reach the model: everything but NUL, unchecked (see CimXml.h).
TEST(XmlReader, TextBytesAreTakenAsTheyArrive) {
    struct Row {
        const char* what;
        // What stands between the VALUE tags, and below it the bytes the String has to hold. D800
        // is half of a surrogate pair and no character, yet its reference is put into the
        // three-byte form ED A0 80. The last row joins five pieces of text and CDATA, one of them
        // empty, in their order.
        std::string sent;
        std::string read;
    } rows[] = {
        {"Latin-1", "caf\xE9", "caf\xE9"},
        {"bytes that are never UTF-8", "\xFF\xFE\xC0\x80", "\xFF\xFE\xC0\x80"},
        {"raw control characters and DEL", "a\x01\x1B[31m\x7F", "a\x01\x1B[31m\x7F"},
        {"control characters as references", "&#1;&#x1B;&#9;", "\x01\x1B\t"},
        {"a surrogate as a reference", "&#xD800;", "\xED\xA0\x80"},
        {"CR LF becomes LF, a CR reference stays", "a\r\nb&#13;", "a\nb\r"},
        {"a zero that is not NUL", "&#x30;&#48;0", "000"},
        {"text and CDATA, with and without references, in order", "a&amp;<![CDATA[<b>]]>c<![CDATA[]]>d&#65;e",
         "a&<b>cdAe"},
    };
    for (const Row& row : rows) {
        CIMInstance inst = decodeGetInstanceResponse(
            instanceRsp("<PROPERTY NAME=\"P\" TYPE=\"string\"><VALUE>" + row.sent + "</VALUE></PROPERTY>"), 1);
        EXPECT_EQ(get<String>(inst.getProperty(0).getValue()).str(), row.read) << row.what;
    }
    // Four ways to write zero: decimal, hex, a capital X and leading zeros. Each has to be seen by
    // its value and not by its spelling, while the &#x30; of the row above is the digit "0" and is
    // accepted.
    for (const char* nul : {"a&#0;b", "a&#x0;b", "a&#X000;b", "a&#00;b"}) {
        try {
            decodeGetInstanceResponse(
                instanceRsp(std::string("<PROPERTY NAME=\"P\" TYPE=\"string\"><VALUE>") + nul + "</VALUE></PROPERTY>"),
                1);
            ADD_FAILURE() << nul << ": accepted";
        } catch (const ParseException& e) {
            EXPECT_NE(e.getMessage().find("a reference to the NUL character"), PEG_NOT_FOUND)
                << nul << ": " << e.getMessage().str();
        }
    }
    // The NUL is added as a char, because a string literal would end there. For the reader the
    // document ends at this byte, with its elements still open, and so it is refused.
    std::string rawNul = instanceRsp(std::string("<PROPERTY NAME=\"P\" TYPE=\"string\"><VALUE>a") + '\0' +
                                     "b</VALUE></PROPERTY>");
    EXPECT_THROW(decodeGetInstanceResponse(rawNul, 1), ParseException);
}

TEST(XmlReader, EmptyBooleanValueIsNull) {
    // No content, an empty-element tag, and white space alone have to give the same result.
    for (const char* text : {"<VALUE></VALUE>", "<VALUE/>", "<VALUE> \r\n\t</VALUE>"}) {
        CIMInstance inst =
            decodeGetInstanceResponse(instanceRsp(std::string("<PROPERTY NAME=\"B\" TYPE=\"boolean\">") + text +
                                                  "</PROPERTY>"),
                                      1);
        const CIMValue& v = inst.getProperty(0).getValue();
        EXPECT_TRUE(v.isNull()) << text;
        // The null value still knows that it is a boolean, so a caller can tell which type was
        // announced.
        EXPECT_EQ(v.getType(), CIMTYPE_BOOLEAN) << text;
        Array<CIMParamValue> out;
        // The same text as a return value and as a parameter, since these come by another path
        // than a property of an instance.
        CIMValue rv = decodeInvokeMethodResponse(
            rsp(std::string("<METHODRESPONSE NAME=\"M\"><RETURNVALUE PARAMTYPE=\"boolean\">") + text +
                "</RETURNVALUE><PARAMVALUE NAME=\"Ok\" PARAMTYPE=\"boolean\">" + text +
                "</PARAMVALUE></METHODRESPONSE>"),
            1, out);
        EXPECT_TRUE(rv.isNull()) << text;
        ASSERT_EQ(out.size(), 1u);
        EXPECT_TRUE(out[0].getValue().isNull()) << text;
    }
    // Only emptiness: any other text that is not a boolean still fails the answer.
    EXPECT_THROW(decodeGetInstanceResponse(
                     instanceRsp("<PROPERTY NAME=\"B\" TYPE=\"boolean\"><VALUE>0</VALUE></PROPERTY>"), 1),
                 ParseException);
}

// ---- Time and memory ----

std::string manyProperties(Uint32 count, const char* last = nullptr) {
    std::string props;
    // Property number i is named P followed by i and holds i, so a test can work out what a lookup
    // has to find.
    for (Uint32 i = 0; i < count; ++i) {
        props += "<PROPERTY NAME=\"P" + std::to_string(i) + "\" TYPE=\"uint32\"><VALUE>" + std::to_string(i) +
                 "</VALUE></PROPERTY>";
    }
    // Raw XML for one more property after the others, or null for none.
    if (last) props += last;
    return instanceRsp(props);
}

TEST(XmlReader, ManyPropertiesDecodeAndStayFindable) {
    const Uint32 count = 30000;
    CIMInstance inst = decodeGetInstanceResponse(manyProperties(count), 1);
    ASSERT_EQ(inst.getPropertyCount(), count);
    // Asks for the last property, in lower case. Its index has to be count - 1, so the order of
    // the answer is kept as well.
    EXPECT_EQ(inst.findProperty("p29999"), count - 1);
    EXPECT_EQ(get<Uint32>(prop(inst, "P12345").getValue()), 12345u);
    try {
        // p17 differs from P17 in case alone and comes after 30000 others. The check for
        // duplicates has to ignore case and reach back to the start of the list.
        decodeGetInstanceResponse(manyProperties(count, "<PROPERTY NAME=\"p17\" TYPE=\"string\"/>"), 1);
        ADD_FAILURE() << "a late duplicate was accepted";
    } catch (const ParseException& e) {
        EXPECT_NE(e.getMessage().find("duplicate property p17"), PEG_NOT_FOUND) << e.getMessage().str();
    }
}

TEST(XmlReader, DecodeStillRunningAtItsDeadlineIsATimeOut) {
    // Read once, so that both deadlines are counted from the same moment.
    auto now = std::chrono::steady_clock::now();
    std::string small = instanceRsp("<PROPERTY NAME=\"P\" TYPE=\"uint8\"><VALUE>1</VALUE></PROPERTY>");
    EXPECT_EQ(decodeGetInstanceResponse(small, 1, now + std::chrono::hours(1)).getPropertyCount(), 1u);
    // The deadline has passed before the decode begins, so even an answer this small has to end in
    // the time-out and not in a result.
    EXPECT_THROW(decodeGetInstanceResponse(small, 1, now - std::chrono::seconds(1)),
                 ConnectionTimeoutException);
    Array<CIMParamValue> out;
    // The method decode takes a deadline too, and the shortest answer it accepts has to honour it.
    EXPECT_THROW(decodeInvokeMethodResponse(rsp("<METHODRESPONSE NAME=\"M\"/>"), 1, out,
                                            now - std::chrono::seconds(1)),
                 ConnectionTimeoutException);
    // The deadline belongs to one decode: the next one without a deadline is not affected.
    EXPECT_EQ(decodeGetInstanceResponse(small, 1).getPropertyCount(), 1u);
}

// Text made of what no answer holds is refused at its first wrong element, before anything of it
// is kept; text whose objects would cost many times its size is refused once they outgrow the
// bound; the densest real answers are within it.
TEST(XmlReader, DecodeMemoryIsBoundedInProportionToTheText) {
    // Writes whole units until at least the asked number of bytes is there, so the text can be
    // longer by less than one unit. That is why this much more is reserved.
    auto repeat = [](const std::string& unit, std::size_t bytes) {
        std::string s;
        s.reserve(bytes + unit.size());
        while (s.size() < bytes) s += unit;
        return s;
    };
    // 2 MiB, large enough that a cost per element shows.
    const std::size_t size = 2 << 20;
    struct Bad {
        const char* what;
        std::string body;
        const char* messagePart;
        // True for the row that needs the decode of a method answer; the others leave it out and
        // go to the instance decode.
        bool method = false;
    } bad[] = {
        {"unclosed elements", instanceRsp(repeat("<a>", size)),
         "expected PROPERTY, PROPERTY.ARRAY or PROPERTY.REFERENCE in <INSTANCE>, found <a> at offset 185"},
        {"empty elements", instanceRsp(repeat("<a/>", size)), "found <a> at offset 185"},
        {"attributes", instanceRsp("<a " + repeat("b=\"\" ", size) + "/>"), "found <a> at offset 185"},
        {"mixed text and elements", instanceRsp(repeat("x<a/>", size)), "found <a> at offset 186"},
        {"a reference array of nulls",
         rsp("<METHODRESPONSE NAME=\"M\"><PARAMVALUE NAME=\"R\" PARAMTYPE=\"reference\"><VALUE.REFARRAY>" +
             repeat("<VALUE.NULL/>", size) + "</VALUE.REFARRAY></PARAMVALUE></METHODRESPONSE>"),
         "needs more memory for its tree than the limit of 8 bytes per byte of text", true},
    };
    for (const Bad& row : bad) {
        try {
            // Reference arrays are tested through a method parameter, so the rows need two entry
            // points with one shared check of the message.
            if (row.method) {
                Array<CIMParamValue> out;
                decodeInvokeMethodResponse(row.body, 1, out);
            } else {
                decodeGetInstanceResponse(row.body, 1);
            }
            ADD_FAILURE() << row.what << ": accepted";
        } catch (const ParseException& e) {
            EXPECT_NE(e.getMessage().find(row.messagePart), PEG_NOT_FOUND) << row.what << ": " << e.getMessage().str();
        }
    }
    struct Good {
        const char* what;
        std::string property;
        // The number of elements that repeat writes. <VALUE>0</VALUE> has 16 bytes, so 2097152
        // bytes hold exactly 131072. <VALUE></VALUE> has 15, which does not divide the size, so
        // the count is rounded up to 139811.
        Uint32 items;
    } good[] = {
        {"uint8 zeros",
         "<PROPERTY.ARRAY NAME=\"A\" TYPE=\"uint8\"><VALUE.ARRAY>" + repeat("<VALUE>0</VALUE>", size) +
             "</VALUE.ARRAY></PROPERTY.ARRAY>",
         Uint32(size / 16)},
        {"empty strings",
         "<PROPERTY.ARRAY NAME=\"A\" TYPE=\"string\"><VALUE.ARRAY>" + repeat("<VALUE></VALUE>", size) +
             "</VALUE.ARRAY></PROPERTY.ARRAY>",
         Uint32((size + 14) / 15)},
    };
    for (const Good& row : good) {
        CIMInstance inst = decodeGetInstanceResponse(instanceRsp(row.property), 1);
        // The bound must not refuse these dense arrays, and no element of them may be lost.
        EXPECT_EQ(inst.getProperty(0).getValue().getArraySize(), row.items) << row.what;
    }
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // The name has to be followed by ":", so a field whose name merely begins the same way
        // does not match. The length is tested before that character is read. atol skips the
        // blanks ahead of the number and stops at the unit.
        if (line.rfind(field, 0) == 0 && line.size() > std::strlen(field) && line[std::strlen(field)] == ':')
            return std::atol(line.c_str() + std::strlen(field) + 1);
    }
    return -1;
}

// How far the memory of a process grows while it builds and decodes a hostile answer of 16 MiB,
// in KiB, or -1. Measured in a child of its own, from its resident size when it starts.
long peakGrowthKiBDecoding(const std::string& unit) {
    // The pipe brings one long from the child back to this process.
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // On Linux, writing 5 here sets the peak resident size back to the present size. Without
        // it VmHWM could still show a peak from before this point. The unnamed stream is flushed
        // and closed at the end of the statement.
        std::ofstream("/proc/self/clear_refs") << "5";
        long before = statusKiB("VmRSS");
        // Built in place, so that no freed copy of it counts in the peak.
        std::string frame = instanceRsp(std::string());
        // The filler goes in front of this end tag, inside the instance.
        std::size_t at = frame.find("</INSTANCE>");
        std::string body;
        // Room for the frame, 16 MiB and the few bytes by which the last unit can pass that size.
        // With it the string does not grow by reallocation, which would hold two copies for a
        // moment and raise the peak.
        body.reserve(frame.size() + (16u << 20) + 16);
        body.append(frame, 0, at);
        while (body.size() < (16u << 20)) body += unit;
        body.append(frame, at);
        // Stays -1 when the decode accepts the text or a reading fails, and the test takes either
        // for a failure.
        long growth = -1;
        try {
            decodeGetInstanceResponse(body, 1);
        } catch (const ParseException&) {
            // The peak since the reset above, and not the present size, because what the decode
            // had allocated may be freed by the time the exception arrives.
            long peak = statusKiB("VmHWM");
            if (before > 0 && peak > 0) growth = peak - before;
        }
        ssize_t written = write(fds[1], &growth, sizeof growth);
        // Ends the child at once. It must not return into the test runner, which it holds a copy
        // of, nor run the exit handlers that belong to the parent.
        _exit(written == sizeof growth ? 0 : 1);
    }
    // The parent has to close its own write end. Otherwise read would wait for ever if the child
    // died without writing, because the pipe would still count as open.
    close(fds[1]);
    long growth = -1;
    // A failed fork is caught before read is tried. A child that died gives a short read, which
    // becomes -1 as well.
    if (child < 0 || read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
    close(fds[0]);
    int status = 0;
    // Collects the child so that it does not stay behind as a zombie. Its exit status is not
    // looked at, since the value from the pipe already tells success from failure.
    if (child > 0) waitpid(child, &status, 0);
    return growth;
}

TEST(XmlReader, HostileAnswerStaysWithinTheMemoryBound) {
    // The text, built in place, and 32 MiB to spare (pages, sanitizers): both are refused at their
    // first element, and a reader that built a tree of either would grow the process by more
    // than 300 MiB.
    long boundKiB = long(16 << 10) + 32 * 1024;
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's shadow memory (an eighth of what is mapped) and redzones come on top.
    boundKiB += boundKiB / 8 + 16 * 1024;
#endif
    // The bound is 16384 + 32768 = 49152 KiB, and with AddressSanitizer 49152 + 6144 + 16384 =
    // 71680 KiB. One unit nests ever deeper and the other adds siblings, so both ways of growing a
    // tree are tried.
    for (const char* unit : {"<a>", "<a/>"}) {
        long growth = peakGrowthKiBDecoding(unit);
        // A failed measurement is -1, which would pass the comparison below, so it has to end the
        // test here.
        ASSERT_GT(growth, 0) << unit << ": the decoding process failed";
        EXPECT_LT(growth, boundKiB) << unit;
    }
}

TEST(XmlReader, ReferenceForms) {
    // Used twice: as a path by itself, and inside the reference key of the last row. The blanks
    // around true do not belong to the boolean key.
    const char* hostPath =
        "<INSTANCEPATH><NAMESPACEPATH><HOST>h1</HOST><LOCALNAMESPACEPATH><NAMESPACE NAME=\"a\"/>"
        "<NAMESPACE NAME=\"b\"/></LOCALNAMESPACEPATH></NAMESPACEPATH><INSTANCENAME CLASSNAME=\"X\">"
        "<KEYBINDING NAME=\"K\"><KEYVALUE VALUETYPE=\"boolean\"> true </KEYVALUE></KEYBINDING></INSTANCENAME>"
        "</INSTANCEPATH>";
    struct Row {
        const char* what;
        std::string path;
        // The text form of the decoded path. A host is written as //h1/ before the namespace and
        // the namespace elements are joined by "/". String and reference keys are quoted, while
        // boolean and numeric keys are not, and 0x10 stays as it was written.
        const char* text;
    } rows[] = {
        {"instance path with host", hostPath, "//h1/a/b:X.K=true"},
        {"local instance path",
         "<LOCALINSTANCEPATH><LOCALNAMESPACEPATH><NAMESPACE NAME=\"r\"/></LOCALNAMESPACEPATH>"
         "<INSTANCENAME CLASSNAME=\"X\"><KEYBINDING "
         "NAME=\"K\"><KEYVALUE>v</KEYVALUE></KEYBINDING></INSTANCENAME>"
         "</LOCALINSTANCEPATH>",
         "r:X.K=\"v\""},
        {"instance name", "<INSTANCENAME CLASSNAME=\"X\"/>", "X"},
        {"class name", "<CLASSNAME NAME=\"X\"/>", "X"},
        {"local class path",
         "<LOCALCLASSPATH><LOCALNAMESPACEPATH><NAMESPACE NAME=\"r\"/></LOCALNAMESPACEPATH><CLASSNAME "
         "NAME=\"X\"/>"
         "</LOCALCLASSPATH>",
         "r:X"},
        {"class path",
         "<CLASSPATH><NAMESPACEPATH><HOST>h</HOST><LOCALNAMESPACEPATH><NAMESPACE "
         "NAME=\"r\"/></LOCALNAMESPACEPATH>"
         "</NAMESPACEPATH><CLASSNAME NAME=\"X\"/></CLASSPATH>",
         "//h/r:X"},
        {"reference key with nested path",
         std::string("<INSTANCENAME CLASSNAME=\"S\"><KEYBINDING NAME=\"F\"><VALUE.REFERENCE>") + hostPath +
             "</VALUE.REFERENCE></KEYBINDING><KEYBINDING NAME=\"N\"><KEYVALUE VALUETYPE=\"numeric\">0x10"
             "</KEYVALUE></KEYBINDING></INSTANCENAME>",
         "S.F=\"//h1/a/b:X.K=true\",N=0x10"},
    };
    for (const Row& row : rows) {
        Array<CIMParamValue> out;
        decodeInvokeMethodResponse(rsp("<METHODRESPONSE NAME=\"M\"><PARAMVALUE NAME=\"p\"><VALUE.REFERENCE>" +
                                       row.path + "</VALUE.REFERENCE></PARAMVALUE></METHODRESPONSE>"),
                                   1, out);
        ASSERT_EQ(out.size(), 1u) << row.what;
        // The parameter was sent without PARAMTYPE, so it counts as untyped, although
        // VALUE.REFERENCE is enough to read it as a path.
        EXPECT_FALSE(out[0].isTyped()) << row.what;
        EXPECT_EQ(get<CIMObjectPath>(out[0].getValue()).toString().str(), row.text) << row.what;
    }
}

TEST(XmlReader, MethodResponseForms) {
    Array<CIMParamValue> out;
    CIMValue rv = decodeInvokeMethodResponse(rsp("<METHODRESPONSE NAME=\"M\"/>"), 1, out);
    // An answer without RETURNVALUE is valid; the caller gets a null value and not an exception.
    EXPECT_TRUE(rv.isNull());
    EXPECT_EQ(out.size(), 0u);
    rv = decodeInvokeMethodResponse(
        rsp("<METHODRESPONSE NAME=\"M\"><RETURNVALUE><VALUE>7</VALUE></RETURNVALUE>"
            "<PARAMVALUE NAME=\"cmd\"><VALUE>AAAA</VALUE></PARAMVALUE>"
            "<PARAMVALUE NAME=\"ReturnCode\" PARAMTYPE=\"uint32\"><VALUE>\n0\n</VALUE></PARAMVALUE>"
            "<PARAMVALUE NAME=\"bytes\" "
            "PARAMTYPE=\"uint8\"><VALUE.ARRAY><VALUE>1</VALUE></VALUE.ARRAY></PARAMVALUE>"
            "<PARAMVALUE NAME=\"nothing\" PARAMTYPE=\"uint16\"/></METHODRESPONSE>"),
        1, out);
    EXPECT_EQ(get<String>(rv).str(), "7");  // no PARAMTYPE: a string
    ASSERT_EQ(out.size(), 4u);
    EXPECT_FALSE(out[0].isTyped());
    // Without a PARAMTYPE the text is kept as a string and no guess is made from its looks.
    EXPECT_EQ(get<String>(out[0].getValue()).str(), "AAAA");
    // The line ends around the 0 are dropped, because the type is a number.
    EXPECT_EQ(get<Uint32>(out[1].getValue()), 0u);
    EXPECT_EQ(get<Array<Uint8>>(out[2].getValue()).size(), 1u);
    EXPECT_TRUE(out[3].getValue().isNull());
    // Nothing was sent for this parameter, but the announced type is kept with its null value.
    EXPECT_EQ(out[3].getValue().getType(), CIMTYPE_UINT16);
}

// ---- Corruption ----

struct Corruption {
    const char* what;
    // Takes its text by value and returns the changed one, so each row starts again from the same
    // good document.
    std::function<std::string(std::string)> corrupt;
    // A part of the message is enough, which leaves room for offsets and other detail around it.
    const char* messagePart;
};

std::string replaceOnce(std::string s, const std::string& from, const std::string& to) {
    // Changes the first match alone. When from is not in the text it comes back unchanged; in the
    // corruption tests such a row is then accepted and reported, so a pattern that no longer fits
    // its file does not go unnoticed.
    std::size_t at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

TEST(XmlReader, CorruptAnswersGiveParseExceptions) {
    REF_OR_SKIP(good, "invokemethod-outparam.rsp.sfcb.xml");
    Corruption rows[] = {
        {"truncated at half", [](std::string s) { return s.substr(0, s.size() / 2); }, "not well-formed"},
        {"truncated before the last tag", [](std::string s) { return s.substr(0, s.rfind('<')); },
         "not well-formed"},
        {"empty body", [](std::string) { return std::string(); }, "not well-formed"},
        {"a byte changed in a tag",
         [](std::string s) {
             // Both tags are renamed, so the document stays well-formed and the failure has to
             // come from the check of the element name.
             return replaceOnce(replaceOnce(s, "<SIMPLERSP>", "<SIMPLERSQ>"), "</SIMPLERSP>", "</SIMPLERSQ>");
         },
         "expected <SIMPLERSP>, found <SIMPLERSQ>"},
        {"wrong MESSAGE ID", [](std::string s) { return replaceOnce(s, "ID=\"4711\"", "ID=\"4712\""); },
         "expected MESSAGE ID 4711, found \"4712\""},
        {"MESSAGE without ID", [](std::string s) { return replaceOnce(s, " ID=\"4711\"", ""); },
         "without the required attribute ID"},
        {"PARAMVALUE without NAME", [](std::string s) { return replaceOnce(s, " NAME=\"Result\"", ""); },
         "without the required attribute NAME"},
        {"unknown PARAMTYPE",
         [](std::string s) { return replaceOnce(s, "PARAMTYPE=\"uint32\"", "PARAMTYPE=\"u32\""); },
         "expected a CIM type in PARAMTYPE"},
        {"return value out of range",
         [](std::string s) { return replaceOnce(s, "<VALUE>0</VALUE>", "<VALUE>4294967296</VALUE>"); },
         "expected a uint32 value, found \"4294967296\""},
        {"wrong root",
         [](std::string s) { return replaceOnce(replaceOnce(s, "<CIM ", "<CIMX "), "</CIM>", "</CIMX>"); },
         "expected <CIM>, found <CIMX>"},
        {"second root element", [](std::string s) { return s + "<CIM/>"; }, "unexpected <CIM> after <CIM>"},
        {"intrinsic answer to a method call",
         [](std::string s) {
             // The patterns leave out the closing ">" so that they match a start tag with
             // attributes and an end tag alike.
             return replaceOnce(replaceOnce(s, "<METHODRESPONSE", "<IMETHODRESPONSE"), "</METHODRESPONSE",
                                "</IMETHODRESPONSE");
         },
         "expected <METHODRESPONSE>, found <IMETHODRESPONSE>"},
        {"unsupported CIMVERSION",
         [](std::string s) { return replaceOnce(s, "CIMVERSION=\"2.0\"", "CIMVERSION=\"3.0\""); },
         "expected CIMVERSION 2.x"},
        {"nested too deep",
         [](std::string s) {
             // A reference key whose path has a reference key again, and so on: each level is
             // allowed where it stands, but together they pass the depth cap.
             std::string open = "<VALUE.REFERENCE>", close = "</VALUE.REFERENCE>";
             // The first VALUE.REFERENCE stands at depth 6: CIM, MESSAGE, SIMPLERSP,
             // METHODRESPONSE, PARAMVALUE and itself. Each round adds three levels. With a limit
             // of 64 the loop runs for 6, 9 and so on up to 63, which is 20 rounds and a depth of
             // 66.
             for (std::size_t depth = 6; depth <= MAX_XML_DEPTH; depth += 3) {
                 open += "<INSTANCENAME CLASSNAME=\"C\"><KEYBINDING NAME=\"k\"><VALUE.REFERENCE>";
                 // The new end tags go in front of the earlier ones, so that the innermost element
                 // is closed first.
                 close = "</VALUE.REFERENCE></KEYBINDING></INSTANCENAME>" + close;
             }
             return replaceOnce(s, "PARAMTYPE=\"string\">\n<VALUE>LogMessage success</VALUE>",
                                "PARAMTYPE=\"reference\">" + open + "<CLASSNAME NAME=\"X\"/>" + close);
         },
         "nested deeper than 64"},
        {"ERROR without CODE",
         [](std::string s) {
             // The ERROR takes the place of the return value. Without a usable CODE it cannot
             // become a CIMException, so it is reported as a faulty answer.
             return replaceOnce(s, "<RETURNVALUE PARAMTYPE=\"uint32\">\n<VALUE>0</VALUE>\n</RETURNVALUE>",
                                "<ERROR DESCRIPTION=\"x\"/>");
         },
         "without the required attribute CODE"},
        {"ERROR with a bad CODE",
         [](std::string s) {
             return replaceOnce(s, "<RETURNVALUE PARAMTYPE=\"uint32\">\n<VALUE>0</VALUE>\n</RETURNVALUE>",
                                "<ERROR CODE=\"x1\"/>");
         },
         "expected ERROR CODE as a number"},
        {"oversized body", [](std::string s) { return s + std::string(MAX_RESPONSE_BODY, ' '); },
         "exceeds the limit"},
    };
    for (const Corruption& row : rows) {
        // The last row adds as many blanks as the limit allows bytes. Together with the answer
        // itself that is over the limit, however long the file is.
        std::string body = row.corrupt(good);
        try {
            Array<CIMParamValue> out;
            decodeInvokeMethodResponse(body, 4711, out);
            ADD_FAILURE() << row.what << ": accepted";
        } catch (const ParseException& e) {
            EXPECT_NE(e.getMessage().find(row.messagePart), PEG_NOT_FOUND)
                << row.what << ": " << e.getMessage().str();
        }
    }
}

// What a decode of a method answer gives, as text: the return value and the parameters, or the
// exception; inPlace chooses the decode that parses the body where it lies.
std::string methodOutcome(std::string body, Uint32 id, bool inPlace) {
    try {
        Array<CIMParamValue> out;
        // Body is a parameter by value because the in-place decode may change it or take its
        // buffer; the caller's text has to stay whole for the second decode.
        CIMValue rv = inPlace ? decodeInvokeMethodResponseInPlace(body, id, out)
                              : decodeInvokeMethodResponse(body, id, out);
        // The type is part of the text, so two decodes that print the same digits with different
        // types do not pass for equal.
        std::string text = "rv " + std::string(cimTypeToString(rv.getType())) + (rv.isNull() ? " null " : " ") +
                           rv.toString().str();
        for (const CIMParamValue& p : out) {
            const CIMValue& v = p.getValue();
            // Objects are shown by a mark alone, as their value is null and would otherwise look
            // like a parameter without content.
            text += "; " + p.getParameterName().str() + " " + cimTypeToString(v.getType()) +
                    (v.isArray() ? "[] " : " ") + (v.isNull() ? "null" : v.toString().str()) +
                    (p.getInstance() ? " +instance" : "") + (p.getClass() ? " +class" : "");
        }
        return text;
    } catch (const CIMException& e) {
        // Stands ahead of the handler for Exception, so that the status code gets into the text as
        // well.
        return "CIMException " + std::to_string(e.getCode()) + " " + e.getMessage().str();
    } catch (const Exception& e) {
        return "Exception " + e.getMessage().str();
    }
}

// The decode that parses in place accepts and refuses exactly what the copying one does, with the
// same results and messages: real answers, corrupted ones, and documents on either side of the
// tree memory bound.
TEST(XmlReader, InPlaceMethodDecodeMatchesTheCopyingOne) {
    struct Ref {
        const char* file;
        Uint32 id;
    } refs[] = {
        {"invokemethod-outparam.rsp.sfcb.xml", 4711},
        {"invokemethod-outparams.rsp.pywbem-testdata.xml", 1001},
        {"invokemethod-stringreturn-outparam.rsp.sfcb.xml", 87872},
        {"invokemethod-stringreturn.rsp.pegasus.xml", 87872},
        {"error-16-method-not-available.rsp.pegasus.xml", 52101},
    };
    std::vector<std::string> missing;
    // Texts with the ID to expect. The two decodes are compared with each other, so no expected
    // result has to be written down for any of them.
    std::vector<std::pair<std::string, Uint32>> bodies;
    for (const Ref& ref : refs) {
        REF_ROW_OR_CONTINUE(body, ref.file, missing);
        bodies.emplace_back(body, ref.id);
        // Each corruption: truncated, a tag renamed, an entity, a NUL reference, a wrong ID.
        bodies.emplace_back(body.substr(0, body.size() / 2), ref.id);
        // Here the start tag alone is renamed, which leaves a pair of tags that do not match.
        bodies.emplace_back(replaceOnce(body, "<SIMPLERSP>", "<SIMPLERSQ>"), ref.id);
        // The references go in front of the first value, so that the text has to be rewritten
        // while it is read. In a file without a VALUE the text stays as it is and is compared once
        // more.
        bodies.emplace_back(replaceOnce(body, "<VALUE>", "<VALUE>&lt;&#65;&amp;"), ref.id);
        bodies.emplace_back(replaceOnce(body, "<VALUE>", "<VALUE>a&#0;b"), ref.id);
        // The same text with an ID that does not match, to compare the messages of that refusal.
        bodies.emplace_back(body, ref.id + 1);
    }
    bodies.emplace_back("", 1);
    bodies.emplace_back("<", 1);
    // Large texts, which the in-place decode leaves where they lie when one holds most of the
    // answer: alone, after a small parameter, twice, with references and CDATA, untyped, as a
    // return value, inside an instance, and of another type.
    const std::string big(1 << 20, 'A');
    // The attributes are added right after NAME, so they have to bring their own leading blank, as
    // typed does.
    auto param = [](const std::string& name, const std::string& attributes, const std::string& value) {
        return "<PARAMVALUE NAME=\"" + name + "\"" + attributes + ">" + value + "</PARAMVALUE>";
    };
    auto method = [](const std::string& inner) { return rsp("<METHODRESPONSE NAME=\"M\">" + inner + "</METHODRESPONSE>"); };
    const std::string typed = " PARAMTYPE=\"string\"";
    for (const std::string& inner : {
             param("cmd", typed, "<VALUE>" + big + "</VALUE>"),
             param("ReturnCode", " PARAMTYPE=\"uint32\"", "<VALUE>0</VALUE>") + param("cmd", typed, "<VALUE>" + big + "</VALUE>") +
                 param("after", typed, "<VALUE>x</VALUE>"),
             param("a", typed, "<VALUE>" + big + "</VALUE>") + param("b", typed, "<VALUE>" + big + "B</VALUE>"),
             param("cmd", typed, "<VALUE>&lt;" + big + "&amp;&#66;</VALUE>"),
             param("cmd", typed, "<VALUE>" + big + "<![CDATA[<x>]]>" + big + "</VALUE>"),
             param("cmd", "", "<VALUE>" + big + "</VALUE>"),
             param("cmd", " PARAMTYPE=\"object\"", "<VALUE>" + big + "</VALUE>"),
             param("cmd", " PARAMTYPE=\"uint32\"", "<VALUE>" + big + "</VALUE>"),
             param("cmd", typed, "<VALUE>" + big + "</VALUE><VALUE>x</VALUE>"),
             param("cmd", " PARAMTYPE=\"instance\"",
                   "<INSTANCE CLASSNAME=\"C\"><PROPERTY NAME=\"P\" TYPE=\"string\"><VALUE>" + big +
                       "</VALUE></PROPERTY></INSTANCE>"),
             "<RETURNVALUE PARAMTYPE=\"string\"><VALUE>" + big + "</VALUE></RETURNVALUE>" +
                 param("cmd", typed, "<VALUE>" + std::string(70000, 'C') + "</VALUE>"),
         }) {
        // ID 1 is what rsp writes by default.
        bodies.emplace_back(method(inner), 1);
    }
    for (const auto& [body, id] : bodies) {
        // Some of the bodies are more than 1 MiB long, so a failure shows no more than the first
        // 300 bytes.
        EXPECT_EQ(methodOutcome(body, id, true), methodOutcome(body, id, false)) << body.substr(0, 300);
    }
    // The single large text is not copied: its value holds the answer's own buffer, whose room is
    // that of the whole answer.
    std::string answer = method(param("cmd", typed, "<VALUE>" + big + "</VALUE>"));
    // Noted before the call, since the decode may take the buffer out of answer.
    const std::size_t answerSize = answer.size();
    Array<CIMParamValue> taken;
    decodeInvokeMethodResponseInPlace(answer, 1, taken);
    ASSERT_EQ(taken.size(), 1u);
    // Looks at the held String itself. A copy from get would have a buffer of its own, and its
    // capacity would say nothing about the decode.
    const String* text = taken[0].getValue().getPointer<String>();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->str(), big);
    // The answer is longer than the text by its envelope, so room for the whole answer points to
    // the original buffer; a new string made for the text would normally be smaller.
    EXPECT_GE(text->str().capacity(), answerSize);

    // The smallest count of null references whose objects the bound refuses, found with the
    // copying decode; the in-place one must refuse it and take one fewer.
    auto withElements = [](std::size_t n) {
        std::string inner;
        // <VALUE.NULL/> has 13 bytes.
        inner.reserve(13 * n);
        for (std::size_t i = 0; i < n; ++i) inner += "<VALUE.NULL/>";
        return rsp("<METHODRESPONSE NAME=\"M\"><PARAMVALUE NAME=\"p\" PARAMTYPE=\"reference\"><VALUE.REFARRAY>" +
                   inner + "</VALUE.REFARRAY></PARAMVALUE></METHODRESPONSE>");
    };
    // Goes by the message, so another refusal does not count as reaching the bound.
    auto refused = [](const std::string& outcome) {
        return outcome.find("needs more memory for its tree") != std::string::npos;
    };
    std::size_t low = 1, high = 1 << 20;
    // The search below needs its upper end to be refused. Without this check it would close in on
    // a number that means nothing.
    ASSERT_TRUE(refused(methodOutcome(withElements(high), 1, false)));
    // Low stays a count that is taken and high one that is refused. The distance is halved each
    // time, so about 20 rounds bring them next to each other, and high is then the smallest
    // refused count.
    while (high - low > 1) {
        std::size_t mid = (low + high) / 2;
        (refused(methodOutcome(withElements(mid), 1, false)) ? high : low) = mid;
    }
    EXPECT_TRUE(refused(methodOutcome(withElements(high), 1, true)));
    const std::string below = methodOutcome(withElements(low), 1, true);
    EXPECT_FALSE(refused(below)) << below;
    // Just below the bound both decodes have to give the same values, not merely both accept.
    EXPECT_EQ(below, methodOutcome(withElements(low), 1, false));
    // Comes last, so that the parts that need no file have run before the test is marked as
    // skipped.
    SKIP_IF_ROWS_MISSING(missing);
}

TEST(XmlReader, CorruptInstancesAndEnvelopes) {
    struct Row {
        const char* what;
        std::string body;
        // Names the rule that has to strike. Apart from the name itself, many rows are well-formed
        // documents, so a general complaint about the XML would not match. In the row with two
        // answers the inner text closes SIMPLERSP and opens another, which rsp then closes.
        const char* messagePart;
    } rows[] = {
        {"wrong method name", rsp("<IMETHODRESPONSE NAME=\"GetClass\"><IRETURNVALUE/></IMETHODRESPONSE>"),
         "expected IMETHODRESPONSE NAME GetInstance, found \"GetClass\""},
        {"no IRETURNVALUE", rsp("<IMETHODRESPONSE NAME=\"GetInstance\"/>"),
         "expected <IRETURNVALUE> with INSTANCE"},
        {"two answers in one message",
         rsp("<IMETHODRESPONSE NAME=\"GetInstance\"><IRETURNVALUE><INSTANCE CLASSNAME=\"C\"/></IRETURNVALUE>"
             "</IMETHODRESPONSE></SIMPLERSP><SIMPLERSP><IMETHODRESPONSE NAME=\"GetInstance\"/>"),
         "unexpected <SIMPLERSP> after <SIMPLERSP> in <MESSAGE>"},
        {"duplicate property",
         instanceRsp("<PROPERTY NAME=\"a\" TYPE=\"string\"/><PROPERTY NAME=\"A\" TYPE=\"string\"/>"),
         "duplicate property A"},
        {"property without TYPE", instanceRsp("<PROPERTY NAME=\"a\"/>"),
         "without the required attribute TYPE"},
        {"reference TYPE on PROPERTY", instanceRsp("<PROPERTY NAME=\"a\" TYPE=\"reference\"/>"),
         "expected a CIM type"},
        {"unknown element", instanceRsp("<METHOD NAME=\"m\"/>"), "found <METHOD>"},
        {"two values", instanceRsp("<PROPERTY NAME=\"a\" TYPE=\"string\"><VALUE/><VALUE/></PROPERTY>"),
         "unexpected <VALUE>"},
        {"element inside VALUE",
         instanceRsp("<PROPERTY NAME=\"a\" TYPE=\"string\"><VALUE><X/></VALUE></PROPERTY>"),
         "unexpected <X> in <VALUE>"},
        {"scalar value in an array property",
         instanceRsp("<PROPERTY.ARRAY NAME=\"a\" TYPE=\"uint8\"><VALUE>1</VALUE></PROPERTY.ARRAY>"),
         "expected <VALUE.ARRAY>, found <VALUE>"},
        {"bad ARRAYSIZE", instanceRsp("<PROPERTY.ARRAY NAME=\"a\" TYPE=\"uint8\" ARRAYSIZE=\"-1\"/>"),
         "expected ARRAYSIZE"},
        {"bad PROPAGATED", instanceRsp("<PROPERTY NAME=\"a\" TYPE=\"uint8\" PROPAGATED=\"maybe\"/>"),
         "expected PROPAGATED"},
        {"entity from a DTD is not expanded",
         "<?xml version=\"1.0\"?><!DOCTYPE CIM [<!ENTITY x \"boom\">]>" +
             instanceRsp("<PROPERTY NAME=\"a\" TYPE=\"uint8\"><VALUE>&x;</VALUE></PROPERTY>").substr(21),
         "expected a uint8 value, found \"&x;\""},
    };
    for (const Row& row : rows) {
        try {
            // The ID is right, so the refusal has to come from the content of the row.
            decodeGetInstanceResponse(row.body, 1);
            ADD_FAILURE() << row.what << ": accepted";
        } catch (const ParseException& e) {
            EXPECT_NE(e.getMessage().find(row.messagePart), PEG_NOT_FOUND)
                << row.what << ": " << e.getMessage().str();
        }
    }
}

TEST(XmlReader, CorruptExportRequests) {
    REF_OR_SKIP(good, "exportindication-alert.req.pywbem.xml");
    Corruption rows[] = {
        {"truncated", [](std::string s) { return s.substr(0, s.size() - 10); }, "not well-formed"},
        {"other export method",
         [](std::string s) { return replaceOnce(s, "NAME=\"ExportIndication\"", "NAME=\"Mismatch\""); },
         "expected EXPMETHODCALL NAME ExportIndication, found \"Mismatch\""},
        {"no indication",
         [](std::string s) {
             // The end tag has 16 characters; adding them puts b behind it, and the whole
             // parameter is cut out with its start and end tags.
             std::size_t a = s.find("<EXPPARAMVALUE"), b = s.find("</EXPPARAMVALUE>") + 16;
             return s.erase(a, b - a);
         },
         "expected EXPPARAMVALUE NewIndication"},
        {"several requests",
         [](std::string s) {
             // The request is wrapped and not renamed. Even with a valid SIMPLEEXPREQ inside, the
             // group around it has to be refused.
             return replaceOnce(replaceOnce(s, "<SIMPLEEXPREQ>", "<MULTIEXPREQ><SIMPLEEXPREQ>"),
                                "</SIMPLEEXPREQ>", "</SIMPLEEXPREQ></MULTIEXPREQ>");
         },
         "expected <SIMPLEEXPREQ> in <MESSAGE>, found <MULTIEXPREQ>"},
        {"MESSAGE without ID", [](std::string s) { return replaceOnce(s, " ID=\"1001\"", ""); },
         "without the required attribute ID"},
        {"an operation answer instead",
         [](std::string s) {
             // Start and end tag change together, so the text is well-formed and fails on the kind
             // of message it is.
             return replaceOnce(replaceOnce(s, "<SIMPLEEXPREQ>", "<SIMPLERSP>"), "</SIMPLEEXPREQ>",
                                "</SIMPLERSP>");
         },
         "found <SIMPLERSP>"},
        {"bad uint8 element",
         [](std::string s) { return replaceOnce(s, "<VALUE>250</VALUE>", "<VALUE>2500</VALUE>"); },
         "expected a uint8 value, found \"2500\""},
        {"oversized", [](std::string s) { return s + std::string(MAX_EXPORT_BODY, ' '); },
         "exceeds the limit"},
    };
    for (const Corruption& row : rows) {
        try {
            // The result is not needed; a call that returns is already the failure.
            decodeExportIndicationRequest(row.corrupt(good));
            ADD_FAILURE() << row.what << ": accepted";
        } catch (const ParseException& e) {
            EXPECT_NE(e.getMessage().find(row.messagePart), PEG_NOT_FOUND)
                << row.what << ": " << e.getMessage().str();
        }
    }
    // An ERROR inside an export request is not an answer: it never turns into a CIMException.
    std::string withError = replaceOnce(good, "<EXPPARAMVALUE NAME=\"NewIndication\">",
                                        "<ERROR CODE=\"1\"/><EXPPARAMVALUE NAME=\"NewIndication\">");
    // EXPECT_THROW also fails on an exception of another kind, so a CIMException made from the
    // ERROR would show here.
    EXPECT_THROW(decodeExportIndicationRequest(withError), ParseException);
}

// Every prefix of a real answer and every single-byte change in it: a clean result or a
// ParseException, never anything else.
TEST(XmlReader, EveryPrefixAndByteFlipIsHandled) {
    REF_OR_SKIP(good, "createinstance-subscription.rsp.sfcb.xml");
    // Accepts three outcomes: a result and these two exceptions. An exception of another type is
    // not caught and fails the test.
    auto decode = [](const std::string& body) {
        try {
            decodeCreateInstanceResponse(body, 4711);
        } catch (const ParseException&) {
        } catch (const CIMException&) {
        }
    };
    // Goes from the empty text to the one that lacks the last byte.
    for (std::size_t n = 0; n < good.size(); ++n) decode(good.substr(0, n));
    // Steps by 7 from the first byte, so every seventh byte is changed, each time in a fresh copy.
    for (std::size_t i = 0; i < good.size(); i += 7) {
        std::string s = good;
        // The exclusive or flips two bits, so the byte is always a different one: "<" (3C) becomes
        // the control character 1D, and "A" (41) becomes a back quote (60). The cast is needed
        // because the operation is done in int.
        s[i] = static_cast<char>(s[i] ^ 0x21);
        decode(s);
    }
}

// The listener's answers, read back by another XML parser as a CIM server would: the envelope,
// the message ID echoed, and the error's code and description as they were given (markup
// characters escaped, a control character that XML cannot carry shown as '?').
TEST(XmlReader, ExportAnswersReadBackAsTheListenersWrite) {
    struct Expected {
        std::string messageId;
        // When false, code and description are not looked at.
        bool error;
        std::string code;
        std::string description;
    };
    auto readBack = [](const std::string& text, const Expected& want) {
        SCOPED_TRACE(text);
        // The pointer frees the parsed document on each way out, the early return for an answer
        // without an error included. XML_PARSE_NONET keeps the parser from loading anything over
        // the network.
        std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(
            xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET),
            xmlFreeDoc);
        ASSERT_NE(doc, nullptr);
        auto attribute = [](xmlNodePtr n, const char* name) {
            // xmlGetProp hands out a copy that the caller has to free with xmlFree. An absent
            // attribute gives null and is turned into an empty string, so it fails the comparisons
            // with text that is not empty.
            std::unique_ptr<xmlChar, void (*)(void*)> value(xmlGetProp(n, BAD_CAST name), xmlFree);
            return value ? std::string(reinterpret_cast<const char*>(value.get())) : std::string();
        };
        // A null node gives an empty name, so an element that is not there shows as a failed
        // comparison.
        auto nameOf = [](xmlNodePtr n) { return std::string(n ? reinterpret_cast<const char*>(n->name) : ""); };
        xmlNodePtr cim = xmlDocGetRootElement(doc.get());
        EXPECT_EQ(nameOf(cim), "CIM");
        EXPECT_EQ(attribute(cim, "CIMVERSION"), "2.0");
        EXPECT_EQ(attribute(cim, "DTDVERSION"), "2.0");
        xmlNodePtr message = xmlFirstElementChild(cim);
        EXPECT_EQ(nameOf(message), "MESSAGE");
        EXPECT_EQ(attribute(message, "ID"), want.messageId);
        EXPECT_EQ(attribute(message, "PROTOCOLVERSION"), "1.0");
        xmlNodePtr simple = xmlFirstElementChild(message);
        EXPECT_EQ(nameOf(simple), "SIMPLEEXPRSP");
        // Exactly one answer in the message: nothing may follow the first element.
        EXPECT_EQ(xmlNextElementSibling(simple), nullptr);
        xmlNodePtr response = xmlFirstElementChild(simple);
        EXPECT_EQ(nameOf(response), "EXPMETHODRESPONSE");
        EXPECT_EQ(attribute(response, "NAME"), "ExportIndication");
        EXPECT_EQ(xmlNextElementSibling(response), nullptr);
        if (!want.error) {
            // Looks at children and not at the first child element, so that even a blank or a line
            // end between the tags would count as content.
            EXPECT_EQ(response->children, nullptr) << "a delivered indication's answer is empty";
            return;
        }
        xmlNodePtr error = xmlFirstElementChild(response);
        EXPECT_EQ(nameOf(error), "ERROR");
        EXPECT_EQ(xmlNextElementSibling(error), nullptr);
        EXPECT_EQ(attribute(error, "CODE"), want.code);
        EXPECT_EQ(attribute(error, "DESCRIPTION"), want.description);
    };
    readBack(encodeExportIndicationResponse("1001"), {"1001", false, "", ""});
    // The ID is the sender's text and is echoed inside an attribute. Quotes, "<" and "&" have to
    // be escaped there, and the parser turns them back into the original.
    readBack(encodeExportIndicationResponse("a\"<&>'b"), {"a\"<&>'b", false, "", ""});
    readBack(encodeExportIndicationError("1001", 7,
                                         "CIM_ERR_NOT_SUPPORTED: Unrecognized EXPPARAMVALUE Name Bogus"),
             {"1001", true, "7", "CIM_ERR_NOT_SUPPORTED: Unrecognized EXPPARAMVALUE Name Bogus"});
    // The description is an attribute too: markup is escaped, and the two UTF-8 bytes of the last
    // letter arrive unchanged.
    readBack(encodeExportIndicationError("77", 1, "found \"<x>\" & more \xC3\xA4"),
             {"77", true, "1", "found \"<x>\" & more \xC3\xA4"});
    // XML 1.0 cannot carry the byte 07 even as a reference, so an answer that held it would not
    // parse. The hex escape in the literal ends before "h", which is no hex digit.
    readBack(encodeExportIndicationError("5", 4, std::string("bell\x07here")), {"5", true, "4", "bell?here"});
}

}  // namespace
}  // namespace cim::xml
