// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "cim/Exception.h"
#include "cim/xml/CimXml.h"
#include "refFiles.h"

namespace cim::xml {
namespace {

CIMObjectPath stringKeyPath(const char* ns, const char* cls,
                            std::initializer_list<std::pair<const char*, const char*>> keys) {
    Array<CIMKeyBinding> bindings;
    for (const auto& [name, value] : keys) bindings.append(CIMKeyBinding(name, value, CIMKeyBinding::STRING));
    return CIMObjectPath("", ns, cls, bindings);
}

CIMObjectPath filterPath() {
    return stringKeyPath("root/interop", "CIM_IndicationFilter",
                         {{"SystemCreationClassName", "OMC_UnitaryComputerSystem"},
                          {"SystemName", "esx1.example.com"},
                          {"CreationClassName", "CIM_IndicationFilter"},
                          {"Name", "AENFilter"}});
}

CIMObjectPath handlerPath() {
    return stringKeyPath("root/interop", "CIM_IndicationHandlerCIMXML",
                         {{"SystemCreationClassName", "OMC_UnitaryComputerSystem"},
                          {"SystemName", "esx1.example.com"},
                          {"CreationClassName", "CIM_IndicationHandlerCIMXML"},
                          {"Name", "AENHandler"}});
}

CIMObjectPath servicePath() {
    return stringKeyPath("qor/qorov13", "QORVEX_PravixCommandService", {{"Name", "svc0"}});
}

CIMInstance filterInstance() {
    CIMInstance filter("CIM_IndicationFilter");
    filter.addProperty(CIMProperty("SystemCreationClassName", CIMValue("OMC_UnitaryComputerSystem")));
    filter.addProperty(CIMProperty("CreationClassName", CIMValue("CIM_IndicationFilter")));
    filter.addProperty(CIMProperty("Name", CIMValue("AENFilter")));
    filter.addProperty(CIMProperty("SourceNamespace", CIMValue("qor/qorov13")));
    filter.addProperty(CIMProperty("Query", CIMValue("SELECT * FROM QORVEX_AlertIndication")));
    filter.addProperty(CIMProperty("QueryLanguage", CIMValue("WQL")));
    return filter;
}

CIMInstance subscriptionInstance() {
    CIMInstance sub("CIM_IndicationSubscription");
    sub.addProperty(CIMProperty("Filter", CIMValue(filterPath()), 0, "CIM_IndicationFilter"));
    sub.addProperty(CIMProperty("Handler", CIMValue(handlerPath()), 0, "CIM_IndicationHandlerCIMXML"));
    return sub;
}

struct GoldenRow {
    const char* what;
    const char* file;
    std::function<Request()> encode;
    const char* cimMethod;
    const char* cimObject;
};

std::vector<GoldenRow> goldenRows() {
    return {
        {"login probe", "getclass-managedelement.req.pywbem.xml",
         [] {
             return encodeGetClass(1001, "root/cimv2", "CIM_ManagedElement", true, false, false,
                                   CIMPropertyList());
         },
         "GetClass", "root/cimv2"},
        {"command service class", "getclass-commandservice.req.pywbem.xml",
         [] {
             return encodeGetClass(1001, "qor/qorov13", "QORVEX_PravixCommandService", true, true, false,
                                   CIMPropertyList());
         },
         "GetClass", "qor/qorov13"},
        {"authorisation service enumeration", "enumerateinstances-authservice.req.pywbem.xml",
         [] {
             return encodeEnumerateInstances(1001, "root/cimv2", "VMware_UserAuthorizationService", true,
                                             true, false, false, CIMPropertyList());
         },
         "EnumerateInstances", "root/cimv2"},
        {"alert filter", "createinstance-filter.req.pywbem.xml",
         [] { return encodeCreateInstance(1001, "root/interop", filterInstance()); }, "CreateInstance",
         "root/interop"},
        {"subscription with two references", "createinstance-subscription.req.pywbem.xml",
         [] { return encodeCreateInstance(1001, "root/interop", subscriptionInstance()); }, "CreateInstance",
         "root/interop"},
        {"subscription deletion with reference keys", "deleteinstance-subscription.req.pywbem.xml",
         [] {
             CIMObjectPath sub(
                 "", "root/interop", "CIM_IndicationSubscription",
                 {CIMKeyBinding("Filter", filterPath()), CIMKeyBinding("Handler", handlerPath())});
             return encodeDeleteInstance(1001, "root/interop", sub);
         },
         "DeleteInstance", "root/interop"},
        {"permission check with a string parameter", "invokemethod-checkpermissions.req.pywbem.xml",
         [] {
             CIMObjectPath auth =
                 stringKeyPath("root/cimv2", "VMware_UserAuthorizationService",
                               {{"CreationClassName", "VMware_UserAuthorizationService"}, {"Name", "auth"}});
             return encodeInvokeMethod(1001, "root/cimv2", auth, "CheckPermissions",
                                       {CIMParamValue("User", CIMValue("admin"))});
         },
         "CheckPermissions",
         "root/"
         "cimv2:VMware_UserAuthorizationService.CreationClassName=%22VMware_UserAuthorizationService%22,Name="
         "%"
         "22auth%22"},
        {"extended relay with base64 text", "invokemethod-stringparam.req.pywbem.xml",
         [] {
             return encodeInvokeMethod(
                 1001, "qor/qorov13", servicePath(), "InvokeCommandEx",
                 {CIMParamValue("cmd", CIMValue("AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="))});
         },
         "InvokeCommandEx", "qor/qorov13:QORVEX_PravixCommandService.Name=%22svc0%22"},
        {"classic relay with a reference parameter", "invokemethod-refparam.req.pywbem.xml",
         [] {
             CIMObjectPath cmd = stringKeyPath("qor/qorov13", "QORVEX_PravixCmd", {{"InstanceID", "cmd-17"}});
             return encodeInvokeMethod(1001, "qor/qorov13", servicePath(), "InvokeCommand",
                                       {CIMParamValue("cmd", CIMValue(cmd))});
         },
         "InvokeCommand", "qor/qorov13:QORVEX_PravixCommandService.Name=%22svc0%22"},
    };
}

TEST(XmlWriter, WritesTheSessionRequestsAsTheReferenceClientDoes) {
    std::vector<std::string> missing;
    for (const GoldenRow& row : goldenRows()) {
        REF_ROW_OR_CONTINUE(expected, row.file, missing);
        Request r = row.encode();
        std::string golden = expected;
        while (!golden.empty() && (golden.back() == '\n' || golden.back() == '\r')) golden.pop_back();
        EXPECT_EQ(r.body, golden) << row.what;
        EXPECT_EQ(r.cimMethod, row.cimMethod) << row.what;
        EXPECT_EQ(r.cimObject, row.cimObject) << row.what;
    }
    SKIP_IF_ROWS_MISSING(missing);
}

// Each case is written to a file and checked against the CIM DTD 2.2 with xmllint.
TEST(XmlWriter, EverythingWrittenIsValidAgainstTheDtd) {
    std::filesystem::path dtd = std::filesystem::path(CIMPLUGIN_SHARED_REF) / "dtd" / "CIM_DTD_V22.dtd";
    if (!std::filesystem::exists(dtd)) GTEST_SKIP() << "DTD not found: " << dtd;
    if (std::system("xmllint --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint not installed";

    std::vector<std::pair<std::string, std::string>> documents;
    for (const GoldenRow& row : goldenRows()) documents.emplace_back(row.what, row.encode().body);

    CIMInstance mixed("QORVEX_PravixCmd");
    mixed.addProperty(CIMProperty("InstanceID", CIMValue("Host_VMWare")));
    mixed.addProperty(CIMProperty("CmdType", CIMValue(Uint8{3})));
    mixed.addProperty(CIMProperty("GenericRef", CIMValue(Uint64{18446744073709551615ULL})));
    mixed.addProperty(CIMProperty("PData", CIMValue(Array<Uint8>{0, 1, 255})));
    mixed.addProperty(CIMProperty("Empty", CIMValue(CIMTYPE_UINT32, false)));
    mixed.addProperty(CIMProperty("EmptyArray", CIMValue(CIMTYPE_STRING, true)));
    mixed.addProperty(CIMProperty("NullRef", CIMValue(CIMTYPE_REFERENCE, false), 0, "CIM_X"));
    mixed.addProperty(CIMProperty("When", CIMValue(CIMDateTime("20240102030405.500000+060"))));
    mixed.addProperty(CIMProperty("Ratio", CIMValue(Real64{0.25})));
    mixed.addProperty(CIMProperty("Letter", CIMValue(Char16{u'\u00e9'})));
    mixed.addProperty(CIMProperty("Flag", CIMValue(false), 0, CIMName(), "CIM_Base", true));
    mixed.addProperty(CIMProperty("Specials", CIMValue("<&>\"' \r\t\n")));
    documents.emplace_back("every property form", encodeCreateInstance(7, "qor/qorov13", mixed).body);

    CIMObjectPath hosted = stringKeyPath("qor/qorov13", "QORVEX_PravixCmd", {{"InstanceID", "cmd-17"}});
    hosted.setHost("127.0.0.1");
    documents.emplace_back("reference with host",
                           encodeInvokeMethod(8, "qor/qorov13", servicePath(), "InvokeCommand",
                                              {CIMParamValue("cmd", CIMValue(hosted)),
                                               CIMParamValue("untyped", CIMValue(Uint16{5}), false),
                                               CIMParamValue("list", CIMValue(Array<String>{"a", "b"})),
                                               CIMParamValue("refs", CIMValue(Array<CIMObjectPath>{hosted}))})
                               .body);
    documents.emplace_back(
        "static method on a class",
        encodeInvokeMethod(9, "root/cimv2", CIMObjectPath("", "", "CIM_X"), "Go", {}).body);
    documents.emplace_back("property list", encodeGetInstance(10, "root/cimv2", servicePath(), false, false,
                                                              true, CIMPropertyList({"Name", "LibType"}))
                                                .body);
    documents.emplace_back("empty property list",
                           encodeEnumerateInstances(11, "root/cimv2", "CIM_X", false, false, false, false,
                                                    CIMPropertyList(Array<CIMName>()))
                               .body);
    documents.emplace_back(
        "numeric and boolean keys",
        encodeDeleteInstance(12, "root/cimv2",
                             CIMObjectPath("", "", "CIM_X",
                                           {CIMKeyBinding("N", "42", CIMKeyBinding::NUMERIC),
                                            CIMKeyBinding("B", "TRUE", CIMKeyBinding::BOOLEAN)}))
            .body);
    documents.emplace_back("export answer", encodeExportIndicationResponse("1001"));
    documents.emplace_back("export error",
                           encodeExportIndicationError("1001", 7, "CIM_ERR_NOT_SUPPORTED: <x>"));

    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("cimxml-dtd-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    for (std::size_t i = 0; i < documents.size(); ++i) {
        std::filesystem::path file = dir / ("doc" + std::to_string(i) + ".xml");
        std::ofstream(file, std::ios::binary) << documents[i].second;
        std::string command =
            "xmllint --noout --dtdvalid '" + dtd.string() + "' '" + file.string() + "' 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << documents[i].first << "\n" << documents[i].second;
    }
    std::filesystem::remove_all(dir);
}

TEST(XmlWriter, EscapesTextAndAttributes) {
    CIMInstance inst("C");
    inst.addProperty(CIMProperty("S", CIMValue("a<b>&\"c'\rd")));
    Request r = encodeCreateInstance(1, "root/cimv2", inst);
    EXPECT_NE(r.body.find("<VALUE>a&lt;b&gt;&amp;&quot;c&apos;&#13;d</VALUE>"), std::string::npos) << r.body;

    CIMObjectPath path("", "root/cimv2", "C", {CIMKeyBinding("K", "x\"y\n", CIMKeyBinding::STRING)});
    r = encodeInvokeMethod(1, "root/cimv2", path, "M", {});
    EXPECT_NE(r.body.find(">x&quot;y\n</KEYVALUE>"), std::string::npos) << r.body;
    EXPECT_EQ(r.cimObject, "root/cimv2:C.K=%22x%5C%22y%0A%22");

    std::string e = encodeExportIndicationError("a\"b\x01", 1, "bad <thing>");
    EXPECT_NE(e.find("ID=\"a&quot;b?\""), std::string::npos) << e;
    EXPECT_NE(e.find("DESCRIPTION=\"bad &lt;thing&gt;\""), std::string::npos) << e;
}

// A text parameter that its producer writes in place goes out as the same text in a typed string
// parameter would, escaped where it needs to be, after the other parameters.
TEST(XmlWriter, TextParameterIsWrittenAsATypedString) {
    const std::string texts[] = {"", "AQAAAA==", std::string(100000, 'x') + "+/=", "a<b&c\r\"d'e>f",
                                 std::string(5000, 'Q') + "&"};
    for (const std::string& t : texts) {
        CIMParamText param{"cmd", t.size(), [&t](char* dest) { t.copy(dest, t.size()); }};
        Array<CIMParamValue> before{CIMParamValue("n", CIMValue(Uint16{5}), true)};
        Request direct = encodeInvokeMethod(7, "qor/qorov13", servicePath(), "InvokeCommandEx", before, &param);
        before.append(CIMParamValue("cmd", CIMValue(String(t)), true));
        Request generic = encodeInvokeMethod(7, "qor/qorov13", servicePath(), "InvokeCommandEx", before);
        EXPECT_TRUE(direct.body == generic.body) << t.substr(0, 40) << "\n" << direct.body.substr(0, 2000);
        EXPECT_EQ(direct.cimMethod, generic.cimMethod);
        EXPECT_EQ(direct.cimObject, generic.cimObject);
    }
}

// Long texts are escaped in runs; every special must be found wherever it falls, including at the
// edges of the blocks the run scan steps over, and bytes above 0x7F pass unchanged.
TEST(XmlWriter, EscapesSpecialsAtEveryPositionOfLongTexts) {
    auto expected = [](const std::string& raw, bool attribute) {
        std::string out;
        for (char c : raw) {
            switch (c) {
                case '&':
                    out += "&amp;";
                    break;
                case '<':
                    out += "&lt;";
                    break;
                case '>':
                    out += "&gt;";
                    break;
                case '"':
                    out += "&quot;";
                    break;
                case '\'':
                    out += "&apos;";
                    break;
                case '\r':
                    out += "&#13;";
                    break;
                case '\t':
                    out += attribute ? "&#9;" : "\t";
                    break;
                case '\n':
                    out += attribute ? "&#10;" : "\n";
                    break;
                default:
                    out += c;
            }
        }
        return out;
    };
    const std::string filler = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ\xC3\xA9\xE2\x82\xAC+/=";
    CIMObjectPath path("", "root/cimv2", "C");
    for (char special : std::string("&<>\"'\r\t\n")) {
        for (std::size_t at = 0; at < 40; ++at) {
            std::string raw = filler;
            raw.insert(at, 1, special);
            raw.insert(raw.size() - at % 5, 1, special);
            SCOPED_TRACE(::testing::Message() << "special " << int(special) << " at " << at);
            Request r = encodeInvokeMethod(1, "root/cimv2", path, CIMName(String(raw)),
                                           {CIMParamValue("P", CIMValue(raw))});
            EXPECT_NE(r.body.find("<VALUE>" + expected(raw, false) + "</VALUE>"), std::string::npos)
                << r.body;
            EXPECT_NE(r.body.find("<METHODCALL NAME=\"" + expected(raw, true) + "\">"), std::string::npos)
                << r.body;
        }
    }
    for (std::size_t at : {0, 15, 16, 17, 31, 40}) {
        std::string raw = filler;
        raw[at] = '\x01';
        EXPECT_THROW(encodeInvokeMethod(1, "root/cimv2", path, "M", {CIMParamValue("P", CIMValue(raw))}),
                     Exception)
            << at;
    }
}

TEST(XmlWriter, RefusesWhatXmlCannotCarry) {
    CIMInstance inst("C");
    inst.addProperty(CIMProperty("S", CIMValue("bell\x07")));
    EXPECT_THROW(encodeCreateInstance(1, "root/cimv2", inst), Exception);
    EXPECT_THROW(encodeGetClass(1, "", "C", true, false, false, CIMPropertyList()), Exception);
    EXPECT_THROW(encodeGetClass(1, "/", "C", true, false, false, CIMPropertyList()), Exception);
    CIMInstance refs("C");
    refs.addProperty(CIMProperty("R", CIMValue(Array<CIMObjectPath>{CIMObjectPath("", "", "X")})));
    EXPECT_THROW(encodeCreateInstance(1, "root/cimv2", refs), Exception);
    CIMObjectPath badRef("", "root/cimv2", "C");
    badRef.setKeyBindings({CIMKeyBinding("R", "ns:X.K=\"open", CIMKeyBinding::REFERENCE)});
    EXPECT_THROW(encodeDeleteInstance(1, "root/cimv2", badRef), Exception);
}

TEST(XmlWriter, FlagsAndPropertyListAsGiven) {
    Request r = encodeEnumerateInstances(5, "root/cimv2", "CIM_X", false, true, true, false,
                                         CIMPropertyList({"Name"}));
    EXPECT_NE(r.body.find("<MESSAGE ID=\"5\" PROTOCOLVERSION=\"1.0\">"), std::string::npos);
    EXPECT_NE(r.body.find("<IPARAMVALUE NAME=\"LocalOnly\"><VALUE>TRUE</VALUE></IPARAMVALUE>"
                          "<IPARAMVALUE NAME=\"DeepInheritance\"><VALUE>FALSE</VALUE></IPARAMVALUE>"
                          "<IPARAMVALUE NAME=\"IncludeQualifiers\"><VALUE>TRUE</VALUE></IPARAMVALUE>"
                          "<IPARAMVALUE NAME=\"IncludeClassOrigin\"><VALUE>FALSE</VALUE></IPARAMVALUE>"
                          "<IPARAMVALUE NAME=\"PropertyList\"><VALUE.ARRAY><VALUE>Name</VALUE></VALUE.ARRAY>"
                          "</IPARAMVALUE>"),
              std::string::npos)
        << r.body;
    r = encodeGetClass(5, "root/cimv2", "CIM_X", true, false, false, CIMPropertyList());
    EXPECT_EQ(r.body.find("PropertyList"), std::string::npos);
}

TEST(XmlWriter, ReferenceFormsFollowThePath) {
    CIMObjectPath bare("", "", "CIM_X", {CIMKeyBinding("K", "1", CIMKeyBinding::NUMERIC)});
    Request r = encodeInvokeMethod(1, "root/cimv2", servicePath(), "M", {CIMParamValue("p", CIMValue(bare))});
    EXPECT_NE(r.body.find(
                  "<PARAMVALUE NAME=\"p\" PARAMTYPE=\"reference\"><VALUE.REFERENCE><INSTANCENAME "
                  "CLASSNAME=\"CIM_X\"><KEYBINDING NAME=\"K\"><KEYVALUE VALUETYPE=\"numeric\">1</KEYVALUE>"),
              std::string::npos)
        << r.body;
    CIMObjectPath hosted = bare;
    hosted.setHost("h1");
    hosted.setNameSpace("a/b");
    r = encodeInvokeMethod(1, "root/cimv2", servicePath(), "M", {CIMParamValue("p", CIMValue(hosted))});
    EXPECT_NE(
        r.body.find("<VALUE.REFERENCE><INSTANCEPATH><NAMESPACEPATH><HOST>h1</HOST><LOCALNAMESPACEPATH>"
                    "<NAMESPACE NAME=\"a\"/><NAMESPACE NAME=\"b\"/></LOCALNAMESPACEPATH></NAMESPACEPATH>"),
        std::string::npos)
        << r.body;
    // A class path (no keys) as target: LOCALCLASSPATH, and CIMObject without keys.
    r = encodeInvokeMethod(1, "root/cimv2", CIMObjectPath("", "", "CIM_X"), "M", {});
    EXPECT_NE(r.body.find("<LOCALCLASSPATH><LOCALNAMESPACEPATH>"), std::string::npos);
    EXPECT_EQ(r.cimObject, "root/cimv2:CIM_X");
}

}  // namespace
}  // namespace cim::xml
