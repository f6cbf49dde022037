// SPDX-License-Identifier: Apache-2.0
// The two HTTP/1.1 message readers of the transport: RequestReader (the server's side) and
// ResponseReader (the client's side). Both take bytes as they arrive, with no socket, and hold
// every cap on the way: the status line and header fields together, each chunk line and the
// trailer fields (capped like the header), and the body however its bytes arrive (an announced
// Content-Length over the cap is refused before any of the body is read). Neither ever throws:
// whatever goes wrong while parsing, even an allocation, ends as a failure.
// One reader reads one message; one thread uses a reader at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "cim/http/HttpServer.h"
#include "cim/http/HttpsClient.h"

namespace cim::http {

struct ReadLimits {
    // The start line and header fields together; also the most bytes one chunk line or the
    // trailer fields may take.
    std::size_t maxHeaderBytes = 64 * 1024;
    // The body after de-chunking.
    std::size_t maxBodyBytes = 4 * 1024 * 1024;
};

// How a read ended, when it did not end with a whole message.
enum class ReadFailure {
    none,
    notHttp,         // not an HTTP message, or framing that cannot be read safely
    headerTooLarge,  // the header, a chunk line or the trailer is over maxHeaderBytes
    bodyTooLarge,    // the body (announced or as it arrives) is over maxBodyBytes
    badCoding,       // a transfer coding other than chunked (requests: answered 501)
    broken,          // the peer closed before the whole message
};

class RequestReader {
  public:
    explicit RequestReader(ReadLimits limits);
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // Parses what it can of bytes: the bytes of the connection not consumed yet, in order (pass
    // what was left over together with what arrived since). Returns how many it consumed; stops
    // at the end of the message, so the rest belongs to the next one.
    std::size_t feed(std::string_view bytes);
    // The peer closed the connection: a message not yet whole fails as broken.
    void finish();

    bool headerDone() const;
    bool complete() const;
    bool failed() const { return _failure != ReadFailure::none; }
    ReadFailure failure() const { return _failure; }
    // What was wrong, for a log line; empty unless failed.
    const std::string& message() const { return _message; }
    // The status to answer a failed request with: 400, 413, 431 or 501.
    unsigned errorStatus() const;
    // After headerDone: the sender waits for 100 Continue before sending the body.
    bool expectsContinue() const;
    // After complete: whether the connection may carry another request.
    bool keepAlive() const;
    // After complete: the request, moved out.
    ServerRequest take();

    struct Parser;

  private:
    void fail(ReadFailure failure, std::string message);

    ReadLimits _limits;
    std::unique_ptr<Parser> _parser;
    ReadFailure _failure = ReadFailure::none;
    std::string _message;
};

class ResponseReader {
  public:
    explicit ResponseReader(ReadLimits limits);
    ~ResponseReader();
    ResponseReader(const ResponseReader&) = delete;
    ResponseReader& operator=(const ResponseReader&) = delete;

    // As RequestReader::feed. Interim answers (1xx) are read and dropped: the reader goes on to
    // the final answer that follows them.
    std::size_t feed(std::string_view bytes);
    // The peer closed the connection cleanly (over TLS: with a close_notify): ends a body that
    // runs to the end of the connection, and fails any other message not yet whole as broken.
    void finish();
    // The connection ended without a clean close (reset, or TLS without a close_notify): a
    // message not yet whole fails as broken, a body that runs to the end of the connection
    // included, since its end cannot be told from a cut.
    void cut();

    bool complete() const;
    bool failed() const { return _failure != ReadFailure::none; }
    ReadFailure failure() const { return _failure; }
    const std::string& message() const { return _message; }
    // After complete: whether the server keeps the connection open for another request.
    bool keepAlive() const;
    // After complete: the answer, moved out.
    Response take();
    // Before the first feed: the answer's body goes into buffer's room (its text is dropped), so
    // that a large one needs no new memory where that room suffices.
    void reuseBuffer(std::string buffer);

    struct Parser;

  private:
    void fail(ReadFailure failure, std::string message);

    ReadLimits _limits;
    std::unique_ptr<Parser> _parser;
    ReadFailure _failure = ReadFailure::none;
    std::string _message;
};

}  // namespace cim::http
