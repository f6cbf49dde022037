// SPDX-License-Identifier: Apache-2.0
// The listener end to end on its fixed port 5990: runs inside a network namespace of its own
// (tests/netns/run.sh), where the port is free and nothing leaves the machine.
#include "listener/KivoListener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <string>
#include <vector>

#include "TlsTestServer.h"
#include "cim/http/TrustStore.h"
#include "cim/http/serverThreads.h"
#include "handoff/eventHandoff.h"
#include "listener/ov.h"
#include "scratchWorkDir.h"

namespace {

std::mutex gMutex;
std::vector<std::vector<unsigned char>> gRecords;
// False: the hand-off takes nothing, as when no callback thread runs.
std::atomic<bool> gTaking{true};

}  // namespace

// Stands in for the hand-off to Java: keeps a copy of each record.
int ListenerCallBack(JNIPXEvtDetails* pEventDetail) {
    if (!gTaking) return 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(pEventDetail);
    std::lock_guard<std::mutex> lock(gMutex);
    gRecords.emplace_back(bytes, bytes + sizeof(JNIPXEvtDetails));
    return 1;
}

void dropRecordsWithoutLoop(bool) {}
CallbackReentry::CallbackReentry() {}
CallbackReentry::~CallbackReentry() {}

namespace {

// A TCP connection to port on the loopback address of family (AF_INET or AF_INET6), from the
// local address source when given (any 127.0.0.0/8 address is this machine's own), or -1.
int connectTo(unsigned short port, const char* source = nullptr, int family = AF_INET) {
    int fd = socket(family, SOCK_STREAM, 0);
    sockaddr_storage to{};
    socklen_t length;
    if (family == AF_INET6) {
        auto* addr = reinterpret_cast<sockaddr_in6*>(&to);
        addr->sin6_family = AF_INET6;
        addr->sin6_port = htons(port);
        addr->sin6_addr = in6addr_loopback;
        length = sizeof *addr;
    } else {
        auto* addr = reinterpret_cast<sockaddr_in*>(&to);
        addr->sin_family = AF_INET;
        addr->sin_port = htons(port);
        addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (source != nullptr) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            inet_pton(AF_INET, source, &from.sin_addr);
            if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
                close(fd);
                return -1;
            }
        }
        length = sizeof *addr;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Posts one export request and returns the whole answer ("" when the connection failed).
std::string exchange(const std::string& body, const char* source = nullptr, int family = AF_INET) {
    int fd = connectTo(5990, source, family);
    if (fd < 0) return "";
    std::string request =
        "POST /test HTTP/1.1\r\nHost: 127.0.0.1:5990\r\nContent-Type: application/xml; charset=\"utf-8\"\r\n"
        "CIMExport: MethodRequest\r\nCIMExportMethod: ExportIndication\r\nCIMProtocolVersion: 1.0\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!write(fd, request.data(), request.size());
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return answer;
}

// The answer's status line.
std::string post(const std::string& body, const char* source = nullptr) {
    std::string answer = exchange(body, source);
    return answer.substr(0, answer.find("\r\n"));
}

std::string exportRequest(const std::string& className, const std::string& properties) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
           "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"1007\" PROTOCOLVERSION=\"1.0\">"
           "<SIMPLEEXPREQ><EXPMETHODCALL NAME=\"ExportIndication\"><EXPPARAMVALUE NAME=\"NewIndication\">"
           "<INSTANCE CLASSNAME=\"" +
           className + "\">" + properties +
           "</INSTANCE></EXPPARAMVALUE></EXPMETHODCALL></SIMPLEEXPREQ></MESSAGE></CIM>";
}

