// SPDX-License-Identifier: Apache-2.0
// CIMListener against real export requests (../shared/ref/http) sent over plain TCP.
#include "cim/CIMListener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "TlsTestServer.h"
#include "cim/Exception.h"
#include "cim/limits.h"

namespace {

class RecordingConsumer : public cim::CIMIndicationConsumer {
public:
    void consumeIndication(const cim::OperationContext&, const cim::String& url,
                           const cim::CIMInstance& indication) override {
        std::lock_guard lock(mutex);
        urls.push_back(url.str());
        classes.push_back(indication.getClassName().getString().str());
        if (throwCim) throw cim::TypeMismatchException("property CtrlId is not a uint32");
        if (throwOther) throw 42;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return classes.size();
    }

    std::mutex mutex;
    std::vector<std::string> urls, classes;
    bool throwCim = false;
    bool throwOther = false;
};

std::string exportRequest(const std::string& body, const std::string& extraHeaders = "") {
    return "POST /test HTTP/1.1\r\n" + extraHeaders + "Host: 127.0.0.1:5990\r\nContent-Type: application/xml; charset=\"utf-8\"\r\n"
           "CIMExport: MethodRequest\r\nCIMExportMethod: ExportIndication\r\nCIMProtocolVersion: 1.0\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The stored requests have CRLF line ends throughout, their bodies included, while some
// Content-Length values count the body as sent with LF ends: send the length of the body as stored.
std::string withTrueContentLength(std::string request) {
    auto headEnd = request.find("\r\n\r\n");
    if (headEnd == std::string::npos) return request;
    std::string head = request.substr(0, headEnd + 2);
    std::string body = request.substr(headEnd + 4);
    std::string out;
    std::size_t at = 0, next;
    while ((next = head.find("\r\n", at)) != std::string::npos) {
        std::string line = head.substr(at, next - at);
        std::string lower = line;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        out += lower.rfind("content-length:", 0) == 0 ? "Content-Length: " + std::to_string(body.size()) : line;
        out += "\r\n";
        at = next + 2;
    }
    return out + "\r\n" + body;
}

class CIMListenerTest : public testing::Test {
protected:
    void SetUp() override {
        if (!cimtest::refAvailable()) GTEST_SKIP() << "../shared/ref is absent";
        listener.addConsumer(&consumer);
        listener.start();
        port = static_cast<std::uint16_t>(listener.getPortNumber());
    }

    std::string alert() { return cimtest::readRef("cim-xml/exportindication-alert.req.pywbem.xml"); }

    RecordingConsumer consumer;
    cim::CIMListener listener{0};
    std::uint16_t port = 0;
};

TEST_F(CIMListenerTest, RealExportRequestsGetTheRightAnswers) {
    struct Case {
        const char* file;
        unsigned status;
        const char* cimError;  // "" = no CIMError header expected
        bool delivered;
    };
    const Case cases[] = {
        {"export-EMSuccess01.request.pegasus-wetest.http", 200, "", true},
        {"exportindication-ok.request.to-pywbem-listener.http", 200, "", true},
        {"exportindication.request.pywbem.http", 200, "", true},
        {"export-EMBadContentType01.request.pegasus-wetest.http", 400, "header-mismatch", false},
        {"export-EMExpMethodNameMismatch01.request.pegasus-wetest.http", 400, "header-mismatch", false},
        {"export-EMIncorrectMultiExpReq01.request.pegasus-wetest.http", 400, "header-mismatch", false},
        {"export-EMMissingCIMExportMethod01.request.pegasus-wetest.http", 400, "header-mismatch", false},
        {"export-EMMissingHost01.request.pegasus-wetest.http", 400, "", false},
        {"export-EMUnsupportedHTTPMethod01.request.pegasus-wetest.http", 501, "", false},
        {"exportindication-badcontenttype.request.to-pywbem-listener.http", 400, "header-mismatch", false},
        {"exportindication-badxml.request.to-pywbem-listener.http", 400, "request-not-well-formed", false},
        {"exportindication-nocimexportheader.request.to-pywbem-listener.http", 400, "unsupported-operation", false},
        {"get.request.to-pywbem-listener.http", 405, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string request = withTrueContentLength(cimtest::readRef(std::string("http/") + c.file));
        ASSERT_FALSE(request.empty());
        std::size_t before = consumer.count();
        std::string answer = cimtest::exchange(port, request);
        EXPECT_EQ(cimtest::statusOf(answer), c.status) << answer;
        EXPECT_EQ(cimtest::headerOf(answer, "CIMError"), c.cimError) << answer;
        EXPECT_EQ(consumer.count(), before + (c.delivered ? 1 : 0));
        if (c.status == 200) {
            EXPECT_EQ(cimtest::headerOf(answer, "CIMExport"), "MethodResponse");
            std::string body = cimtest::bodyOf(answer);
            EXPECT_NE(body.find("EXPMETHODRESPONSE"), std::string::npos) << body;
            EXPECT_EQ(body.find("ERROR"), std::string::npos) << body;
            EXPECT_NE(body.find("ID=\"1001\""), std::string::npos) << body;
        }
    }
    // The indication's target is handed to the consumer as it was posted.
    EXPECT_EQ(consumer.urls.front(), "/CIMListener/Pegasus_SimpleDisplayConsumer");
}

TEST_F(CIMListenerTest, ReferenceExportBodiesAreDeliveredOrAnsweredWithACimError) {
    struct Case {
        const char* file;
        bool delivered;
        const char* errorCode;  // in the EXPMETHODRESPONSE, "" = none
    };
    const Case cases[] = {
        {"exportindication-alert.req.pywbem.xml", true, ""},
        {"exportindication-alltypes.req.pywbem-testdata.xml", true, ""},
        {"exportindication.req.pegasus-wetest.xml", true, ""},
        {"exportindication-error-7.req.pegasus-wetest.xml", false, "CODE=\"7\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::size_t before = consumer.count();
        std::string answer = cimtest::exchange(port, exportRequest(cimtest::readRef(std::string("cim-xml/") + c.file)));
        EXPECT_EQ(cimtest::statusOf(answer), 200u) << answer;
        EXPECT_EQ(consumer.count(), before + (c.delivered ? 1 : 0));
        std::string body = cimtest::bodyOf(answer);
        if (*c.errorCode) {
            EXPECT_NE(body.find(c.errorCode), std::string::npos) << body;
        } else {
            EXPECT_EQ(body.find("ERROR"), std::string::npos) << body;
        }
    }
    EXPECT_EQ(consumer.classes.front(), "QORVEX_AlertIndication");
}

TEST_F(CIMListenerTest, ThrowingConsumerGetsAnErrorAnswerAndTheListenerGoesOn) {
    consumer.throwCim = true;
    std::string answer = cimtest::exchange(port, exportRequest(alert()));
    EXPECT_EQ(cimtest::statusOf(answer), 200u);
    std::string body = cimtest::bodyOf(answer);
    EXPECT_NE(body.find("CODE=\"1\""), std::string::npos) << body;
    EXPECT_NE(body.find("property CtrlId is not a uint32"), std::string::npos) << body;

    consumer.throwCim = false;
    consumer.throwOther = true;
    answer = cimtest::exchange(port, exportRequest(alert()));
    EXPECT_NE(cimtest::bodyOf(answer).find("CODE=\"1\""), std::string::npos);

    consumer.throwOther = false;
    answer = cimtest::exchange(port, exportRequest(alert()));
    EXPECT_EQ(cimtest::bodyOf(answer).find("ERROR"), std::string::npos);
    EXPECT_EQ(consumer.count(), 3u);
}

TEST_F(CIMListenerTest, BadRequestsDoNotStopTheListener) {
    struct Case {
        const char* description;
        std::string request;
        unsigned status;
        const char* cimError;
    };
    const Case cases[] = {
        {"not XML", exportRequest("hello"), 400, "request-not-well-formed"},
        {"not an export", exportRequest("<?xml version=\"1.0\"?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"/>"), 400,
         "request-not-well-formed"},
        {"protocol version 2", exportRequest(alert(), "CIMProtocolVersion: 2.0\r\n"), 501,
         "unsupported-protocol-version"},
        {"export batch", exportRequest(alert(), "CIMExportBatch: \r\n"), 501, "multiple-requests-unsupported"},
        {"body over the limit", exportRequest(std::string(2 * 1024 * 1024, 'x')), 413, ""},
        {"garbage", std::string("\x01\x02\x03\r\n\r\n", 7), 400, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        std::string answer = cimtest::exchange(port, c.request);
        EXPECT_EQ(cimtest::statusOf(answer), c.status) << answer.substr(0, 300);
        EXPECT_EQ(cimtest::headerOf(answer, "CIMError"), c.cimError);
    }
    EXPECT_EQ(consumer.count(), 0u);
    EXPECT_EQ(cimtest::statusOf(cimtest::exchange(port, exportRequest(alert()))), 200u);
    EXPECT_EQ(consumer.count(), 1u);
}

// alert() with the text from replaced by to (first occurrence).
std::string edited(std::string body, const std::string& from, const std::string& to) {
    auto at = body.find(from);
    if (at != std::string::npos) body.replace(at, from.size(), to);
    return body;
}

TEST_F(CIMListenerTest, VersionsAndParameterListsAreAnsweredInTheProtocolsTerms) {
    const std::string good = alert();
    const std::string open = "<EXPPARAMVALUE NAME=\"NewIndication\">";
    const std::string parameter =
        good.substr(good.find(open), good.find("</EXPMETHODCALL>") - good.find(open));
    const std::string call = "<EXPMETHODCALL NAME=\"ExportIndication\">";
    struct Case {
        const char* description;
        std::string body;
        unsigned status;
        const char* cimError;   // CIMError header, "" = none
        const char* errorCode;  // ERROR CODE in a 200 answer, "" = none
        bool delivered;
    };
    const Case cases[] = {
        {"DTD 2.1", edited(good, "DTDVERSION=\"2.0\"", "DTDVERSION=\"2.1\""), 200, "", "", true},
        {"DTD 3.0", edited(good, "DTDVERSION=\"2.0\"", "DTDVERSION=\"3.0\""), 501, "unsupported-dtd-version",
         "", false},
        {"DTD 2.x with junk", edited(good, "DTDVERSION=\"2.0\"", "DTDVERSION=\"2.123456789:0987654321\""),
         501, "unsupported-dtd-version", "", false},
        {"DTD 3.0 on a line of its own",
         edited(good, "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">",
                "<CIM\n CIMVERSION=\"2.0\"\n DTDVERSION = '3.0'>"),
         501, "unsupported-dtd-version", "", false},
        {"protocol 1.1", edited(good, "PROTOCOLVERSION=\"1.0\"", "PROTOCOLVERSION=\"1.1\""), 200, "", "",
         true},
        {"protocol 2.0", edited(good, "PROTOCOLVERSION=\"1.0\"", "PROTOCOLVERSION=\"2.0\""), 501,
         "unsupported-protocol-version", "", false},
        {"no parameter", edited(good, parameter, ""), 200, "", "CODE=\"4\"", false},
        {"NewIndication twice", edited(good, call, call + parameter), 200, "", "CODE=\"4\"", false},
        {"NewIndication and another",
         edited(good, "</EXPPARAMVALUE></EXPMETHODCALL>",
                "</EXPPARAMVALUE><EXPPARAMVALUE NAME=\"Other\"/></EXPMETHODCALL>"),
         200, "", "CODE=\"4\"", false},
        {"one parameter of another name", edited(good, open, "<EXPPARAMVALUE NAME=\"Other\">"), 200, "",
         "CODE=\"7\"", false},
        {"two parameters, not well-formed", edited(edited(good, call, call + parameter), "</MESSAGE>", ""),
         400, "request-not-well-formed", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        std::size_t before = consumer.count();
        std::string answer = cimtest::exchange(port, exportRequest(c.body));
        EXPECT_EQ(cimtest::statusOf(answer), c.status) << answer.substr(0, 400);
        EXPECT_EQ(cimtest::headerOf(answer, "CIMError"), c.cimError);
        EXPECT_EQ(consumer.count(), before + (c.delivered ? 1 : 0));
        std::string body = cimtest::bodyOf(answer);
        if (*c.errorCode) {
            EXPECT_NE(body.find(std::string("<ERROR ") + c.errorCode), std::string::npos) << body;
            EXPECT_NE(body.find("ID=\"1001\""), std::string::npos) << body;
        } else {
            EXPECT_EQ(body.find("ERROR"), std::string::npos) << body;
        }
    }
}

// Refuses what it is told to, the way a consumer that checks senders does, and keeps what it saw.
class SenderCheckingConsumer : public cim::CIMIndicationConsumer {
  public:
    void consumeIndication(const cim::OperationContext& context, const cim::String&,
                           const cim::CIMInstance&) override {
        std::lock_guard lock(mutex);
        senders.push_back(context.getSenderAddress());
        if (refuse) throw cim::CIMException(cim::CIM_ERR_ACCESS_DENIED, cim::String(""));
    }
    std::mutex mutex;
    std::vector<std::string> senders;
    bool refuse = false;
};

TEST_F(CIMListenerTest, TheConsumerLearnsTheSenderAndChoosesTheCodeOfItsRefusal) {
    SenderCheckingConsumer checker;
    listener.addConsumer(&checker);
    std::string accepted = cimtest::exchange(port, exportRequest(alert()));
    checker.refuse = true;
    std::string refused = cimtest::exchange(port, exportRequest(alert()));
    listener.removeConsumer(&checker);
    EXPECT_EQ(cimtest::bodyOf(accepted).find("ERROR"), std::string::npos) << accepted;
    EXPECT_EQ(cimtest::statusOf(refused), 200u);
    // Even with no description, a refusal is an error answer, never a success.
    EXPECT_NE(cimtest::bodyOf(refused).find("<ERROR CODE=\"2\""), std::string::npos) << refused;
    ASSERT_EQ(checker.senders.size(), 2u);
    // The test connects to 127.0.0.1 on the dual-stack socket: shown in the IPv4 form.
    EXPECT_EQ(checker.senders[0], "127.0.0.1");
    EXPECT_EQ(consumer.count(), 2u) << "the other consumer still gets each indication";
}

// Cannot take an indication now, the way a consumer whose console is not taking alerts does.
class UnavailableConsumer : public cim::CIMIndicationConsumer {
  public:
    void consumeIndication(const cim::OperationContext&, const cim::String&, const cim::CIMInstance&) override {
        throw cim::ConsumerUnavailableException("nobody takes alerts now");
    }
};

TEST_F(CIMListenerTest, AnIndicationAConsumerCannotTakeIsAnsweredAsNotDelivered) {
    // Whatever the other consumers do (here: take it, or refuse it with a CIM error), the sender
    // gets an HTTP error, which senders retry; a 200 with a CIM error in it they take as delivered.
    UnavailableConsumer unavailable;
    SenderCheckingConsumer checker;
    for (bool refusing : {false, true}) {
        SCOPED_TRACE(refusing ? "another consumer refuses it" : "another consumer takes it");
        checker.refuse = refusing;
        listener.addConsumer(&checker);
        listener.addConsumer(&unavailable);
        std::string answer = cimtest::exchange(port, exportRequest(alert()));
        listener.removeConsumer(&unavailable);
        listener.removeConsumer(&checker);
        EXPECT_EQ(cimtest::statusOf(answer), 503u) << answer;
        EXPECT_EQ(cimtest::headerOf(answer, "Retry-After"), std::to_string(cim::LISTENER_RETRY_AFTER_SECONDS));
        EXPECT_EQ(cimtest::headerOf(answer, "CIMErrorDetails"), "nobody takes alerts now");
        EXPECT_EQ(cimtest::bodyOf(answer).find("EXPMETHODRESPONSE"), std::string::npos) << answer;
    }
    // The connection and the listener go on.
    EXPECT_EQ(cimtest::statusOf(cimtest::exchange(port, exportRequest(alert()))), 200u);
}

TEST_F(CIMListenerTest, MPostWithPrefixedHeadersIsAccepted) {
    std::string body = alert();
    std::string request = "M-POST /test HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Man: http://www.dmtf.org/cim/mapping/http/v1.0;ns=73\r\n"
                          "Content-Type: application/xml; charset=\"utf-8\"\r\n"
                          "73-CIMExport: MethodRequest\r\n73-CIMExportMethod: ExportIndication\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(cimtest::statusOf(cimtest::exchange(port, request)), 200u);
    EXPECT_EQ(consumer.count(), 1u);
}

TEST_F(CIMListenerTest, KeepsTheConnectionAliveBetweenIndications) {
    int fd = cimtest::connectLoopback(port);
    for (int i = 0; i < 3; ++i) {
        cimtest::sendAll(fd, exportRequest(alert()));
        EXPECT_EQ(cimtest::statusOf(cimtest::readAnswer(fd)), 200u);
    }
    ::close(fd);
    EXPECT_EQ(consumer.count(), 3u);
}

TEST_F(CIMListenerTest, StopsAndStartsAgain) {
    EXPECT_TRUE(listener.isAlive());
    listener.stop();
    EXPECT_FALSE(listener.isAlive());
    EXPECT_EQ(cimtest::connectLoopback(port), -1);
    listener.stop();
    cim::CIMListener again(port);
    again.addConsumer(&consumer);
    again.start();
    EXPECT_EQ(cimtest::statusOf(cimtest::exchange(port, exportRequest(alert()))), 200u);
    again.stop();
    again.start();
    EXPECT_EQ(cimtest::statusOf(cimtest::exchange(port, exportRequest(alert()))), 200u);
    EXPECT_EQ(consumer.count(), 2u);
}

TEST_F(CIMListenerTest, PortInUseGivesBindFailed) {
    cim::CIMListener second(port);
    try {
        second.start();
        FAIL();
    } catch (const cim::BindFailedException& e) {
        EXPECT_NE(e.getMessage().str().find(std::to_string(port)), std::string::npos);
    }
    EXPECT_FALSE(second.isAlive());
    // The first one still serves.
    EXPECT_EQ(cimtest::statusOf(cimtest::exchange(port, exportRequest(alert()))), 200u);
}

TEST(CIMListener, ConsumersAreRegisteredOnce) {
    RecordingConsumer consumer;
    cim::CIMListener listener(0);
    listener.addConsumer(&consumer);
    EXPECT_THROW(listener.addConsumer(&consumer), cim::AlreadyExistsException);
    listener.removeConsumer(&consumer);
    EXPECT_NO_THROW(listener.addConsumer(&consumer));
}

}  // namespace
