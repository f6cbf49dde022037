// The listener end to end on its fixed port 5990: runs inside a network namespace of its own
// (tests/netns/run.sh), where the port is free and nothing leaves the machine.
#include "listener/KivoListener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "listener/ov.h"

namespace {

std::mutex gMutex;
std::vector<std::vector<unsigned char>> gRecords;

}  // namespace

// Stands in for the hand-off to Java: keeps a copy of each record.
int ListenerCallBack(JNIPXEvtDetails* pEventDetail) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(pEventDetail);
    std::lock_guard<std::mutex> lock(gMutex);
    gRecords.emplace_back(bytes, bytes + sizeof(JNIPXEvtDetails));
    return 1;
}

void dropRecordsWithoutLoop(bool) {}

namespace {

int connectTo(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Posts one export request and returns the answer's status line ("" when the connection failed).
std::string post(const std::string& body) {
    int fd = connectTo(5990);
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

class KivoListenerTest : public testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> lock(gMutex);
        gRecords.clear();
    }
    void TearDown() override { KivoListener::stop(); }
    std::size_t recordCount() {
        std::lock_guard<std::mutex> lock(gMutex);
        return gRecords.size();
    }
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

}  // namespace
