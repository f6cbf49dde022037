// SPDX-License-Identifier: Apache-2.0
// Both command relays against the simulator, through a logged-in session: the exact request the
// server received, the answer written back, and for every failure the lines written, the status
// word and the caller's buffers. The simulator listens on a loopback port of its own choosing and
// is not asked for SLP, so no network namespace is needed.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CIMOMOperationTestAccess.h"
#include "SimFixture.h"
#include "SimHost.h"
#include "codec/b64.h"
#include "relayTestSupport.h"
#include "session/CIMOMOperation.h"

namespace {

using namespace relaytest;
using minijson::Value;

// Four command services, one per library type: svc0 (0), svc1 (1), svc2 (2), svc3 (4).
constexpr const char* SCENARIO =
    R"({"command_service": {"invoke_command_ex": true, "lib_types": [0, 1, 2, 4]}})";
constexpr unsigned UNTOUCHED = 0xC0FFEEu;

std::vector<U8> unbase64(const std::string& text) {
    std::vector<U8> bytes(b64_decode(text.data(), text.size(), nullptr, 0));
    bytes.resize(b64_decode(text.data(), text.size(), bytes.data(), bytes.size()));
    return bytes;
}

std::string hex(const std::vector<U8>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (U8 b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The simulator and a session logged in to it, shared by every test of the program.
struct Peer {
    std::unique_ptr<simhost::SimHost> sim;
    CIMOMOperation session;
};

int login(simhost::SimHost& sim, CIMOMOperation& session) {
    session.reinitClient("127.0.0.1", sim.portText(), "admin", "secret");
    CIMOMOperationTestAccess::setNameSpaces(session, "qor/qorov13", "root/interop");
    testing::internal::CaptureStdout();
    int result = session.authenticate();
    testing::internal::GetCapturedStdout();
    return result;
}

Peer& peer() {
    static std::unique_ptr<Peer> p = [] {
        simhost::enterScratchDirectory();
        auto made = std::make_unique<Peer>();
        made->sim = std::make_unique<simhost::SimHost>(SCENARIO, false);
        if (login(*made->sim, made->session) != 0) throw std::runtime_error("login to the simulator failed");
        return made;
    }();
    return *p;
}

// Lines match exactly, or by prefix where the expected line ends in '*' (an exception's text follows).
void expectLines(const std::string& out, const std::vector<std::string>& expected) {
    const std::vector<std::string> got = simhost::lines(out);
    ASSERT_EQ(got.size(), expected.size()) << out;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const std::string& e = expected[i];
        if (!e.empty() && e.back() == '*') {
            EXPECT_EQ(got[i].rfind(e.substr(0, e.size() - 1), 0), 0u) << out;
        } else {
            EXPECT_EQ(got[i], e) << out;
        }
    }
    EXPECT_EQ(out.find("\n\n"), std::string::npos) << "an extra line end: " << out;
}

class RelaySim : public testing::Test {
  protected:
    void SetUp() override {
        peer();
        sim().reset();
    }
    simhost::SimHost& sim() { return *peer().sim; }
    CIMOMOperation& session() { return peer().session; }

    std::string relayEx(Command& c, unsigned& retVal) {
        testing::internal::CaptureStdout();
        session().processCmdEx(&retVal, &c.rec, c.areaSize());
        return checked(testing::internal::GetCapturedStdout());
    }
    std::string relay(PravixCmd& cmd) {
        testing::internal::CaptureStdout();
        session().processCmd(cmd);
        return checked(testing::internal::GetCapturedStdout());
    }
    static std::string checked(const std::string& out) {
        EXPECT_EQ(out.find("secret"), std::string::npos) << "the password reached the output";
        return out;
    }
    std::vector<Value> calls(const std::string& method) {
        std::vector<Value> out;
        for (const Value& r : sim().requests()) {
            if (r.text("method") == method) out.push_back(r);
        }
        return out;
    }
    // The image of the one "InvokeCommandEx" call the server received.
    std::vector<U8> imageReceived() {
        std::vector<Value> ex = calls("InvokeCommandEx");
        if (ex.size() != 1) {
            ADD_FAILURE() << ex.size() << " calls of InvokeCommandEx";
            return {};
        }
        const Value& param = ex[0]["params"].items().at(0);
        EXPECT_EQ(param.text("name"), "cmd");
        EXPECT_EQ(param.text("type"), "string");
        textReceived = param.text("value");
        return unbase64(textReceived);
    }
    std::string textReceived;
};

// ---- Extended relay ----

// A piece of the data area that travels: its offset in the area and its length. Pieces follow one
// another in the image body.
struct Piece {
    std::size_t at;
    std::size_t length;
};

struct Kind {
    const char* description;
    std::function<Command()> make;
    std::size_t imageSize;
    std::size_t textSize;  // 0: not checked
    std::vector<Piece> pieces;
    // Offsets in the body of the 4-byte lengths the simulator keeps (all other bytes come back
    // inverted).
    std::vector<std::size_t> kept;
};

Command plain(U8 cmdType, std::size_t areaSize, U32 dataSize) {
    Command c(cmdType, 1, areaSize);
    c.rec.dataSize = dataSize;
    return c;
}

Command passthru(U8 cmd, std::size_t areaSize, std::vector<std::pair<std::size_t, U32>> lengths) {
    Command c(6, cmd, areaSize);
    for (auto [off, v] : lengths) c.put(off, v);
    return c;
}

Command dcmd(std::size_t areaSize, U32 transferLength, std::size_t transferOffset) {
    Command c(6, 3, areaSize);
    c.dcmd(transferLength, transferOffset);
    return c;
}

TEST_F(RelaySim, ExtendedRelayCarriesEachKindAsOneImageAndWritesTheAnswerBack) {
    const Kind kinds[] = {
        {"plain command without data", [] { return plain(1, 8, 0); }, 32, 44, {}, {}},
        {"plain command with data", [] { return plain(2, 24, 16); }, 48, 0, {{0, 16}}, {}},
        {"SCSI with 8 data bytes",
         [] {
             return passthru(0, 64 + 8 + 4, {{60, 8}});
         },
         104,
         0,
         {{0, 72}},
         {60}},
        {"SMP with 16 + 8",
         [] {
             return passthru(1, 48, {{16, 16}, {20, 8}});
         },
         80,
         108,
         {{0, 48}},
         {16, 20}},
        {"STP with 4 + 6",
         [] {
             return passthru(2, 50 + 3, {{32, 4}, {36, 6}});
         },
         82,
         0,
         {{0, 50}},
         {32, 36}},
        {"DCMD with its data moved", [] { return dcmd(44, 8, 36); }, 68, 0, {{0, 28}, {36, 8}}, {0}},
        {"DCMD with its data in place", [] { return dcmd(40, 8, 32); }, 68, 0, {{0, 28}, {32, 8}}, {0}},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.description);
        sim().reset();
        Command c = k.make();
        const auto header = c.header();
        const auto before = c.area;
        void* pData = c.rec.pData;
        unsigned retVal = UNTOUCHED;

        expectLines(relayEx(c, retVal), {});
        EXPECT_EQ(retVal, 0u);

        // What the server received: the header, then the pieces; never a native address.
        std::vector<U8> expectedImage = header;
        for (const Piece& p : k.pieces) {
            auto bytes = slice(before, p.at, p.length);
            expectedImage.insert(expectedImage.end(), bytes.begin(), bytes.end());
        }
        EXPECT_EQ(imageReceived(), expectedImage);
        EXPECT_EQ(expectedImage.size(), k.imageSize);
        if (k.textSize != 0) {
            EXPECT_EQ(textReceived.size(), k.textSize);
        }
        EXPECT_EQ(textReceived.find_first_of("\r\n"), std::string::npos);

        // What came back: the same header, each piece inverted but for the lengths kept.
        std::vector<U8> expectedArea = before;
        std::size_t body = 0;
        for (const Piece& p : k.pieces) {
            for (std::size_t i = 0; i < p.length; ++i, ++body) {
                bool keep = false;
                for (std::size_t off : k.kept) keep = keep || (body >= off && body < off + 4);
                if (!keep) expectedArea[p.at + i] = static_cast<U8>(before[p.at + i] ^ 0xFF);
            }
        }
        EXPECT_EQ(c.header(), header);
        EXPECT_EQ(c.rec.pData, pData);
        EXPECT_EQ(c.area, expectedArea);
    }
}

TEST_F(RelaySim, ExtendedRelayChoosesTheServiceByLibraryType) {
    const std::pair<U32, const char*> cases[] = {
        {0x00000007u, "svc0"}, {0x01000000u, "svc1"}, {0x02FFFFFFu, "svc2"}, {0x04000001u, "svc3"}};
    for (auto [ctrlId, service] : cases) {
        SCOPED_TRACE(service);
        sim().reset();
        Command c = plain(1, 4, 4);
        c.rec.ctrlId = ctrlId;
        unsigned retVal = UNTOUCHED;
        expectLines(relayEx(c, retVal), {});
        std::vector<Value> ex = calls("InvokeCommandEx");
        ASSERT_EQ(ex.size(), 1u);
        EXPECT_EQ(ex[0]["instance_path"]["keys"].text("Name"), service);
        EXPECT_EQ(ex[0].text("namespace"), "qor/qorov13");
    }
}

TEST_F(RelaySim, ExtendedRelayWritesAnAnswerOfAnotherKindByItsOwnHeader) {
    // A plain header with dataSize 12, answering a SCSI request.
    std::vector<U8> answer(32, 0);
    answer[0] = 0;
    answer[1] = 4;
    answer[28] = 12;
    for (U8 i = 0; i < 12; ++i) answer.push_back(static_cast<U8>(0xE0 + i));
    sim().configure(R"({"invoke_command_ex": {"answer_hex": ")" + hex(answer) + R"("}})");

    Command c = passthru(0, 96, {{60, 32}});
    const auto before = c.area;
    unsigned retVal = UNTOUCHED;
    expectLines(relayEx(c, retVal), {});
    EXPECT_EQ(retVal, 0u);
    EXPECT_EQ(c.rec.cmdType, 0);
    EXPECT_EQ(c.rec.dataSize, 12u);
    EXPECT_EQ(c.bytes(0, 12), slice(answer, 32, 12));
    EXPECT_EQ(c.bytes(12, 84), slice(before, 12, 84));
}

struct ExFailure {
    const char* description;
    std::string configuration;  // merged into the server's scenario ("" for none)
    std::string fault;          // appended to the server's faults ("" for none)
    std::function<Command()> make;
    std::vector<std::string> lines;
    unsigned retVal;
    bool called;
};

std::string answerHex(U8 cmdType, U32 dataSize, std::size_t bodySize) {
    std::vector<U8> answer(32 + bodySize, 0x5A);
    answer[0] = cmdType;
    answer[1] = 0;
    putU32(answer.data() + 28, dataSize);
    return hex(answer);
}

TEST_F(RelaySim, ExtendedRelayFailuresLeaveTheCallersBuffersAsTheyWere) {
    auto plain16 = [] { return plain(1, 64, 16); };
    auto nullData = [](U8 cmd) {
        return [cmd] {
            Command c(6, cmd, 0);
            c.rec.dataSize = 40;
            return c;
        };
    };
    const ExFailure cases[] = {
        {"connection refused",
         "",
         R"({"kind": "refuse"})",
         plain16,
         {"Connect Exception :: *", "processCmdEx: Connect failed "},
         UNTOUCHED,
         false},
        {"controller of library type 3",
         "",
         "",
         [] {
             Command c = plain(1, 64, 16);
             c.rec.ctrlId = 0x03000001;
             return c;
         },
         {"No matching PravixCommandService reference found"},
         UNTOUCHED,
         false},
        {"SCSI without a record",
         "",
         "",
         nullData(0),
         {"NULL SCSI PASSTHRU passed in for "},
         UNTOUCHED,
         false},
        {"SMP without a record", "", "", nullData(1), {"NULL SMP PASSTHRU passed in for "}, UNTOUCHED, false},
        {"STP without a record", "", "", nullData(2), {"NULL STP PASSTHRU passed in for "}, UNTOUCHED, false},
        {"DCMD without a record", "", "", nullData(3), {"NULL DCMD INPUT passed in for "}, UNTOUCHED, false},
        {"pass-through code 7",
         "",
         "",
         [] { return passthru(7, 64, {}); },
         {"Unknown Passthru cmd 7", "Base64 encoding failed"},
         UNTOUCHED,
         false},
        {"SCSI data past the data area",
         "",
         "",
         [] {
             return passthru(0, 64 + 8, {{60, 9}});
         },
         {"Command data does not fit in the request buffer"},
         UNTOUCHED,
         false},
        {"plain data past the data area",
         "",
         "",
         [] { return plain(1, 15, 16); },
         {"Command data does not fit in the request buffer"},
         UNTOUCHED,
         false},
        {"size near 4 GiB",
         "",
         "",
         [] { return plain(1, 64, 0xFFFFFFF0u); },
         {"Command data does not fit in the request buffer"},
         UNTOUCHED,
         false},
        {"server answers a CIM error",
         "",
         R"({"kind": "cim_error", "code": 1, "description": "provider failed", "method": "InvokeCommandEx"})",
         plain16,
         {"processCmdEx: invokeMethod throws exception*"},
         UNTOUCHED,
         true},
        {"return value 5",
         R"({"invoke_command_ex": {"return_value": 5}})",
         "",
         plain16,
         {"InvokeMethod failed 5"},
         1,
         true},
        {"return value of another type",
         R"({"invoke_command_ex": {"return_value_type": "string"}})",
         "",
         plain16,
         {"processCmdEx: invokeMethod throws exception*"},
         UNTOUCHED,
         true},
        {"answer cmd that is not a string",
         R"({"invoke_command_ex": {"cmd_type": "uint32", "cmd_value": 5}})",
         "",
         plain16,
         {"*"},
         UNTOUCHED,
         true},
        {"ReturnCode 7", R"({"invoke_command_ex": {"return_code": 7}})", "", plain16, {}, 7, true},
        {"no out-parameters",
         R"({"invoke_command_ex": {"omit_out_params": true}})",
         "",
         plain16,
         {"Base64 decoding failed"},
         0,
         true},
        {"no answer text",
         R"({"invoke_command_ex": {"omit_cmd": true}})",
         "",
         plain16,
         {"Base64 decoding failed"},
         0,
         true},
        {"ReturnCode of another type is no status",
         R"({"invoke_command_ex": {"out_params": [{"name": "ReturnCode", "type": "string", "value": "9"}]}})",
         "",
         plain16,
         {"Base64 decoding failed"},
         0,
         true},
        {"answer text without a complete group",
         R"({"invoke_command_ex": {"answer_base64": "QQ"}})",
         "",
         plain16,
         {},
         0,
         true},
        {"answer shorter than a header",
         std::string(R"({"invoke_command_ex": {"answer_hex": ")") + std::string(40, 'a') + R"("}})",
         "",
         plain16,
         {"Command answer is shorter than its own lengths"},
         0,
         true},
        {"answer shorter than its own dataSize",
         R"({"invoke_command_ex": {"answer_hex": ")" + answerHex(1, 100, 12) + R"("}})",
         "",
         plain16,
         {"Command answer is shorter than its own lengths"},
         0,
         true},
        {"answer body longer than the data area",
         R"({"invoke_command_ex": {"answer_hex": ")" + answerHex(1, 65, 65) + R"("}})",
         "",
         plain16,
         {"Command answer does not fit in the caller's buffer"},
         0,
         true},
        // The 48 bytes behind the request's 16 are the caller's, not the answer's.
        {"answer body longer than the request's data",
         R"({"invoke_command_ex": {"answer_hex": ")" + answerHex(1, 17, 17) + R"("}})",
         "",
         plain16,
         {"Command answer does not fit in the caller's buffer"},
         0,
         true},
    };
    for (const ExFailure& f : cases) {
        SCOPED_TRACE(f.description);
        sim().reset();
        if (!f.configuration.empty()) sim().configure(f.configuration);
        if (!f.fault.empty()) sim().control("POST", "/faults", f.fault);
        Command c = f.make();
        const auto header = c.header();
        const auto area = c.area;
        unsigned retVal = UNTOUCHED;

        expectLines(relayEx(c, retVal), f.lines);
        EXPECT_EQ(retVal, f.retVal);
        EXPECT_EQ(c.header(), header);
        EXPECT_EQ(c.area, area);
        EXPECT_EQ(calls("InvokeCommandEx").size(), f.called ? 1u : 0u);
    }
}

TEST_F(RelaySim, ExtendedRelayWithoutAServiceOfThatTypeSendsNothing) {
    sim().configure(R"({"command_service": {"lib_types": [0]}})");
    CIMOMOperation fresh;
    ASSERT_EQ(login(sim(), fresh), 0);
    Command c = plain(1, 8, 8);
    const auto area = c.area;
    unsigned retVal = UNTOUCHED;
    testing::internal::CaptureStdout();
    fresh.processCmdEx(&retVal, &c.rec, c.areaSize());
    expectLines(testing::internal::GetCapturedStdout(), {"No matching PravixCommandService reference found"});
    EXPECT_EQ(retVal, UNTOUCHED);
    EXPECT_EQ(c.area, area);
    EXPECT_TRUE(calls("InvokeCommandEx").empty());
}

// ---- Classic relay ----

class ClassicRelaySim : public RelaySim {
  protected:
    void SetUp() override {
        RelaySim::SetUp();
        configureClassic("");
    }
    // Three command services, and the instances' answer: ReturnCode 9, PData inverted.
    void configureClassic(const std::string& invokeCommand) {
        sim().configure(R"({"command_service": {"invoke_command_ex": false, "lib_types": [0, 0, 0]},
                            "invoke_command": {"return_code": 9)" +
                        (invokeCommand.empty() ? "" : ", " + invokeCommand) + "}}");
    }
    // A physical-drive command as the entry point builds it.
    static PravixCmd driveCommand(unsigned ctrlId) {
        PravixCmd cmd(ctrlId);
        cmd.setCmdType(2);
        cmd.setCmd(5);
        cmd.setDeviceDescriminant(1);
        cmd.setPdDeviceId(7);
        cmd.setPdSeqNum(9);
        cmd.setCmdParam(0x12345678ABCDull);
        cmd.setDataSize(REQUEST.size());
        cmd.setPData(REQUEST.data());
        return cmd;
    }
    static std::vector<U8> inverted(const std::vector<U8>& v) {
        std::vector<U8> out;
        for (U8 b : v) out.push_back(static_cast<U8>(b ^ 0xFF));
        return out;
    }
    std::size_t commandInstances() { return sim().objects("QORVEX_PravixCmd").size(); }
    static inline const std::vector<U8> REQUEST{1, 2, 3, 0xF0};
};

TEST_F(ClassicRelaySim, SendsTheSetFieldsInOrderAndDeletesTheInstanceAfterReadingTheAnswer) {
    PravixCmd cmd = driveCommand(1);
    expectLines(relay(cmd), {});

    U32 returnCode = 0;
    ASSERT_TRUE(cmd.getReturnCode(returnCode));
    EXPECT_EQ(returnCode, 9u);
    std::vector<U8> data;
    EXPECT_TRUE(cmd.getPData(data));
    EXPECT_EQ(data, inverted(REQUEST));
    EXPECT_EQ(commandInstances(), 0u);

    std::vector<Value> reqs = sim().requests();
    std::vector<std::string> ops;
    for (const Value& r : reqs) ops.push_back(r.text("operation") + " " + simhost::classesOf({r})[0]);
    EXPECT_EQ(ops,
              (std::vector<std::string>{"GetClass QORVEX_PravixCmd", "CreateInstance QORVEX_PravixCmd",
                                        "EnumerateInstances QORVEX_PravixCommandService",
                                        "InvokeMethod QORVEX_PravixCommandService",
                                        "GetInstance QORVEX_PravixCmd", "DeleteInstance QORVEX_PravixCmd"}));
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_FALSE(reqs[0]["flags"]["LocalOnly"].boolean());
    EXPECT_TRUE(reqs[0]["flags"]["IncludeQualifiers"].boolean());
    for (const Value& r : reqs) EXPECT_EQ(r.text("namespace"), "qor/qorov13");

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"InstanceID", "string"}, {"ElementName", "string"},       {"CmdType", "uint8"},
        {"Cmd", "uint8"},         {"DeviceDescriminant", "uint8"}, {"PdDeviceId", "uint16"},
        {"PdSeqNum", "uint16"},   {"DataSize", "uint32"},          {"CmdParam", "uint64"},
        {"PData", "uint8"}};
    const auto& props = reqs[1]["properties"].items();
    ASSERT_EQ(props.size(), expected.size());
    for (std::size_t i = 0; i < props.size(); ++i) {
        EXPECT_EQ(props[i].text("name"), expected[i].first);
        EXPECT_EQ(props[i].text("type"), expected[i].second);
    }
    EXPECT_EQ(props[0].text("value"), "Host_VMWare");
    EXPECT_EQ(props[1].text("value"), "Host_VMWare");
    EXPECT_EQ(props[5]["value"].number(), 7);
    EXPECT_EQ(props[7]["value"].number(), 4);
    EXPECT_EQ(props[8]["value"].number(), static_cast<double>(0x12345678ABCDull));
    ASSERT_TRUE(props[9]["array"].boolean());
    ASSERT_EQ(props[9]["value"].items().size(), REQUEST.size());
    EXPECT_EQ(props[9]["value"].items()[3].number(), 0xF0);

