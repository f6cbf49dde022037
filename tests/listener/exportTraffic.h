// SPDX-License-Identifier: Apache-2.0
// Export traffic for the listener's tests and benchmark: alert indications as a CIM server sends
// them (DSP0200 export requests over persistent HTTP/1.1 connections to loopback), bursts of them
// over several connections, and the noise a listener must shrug off (idle connections, malformed
// requests). Each object is used from one thread; runBurst starts threads of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace exporttest {

// The body of one ExportIndication of class className whose "IndicationIdentifier" carries seq
// after the 17-character prefix; the other properties are fixed, with "Description" naming seq.
std::string alertBody(std::uint32_t seq, const std::string& className = "QORVEX_AlertIndication");

// The whole HTTP request (head and body) for an export body, kept alive.
std::string exportRequest(const std::string& body);

// A TCP connection to 127.0.0.1:port, or -1.
int connectLoopback(unsigned short port);

struct Answer {
    unsigned status = 0;  // 0: no answer (connection refused, closed or broken)
    std::string body;
};

// One persistent connection that sends a request and reads its answer, reconnecting once when the
// listener closed it between requests.
class ExportConnection {
  public:
    explicit ExportConnection(unsigned short port) : _port(port) {}
    ~ExportConnection();
    ExportConnection(const ExportConnection&) = delete;
    ExportConnection& operator=(const ExportConnection&) = delete;

    Answer send(const std::string& request);

  private:
    bool exchange(const std::string& request, Answer& answer);
    void closeSocket();

    unsigned short _port;
    int _fd = -1;
    std::string _pending;  // bytes read past the previous answer
};

struct BurstResult {
    std::uint64_t sent = 0;
    std::uint64_t ok = 0;      // HTTP 200 with an answer that is not a CIM error
    std::uint64_t failed = 0;  // anything else
    double seconds = 0;
};

// Sends sequence numbers 1..count over `connections` connections in parallel, each taking the next
// number as soon as its previous request was answered. requests[seq] is the request sent for seq
// (index 0 unused), so that building them does not count in the time. answered, when given, counts
// the answers as they come.
BurstResult runBurst(unsigned short port, const std::vector<std::string>& requests, unsigned connections,
                     std::atomic<std::uint64_t>* answered = nullptr);

// Requests 1..count for runBurst.
std::vector<std::string> alertRequests(std::uint32_t count);

// Connections that connect and then say nothing, as long as this object lives.
class IdleConnections {
  public:
    IdleConnections(unsigned short port, unsigned count);
    ~IdleConnections();
    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;

    unsigned opened() const { return static_cast<unsigned>(_fds.size()); }
    // Of those opened, how many the listener has closed by now.
    unsigned closedByPeer() const;

  private:
    std::vector<int> _fds;
};

// A thread that sends malformed requests, each on a new connection, until it is destroyed:
// garbage bytes, a body that is not XML, a wrong CIMExport header, another HTTP method, a body
// announced far larger than the listener takes, a request cut off in the middle.
class MalformedStream {
  public:
    explicit MalformedStream(unsigned short port);
    ~MalformedStream();
    MalformedStream(const MalformedStream&) = delete;
    MalformedStream& operator=(const MalformedStream&) = delete;

    std::uint64_t sent() const { return _sent; }
    std::uint64_t answered() const { return _answered; }  // an HTTP status came back

  private:
    void run(unsigned short port);

    std::atomic<bool> _stop{false};
    std::atomic<std::uint64_t> _sent{0};
    std::atomic<std::uint64_t> _answered{0};
    std::thread _thread;
};

}  // namespace exporttest