const char* const ALERT_PROPERTIES =
    "<PROPERTY NAME=\"EventID\" TYPE=\"string\"><VALUE>113</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"IndicationIdentifier\" TYPE=\"string\"><VALUE>QORVEX:host1:evt:0042</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"IndicationTime\" TYPE=\"datetime\"><VALUE>20000101000010.000000+000</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"Locale\" TYPE=\"uint8\"><VALUE>7</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"ArgType\" TYPE=\"uint8\"><VALUE>3</VALUE></PROPERTY>"
    "<PROPERTY.ARRAY NAME=\"ArgUnion\" TYPE=\"uint8\"><VALUE.ARRAY><VALUE>1</VALUE><VALUE>2</VALUE>"
    "</VALUE.ARRAY></PROPERTY.ARRAY>"
    "<PROPERTY NAME=\"Description\" TYPE=\"string\"><VALUE>Battery relearn started</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"IndicationFilterName\" TYPE=\"string\"><VALUE>10.0.0.5_127.0.0.1</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"SystemName\" TYPE=\"string\"><VALUE>host1</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"NonPersistent\" TYPE=\"boolean\"><VALUE>TRUE</VALUE></PROPERTY>"
    "<PROPERTY NAME=\"CtrlId\" TYPE=\"uint32\"><VALUE>2</VALUE></PROPERTY>";

U32 u32At(const std::vector<unsigned char>& r, std::size_t off) {
    U32 v;
    std::memcpy(&v, r.data() + off, 4);
    return v;
}

// An alert under the sequence identifier (context, number).
std::string numberedAlert(const std::string& context, int number) {
    return exportRequest("QORVEX_AlertIndication",
                         std::string(ALERT_PROPERTIES) + "<PROPERTY NAME=\"SequenceContext\" TYPE=\"string\"><VALUE>" +
                             context + "</VALUE></PROPERTY><PROPERTY NAME=\"SequenceNumber\" TYPE=\"sint64\"><VALUE>" +
                             std::to_string(number) + "</VALUE></PROPERTY>");
}

class KivoListenerTest : public testing::Test {
protected:
    void SetUp() override {
        // The tests send from this machine's loopback, accepted as a managed host would be.
        workDir.write("alert_senders", "127.0.0.1\n");
        gTaking = true;
        std::lock_guard<std::mutex> lock(gMutex);
        gRecords.clear();
    }
    void TearDown() override {
        KivoListener::stop();
        KivoListener::setSessionServer("");
    }
    std::size_t recordCount() {
        std::lock_guard<std::mutex> lock(gMutex);
        return gRecords.size();
    }

    ScratchWorkDir workDir;
};

TEST_F(KivoListenerTest, AlertBecomesOneRecord) {
    KivoListener::start();
    testing::internal::CaptureStdout();
    EXPECT_EQ(post(exportRequest("QORVEX_AlertIndication", ALERT_PROPERTIES)), "HTTP/1.1 200 OK");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Received indication \n"), std::string::npos) << out;
    EXPECT_NE(out.find("System Name is host1\n"), std::string::npos) << out;
    ASSERT_EQ(recordCount(), 1u);
    const auto& r = gRecords[0];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data())), "10.0.0.5_127.0.0.1");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 40)), "host1");
    EXPECT_EQ(r[58], 1);
    EXPECT_EQ(u32At(r, 60), 2u);
    EXPECT_EQ(u32At(r, 68), 42u);
    EXPECT_EQ(u32At(r, 72), 10u);
    EXPECT_EQ(u32At(r, 76), 113u);
    EXPECT_EQ(u32At(r, 80), 7u);
    EXPECT_EQ(r[84], 3);
    EXPECT_EQ(r[100], 1);
    EXPECT_EQ(r[101], 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 196)), "Battery relearn started");
}

TEST_F(KivoListenerTest, ClassIsComparedWithoutCaseAndOtherClassesAreIgnored) {
    KivoListener::start();
    testing::internal::CaptureStdout();
    EXPECT_EQ(post(exportRequest("qorvex_alertindication", "")), "HTTP/1.1 200 OK");
    EXPECT_EQ(post(exportRequest("CIM_AlertIndication", ALERT_PROPERTIES)), "HTTP/1.1 200 OK");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(recordCount(), 1u);
}

TEST_F(KivoListenerTest, WrongTypeIsAnErrorAnswerAndTheListenerGoesOn) {
    KivoListener::start();
    testing::internal::CaptureStdout();
    std::string bad = exportRequest("QORVEX_AlertIndication",
                                    "<PROPERTY NAME=\"CtrlId\" TYPE=\"string\"><VALUE>2</VALUE></PROPERTY>");
    EXPECT_EQ(post(bad), "HTTP/1.1 200 OK");  // the CIM error travels in the body
    EXPECT_EQ(recordCount(), 0u);
    EXPECT_EQ(post(exportRequest("QORVEX_AlertIndication", ALERT_PROPERTIES)), "HTTP/1.1 200 OK");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(recordCount(), 1u);
}