    // The method runs on the controller's service, on the instance just made.
    const std::string made = reqs[1]["created"]["keys"].text("InstanceID");
    EXPECT_EQ(reqs[3].text("method"), "InvokeCommand");
    EXPECT_EQ(reqs[3]["instance_path"]["keys"].text("Name"), "svc1");
    const Value& param = reqs[3]["params"].items().at(0);
    EXPECT_EQ(param.text("name"), "cmd");
    EXPECT_EQ(param.text("type"), "reference");
    EXPECT_EQ(param["value"]["keys"].text("InstanceID"), made);
    EXPECT_EQ(reqs[4]["instance_path"]["keys"].text("InstanceID"), made);
    EXPECT_EQ(reqs[5]["instance_path"]["keys"].text("InstanceID"), made);
}

TEST_F(ClassicRelaySim, ControllerIdIsThePositionInTheServiceList) {
    PravixCmd cmd = driveCommand(2);
    expectLines(relay(cmd), {});
    std::vector<Value> invoked = calls("InvokeCommand");
    ASSERT_EQ(invoked.size(), 1u);
    EXPECT_EQ(invoked[0]["instance_path"]["keys"].text("Name"), "svc2");
}

TEST_F(ClassicRelaySim, RunsTheInstanceCreateInstanceNamedAndLeavesOthersAlone) {
    struct Case {
        const char* description;
        std::string pravixCmd;  // the server's pravix_cmd settings
        bool listed;            // the relay lists the instances to find its own
    };
    const Case cases[] = {
        {"another console's instance, newest listed first", R"({"list_order": "newest_first"})", false},
        {"another console's instance, oldest listed first", R"({"list_order": "oldest_first"})", false},
        // Without keys only the list can tell: its last entry, the newest here.
        {"a created path without keys", R"({"created_path": "no_keys"})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        sim().reset();
        configureClassic("");
        sim().configure(R"({"pravix_cmd": )" + c.pravixCmd + "}");
        // Another console's command, on the server before ours.
        const Value held =
            sim().control("POST", "/objects",
                          R"({"class": "QORVEX_PravixCmd", "properties": {"InstanceID": "console2",
                                             "PData": [170, 187], "ReturnCode": 4}})");
        const std::string heldId = held["created"].items().at(0)["path"]["keys"].text("InstanceID");

        PravixCmd cmd = driveCommand(0);
        expectLines(relay(cmd), {});

        std::string made;
        std::size_t listings = 0;
        for (const Value& r : sim().requests()) {
            if (r.text("operation") == "CreateInstance") made = r["created"]["keys"].text("InstanceID");
            if (r.text("operation") == "EnumerateInstances" && r.text("class") == "QORVEX_PravixCmd")
                ++listings;
        }
        ASSERT_FALSE(made.empty());
        std::vector<Value> invoked = calls("InvokeCommand");
        ASSERT_EQ(invoked.size(), 1u);
        EXPECT_EQ(invoked[0]["params"].items().at(0)["value"]["keys"].text("InstanceID"), made);
        EXPECT_EQ(listings, c.listed ? 1u : 0u);
        // Our own answer, and the other console's instance still there, untouched.
        U32 returnCode = 0;
        EXPECT_TRUE(cmd.getReturnCode(returnCode));
        EXPECT_EQ(returnCode, 9u);
        std::vector<U8> data;
        cmd.getPData(data);
        EXPECT_EQ(data, inverted(REQUEST));
        std::vector<Value> left = sim().objects("QORVEX_PravixCmd");
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0]["path"]["keys"].text("InstanceID"), heldId);
    }
}

