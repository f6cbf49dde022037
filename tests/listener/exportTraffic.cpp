// SPDX-License-Identifier: Apache-2.0
#include "exportTraffic.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace exporttest {

namespace {

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until `buffer` holds one whole HTTP answer (head and a Content-Length body); false when the
// connection ends first. What follows the answer stays in `rest`.
bool readAnswer(int fd, std::string& buffer, Answer& answer, std::string& rest) {
    char chunk[16384];
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    std::string head = buffer.substr(0, headEnd);
    unsigned status = 0;
    if (std::sscanf(head.c_str(), "HTTP/1.%*c %u", &status) != 1) return false;
    std::size_t length = 0;
    for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        const char* line = head.c_str() + at + 2;
        if (strncasecmp(line, "Content-Length:", 15) == 0) length = std::strtoul(line + 15, nullptr, 10);
    }
    std::size_t bodyStart = headEnd + 4;
    while (buffer.size() - bodyStart < length) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    answer.status = status;
    answer.body = buffer.substr(bodyStart, length);
    rest = buffer.substr(bodyStart + length);
    return true;
}

}  // namespace

std::string alertBody(std::uint32_t seq, const std::string& className) {
    char number[16];
    std::snprintf(number, sizeof number, "%04u", seq);
    return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
           "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"" +
           std::to_string(seq) +
           "\" PROTOCOLVERSION=\"1.0\"><SIMPLEEXPREQ><EXPMETHODCALL NAME=\"ExportIndication\">"
           "<EXPPARAMVALUE NAME=\"NewIndication\"><INSTANCE CLASSNAME=\"" +
           className +
           "\">"
           "<PROPERTY NAME=\"EventID\" TYPE=\"string\"><VALUE>113</VALUE></PROPERTY>"
           "<PROPERTY NAME=\"IndicationIdentifier\" TYPE=\"string\"><VALUE>QORVEX:hsim:0000:" +
           number +
           "</VALUE></PROPERTY>"
           "<PROPERTY NAME=\"IndicationTime\" TYPE=\"datetime\"><VALUE>20240102030405.500000+000</VALUE>"
           "</PROPERTY>"
           "<PROPERTY NAME=\"Locale\" TYPE=\"uint8\"><VALUE>1</VALUE></PROPERTY>"
           "<PROPERTY NAME=\"ArgType\" TYPE=\"uint8\"><VALUE>2</VALUE></PROPERTY>"
           "<PROPERTY.ARRAY NAME=\"ArgUnion\" TYPE=\"uint8\"><VALUE.ARRAY><VALUE>1</VALUE><VALUE>0</VALUE>"
           "<VALUE>0</VALUE><VALUE>0</VALUE></VALUE.ARRAY></PROPERTY.ARRAY>"
           "<PROPERTY NAME=\"Description\" TYPE=\"string\"><VALUE>hostsim alert " +
           std::to_string(seq) +
           "</VALUE></PROPERTY>"
           "<PROPERTY NAME=\"IndicationFilterName\" TYPE=\"string\"><VALUE>127.0.0.1_127.0.0.1</VALUE>"
           "</PROPERTY>"
           "<PROPERTY NAME=\"SystemName\" TYPE=\"string\"><VALUE>hostsim</VALUE></PROPERTY>"
           "<PROPERTY NAME=\"NonPersistent\" TYPE=\"boolean\"><VALUE>FALSE</VALUE></PROPERTY>"
           "<PROPERTY NAME=\"CtrlId\" TYPE=\"uint32\"><VALUE>0</VALUE></PROPERTY>"
           "<PROPERTY NAME=\"PerceivedSeverity\" TYPE=\"uint16\"><VALUE>2</VALUE></PROPERTY>"
           "</INSTANCE></EXPPARAMVALUE></EXPMETHODCALL></SIMPLEEXPREQ></MESSAGE></CIM>";
}