TEST_F(KivoListenerTest, StartTwiceKeepsOneListenerAndStopClosesThePort) {
    KivoListener::stop();  // before any start: nothing happens
    KivoListener::start();
    KivoListener::start();
    int fd = connectTo(5990);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    KivoListener::stop();
    EXPECT_LT(connectTo(5990), 0);
    KivoListener::start();  // a later start builds everything afresh
    testing::internal::CaptureStdout();
    EXPECT_EQ(post(exportRequest("QORVEX_AlertIndication", ALERT_PROPERTIES)), "HTTP/1.1 200 OK");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(recordCount(), 1u);
}

TEST_F(KivoListenerTest, PortInUseIsReportedAndALaterStartWorks) {
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5990);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    testing::internal::CaptureStdout();
    KivoListener::start();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Indication listener not started on port 5990: "), std::string::npos) << out;
    KivoListener::stop();
    close(blocker);
    KivoListener::start();
    testing::internal::CaptureStdout();
    EXPECT_EQ(post(exportRequest("QORVEX_AlertIndication", ALERT_PROPERTIES)), "HTTP/1.1 200 OK");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(recordCount(), 1u);
}

const char* const REFUSAL_127_0_0_2 =
    "Alert from 127.0.0.2 refused: not a managed host; add it to alert_senders to accept it\n";

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

