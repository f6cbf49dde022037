// SPDX-License-Identifier: Apache-2.0
// The two Debian streaming parsers the reader could have stood on, each parsing one answer bare,
// for an instruction count under callgrind beside the pull reader's (run.sh, step 4): libexpat with
// handlers that do nothing, and libxml2's xmlTextReader taking every attribute value and text.
// Usage: cimxml_parsers expat|xmlreader enum1000|b64_1M|u8_64K|latin1 (latin1: a short answer with a
// Latin-1 byte, as some hosts send). Prints what the parse returned (-1 or 0 when it refused).
#include <expat.h>
#include <libxml/xmlreader.h>

#include <cstdio>
#include <string>

#include "answers.h"

using namespace cimxmlbench;

namespace {

void XMLCALL startElement(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL endElement(void*, const XML_Char*) {}
void XMLCALL characters(void*, const XML_Char*, int) {}

}  // namespace

__attribute__((noinline)) long measured(const std::string& parser, const std::string& body) {
    if (parser == "expat") {
        XML_Parser p = XML_ParserCreate("UTF-8");
        XML_SetElementHandler(p, startElement, endElement);
        XML_SetCharacterDataHandler(p, characters);
        const long ok = XML_Parse(p, body.data(), static_cast<int>(body.size()), 1);
        XML_ParserFree(p);
        return ok;
    }
    xmlTextReaderPtr reader =
        xmlReaderForMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr, XML_PARSE_NONET);
    long nodes = 0;
    int status;
    while ((status = xmlTextReaderRead(reader)) == 1) {
        ++nodes;
        if (xmlTextReaderNodeType(reader) == XML_READER_TYPE_ELEMENT) {
            while (xmlTextReaderMoveToNextAttribute(reader) == 1) xmlTextReaderConstValue(reader);
        } else if (xmlTextReaderNodeType(reader) == XML_READER_TYPE_TEXT) {
            xmlTextReaderConstValue(reader);
        }
    }
    xmlFreeTextReader(reader);
    return status == 0 ? nodes : -1;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s expat|xmlreader enum1000|b64_1M|u8_64K|latin1\n", argv[0]);
        return 2;
    }
    const std::string which = argv[2];
    const std::string body = which == "enum1000" ? enumerateAnswer(1000)
                             : which == "b64_1M" ? base64Answer(1 << 20)
                             : which == "u8_64K" ? uint8ArrayAnswer(64 << 10)
                                                 : std::string(HEAD) + "<METHODRESPONSE NAME=\"M\"><RETURNVALUE>"
                                                                       "<VALUE>caf\xE9</VALUE></RETURNVALUE>"
                                                                       "</METHODRESPONSE>" + TAIL;
    std::printf("%ld\n", measured(argv[1], body));
    return 0;
}
