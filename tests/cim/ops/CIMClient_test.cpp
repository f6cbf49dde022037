// SPDX-License-Identifier: Apache-2.0
// CIMClient against a scripted TLS server that answers with the reference CIM-XML messages.
#include "cim/CIMClient.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "TlsTestServer.h"
#include "cim/Exception.h"

namespace {

using namespace std::chrono_literals;
using cimtest::Request;
using cimtest::TlsTestServer;

constexpr const char* USER = "admin";
constexpr const char* PASSWORD = "pw-Zq81x-secret";

// Only the tests that read ../shared/ref skip without it.
#define SKIP_WITHOUT_REF() \
    if (!cimtest::refAvailable()) GTEST_SKIP() << "../shared/ref is absent"

class CIMClientTest : public testing::Test {
protected:
    CIMClientTest() {
        auto client = cimtest::makeCertificate("client");
        dir.writeFile("server.cert", client.certPem);
        dir.writeFile("server.key", client.keyPem);
    }

    // Serves every request with the reference answer file, its MESSAGE ID set to the request's.
    void serveRef(const std::string& file) {
        std::string xml = cimtest::readRef("cim-xml/" + file);
        ASSERT_FALSE(xml.empty()) << file;
        serve([xml](const Request& request) { return cimtest::cimAnswer(cimtest::withMessageId(xml, request.messageId())); });
    }

    void serve(std::function<std::string(const Request&)> answer) {
        server.emplace(serverCert, cimtest::answerEach(std::move(answer)));
    }

    void connect() {
        cim::SSLContext ssl("", "server.cert", "server.key", nullptr, "ssl.rnd");
        testing::internal::CaptureStdout();
        client.connect("127.0.0.1", server->port(), ssl, USER, PASSWORD);
        testing::internal::GetCapturedStdout();
    }

    static void expectNoPassword(const cim::Exception& e) {
        EXPECT_EQ(e.getMessage().str().find(PASSWORD), std::string::npos) << e.getMessage().str();
    }

    cimtest::TempWorkDir dir;
    cimtest::Certificate serverCert = cimtest::makeCertificate();
    std::optional<TlsTestServer> server;
    cim::CIMClient client;
};

TEST_F(CIMClientTest, SendsTheDsp0200HeadersWithIncreasingMessageIds) {
    SKIP_WITHOUT_REF();
    serveRef("getclass-methods.rsp.pywbem-testdata.xml");
    connect();
    client.getClass("root/cimv2", "CIM_ManagedElement", true, false, false);
    client.getClass("qor/qorov13", "QORVEX_PravixCommandService", true, true, false);
    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    const Request& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/cimom");
    EXPECT_EQ(r.header("Content-Type"), "application/xml; charset=\"utf-8\"");
    EXPECT_EQ(r.header("CIMOperation"), "MethodCall");
    EXPECT_EQ(r.header("CIMMethod"), "GetClass");
    EXPECT_EQ(r.header("CIMObject"), "root/cimv2");
    EXPECT_EQ(r.header("CIMProtocolVersion"), "1.0");
    // base64("admin:pw-Zq81x-secret")
    EXPECT_EQ(r.header("Authorization"), "Basic YWRtaW46cHctWnE4MXgtc2VjcmV0");
    EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server->port()));
    EXPECT_NE(requests[1].header("CIMObject").find("qor"), std::string::npos);
    EXPECT_LT(std::stoul(requests[0].messageId()), std::stoul(requests[1].messageId()));
    EXPECT_EQ(server->connections(), 1);
}

