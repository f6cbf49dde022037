// SPDX-License-Identifier: Apache-2.0
// The extended relay's request as it goes on the wire, byte for byte: the request line, every
// header in order and the whole body, against files recorded from the relay (tests/session/golden),
// for a plain command, each pass-through kind and an empty one; and, for large commands of every
// length modulo 3, against the generic CIM-XML writer fed the base64 text of the request image.
// A scripted TLS server on loopback plays the CIM server and answers each call with a small answer
// image, which the test checks was written back.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CIMOMOperationTestAccess.h"
#include "TlsTestServer.h"
#include "cim/xml/CimXml.h"
#include "codec/b64.h"
#include "relayTestSupport.h"
#include "session/CIMOMOperation.h"
#include "session/dataArea.h"
#include "session/relayImage.h"

namespace {

using namespace relaytest;

constexpr const char* VENDOR_NS = "qor/qorov13";

std::string base64(const std::vector<U8>& bytes) {
    std::string text(b64_encode(bytes.data(), bytes.size(), nullptr, 0), '\0');
    text.resize(b64_encode(bytes.data(), bytes.size(), text.data(), text.size()));
    return text;
}

cim::CIMObjectPath servicePath() {
    return cim::CIMObjectPath(
        "", VENDOR_NS, "QORVEX_PravixCommandService",
        {cim::CIMKeyBinding("CreationClassName", "QORVEX_PravixCommandService", cim::CIMKeyBinding::STRING),
         cim::CIMKeyBinding("Name", "svc1", cim::CIMKeyBinding::STRING)});
}

// An answer image: a plain header (cmdType 1) with 4 bytes of data, 0xA5 each.
std::string answerXml(const std::string& messageId) {
    std::vector<U8> image(36, 0);
    image[0] = 1;
    image[28] = 4;
    for (int i = 32; i < 36; ++i) image[i] = 0xA5;
    return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">"
           "<MESSAGE ID=\"" +
           messageId +
           "\" PROTOCOLVERSION=\"1.0\"><SIMPLERSP><METHODRESPONSE NAME=\"InvokeCommandEx\">"
           "<RETURNVALUE PARAMTYPE=\"uint32\"><VALUE>0</VALUE></RETURNVALUE>"
           "<PARAMVALUE NAME=\"ReturnCode\" PARAMTYPE=\"uint32\"><VALUE>0</VALUE></PARAMVALUE>"
           "<PARAMVALUE NAME=\"cmd\" PARAMTYPE=\"string\"><VALUE>" +
           base64(image) + "</VALUE></PARAMVALUE></METHODRESPONSE></SIMPLERSP></MESSAGE></CIM>";
}

// The request as it arrived: request line, headers in order (the Host's port replaced by PORT),
// blank line, body.
std::string wireText(const cimtest::Request& r, std::uint16_t port) {
    std::string text = r.method + " " + r.target + "\r\n";
    for (const auto& [name, value] : r.headers) {
        std::string v = value;
        if (name == "Host" && v == "127.0.0.1:" + std::to_string(port)) v = "127.0.0.1:PORT";
        text += name + ": " + v + "\r\n";
    }
    return text + "\r\n" + r.body;
}

std::string goldenPath(const std::string& name) {
    return std::string(CIMPLUGIN_SOURCE_DIR) + "/tests/session/golden/relay-" + name + ".http";
}

// A data area that hands out no memory, as one in a Java array: every byte goes through read and
// write, over the command's own area.
class RangeOnlyArea final : public DataArea {
  public:
    explicit RangeOnlyArea(std::vector<U8>& bytes) : _bytes(bytes) {}
    std::size_t size() const override { return _bytes.size(); }
    U8* memory() const override { return nullptr; }
    void read(std::size_t offset, U8* dest, std::size_t n) const override {
        ASSERT_LE(offset + n, _bytes.size());
        std::memcpy(dest, _bytes.data() + offset, n);
    }
    void write(std::size_t offset, const U8* src, std::size_t n) override {
        ASSERT_LE(offset + n, _bytes.size());
        std::memcpy(_bytes.data() + offset, src, n);
    }

  private:
    std::vector<U8>& _bytes;
};

class RelayWire : public testing::Test {
  protected:
    RelayWire() {
        auto client = cimtest::makeCertificate("client");
        dir.writeFile("server.cert", client.certPem);
        dir.writeFile("server.key", client.keyPem);
        server.emplace(serverCert, cimtest::answerEach([](const cimtest::Request& request) {
            return cimtest::cimAnswer(answerXml(request.messageId()));
        }));
        configure(session);
    }

