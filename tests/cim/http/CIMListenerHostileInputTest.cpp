// SPDX-License-Identifier: Apache-2.0
// The indication listener, with its real caps, against hostile senders: each is refused or
// closed, and the next good alert is still delivered.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TlsTestServer.h"
#include "cim/CIMListener.h"
#include "cim/limits.h"

namespace {

class CountingConsumer : public cim::CIMIndicationConsumer {
  public:
    void consumeIndication(const cim::OperationContext&, const cim::String&,
                           const cim::CIMInstance&) override {
        std::lock_guard lock(_mutex);
        ++_count;
    }
    unsigned count() {
        std::lock_guard lock(_mutex);
        return _count;
    }

  private:
    std::mutex _mutex;
    unsigned _count = 0;
};

const std::string ALERT =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">"
    "<MESSAGE ID=\"7\" PROTOCOLVERSION=\"1.0\"><SIMPLEEXPREQ><EXPMETHODCALL NAME=\"ExportIndication\">"
    "<EXPPARAMVALUE NAME=\"NewIndication\"><INSTANCE CLASSNAME=\"CIM_AlertIndication\">"
    "<PROPERTY NAME=\"Description\" TYPE=\"string\"><VALUE>disk failed</VALUE></PROPERTY>"
    "</INSTANCE></EXPPARAMVALUE></EXPMETHODCALL></SIMPLEEXPREQ></MESSAGE></CIM>";

std::string exportHead(const std::string& framing, const std::string& extra = "") {
    return "POST /cimlistener HTTP/1.1\r\nHost: 127.0.0.1:5990\r\n" + extra +
           "Content-Type: application/xml; charset=\"utf-8\"\r\nCIMExport: MethodRequest\r\n"
           "CIMExportMethod: ExportIndication\r\nCIMProtocolVersion: 1.0\r\n" +
           framing + "\r\n";
}

std::string alertRequest() {
    return exportHead("Content-Length: " + std::to_string(ALERT.size()) + "\r\n") + ALERT;
}

std::string chunkedAlert(const std::string& coding, const std::string& trailer) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", ALERT.size());
    return exportHead("Transfer-Encoding: " + coding + "\r\n") + size + ALERT + "\r\n0\r\n" + trailer +
           "\r\n";
}

class CIMListenerHostileInput : public testing::Test {
  protected:
    void SetUp() override {
        listener.addConsumer(&consumer);
        listener.start();
        port = static_cast<std::uint16_t>(listener.getPortNumber());
    }

    // A good alert on a new connection: answered 200 and handed to the consumer.
    void expectAlertDelivered() {
        const unsigned before = consumer.count();
        EXPECT_EQ(cimtest::statusOf(cimtest::exchange(port, alertRequest())), 200u);
        EXPECT_EQ(consumer.count(), before + 1);
    }

    CountingConsumer consumer;
    cim::CIMListener listener{0};
    std::uint16_t port = 0;
};

TEST_F(CIMListenerHostileInput, BadFramingIsRefusedAndTheNextAlertDelivered) {
    struct Case {
        const char* description;
        std::string request;
        unsigned status;
    };
    const Case cases[] = {
        {"a trailer field of 65,534 bytes",
         chunkedAlert("chunked", "X-T: " + std::string(65534, 't') + "\r\n"), 431},
        {"a trailer of 1 MiB", chunkedAlert("chunked", "X-T: " + std::string(1024 * 1024, 't') + "\r\n"),
         431},
        {"a coding before chunked", chunkedAlert("gzip, chunked", ""), 501},
        {"an unknown coding", chunkedAlert("x-unknown", ""), 400},
        {"two Host fields",
         exportHead("Content-Length: " + std::to_string(ALERT.size()) + "\r\n", "Host: elsewhere\r\n") +
             ALERT,
         400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(cimtest::statusOf(cimtest::exchange(port, c.request)), c.status);
        expectAlertDelivered();
    }
    // Plain chunked with a short trailer is an alert like any other.
    const unsigned before = consumer.count();
    EXPECT_EQ(cimtest::statusOf(cimtest::exchange(port, chunkedAlert("chunked", "X-T: 1\r\n"))), 200u);
    EXPECT_EQ(consumer.count(), before + 1);
}

TEST_F(CIMListenerHostileInput, SlowSendersInEverySlotDoNotKeepAnAlertOut) {
    // Every slot holds a sender whose head was read (it was told to go on) and whose body does not
    // come.
    std::vector<int> slow;
    for (std::size_t i = 0; i < cim::MAX_LISTENER_CONNECTIONS; ++i) {
        slow.push_back(cimtest::connectLoopback(port));
        cimtest::sendAll(slow.back(), exportHead("Expect: 100-continue\r\nContent-Length: 100000\r\n"));
        ASSERT_EQ(cimtest::statusOf(cimtest::readAnswer(slow.back())), 100u) << "sender " << i;
    }
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE("alert " + std::to_string(k));
        expectAlertDelivered();
    }
    for (int fd : slow) ::close(fd);
}

TEST_F(CIMListenerHostileInput, SilentConnectionsInEverySlotDoNotKeepAnAlertOut) {
    // Connections opened and left silent stay for the minute of the first request's limit, unless
    // a new connection needs the slot: one alert after another still gets in.
    std::vector<int> silent;
    for (std::size_t i = 0; i < cim::MAX_LISTENER_CONNECTIONS + 8; ++i) {
        silent.push_back(cimtest::connectLoopback(port));
    }
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE("alert " + std::to_string(k));
        expectAlertDelivered();
    }
    for (int fd : silent) ::close(fd);
}

TEST_F(CIMListenerHostileInput, ARequestLateByTcpRecoveryIsStillAnswered) {
    // On a lossy network a sender's first segment, or the rest of its request, can come seconds
    // late while TCP resends it. Both waits here are past limits of a few seconds and well
    // within the listener's own; they run side by side.
    using namespace std::chrono_literals;
    static_assert(cim::LISTENER_FIRST_REQUEST_TIMEOUT_SECONDS > 20);
    static_assert(cim::LISTENER_REQUEST_TIMEOUT_SECONDS > 20);
    auto lateHead = std::async(std::launch::async, [&] {
        int fd = cimtest::connectLoopback(port);
        std::this_thread::sleep_for(6s);
        cimtest::sendAll(fd, alertRequest());
        std::string answer = cimtest::readAnswer(fd);
        ::close(fd);
        return answer;
    });
    auto lateBody = std::async(std::launch::async, [&] {
        int fd = cimtest::connectLoopback(port);
        const std::string request = alertRequest();
        const std::size_t headEnd = request.find("\r\n\r\n") + 4;
        cimtest::sendAll(fd, request.substr(0, headEnd));
        std::this_thread::sleep_for(11s);
        cimtest::sendAll(fd, request.substr(headEnd));
        std::string answer = cimtest::readAnswer(fd);
        ::close(fd);
        return answer;
    });
    EXPECT_EQ(cimtest::statusOf(lateHead.get()), 200u) << "head 6 s after the connection";
    EXPECT_EQ(cimtest::statusOf(lateBody.get()), 200u) << "body 11 s after the head";
    EXPECT_EQ(consumer.count(), 2u);
}

}  // namespace