std::string exportRequest(const std::string& body) {
    return "POST /test HTTP/1.1\r\nHost: 127.0.0.1:5990\r\n"
           "Content-Type: application/xml; charset=\"utf-8\"\r\n"
           "CIMExport: MethodRequest\r\nCIMExportMethod: ExportIndication\r\nCIMProtocolVersion: 1.0\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

int connectLoopback(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

ExportConnection::~ExportConnection() {
    closeSocket();
}

void ExportConnection::closeSocket() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
    _pending.clear();
}

bool ExportConnection::exchange(const std::string& request, Answer& answer) {
    if (_fd < 0) _fd = connectLoopback(_port);
    if (_fd < 0) return false;
    if (!writeAll(_fd, request.data(), request.size())) return false;
    std::string buffer = std::move(_pending);
    _pending.clear();
    return readAnswer(_fd, buffer, answer, _pending);
}

Answer ExportConnection::send(const std::string& request) {
    Answer answer;
    bool fresh = _fd < 0;
    if (exchange(request, answer)) return answer;
    closeSocket();
    // A kept-alive connection may have been closed by the listener between two requests.
    if (!fresh && exchange(request, answer)) return answer;
    closeSocket();
    return Answer{};
}

std::vector<std::string> alertRequests(std::uint32_t count) {
    std::vector<std::string> requests(static_cast<std::size_t>(count) + 1);
    for (std::uint32_t seq = 1; seq <= count; ++seq) requests[seq] = exportRequest(alertBody(seq));
    return requests;
}

BurstResult runBurst(unsigned short port, const std::vector<std::string>& requests, unsigned connections,
                     std::atomic<std::uint64_t>* answered) {
    const std::uint64_t count = requests.empty() ? 0 : requests.size() - 1;
    std::atomic<std::uint64_t> next{1};
    std::atomic<std::uint64_t> ok{0};
    std::atomic<std::uint64_t> failed{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (unsigned c = 0; c < connections; ++c) {
        senders.emplace_back([&] {
            ExportConnection connection(port);
            for (std::uint64_t seq; (seq = next.fetch_add(1)) <= count;) {
                Answer answer = connection.send(requests[seq]);
                bool good = answer.status == 200 && answer.body.find("<ERROR") == std::string::npos;
                (good ? ok : failed).fetch_add(1);
                if (answered != nullptr) answered->fetch_add(1);
            }
        });
    }
    for (auto& t : senders) t.join();
    BurstResult result;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.sent = count;
    result.ok = ok;
    result.failed = failed;
    return result;
}

IdleConnections::IdleConnections(unsigned short port, unsigned count) {
    for (unsigned k = 0; k < count; ++k) {
        int fd = connectLoopback(port);
        if (fd >= 0) _fds.push_back(fd);
    }
}

IdleConnections::~IdleConnections() {
    for (int fd : _fds) ::close(fd);
}

unsigned IdleConnections::closedByPeer() const {
    unsigned closed = 0;
    for (int fd : _fds) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) {
            char c;
            if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) ++closed;
        }
    }
    return closed;
}

MalformedStream::MalformedStream(unsigned short port) : _thread([this, port] { run(port); }) {}

MalformedStream::~MalformedStream() {
    _stop = true;
    _thread.join();
}

void MalformedStream::run(unsigned short port) {
    const std::string good = alertBody(1);
    const std::string requests[] = {
        "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 not HTTP at all\r\n\r\n",
        exportRequest("<CIM><MESSAGE ID=\"1\"><SIMPLEEXPREQ><EXPMETHODCALL NAME=\"ExportIndication\">"),
        "POST /test HTTP/1.1\r\nHost: x\r\nCIMExport: MethodCall\r\nCIMExportMethod: ExportIndication\r\n"
        "Content-Length: " +
            std::to_string(good.size()) + "\r\n\r\n" + good,
        "GET /test HTTP/1.1\r\nHost: x\r\n\r\n",
        "POST /test HTTP/1.1\r\nHost: x\r\nCIMExport: MethodRequest\r\nCIMExportMethod: ExportIndication\r\n"
        "Content-Length: 999999999\r\n\r\n<CIM>",
        exportRequest(good).substr(0, 300),
        "POST /test HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nzz\r\n",
    };
    for (std::size_t k = 0; !_stop; ++k) {
        const std::string& request = requests[k % (sizeof requests / sizeof requests[0])];
        int fd = connectLoopback(port);
        if (fd < 0) {
            // Out of local ports, or nobody listening: do not spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        ++_sent;
        if (writeAll(fd, request.data(), request.size())) {
            // Half-close, so that a cut-off request ends here instead of waiting for the time-out.
            ::shutdown(fd, SHUT_WR);
            std::string buffer, rest;
            Answer answer;
            if (readAnswer(fd, buffer, answer, rest) && answer.status != 0) ++_answered;
        }
        ::close(fd);
    }
}

}  // namespace exporttest