TEST_F(KivoListenerTest, AnotherSenderIsRefusedWithAccessDeniedAndReportedOnceForABurst) {
    KivoListener::start();
    testing::internal::CaptureStdout();
    const std::string alert = exportRequest("QORVEX_AlertIndication", ALERT_PROPERTIES);
    std::string first = exchange(alert, "127.0.0.2");
    std::size_t refused = 0;
    for (int i = 1; i < 1000; ++i) {
        if (exchange(alert, "127.0.0.2").find("<ERROR CODE=\"2\"") != std::string::npos) ++refused;
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(first.substr(0, first.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_NE(first.find("<EXPMETHODRESPONSE NAME=\"ExportIndication\"><ERROR CODE=\"2\""), std::string::npos)
        << first;
    EXPECT_EQ(refused, 999u);
    EXPECT_EQ(recordCount(), 0u);
    EXPECT_EQ(out, REFUSAL_127_0_0_2);
}

TEST_F(KivoListenerTest, AnAddressAddedToAlertSendersIsAcceptedWithoutARestart) {
    KivoListener::start();
    testing::internal::CaptureStdout();
    const std::string alert = exportRequest("QORVEX_AlertIndication", ALERT_PROPERTIES);
    EXPECT_NE(exchange(alert, "127.0.0.2").find("<ERROR CODE=\"2\""), std::string::npos);
    workDir.append("alert_senders", "127.0.0.0/30  # the other loopback addresses\n");
    std::string accepted = exchange(alert, "127.0.0.2");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(accepted.find("<ERROR"), std::string::npos) << accepted;
    EXPECT_EQ(recordCount(), 1u);
}

TEST_F(KivoListenerTest, KnownServersAreAcceptedFromTheFirstAlertAndTheSessionServerToo) {
    // A host the console connected to before it was restarted, by address.
    workDir.write("known_servers", "127.0.0.2:5989 sha256:00:11\n");
    KivoListener::setSessionServer("127.0.0.3");
    KivoListener::start();
    testing::internal::CaptureStdout();
    const std::string alert = exportRequest("QORVEX_AlertIndication", ALERT_PROPERTIES);
    EXPECT_EQ(exchange(alert, "127.0.0.2").find("<ERROR"), std::string::npos);
    EXPECT_EQ(exchange(alert, "127.0.0.3").find("<ERROR"), std::string::npos);
    EXPECT_NE(exchange(alert, "127.0.0.4").find("<ERROR CODE=\"2\""), std::string::npos);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(recordCount(), 2u);
    EXPECT_EQ(occurrences(out, " refused: not a managed host"), 1u) << out;
}

TEST_F(KivoListenerTest, AnAlertSentAgainUnderItsSequenceIdentifierIsAnsweredAndHandedOnOnce) {
    KivoListener::start();
    testing::internal::CaptureStdout();
    std::vector<std::string> answers;
    // The host did not see the answers to the first two, and retried each; then it restarted.
    for (const auto& [context, number] : std::vector<std::pair<std::string, int>>{{"esx7:run-1", 0},
                                                                                  {"esx7:run-1", 0},
                                                                                  {"esx7:run-1", 1},
                                                                                  {"esx7:run-1", 1},
                                                                                  {"esx7:run-1", 2},
                                                                                  {"esx7:run-2", 0}}) {
        answers.push_back(exchange(numberedAlert(context, number)));
    }
    // Without the two properties nothing is taken for a repeat.
    const std::string plain = exportRequest("QORVEX_AlertIndication", ALERT_PROPERTIES);
    answers.push_back(exchange(plain));
    answers.push_back(exchange(plain));
    std::string out = testing::internal::GetCapturedStdout();
    for (const std::string& answer : answers) {
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
        EXPECT_EQ(answer.find("<ERROR"), std::string::npos) << answer;
        EXPECT_NE(answer.find("<EXPMETHODRESPONSE NAME=\"ExportIndication\">"), std::string::npos) << answer;
    }
    EXPECT_EQ(recordCount(), 6u);
    EXPECT_EQ(occurrences(out, "Received indication \n"), 6u) << out;
    EXPECT_EQ(occurrences(out, " received again "), 2u) << out;
    EXPECT_NE(out.find("Alert from 127.0.0.1 received again (SequenceContext esx7:run-1, SequenceNumber 1): "
                       "already handed on, not handed on again\n"),
              std::string::npos)
        << out;
}

TEST_F(KivoListenerTest, AnAlertTheHandOffDoesNotTakeIsAnsweredAsNotDeliveredAndItsRetryIsHandedOn) {
    KivoListener::start();
    testing::internal::CaptureStdout();
    // No callback thread takes alerts: the host must hear that they were not delivered.
    gTaking = false;
    const std::vector<std::string> refused = {exchange(numberedAlert("esx8:run-1", 5)),
                                              exchange(exportRequest("QORVEX_AlertIndication", ALERT_PROPERTIES))};
    // The host sends the numbered one again once alerts are taken: it is new, not a repeat.
    gTaking = true;
    const std::string retried = exchange(numberedAlert("esx8:run-1", 5));
    std::string out = testing::internal::GetCapturedStdout();
    for (const std::string& answer : refused) {
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 503 Service Unavailable") << answer;
        EXPECT_NE(answer.find("\r\nRetry-After: 5\r\n"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("<EXPMETHODRESPONSE"), std::string::npos) << answer;
    }
    EXPECT_EQ(retried.substr(0, retried.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_EQ(retried.find("<ERROR"), std::string::npos) << retried;
    EXPECT_EQ(recordCount(), 1u);
    EXPECT_EQ(occurrences(out, " received again "), 0u) << out;
}

TEST_F(KivoListenerTest, AThreadThatCannotBeMadeIsAFailedStartAndALaterStartWorks) {
    testing::internal::CaptureStdout();
    cim::http::failServerThreadStart(1);
    KivoListener::start();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Indication listener not started on port 5990: cannot start the server's threads: "),
              std::string::npos)
        << out;
    EXPECT_LT(connectTo(5990), 0);
    // Any other failure leaves it stopped as well, and reaches the caller.
    cim::http::failServerThreadStart(2, std::make_exception_ptr(std::bad_alloc()));
    EXPECT_THROW(KivoListener::start(), std::bad_alloc);
    EXPECT_LT(connectTo(5990), 0);
    KivoListener::start();
    testing::internal::CaptureStdout();
    EXPECT_EQ(post(exportRequest("QORVEX_AlertIndication", ALERT_PROPERTIES)), "HTTP/1.1 200 OK");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(recordCount(), 1u);
}

TEST_F(KivoListenerTest, StartAndStopFromSeveralThreadsAtOnceTakeTurns) {
    testing::internal::CaptureStdout();
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        while (sending) exchange(exportRequest("QORVEX_AlertIndication", ALERT_PROPERTIES));
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([t] {
            for (int i = 0; i < 40; ++i) {
                if ((i + t) % 2 == 0) {
                    KivoListener::start();
                } else {
                    KivoListener::stop();
                }
            }
        });
    }
    for (std::thread& caller : callers) caller.join();
    sending = false;
    sender.join();
    // Whatever the order was, the listener is either running or stopped, and works on.
    KivoListener::stop();
    EXPECT_LT(connectTo(5990), 0);
    KivoListener::start();
    const std::size_t before = recordCount();
    EXPECT_EQ(post(exportRequest("QORVEX_AlertIndication", ALERT_PROPERTIES)), "HTTP/1.1 200 OK");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(recordCount(), before + 1);
    EXPECT_EQ(out.find("not started"), std::string::npos) << out.substr(0, 2000);
}

TEST_F(KivoListenerTest, IPv6PeersAreCheckedLikeIPv4Ones) {
    KivoListener::start();
    int probe = connectTo(5990, nullptr, AF_INET6);
    if (probe < 0) GTEST_SKIP() << "no IPv6 loopback in this namespace";
    close(probe);
    testing::internal::CaptureStdout();
    const std::string alert = exportRequest("QORVEX_AlertIndication", ALERT_PROPERTIES);
    std::string refused = exchange(alert, nullptr, AF_INET6);
    workDir.append("alert_senders", "::1\n");
    std::string accepted = exchange(alert, nullptr, AF_INET6);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(refused.find("<ERROR CODE=\"2\""), std::string::npos) << refused;
    EXPECT_EQ(accepted.find("<ERROR"), std::string::npos) << accepted;
    EXPECT_EQ(recordCount(), 1u);
    EXPECT_NE(out.find("Alert from ::1 refused: not a managed host; add it to alert_senders to accept it\n"),
              std::string::npos)
        << out;
}

// Alerts over TLS: the listener started with CIMPLUGIN_ALERT_SCHEME=https, presenting server.cert.
class KivoListenerTlsTest : public KivoListenerTest {
protected:
    void SetUp() override {
        KivoListenerTest::SetUp();
        workDir.write("server.cert", console.certPem);
        workDir.write("server.key", console.keyPem);
        ::setenv("CIMPLUGIN_ALERT_SCHEME", "https", 1);
    }
    void TearDown() override {
        KivoListenerTest::TearDown();
        ::unsetenv("CIMPLUGIN_ALERT_SCHEME");
    }

    static std::string fingerprintOf(const cimtest::Certificate& certificate) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(certificate.certPem.data(), static_cast<int>(certificate.certPem.size())), &BIO_free);
        std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                         &X509_free);
        int length = i2d_X509(cert.get(), nullptr);
        std::string der(static_cast<std::size_t>(length), '\0');
        auto* out = reinterpret_cast<unsigned char*>(der.data());
        i2d_X509(cert.get(), &out);
        return cim::http::fingerprintSha256(der);
    }

    // Posts one export request over TLS from source, presenting mine when given; the whole answer,
    // "" when the handshake failed.
    static std::string tlsExchange(const std::string& body, const char* source,
                                   const cimtest::Certificate* mine) {
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
        if (mine != nullptr) cimtest::useCertificate(ctx.get(), *mine);
        int fd = connectTo(5990, source);
        if (fd < 0) return "";
        SSL* ssl = SSL_new(ctx.get());
        SSL_set_fd(ssl, fd);
        std::string answer;
        if (SSL_connect(ssl) == 1) {
            std::string request =
                "POST /test HTTP/1.1\r\nHost: 127.0.0.1:5990\r\nContent-Type: application/xml; charset=\"utf-8\"\r\n"
                "CIMExport: MethodRequest\r\nCIMExportMethod: ExportIndication\r\nCIMProtocolVersion: 1.0\r\n"
                "Connection: close\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
            SSL_write(ssl, request.data(), static_cast<int>(request.size()));
            char buf[4096];
            int n;
            while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
        }
        ERR_clear_error();
        SSL_free(ssl);
        close(fd);
        return answer;
    }

    const cimtest::Certificate console = cimtest::makeCertificate("console", false);
};

TEST_F(KivoListenerTlsTest, ASenderThatPresentsACertificateMustPresentItsHostsPin) {
    const cimtest::Certificate host = cimtest::makeCertificate("esx1", false);
    const cimtest::Certificate stranger = cimtest::makeCertificate("esx1", false);
    // 127.0.0.16 is a host the console pinned (on two ports); 127.0.0.1 is accepted through
    // alert_senders and pinned nowhere. (Refusals are written once a minute per address: the
    // addresses of these tests are their own.)
    workDir.write("known_servers", "127.0.0.16:5989 " + fingerprintOf(host) + "\n127.0.0.16:15989 sha256:00:11\n");
    KivoListener::start();
    const std::string alert = exportRequest("QORVEX_AlertIndication", ALERT_PROPERTIES);
    struct Row {
        const char* description;
        const char* source;
        const cimtest::Certificate* presented;
        bool delivered;
    } rows[] = {
        {"the pinned host with its own certificate", "127.0.0.16", &host, true},
        {"the pinned host's address with another certificate", "127.0.0.16", &stranger, false},
        {"the pinned host's address with no certificate: judged by address", "127.0.0.16", nullptr, true},
        {"an address no pin names, with any certificate", "127.0.0.1", &stranger, true},
        {"a stranger's address with the host's certificate", "127.0.0.17", &host, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.description);
        const std::size_t before = recordCount();
        testing::internal::CaptureStdout();
        std::string answer = tlsExchange(alert, row.source, row.presented);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
        if (row.delivered) {
            EXPECT_EQ(answer.find("<ERROR"), std::string::npos) << answer;
            EXPECT_EQ(recordCount(), before + 1);
        } else {
            EXPECT_NE(answer.find("<ERROR CODE=\"2\""), std::string::npos) << answer;
            EXPECT_EQ(recordCount(), before);
            EXPECT_EQ(occurrences(out, " refused: "), 1u) << out;
        }
    }
}

TEST_F(KivoListenerTlsTest, TheForgedAlertsLineNamesBothCertificates) {
    const cimtest::Certificate host = cimtest::makeCertificate("esx1", false);
    const cimtest::Certificate stranger = cimtest::makeCertificate("esx1", false);
    workDir.write("known_servers", "127.0.0.18:5989 " + fingerprintOf(host) + "\n");
    KivoListener::start();
    testing::internal::CaptureStdout();
    tlsExchange(exportRequest("QORVEX_AlertIndication", ALERT_PROPERTIES), "127.0.0.18", &stranger);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Alert from 127.0.0.18 refused: its certificate " + fingerprintOf(stranger) +
                       " is not the one known_servers pins for that host (" + fingerprintOf(host) + ")\n");
}