    // A session as a login leaves it, with one command service (library type 1).
    void configure(CIMOMOperation& s) {
        s.reinitClient("127.0.0.1", std::to_string(server->port()), "admin", "secret");
        CIMOMOperationTestAccess::setNameSpaces(s, VENDOR_NS, "root/interop");
        CIMOMOperationTestAccess::setUseMethodEx(s, true);
        CIMOMOperationTestAccess::setServiceRef(s, 1, servicePath());
    }

    // Relays c through s (expecting status 0), its area in memory or the one given, and returns
    // the last request the server got.
    cimtest::Request relay(CIMOMOperation& s, Command& c, DataArea* area = nullptr) {
        unsigned retVal = 0xC0FFEE;
        testing::internal::CaptureStdout();
        if (area != nullptr) {
            s.processCmdEx(&retVal, &c.rec, *area);
        } else {
            s.processCmdEx(&retVal, &c.rec, c.areaSize());
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(retVal, 0u) << out;
        std::vector<cimtest::Request> requests = server->requests();
        EXPECT_FALSE(requests.empty());
        return requests.empty() ? cimtest::Request() : requests.back();
    }

    cimtest::TempWorkDir dir;
    cimtest::Certificate serverCert = cimtest::makeCertificate("127.0.0.1", false);
    std::optional<cimtest::TlsTestServer> server;
    CIMOMOperation session;
};

struct WireCase {
    const char* name;
    U8 cmdType, cmd;
    std::size_t areaSize;
    void (*prepare)(Command&);
};

const WireCase WIRE_CASES[] = {
    {"plain-1000", 1, 2, 1000, [](Command& c) { c.rec.dataSize = 1000; }},
    {"plain-empty", 1, 2, 0, [](Command& c) { c.rec.dataSize = 0; }},
    // SCSI: 64-byte record with 12 data bytes.
    {"scsi", 6, 0, 76, [](Command& c) { c.put(60, 12); }},
    // SMP: 24-byte record, responseLen 16, requestLen 8.
    {"smp", 6, 1, 48, [](Command& c) {
         c.put(16, 16);
         c.put(20, 8);
     }},
    // STP: 40-byte record, fisResponseLen 20, dataLen 10.
    {"stp", 6, 2, 70, [](Command& c) {
         c.put(32, 20);
         c.put(36, 10);
     }},
    // DCMD: 8 transfer bytes behind the 36-byte block.
    {"dcmd", 6, 3, 44, [](Command& c) { c.dcmd(8, 36); }},
};

// Set CIMPLUGIN_RECORD_GOLDEN=1 to write the files from the relay as it is (then review the diff).
TEST_F(RelayWire, SendsTheRecordedRequestBytes) {
    const bool record = std::getenv("CIMPLUGIN_RECORD_GOLDEN") != nullptr;
    for (const WireCase& w : WIRE_CASES) {
        SCOPED_TRACE(w.name);
        // One session per case, so that every request carries the same MESSAGE ID.
        CIMOMOperation fresh;
        configure(fresh);
        const std::size_t before = server->requests().size();
        Command c(w.cmdType, w.cmd, w.areaSize);
        w.prepare(c);
        cimtest::Request sent = relay(fresh, c);
        ASSERT_EQ(server->requests().size(), before + 1);
        const std::string wire = wireText(sent, server->port());
        if (record) {
            std::ofstream(goldenPath(w.name), std::ios::binary) << wire;
            continue;
        }
        std::ifstream in(goldenPath(w.name), std::ios::binary);
        ASSERT_TRUE(in) << "no golden file " << goldenPath(w.name);
        std::stringstream golden;
        golden << in.rdbuf();
        EXPECT_EQ(wire, golden.str());
    }
}

// The request image of c, as the relay must send it.
std::vector<U8> requestImage(const Command& c) {
    U32 imageSize = 0;
    EXPECT_EQ(requestImageSize(c.rec, c.areaSize(), imageSize), RequestImageStatus::Ok);
    std::vector<U8> image(imageSize);
    fillRequestImage(c.rec, image.data(), imageSize);
    return image;
}

// The body, its length and CIMObject header are what the generic CIM-XML writer makes of the
// base64 text of image.
void expectGenericWriterRequest(const cimtest::Request& sent, const std::vector<U8>& image) {
    const cim::Uint32 id = static_cast<cim::Uint32>(std::stoul(sent.messageId()));
    cim::xml::Request expected = cim::xml::encodeInvokeMethod(
        id, VENDOR_NS, servicePath(), "InvokeCommandEx",
        {cim::CIMParamValue("cmd", cim::CIMValue(cim::String(base64(image))), true)});
    EXPECT_TRUE(sent.body == expected.body) << "the bodies differ; sizes " << sent.body.size() << " and "
                                            << expected.body.size();
    EXPECT_EQ(sent.header("Content-Length"), std::to_string(expected.body.size()));
    EXPECT_EQ(sent.header("CIMObject"), expected.cimObject);
}

// Large commands, whose text the relay writes in one piece: the body is what the generic writer
// makes of the request image's base64 text, for image lengths of every remainder modulo 3 (and so
// every padding), and the answer is written back.
TEST_F(RelayWire, LargeCommandsMatchTheGenericWriter) {
    std::vector<Command> commands;
    for (std::size_t dataSize : {std::size_t{300000}, std::size_t{300001}, std::size_t{300002}}) {
        commands.emplace_back(1, 2, dataSize);
        commands.back().rec.dataSize = static_cast<U32>(dataSize);
    }
    // A DCMD's image has three pieces: the header, the DCMD record and the transfer bytes.
    for (U32 transfer : {100000u, 100001u, 100002u}) {
        commands.emplace_back(6, 3, 36 + transfer);
        commands.back().dcmd(transfer, 36);
    }
    for (Command& c : commands) {
        SCOPED_TRACE(std::to_string(c.rec.cmdType) + " " + std::to_string(c.areaSize()));
        const std::vector<U8> image = requestImage(c);
        const std::size_t before = server->requests().size();
        cimtest::Request sent = relay(session, c);
        ASSERT_EQ(server->requests().size(), before + 1);
        expectGenericWriterRequest(sent, image);
        EXPECT_EQ(c.rec.cmdType, 1);
        EXPECT_EQ(c.rec.dataSize, 4u);
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(c.area[i], 0xA5) << i;
    }
}

// An area reached by range is encoded a chunk at a time, each chunk's text joined to the next
// through the carry: the body must be the same text as the whole image's, for lengths on both
// sides of the chunk size (the image's 32-byte header puts every chunk off the 3-byte grid), and
// the answer lands in the area as it would in memory, the bytes past it kept.
TEST_F(RelayWire, AreasReachedByRangeSendTheWholeImagesTextAcrossChunks) {
    constexpr std::size_t K = DATA_AREA_CHUNK;
    std::vector<Command> commands;
    for (std::size_t dataSize : {std::size_t{4}, K - 1, K, K + 1, K + 2, 2 * K + 1, 3 * K - 2}) {
        // One byte more than the command sends, which the answer must leave alone.
        commands.emplace_back(1, 2, dataSize + 1);
        commands.back().rec.dataSize = static_cast<U32>(dataSize);
    }
    // A DCMD's transfer bytes are a range of their own, after the 28 bytes of its record.
    for (U32 transfer : {static_cast<U32>(K - 1), static_cast<U32>(K), static_cast<U32>(K + 1)}) {
        commands.emplace_back(6, 3, 36 + transfer);
        commands.back().dcmd(transfer, 36);
    }
    for (Command& c : commands) {
        SCOPED_TRACE(std::to_string(c.rec.cmdType) + " " + std::to_string(c.areaSize()));
        const std::vector<U8> image = requestImage(c);
        const std::vector<U8> before = c.area;
        RangeOnlyArea area(c.area);
        const std::size_t sentBefore = server->requests().size();
        cimtest::Request sent = relay(session, c, &area);
        ASSERT_EQ(server->requests().size(), sentBefore + 1);
        expectGenericWriterRequest(sent, image);
        EXPECT_EQ(c.rec.cmdType, 1);
        EXPECT_EQ(c.rec.dataSize, 4u);
        std::vector<U8> want = before;
        for (std::size_t i = 0; i < 4; ++i) want[i] = 0xA5;
        EXPECT_TRUE(c.area == want) << "the area differs from the answer written over the request";
    }
}

}  // namespace