struct ClassicFailure {
    const char* description;
    std::string invokeCommand;  // options of InvokeCommand ("" for the default answer)
    std::string configuration;
    std::string fault;
    unsigned ctrlId;
    std::vector<std::string> lines;
    bool returnCodeStored;
    bool answerDataStored;
    std::size_t instancesLeft;
};

TEST_F(ClassicRelaySim, FailuresKeepTheRequestAndDeleteTheInstanceOnceItIsKnown) {
    const std::vector<std::string> noService = {"Exception in getPravixCmdServiceRef:*",
                                                "No matching PravixCommandService reference found",
                                                "Deleting the instance of PravixCmd "};
    const ClassicFailure cases[] = {
        {"connection refused",
         "",
         "",
         R"({"kind": "refuse"})",
         0,
         {"Connect Exception :: *", "processCmd: Connect failed "},
         false,
         false,
         0},
        {"class unknown to the server",
         "",
         R"({"pravix_cmd": {"present": false}})",
         "",
         0,
         {"Exception in processCmd: *"},
         false,
         false,
         0},
        {"creating the instance fails",
         "",
         "",
         R"({"kind": "cim_error", "operation": "CreateInstance"})",
         0,
         {"Exception in processCmd: *"},
         false,
         false,
         0},
        {"listing the instances fails: not needed",
         "",
         "",
         R"({"kind": "cim_error", "operation": "EnumerateInstances", "class": "QORVEX_PravixCmd"})",
         0,
         {},
         true,
         true,
         0},
        // Without keys and without the list, the instance cannot be named, so it stays.
        {"no keys, and listing the instances fails",
         "",
         R"({"pravix_cmd": {"created_path": "no_keys"}})",
         R"({"kind": "cim_error", "operation": "EnumerateInstances", "class": "QORVEX_PravixCmd"})",
         0,
         {"Exception in processCmd: *"},
         false,
         false,
         1},
        {"controller past the service list", "", "", "", 3, noService, false, false, 0},
        {"listing the services fails", "", "",
         R"({"kind": "cim_error", "operation": "EnumerateInstances", "class": "QORVEX_PravixCommandService"})",
         0, noService, false, false, 0},
        {"InvokeCommand fails",
         "",
         "",
         R"({"kind": "cim_error", "method": "InvokeCommand"})",
         0,
         {"processCmd: invokeMethod throws exception*"},
         false,
         false,
         0},
        {"reading the instance back fails",
         "",
         "",
         R"({"kind": "cim_error", "operation": "GetInstance"})",
         0,
         {"processCmd: getInstance after invokeMethod throws exception*"},
         false,
         false,
         0},
        {"deleting the instance fails",
         "",
         "",
         R"({"kind": "cim_error", "operation": "DeleteInstance"})",
         0,
         {"Exception in processCmd: *"},
         true,
         true,
         1},
        {"answer without ReturnCode", R"("omit_return_code": true)", "", "", 0, {}, false, true, 0},
        {"answer with a null ReturnCode", R"("return_code": null)", "", "", 0, {}, false, true, 0},
        {"ReturnCode of another type",
         R"("return_code_type": "string", "return_code": "9")",
         "",
         "",
         0,
         {"Exception in setPravixCmdResult:*"},
         false,
         true,
         0},
        {"answer without PData", R"("omit_pdata": true)", "", "", 0, {}, true, false, 0},
    };
    for (const ClassicFailure& f : cases) {
        SCOPED_TRACE(f.description);
        sim().reset();
        configureClassic(f.invokeCommand);
        if (!f.configuration.empty()) sim().configure(f.configuration);
        if (!f.fault.empty()) sim().control("POST", "/faults", f.fault);
        PravixCmd cmd = driveCommand(f.ctrlId);

        expectLines(relay(cmd), f.lines);
        U32 returnCode = 0;
        EXPECT_EQ(cmd.getReturnCode(returnCode), f.returnCodeStored);
        if (f.returnCodeStored) {
            EXPECT_EQ(returnCode, 9u);
        }
        std::vector<U8> data;
        EXPECT_TRUE(cmd.getPData(data));
        EXPECT_EQ(data, f.answerDataStored ? inverted(REQUEST) : REQUEST);
        EXPECT_EQ(commandInstances(), f.instancesLeft);
    }
}

}  // namespace
