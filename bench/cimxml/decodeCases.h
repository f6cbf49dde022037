// SPDX-License-Identifier: Apache-2.0
// One decode of an answer by the reader under test ("decode", "decodeInPlace"), by today's reader
// ("peerDecode", "peerDecodeInPlace", with CIMXML_PEER), or a bare parse of its text by the parser
// each stands on ("parse": the pull reader read to its end, every attribute value and text taken;
// "peerParse": a pugixml document, with CIMXML_PEER). The answer's kind picks the decoder: an enumeration, or a method answer.
#pragma once

#include <stdexcept>
#include <string>

#include "cim/Exception.h"
#include "cim/xml/CimXml.h"
#include "cim/xml/XmlPullReader.h"
#include "peer.h"
#ifdef CIMXML_PEER
#include <pugixml.hpp>
#endif

namespace cimxmlbench {

enum class Kind { ENUMERATION, METHOD, INSTANCE };

// The number of objects decoded (instances, or output parameters), or -1 when the answer was refused.
inline long runOnce(const std::string& impl, Kind kind, std::string& body) {
    using namespace cim;
    try {
        if (impl == "parse") {
            // Every token, with the values it carries: each attribute the reader keeps, each text
            // (resolved where it is not plain), as a consumer of a streaming parser receives them.
            using xml::detail::XmlPullReader;
            XmlPullReader reader(body, "answer");
            std::string text;
            long tokens = 0;
            for (XmlPullReader::Token t; (t = reader.next()) != XmlPullReader::END_OF_DOCUMENT; ++tokens) {
                if (t == XmlPullReader::START) {
                    for (std::uint32_t present = reader.attributesPresent(); present != 0; present &= present - 1) {
                        auto attribute = static_cast<xml::detail::Attribute>(__builtin_ctz(present));
                        tokens += static_cast<long>(reader.attribute(attribute).size() & 1);
                    }
                } else if (t == XmlPullReader::TEXT && !reader.textIsPlain()) {
                    text.clear();
                    reader.appendText(text);
                }
            }
            return tokens;
        }
        const bool peer = impl.rfind("peer", 0) == 0;
        const bool inPlace = impl.find("InPlace") != std::string::npos;
#ifdef CIMXML_PEER
        if (impl == "peerParse") {
            pugi::xml_document doc;
            auto result = doc.load_buffer(body.data(), body.size(),
                                          pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_embed_pcdata,
                                          pugi::encoding_utf8);
            return result ? 1 : -1;
        }
#else
        if (peer) throw std::runtime_error("this build has no peer (see bench/cimxml/run.sh)");
#endif
        if (kind == Kind::ENUMERATION) {
#ifdef CIMXML_PEER
            if (peer) return cim::peerxml::decodeEnumerateInstancesResponse(body, 7, "qor/qorov13", xml::NO_DEADLINE).size();
#endif
            return xml::decodeEnumerateInstancesResponse(body, 7, "qor/qorov13").size();
        }
        if (kind == Kind::INSTANCE) {
#ifdef CIMXML_PEER
            if (peer) return cim::peerxml::decodeGetInstanceResponse(body, 7, xml::NO_DEADLINE).getPropertyCount();
#endif
            return xml::decodeGetInstanceResponse(body, 7).getPropertyCount();
        }
        Array<CIMParamValue> out;
#ifdef CIMXML_PEER
        if (peer) {
            if (inPlace) cim::peerxml::decodeInvokeMethodResponseInPlace(body, 7, out, xml::NO_DEADLINE);
            else cim::peerxml::decodeInvokeMethodResponse(body, 7, out, xml::NO_DEADLINE);
            return out.size();
        }
#endif
        if (inPlace) xml::decodeInvokeMethodResponseInPlace(body, 7, out);
        else xml::decodeInvokeMethodResponse(body, 7, out);
        return out.size();
    } catch (const cim::Exception&) {
        return -1;
    }
}

}  // namespace cimxmlbench