TEST_F(CIMClientTest, EveryOperationDecodesItsAnswer) {
    SKIP_WITHOUT_REF();
    cim::CIMObjectPath path("", "root/cimv2", "TEST_Person",
                            {cim::CIMKeyBinding("name", "Mike", cim::CIMKeyBinding::STRING)});
    struct Case {
        const char* description;
        const char* answerFile;
        const char* cimMethod;
        std::function<void(cim::CIMClient&)> call;
    };
    const Case cases[] = {
        {"GetClass with methods", "getclass-methods.rsp.pywbem-testdata.xml", "GetClass",
         [](cim::CIMClient& c) {
             cim::CIMClass cls = c.getClass("root/cimv2", "CIM_Foo");
             EXPECT_GT(cls.getMethodCount(), 0u);
         }},
        {"GetInstance", "getinstance.rsp.sfcb.xml", "GetInstance",
         [&](cim::CIMClient& c) {
             cim::CIMInstance instance = c.getInstance("root/cimv2", path);
             EXPECT_EQ(instance.getClassName().getString().str(), "TEST_Person");
         }},
        {"EnumerateInstances", "enumerateinstances.rsp.pegasus.xml", "EnumerateInstances",
         [](cim::CIMClient& c) {
             auto instances = c.enumerateInstances("root/cimv2", "TEST_Types");
             ASSERT_EQ(instances.size(), 2u);
             EXPECT_EQ(instances[0].getPath().getNameSpace().getString().str(), "root/cimv2");
             EXPECT_GT(instances[0].getPath().getKeyBindings().size(), 0u);
         }},
        {"CreateInstance", "createinstance-filter.rsp.sfcb.xml", "CreateInstance",
         [](cim::CIMClient& c) {
             cim::CIMInstance filter("CIM_IndicationFilter");
             filter.addProperty(cim::CIMProperty("Name", cim::CIMValue(cim::String("AENFilter"))));
             cim::CIMObjectPath created = c.createInstance("root/interop", filter);
             EXPECT_EQ(created.getKeyBindings().size(), 4u);
         }},
        {"DeleteInstance, empty IRETURNVALUE", "deleteinstance-subscription.rsp.sfcb.xml", "DeleteInstance",
         [&](cim::CIMClient& c) { c.deleteInstance("root/cimv2", path); }},
        {"DeleteInstance, no IRETURNVALUE", "deleteinstance.rsp.pywbem-testdata.xml", "DeleteInstance",
         [&](cim::CIMClient& c) { c.deleteInstance("root/cimv2", path); }},
        {"InvokeMethod with an out-parameter", "invokemethod-outparam.rsp.sfcb.xml", "InvokeCommandEx",
         [&](cim::CIMClient& c) {
             cim::Array<cim::CIMParamValue> in, out;
             in.append(cim::CIMParamValue("cmd", cim::CIMValue(cim::String("AAAA"))));
             cim::CIMValue result = c.invokeMethod("qor/qorov13", path, "InvokeCommandEx", in, out);
             EXPECT_FALSE(result.isNull());
             EXPECT_EQ(out.size(), 1u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        serveRef(c.answerFile);
        connect();
        c.call(client);
        auto requests = server->requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("CIMMethod"), c.cimMethod);
        client.disconnect();
        server.reset();
    }
}

TEST_F(CIMClientTest, CimErrorsCarryTheirCodes) {
    SKIP_WITHOUT_REF();
    struct Case {
        const char* answerFile;
        cim::CIMStatusCode code;
    };
    const Case cases[] = {
        {"error-1-failed.rsp.sfcb.xml", cim::CIM_ERR_FAILED},
        {"error-3-invalid-namespace.rsp.pegasus.xml", cim::CIM_ERR_INVALID_NAMESPACE},
        {"error-3-invalid-namespace.rsp.sfcb.xml", cim::CIM_ERR_INVALID_NAMESPACE},
        {"error-5-invalid-class.rsp.pegasus.xml", cim::CIM_ERR_INVALID_CLASS},
        {"error-6-not-found.rsp.pegasus.xml", cim::CIM_ERR_NOT_FOUND},
        {"error-11-already-exists.rsp.sfcb.xml", cim::CIM_ERR_ALREADY_EXISTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answerFile);
        serveRef(c.answerFile);
        connect();
        try {
            client.getClass("root/cimv2", "CIM_Nothing");
            FAIL() << "no exception";
        } catch (const cim::CIMException& e) {
            EXPECT_EQ(e.getCode(), c.code);
            expectNoPassword(e);
        }
        // A CIM error leaves the connection usable.
        EXPECT_THROW(client.getClass("root/cimv2", "CIM_Nothing"), cim::CIMException);
        EXPECT_EQ(server->connections(), 1);
        server.reset();
    }
}

TEST_F(CIMClientTest, MethodErrorInAMethodResponse) {
    SKIP_WITHOUT_REF();
    serveRef("error-16-method-not-available.rsp.pegasus.xml");
    connect();
    cim::Array<cim::CIMParamValue> out;
    try {
        client.invokeMethod("root/cimv2", cim::CIMObjectPath("", "root/cimv2", "X"), "M", {}, out);
        FAIL();
    } catch (const cim::CIMException& e) {
        EXPECT_EQ(e.getCode(), cim::CIM_ERR_METHOD_NOT_AVAILABLE);
    }
}

TEST_F(CIMClientTest, RefusedCredentialsNameTheUserButNotThePassword) {
    serve([](const Request&) {
        return cimtest::httpAnswer("", "401 Unauthorized", {"WWW-Authenticate: Basic realm=\"cim\""});
    });
    connect();
    try {
        client.getClass("root/cimv2", "CIM_ManagedElement");
        FAIL();
    } catch (const cim::AuthenticationException& e) {
        EXPECT_EQ(e.getMessage().str(), "the server refused the credentials for user admin");
    }
}

TEST_F(CIMClientTest, HttpErrorsCarryStatusAndCimErrorHeaders) {
    serve([](const Request&) {
        return cimtest::httpAnswer("", "400 Bad Request",
                                   {"CIMError: header-mismatch", "PGErrorDetail: Bad%20CIMObject%20header"});
    });
    connect();
    try {
        client.getClass("root/cimv2", "CIM_ManagedElement");
        FAIL();
    } catch (const cim::HttpErrorException& e) {
        EXPECT_EQ(e.getStatus(), 400u);
        const std::string& message = e.getMessage().str();
        EXPECT_NE(message.find("header-mismatch"), std::string::npos) << message;
        EXPECT_NE(message.find("Bad CIMObject header"), std::string::npos) << message;
        expectNoPassword(e);
    }
}

TEST_F(CIMClientTest, MalformedAnswersGiveParseException) {
    SKIP_WITHOUT_REF();
    std::string good = cimtest::readRef("cim-xml/getclass-methods.rsp.pywbem-testdata.xml");
    struct Case {
        const char* description;
        std::function<std::string(const Request&)> answer;
    };
    const Case cases[] = {
        {"no CIMOperation header",
         [good](const Request& r) {
             return cimtest::httpAnswer(cimtest::withMessageId(good, r.messageId()), "200 OK", {});
         }},
        {"CIMOperation: MethodCall",
         [good](const Request& r) {
             return cimtest::httpAnswer(cimtest::withMessageId(good, r.messageId()), "200 OK",
                                        {"CIMOperation: MethodCall"});
         }},
        {"not well-formed XML", [](const Request&) { return cimtest::cimAnswer("<CIM><MESSAGE ID=\"1\">"); }},
        {"truncated document",
         [good](const Request& r) {
             std::string xml = cimtest::withMessageId(good, r.messageId());
             return cimtest::cimAnswer(xml.substr(0, xml.size() / 2));
         }},
        {"another message's ID",
         [good](const Request&) { return cimtest::cimAnswer(cimtest::withMessageId(good, "999999")); }},
        {"empty body", [](const Request&) { return cimtest::cimAnswer(""); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        serve(c.answer);
        connect();
        try {
            client.getClass("root/cimv2", "CIM_Foo");
            FAIL() << "accepted";
        } catch (const cim::ParseException& e) {
            expectNoPassword(e);
        }
        server.reset();
    }
}

TEST_F(CIMClientTest, ChunkedAnswerDecodes) {
    SKIP_WITHOUT_REF();
    std::string xml = cimtest::readRef("cim-xml/enumerateinstances.rsp.pegasus.xml");
    serve([xml](const Request& r) {
        return cimtest::httpAnswer(cimtest::withMessageId(xml, r.messageId()), "200 OK",
                                   {"CIMOperation: MethodResponse"}, true);
    });
    connect();
    EXPECT_EQ(client.enumerateInstances("root/cimv2", "TEST_Types").size(), 2u);
}

TEST_F(CIMClientTest, StalledServerHitsTheTimeoutSetForTheNextRequest) {
    server.emplace(serverCert, [](TlsTestServer::Connection& connection) {
        Request request;
        connection.readRequest(request);
        connection.stallUntilClosed();
    });
    connect();
    EXPECT_EQ(client.getTimeout(), 20000u);
    client.setTimeout(200);
    try {
        client.getClass("root/cimv2", "CIM_ManagedElement");
        FAIL();
    } catch (const cim::ConnectionTimeoutException& e) {
        expectNoPassword(e);
    }
}

TEST_F(CIMClientTest, DroppedAnswerGivesCannotConnect) {
    server.emplace(serverCert, [](TlsTestServer::Connection& connection) {
        Request request;
        if (connection.readRequest(request)) {
            connection.write("HTTP/1.1 200 OK\r\nCIMOperation: MethodResponse\r\nContent-Length: 5000\r\n\r\n<?xml");
        }
    });
    connect();
    try {
        client.getClass("root/cimv2", "CIM_ManagedElement");
        FAIL();
    } catch (const cim::CannotConnectException& e) {
        expectNoPassword(e);
    }
}

TEST_F(CIMClientTest, OperationsNeedAConnection) {
    SKIP_WITHOUT_REF();
    serveRef("getclass-methods.rsp.pywbem-testdata.xml");
    auto expectNotConnected = [this] {
        try {
            client.getClass("root/cimv2", "CIM_ManagedElement");
            FAIL();
        } catch (const cim::CannotConnectException& e) {
            EXPECT_EQ(e.getMessage().str(), "not connected");
        }
    };
    expectNotConnected();
    connect();
    EXPECT_NO_THROW(client.getClass("root/cimv2", "CIM_ManagedElement"));
    client.disconnect();
    expectNotConnected();
    client.disconnect();
}

TEST_F(CIMClientTest, UnreachableServerFailsInConnect) {
    std::uint16_t port;
    {
        TlsTestServer closed(serverCert, [](TlsTestServer::Connection&) {});
        port = closed.port();
    }
    cim::SSLContext ssl("", "server.cert", "server.key", nullptr, "ssl.rnd");
    try {
        client.connect("127.0.0.1", port, ssl, USER, PASSWORD);
        FAIL();
    } catch (const cim::CannotConnectException& e) {
        EXPECT_NE(e.getMessage().str().find("127.0.0.1:" + std::to_string(port)), std::string::npos);
        expectNoPassword(e);
    }
    EXPECT_THROW(client.connect("127.0.0.1", 0, ssl, USER, PASSWORD), cim::CannotConnectException);
    EXPECT_THROW(client.connect("127.0.0.1", 70000, ssl, USER, PASSWORD), cim::CannotConnectException);
}

TEST_F(CIMClientTest, ChangedServerCertificateFailsInConnect) {
    SKIP_WITHOUT_REF();
    serveRef("getclass-methods.rsp.pywbem-testdata.xml");
    dir.writeFile("known_servers", "127.0.0.1:" + std::to_string(server->port()) + " sha256:00:11\n");
    cim::SSLContext ssl("", "server.cert", "server.key", nullptr, "ssl.rnd");
    try {
        client.connect("127.0.0.1", server->port(), ssl, USER, PASSWORD);
        FAIL();
    } catch (const cim::SSLException& e) {
        EXPECT_NE(e.getMessage().str().find("sha256:00:11"), std::string::npos);
        expectNoPassword(e);
    }
    EXPECT_EQ(server->requests().size(), 0u);
}

TEST(SSLContext, CertificateAndKeyMustLoad) {
    cimtest::TempWorkDir dir;
    try {
        cim::SSLContext ssl("", "server.cert", "server.key", nullptr, "ssl.rnd");
        FAIL();
    } catch (const cim::SSLException& e) {
        EXPECT_NE(e.getMessage().str().find("server.cert"), std::string::npos);
    }
    auto cert = cimtest::makeCertificate("client");
    dir.writeFile("server.cert", cert.certPem);
    try {
        cim::SSLContext ssl("", "server.cert", "server.key", nullptr, "ssl.rnd");
        FAIL();
    } catch (const cim::SSLException& e) {
        EXPECT_NE(e.getMessage().str().find("server.key"), std::string::npos);
    }
    dir.writeFile("server.key", cert.keyPem);
    cim::SSLContext ssl("", "server.cert", "server.key", nullptr, "ssl.rnd");
    cim::SSLContext copy = ssl;
    EXPECT_EQ(&copy.impl(), &ssl.impl());
}

}  // namespace