TEST_F(KivoListenerTlsTest, PlainAlertsStillArriveBesideTlsOnesAndWithoutTheSettingTlsIsNotServed) {
    KivoListener::start();
    const std::string alert = exportRequest("QORVEX_AlertIndication", ALERT_PROPERTIES);
    EXPECT_EQ(post(alert), "HTTP/1.1 200 OK");
    EXPECT_EQ(tlsExchange(alert, nullptr, nullptr).find("<ERROR"), std::string::npos);
    EXPECT_EQ(recordCount(), 2u);
    KivoListener::stop();
    ::unsetenv("CIMPLUGIN_ALERT_SCHEME");
    KivoListener::start();
    EXPECT_EQ(tlsExchange(alert, nullptr, nullptr), "") << "the listener is as it was: plain HTTP alone";
    EXPECT_EQ(post(alert), "HTTP/1.1 200 OK");
    EXPECT_EQ(recordCount(), 3u);
}

TEST_F(KivoListenerTlsTest, WithoutACertificateToPresentTheListenerDoesNotStart) {
    workDir.write("server.cert", "");
    testing::internal::CaptureStdout();
    KivoListener::start();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Indication listener not started on port 5990: ", 0), 0u) << out;
    EXPECT_EQ(connectTo(5990), -1);
    workDir.write("server.cert", console.certPem);
    KivoListener::start();
    EXPECT_EQ(post(exportRequest("QORVEX_AlertIndication", ALERT_PROPERTIES)), "HTTP/1.1 200 OK");
}

}  // namespace
