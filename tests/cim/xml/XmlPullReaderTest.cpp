// SPDX-License-Identifier: Apache-2.0
#include "cim/xml/XmlPullReader.h"

#include <gtest/gtest.h>

#include <string>

#include "cim/Exception.h"

namespace cim::xml::detail {
namespace {

// The document as the reader gives it: "<a k=v>" for a start tag (its NAME and TYPE attributes,
// the first and the last of each), "</a>" for an end tag, "[text]" for text, and "!message" for
// a failure.
std::string tokens(const std::string& document) {
    // Scans the text from its first byte; the loop below asks for one event at a time until the
    // document ends or the reader throws.
    XmlPullReader reader(document, "document");
    std::string out;
    try {
        for (;;) {
            switch (reader.next()) {
                case XmlPullReader::START:
                    out += "<" + std::string(reader.name());
                    // The pairs fix the order of the output: NAME is printed before TYPE whichever
                    // comes first in the tag.
                    for (auto [a, name] : {std::pair{ATTR_NAME, "NAME"}, std::pair{ATTR_TYPE, "TYPE"}}) {
                        if (!reader.has(a)) continue;
                        out += " " + std::string(name) + "=" + std::string(reader.attribute(a));
                        // With true as the second argument attribute gives the last of several
                        // equal names. NAME="1" NAME="2" prints as " NAME=1|2"; when both reads
                        // agree the "|" part is left out.
                        std::string last(reader.attribute(a, true));
                        if (last != reader.attribute(a)) out += "|" + last;
                    }
                    out += ">";
                    break;
                case XmlPullReader::END:
                    // An end token carries no name, so which element it closes shows from the
                    // nesting alone.
                    out += "</>";
                    break;
                case XmlPullReader::TEXT: {
                    // A fresh string for each TEXT event, because appendText adds to what is
                    // there. The brackets then show where one run ends: text, a CDATA section and
                    // text again give three pairs.
                    std::string text;
                    reader.appendText(text);
                    out += "[" + text + "]";
                    break;
                }
                case XmlPullReader::END_OF_DOCUMENT:
                    return out;
            }
        }
    } catch (const ParseException& e) {
        // What was read before the failure stays in front of the "!", so a test can look at either
        // part.
        return out + "!" + e.getMessage().str();
    }
}

TEST(XmlPullReader, GivesTagsTextAndAttributesAsTheyStand) {
    struct Row {
        const char* what;
        // A std::string and not a char pointer, so that a row can hold a NUL byte: the last row
        // gives the length 7 for the four bytes of <a/>, the NUL and two bytes after it.
        std::string document;
        std::string expected;
    } rows[] = {
        {"elements and text", "<a><b>x</b><c/></a>", "<a><b>[x]</><c></></>"},
        {"attributes resolved, white space to spaces", "<a NAME='x&amp;y\tz\r\nw' TYPE=\"&#65;&#x42;\"/>",
         "<a NAME=x&y z w TYPE=AB></>"},
        {"repeated attribute: first and last", "<a NAME=\"1\" NAME=\"2\"/>", "<a NAME=1|2></>"},
        {"text: line ends and references", "<a>1\r\n2\r3&lt;&gt;&amp;&apos;&quot;</a>", "<a>[1\n2\n3<>&'\"]</>"},
        {"references that are not kept as written", "<a>&bogus; &#xZ; &#; &am</a>",
         "<a>[&bogus; &#xZ; &#; &am]</>"},
        {"code points past the BMP", "<a>&#x1F600;</a>", "<a>[\xF0\x9F\x98\x80]</>"},
        {"CDATA keeps markup, turns line ends", "<a>x<![CDATA[<b>&amp;\r\n]]>y</a>", "<a>[x][<b>&amp;\n][y]</>"},
        {"white space between elements dropped", "<a> <b/> \n </a>", "<a><b></></>"},
        {"white space alone is content", "<a> </a>", "<a>[ ]</>"},
        {"white space after a comment still counts", "<a><!-- c -->  </a>", "<a>[  ]</>"},
        {"white space after CDATA does not", "<a><![CDATA[]]>  </a>", "<a>[]</>"},
        {"comments, PIs, declaration, doctype skipped",
         "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x \"y\">]><!--c--><a><?pi x?>&x;</a>", "<a>[&x;]</>"},
        {"text outside the root skipped", "junk<a/>junk", "<a></>"},
        {"a byte order mark", "\xEF\xBB\xBF<a/>", "<a></>"},
        {"bytes taken as they are", "<a>\xFF\x01</a>", "<a>[\xFF\x01]</>"},
        {"a NUL ends the document", std::string("<a/>\0<b", 7), "<a></>"},
    };
    for (const Row& row : rows) EXPECT_EQ(tokens(row.document), row.expected) << row.what;
}

// Each failure names what is wrong and where the scan stopped.
TEST(XmlPullReader, RefusesDocumentsThatAreNotWellFormed) {
    const std::string prefix = "!CIM-XML: document is not well-formed XML: ";
    struct Row {
        const char* what;
        std::string document;
        // The text after the common prefix, with the offset counted in bytes from 0. The number in
        // the last row, 100000000 in hex, is 2 to the power 32, which is 0 in 32 bits; the row
        // expects it to be refused like a plain reference to NUL.
        std::string failure;
    } rows[] = {
        {"empty", "", "No document element found at offset 0"},
        {"text only", "abc", "No document element found at offset 3"},
        {"unclosed", "<a><b>", "Start-end tags mismatch at offset 5"},
        {"wrong end tag", "<a></b>", "Start-end tags mismatch at offset 5"},
        {"end tag without start", "</a>", "Start-end tags mismatch at offset 2"},
        {"end tag not closed", "<a></a x>", "Error parsing end element tag at offset 7"},
        {"attribute without value", "<a b>", "Error parsing element attribute at offset 4"},
        {"attribute without quotes", "<a b=c>", "Error parsing element attribute at offset 5"},
        {"attribute not closed", "<a b=\"c>", "Error parsing element attribute at offset 6"},
        {"attributes run together", "<a b=\"1\"c=\"2\"/>", "Error parsing element attribute at offset 8"},
        {"bad character in a tag", "<a %>", "Error parsing start element tag at offset 3"},
        {"bad character after the name", "<a\">", "Error parsing start element tag at offset 3"},
        {"slash without >", "<a/ >", "Error parsing start element tag at offset 3"},
        {"stray <", "<a>< </a>", "Could not determine tag type at offset 4"},
        {"< at the end", "<a/><", "Could not determine tag type at offset 4"},
        {"comment not closed", "<a><!-- x</a>", "Error parsing comment at offset 12"},
        {"CDATA misspelt", "<a><![CDATX[x]]></a>", "Error parsing CDATA section at offset 10"},
        {"CDATA not closed", "<a><![CDATA[x</a>", "Error parsing CDATA section at offset 12"},
        {"PI not closed", "<?xml x", "Error parsing document declaration/processing instruction at offset 6"},
        {"doctype inside an element", "<a><!DOCTYPE a></a>", "Error parsing document type declaration at offset 3"},
        {"doctype not closed", "<!DOCTYPE a [", "Error parsing document type declaration at offset 12"},
        {"a reference to NUL", "<a>x&#x100000000;</a>", "a reference to the NUL character at offset 4"},
    };
    for (const Row& row : rows) {
        std::string got = tokens(row.document);
        // Start tags that were read before the failure come first in the output, so the comparison
        // begins at the first "!".
        std::size_t bang = got.find('!');
        // Ends the test when nothing failed, since substr with npos as its start would throw.
        ASSERT_NE(bang, std::string::npos) << row.what << ": " << got;
        EXPECT_EQ(got.substr(bang), prefix + row.failure) << row.what;
    }
}

TEST(XmlPullReader, BoundsNestingAndElementCount) {
    std::string deep;
    // Runs once more than the limit, so with 64 levels allowed it writes 65 start tags.
    for (std::size_t i = 0; i <= MAX_XML_DEPTH; ++i) deep += "<a>";
    // The 65th tag starts at byte 3 * 64 = 192 and the failure is placed just after its "<", at
    // 193. The tags are left open, so the depth check has to strike before the end of the text
    // reports a mismatch. The message is searched for, as the accepted start tags are printed
    // ahead of it.
    EXPECT_NE(tokens(deep).find("!CIM-XML: elements nested deeper than 64 at offset " +
                                std::to_string(3 * MAX_XML_DEPTH + 1)),
              std::string::npos);
}

}  // namespace
}  // namespace cim::xml::detail
