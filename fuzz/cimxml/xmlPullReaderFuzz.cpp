// SPDX-License-Identifier: Apache-2.0
// Reads one input through the pull reader to its end: it may only give tokens or throw
// ParseException. Tokens nest (every START has its END, depth follows them), an attribute's value
// and a text's value are never longer than they stand in the text (references and line ends only
// shrink), and a plain text is its own value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cim/Exception.h"
#include "cim/xml/XmlPullReader.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using cim::xml::detail::XmlPullReader;
    std::string_view document(reinterpret_cast<const char*>(data), size);
    XmlPullReader reader(document, "document");
    std::size_t depth = 0;
    std::string text;
    try {
        for (;;) {
            switch (reader.next()) {
                case XmlPullReader::START:
                    ++depth;
                    check(reader.depth() == depth && !reader.name().empty() && reader.offset() < size);
                    for (int a = 0; a < cim::xml::detail::ATTR_COUNT; ++a) {
                        auto attribute = static_cast<cim::xml::detail::Attribute>(a);
                        if (!reader.has(attribute)) continue;
                        std::string first(reader.attribute(attribute));
                        std::string_view last = reader.attribute(attribute, true);
                        check(first.size() < size && last.size() < size);
                    }
                    break;
                case XmlPullReader::END:
                    check(depth > 0);
                    --depth;
                    check(reader.depth() == depth);
                    break;
                case XmlPullReader::TEXT:
                    check(depth > 0);
                    text.clear();
                    reader.appendText(text);
                    check(text.size() <= reader.rawText().size());
                    if (reader.textIsPlain()) check(text == reader.rawText());
                    break;
                case XmlPullReader::END_OF_DOCUMENT:
                    check(depth == 0 && reader.elementCount() > 0);
                    return 0;
            }
        }
    } catch (const cim::ParseException&) {
    }
    return 0;
}
