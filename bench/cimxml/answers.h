// SPDX-License-Identifier: Apache-2.0
// The answers the CIM-XML benchmarks decode, built in memory: the shapes the session receives
// (an enumeration of command services, a base64 command answer, a uint8 data area, one instance
// with many properties) and the hostile shapes a broken or hostile server may send in their place.
#pragma once

#include <cstddef>
#include <string>

namespace cimxmlbench {

inline const char* HEAD =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">"
    "<MESSAGE ID=\"7\" PROTOCOLVERSION=\"1.0\"><SIMPLERSP>";
inline const char* TAIL = "</SIMPLERSP></MESSAGE></CIM>";

inline std::string enumerateAnswer(int count) {
    std::string s = HEAD;
    s += "<IMETHODRESPONSE NAME=\"EnumerateInstances\"><IRETURNVALUE>";
    for (int i = 0; i < count; ++i) {
        std::string name = "svc" + std::to_string(i);
        s += "<VALUE.NAMEDINSTANCE><INSTANCENAME CLASSNAME=\"QORVEX_PravixCommandService\">"
             "<KEYBINDING NAME=\"CreationClassName\"><KEYVALUE "
             "VALUETYPE=\"string\">QORVEX_PravixCommandService"
             "</KEYVALUE></KEYBINDING><KEYBINDING NAME=\"Name\"><KEYVALUE VALUETYPE=\"string\">" +
             name +
             "</KEYVALUE></KEYBINDING></INSTANCENAME><INSTANCE CLASSNAME=\"QORVEX_PravixCommandService\">"
             "<PROPERTY NAME=\"CreationClassName\" TYPE=\"string\"><VALUE>QORVEX_PravixCommandService</VALUE>"
             "</PROPERTY><PROPERTY NAME=\"Name\" TYPE=\"string\"><VALUE>" +
             name + "</VALUE></PROPERTY><PROPERTY NAME=\"LibType\" TYPE=\"uint32\"><VALUE>" +
             std::to_string(i % 5) +
             "</VALUE></PROPERTY><PROPERTY NAME=\"ElementName\" TYPE=\"string\"><VALUE>Command service " +
             name +
             "</VALUE></PROPERTY><PROPERTY NAME=\"Started\" TYPE=\"boolean\"><VALUE>TRUE</VALUE></PROPERTY>"
             "<PROPERTY NAME=\"EnabledState\" TYPE=\"uint16\"><VALUE>2</VALUE></PROPERTY>"
             "<PROPERTY NAME=\"InstallDate\" "
             "TYPE=\"datetime\"><VALUE>20240102030405.000000+000</VALUE></PROPERTY>"
             "<PROPERTY.ARRAY NAME=\"OperationalStatus\" TYPE=\"uint16\"><VALUE.ARRAY><VALUE>2</VALUE>"
             "</VALUE.ARRAY></PROPERTY.ARRAY></INSTANCE></VALUE.NAMEDINSTANCE>";
    }
    s += "</IRETURNVALUE></IMETHODRESPONSE>";
    s += TAIL;
    return s;
}

inline std::string base64Text(std::size_t bytes) {
    static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve(bytes);
    for (std::size_t i = 0; i < bytes; ++i) text += ALPHABET[(i * 7 + i / 64) % 64];
    return text;
}

inline std::string base64Answer(std::size_t bytes) {
    std::string text = base64Text(bytes);
    std::string s = HEAD;
    s += "<METHODRESPONSE NAME=\"InvokeCommandEx\"><RETURNVALUE "
         "PARAMTYPE=\"uint32\"><VALUE>0</VALUE></RETURNVALUE>"
         "<PARAMVALUE NAME=\"ReturnCode\" PARAMTYPE=\"uint32\"><VALUE>0</VALUE></PARAMVALUE>"
         "<PARAMVALUE NAME=\"cmd\" PARAMTYPE=\"string\"><VALUE>";
    s += text;
    s += "</VALUE></PARAMVALUE></METHODRESPONSE>";
    s += TAIL;
    return s;
}

inline std::string uint8ArrayAnswer(std::size_t bytes) {
    std::string s = HEAD;
    s += "<METHODRESPONSE NAME=\"InvokeCommand\"><RETURNVALUE "
         "PARAMTYPE=\"uint32\"><VALUE>0</VALUE></RETURNVALUE>"
         "<PARAMVALUE NAME=\"PData\" PARAMTYPE=\"uint8\"><VALUE.ARRAY>";
    for (std::size_t i = 0; i < bytes; ++i) s += "<VALUE>" + std::to_string((i * 31) & 0xFF) + "</VALUE>";
    s += "</VALUE.ARRAY></PARAMVALUE></METHODRESPONSE>";
    s += TAIL;
    return s;
}

inline std::string propertiesAnswer(int count) {
    std::string s = HEAD;
    s += "<IMETHODRESPONSE NAME=\"GetInstance\"><IRETURNVALUE><INSTANCE CLASSNAME=\"QORVEX_Alert\">";
    for (int i = 0; i < count; ++i) {
        s += "<PROPERTY NAME=\"Property" + std::to_string(i) + "\" TYPE=\"uint32\"><VALUE>" +
             std::to_string(i) + "</VALUE></PROPERTY>";
    }
    s += "</INSTANCE></IRETURNVALUE></IMETHODRESPONSE>";
    s += TAIL;
    return s;
}

// A hostile answer of about `bytes` bytes: an InvokeCommandEx answer's envelope with `unit` repeated
// where the method's output goes (after the return value), as a server that answers garbage would.
// Built in place, reserved once, so that no freed copy of it counts in a process's peak.
inline std::string hostileAnswer(const std::string& unit, std::size_t bytes) {
    std::string head = std::string(HEAD) +
                       "<METHODRESPONSE NAME=\"InvokeCommandEx\"><RETURNVALUE PARAMTYPE=\"uint32\"><VALUE>0</VALUE>"
                       "</RETURNVALUE>";
    std::string tail = std::string("</METHODRESPONSE>") + TAIL;
    std::string s;
    s.reserve(bytes + unit.size() + tail.size());
    s += head;
    while (s.size() + tail.size() < bytes) s += unit;
    s += tail;
    return s;
}

// The same envelope with one PARAMVALUE start tag holding short attributes up to `bytes` in all.
inline std::string manyAttributesAnswer(std::size_t bytes) {
    std::string head = std::string(HEAD) +
                       "<METHODRESPONSE NAME=\"InvokeCommandEx\"><PARAMVALUE NAME=\"cmd\" PARAMTYPE=\"string\"";
    std::string tail = std::string("><VALUE>AAAA</VALUE></PARAMVALUE></METHODRESPONSE>") + TAIL;
    std::string s;
    s.reserve(bytes + 32 + tail.size());
    s += head;
    for (std::size_t i = 0; s.size() + tail.size() < bytes; ++i) {
        s += " a";
        s += std::to_string(i);
        s += "=\"\"";
    }
    s += tail;
    return s;
}

}  // namespace cimxmlbench
