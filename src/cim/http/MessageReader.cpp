// SPDX-License-Identifier: Apache-2.0
#include "cim/http/MessageReader.h"

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <vector>

namespace cim::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The codings of one Transfer-Encoding field (RFC 9112 6.1: a comma-separated list), lower case,
// without parameters or empty elements.
void appendCodings(std::string_view value, std::vector<std::string>& codings) {
    std::size_t from = 0;
    while (from <= value.size()) {
        std::size_t comma = value.find(',', from);
        if (comma == std::string_view::npos) comma = value.size();
        std::string_view item = value.substr(from, comma - from);
        item = item.substr(0, item.find(';'));
        std::size_t begin = item.find_first_not_of(" \t");
        if (begin != std::string_view::npos) {
            std::size_t end = item.find_last_not_of(" \t");
            codings.push_back(lowerAscii(item.substr(begin, end - begin + 1)));
        }
        from = comma + 1;
    }
}

// Beast's parser with callbacks that keep the message in this library's own types (so that no
// field, however long, can make a container throw) and that hold the body cap themselves. The
// first failure a callback finds sticks: Beast may go on parsing after a callback reported an
// error (it clears the error on its next step), so every later callback reports it again, and
// the reader looks at `failure` before Beast's own error.
template <bool isRequest>
class CappedParser : public bhttp::basic_parser<isRequest> {
  public:
    explicit CappedParser(const ReadLimits& limits) : _maxBody(limits.maxBodyBytes) {
        this->header_limit(static_cast<std::uint32_t>(
            std::min<std::size_t>(limits.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
        // Beast's own body cap is off (the largest value: "none" compares as below every length).
        this->body_limit(std::numeric_limits<std::uint64_t>::max());
        this->eager(true);
    }

    ReadFailure failure = ReadFailure::none;
    std::string message;
    std::string method;
    std::string target;
    unsigned status = 0;
    std::string reason;
    unsigned version = 11;
    Headers headers;
    std::string body;
    bool headerRead = false;
    // Bytes of the start line and header fields taken so far, while the header is not whole.
    std::size_t headerBytes = 0;

  protected:
    bool stuck(beast::error_code& ec) {
        if (failure == ReadFailure::none) return false;
        ec = bhttp::error::bad_value;
        return true;
    }

    void fail(ReadFailure why, std::string text, beast::error_code& ec) {
        failure = why;
        message = std::move(text);
        ec = bhttp::error::bad_value;
    }

    void on_request_impl(bhttp::verb, beast::string_view methodText, beast::string_view targetText,
                         int httpVersion, beast::error_code& ec) override {
        if (stuck(ec)) return;
        method.assign(methodText.data(), methodText.size());
        target.assign(targetText.data(), targetText.size());
        version = static_cast<unsigned>(httpVersion);
    }

    void on_response_impl(int code, beast::string_view reasonText, int httpVersion,
                          beast::error_code& ec) override {
        if (stuck(ec)) return;
        status = static_cast<unsigned>(code);
        reason.assign(reasonText.data(), reasonText.size());
        version = static_cast<unsigned>(httpVersion);
    }

    void on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value,
                       beast::error_code& ec) override {
        if (stuck(ec)) return;
        // Trailer fields (after a chunked body) are read, counted against the header cap, and
        // dropped: nothing here uses them, and they must not change what the header said.
        if (headerRead) return;
        headers.emplace_back(std::string(nameText.data(), nameText.size()),
                             std::string(value.data(), value.size()));
        if (name == bhttp::field::host) ++_hostFields;
        if (name == bhttp::field::transfer_encoding) appendCodings({value.data(), value.size()}, _codings);
    }

    void on_header_impl(beast::error_code& ec) override {
        if (stuck(ec)) return;
        headerRead = true;
        // RFC 9112 3.2: exactly one Host field in a request.
        if (isRequest && _hostFields > 1)
            return fail(ReadFailure::notHttp, "more than one Host header field", ec);
        // RFC 9112 6.1 and 6.3: chunked must be the final coding, and applied once; this library
        // reads no other coding. A coding it does not know is never taken for "no body".
        if (!_codings.empty()) {
            for (std::size_t i = 0; i + 1 < _codings.size(); ++i) {
                if (_codings[i] == "chunked") {
                    return fail(ReadFailure::notHttp, "chunked is not the final transfer coding", ec);
                }
            }
            if (_codings.back() != "chunked") {
                return fail(ReadFailure::notHttp,
                            "the transfer coding " + _codings.back() + " is not chunked", ec);
            }
            if (_codings.size() > 1) {
                return fail(ReadFailure::badCoding,
                            "the transfer coding " + _codings.front() + " is not supported", ec);
            }
        }
        if (auto length = this->content_length(); length && *length > _maxBody) {
            return fail(ReadFailure::bodyTooLarge,
                        "the announced body of " + std::to_string(*length) + " bytes exceeds the limit of " +
                            std::to_string(_maxBody) + " bytes",
                        ec);
        }
    }

    void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code& ec) override {
        if (stuck(ec)) return;
        // At most the cap: on_header_impl refused more.
        if (length && *length <= _maxBody) body.reserve(static_cast<std::size_t>(*length));
    }

    std::size_t on_body_impl(beast::string_view bytes, beast::error_code& ec) override {
        if (stuck(ec)) return 0;
        if (!roomFor(bytes.size(), ec)) return 0;
        body.append(bytes.data(), bytes.size());
        return bytes.size();
    }

    void on_chunk_header_impl(std::uint64_t size, beast::string_view, beast::error_code& ec) override {
        if (stuck(ec)) return;
        roomFor(size, ec);
    }

    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes, beast::error_code& ec) override {
        if (stuck(ec)) return 0;
        if (!roomFor(bytes.size(), ec)) return 0;
        body.append(bytes.data(), bytes.size());
        return bytes.size();
    }

    void on_finish_impl(beast::error_code& ec) override { stuck(ec); }

  private:
    bool roomFor(std::uint64_t more, beast::error_code& ec) {
        if (more <= _maxBody - body.size()) return true;
        fail(ReadFailure::bodyTooLarge,
             "the body exceeds the limit of " + std::to_string(_maxBody) + " bytes", ec);
        return false;
    }

    std::size_t _maxBody;
    unsigned _hostFields = 0;
    std::vector<std::string> _codings;
};

// Beast's own errors, in the terms of this library.
ReadFailure failureOf(const beast::error_code& ec) {
    if (ec == bhttp::error::header_limit) return ReadFailure::headerTooLarge;
    if (ec == bhttp::error::body_limit) return ReadFailure::bodyTooLarge;
    return ReadFailure::notHttp;
}

// One feed step shared by both readers: parses until the message is whole, more bytes are needed
// or it fails. `done` is called on a whole message and returns false when the reader goes on to
// a further message in the same bytes (an interim answer). Returns the bytes consumed.
// The parser sees at most maxHeaderBytes at a time. It consumes body bytes as they come and stops
// in front of a part it needs whole (a chunk line, the trailer), so a window full of bytes that it
// cannot take is a part over the cap, whether its bytes came at once or in pieces. Header fields it
// takes one by one as they come, and its own limit holds for one window only: the header's window
// is what remains of the cap after the fields already taken, so the header is capped as a whole.
template <class Parser, class Fail, class Done>
std::size_t parseSome(std::unique_ptr<Parser>& parser, const ReadLimits& limits, std::string_view bytes,
                      Fail fail, Done done) {
    auto tooLarge = [&] {
        return "a header, chunk line or trailer exceeds the limit of " +
               std::to_string(limits.maxHeaderBytes) + " bytes";
    };
    std::size_t used = 0;
    try {
        while (used < bytes.size()) {
            const bool inHeader = !parser->is_header_done();
            const std::size_t cap =
                inHeader ? limits.maxHeaderBytes - parser->headerBytes : limits.maxHeaderBytes;
            if (cap == 0) {
                fail(ReadFailure::headerTooLarge, tooLarge());
                return used;
            }
            const std::size_t window = std::min(bytes.size() - used, cap);
            // Beast asserts that a chunked body's last chunk, once seen, comes back with at least
            // five bytes ("\r\n0\r\n" or "0\r\n\r\n"); no chunked body ends in fewer, so
            // waiting for them never stalls a message.
            if (parser->is_header_done() && parser->chunked() && window < 5) break;
            beast::error_code ec;
            std::size_t n = parser->put(boost::asio::const_buffer(bytes.data() + used, window), ec);
            used += n;
            if (inHeader) parser->headerBytes += n;
            if (parser->failure != ReadFailure::none) {
                fail(parser->failure, parser->message);
                return used;
            }
            if (ec && ec != bhttp::error::need_more) {
                fail(failureOf(ec), ec.message());
                return used;
            }
            if (parser->is_done()) {
                if (done()) return used;
                continue;
            }
            if (n == 0) {
                if (window == cap) fail(ReadFailure::headerTooLarge, tooLarge());
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        fail(ReadFailure::bodyTooLarge, "out of memory while reading the message");
    } catch (const std::exception& e) {
        fail(ReadFailure::notHttp, e.what());
    } catch (...) {
        fail(ReadFailure::notHttp, "the message cannot be read");
    }
    return used;
}

}  // namespace

struct RequestReader::Parser : CappedParser<true> {
    using CappedParser<true>::CappedParser;
};

struct ResponseReader::Parser : CappedParser<false> {
    using CappedParser<false>::CappedParser;
};

RequestReader::RequestReader(ReadLimits limits)
    : _limits(limits), _parser(std::make_unique<Parser>(_limits)) {}
RequestReader::~RequestReader() = default;

void RequestReader::fail(ReadFailure failure, std::string message) {
    _failure = failure;
    _message = std::move(message);
}

std::size_t RequestReader::feed(std::string_view bytes) {
    if (failed() || complete()) return 0;
    return parseSome(
        _parser, _limits, bytes, [this](ReadFailure f, std::string m) { fail(f, std::move(m)); },
        [] { return true; });
}

void RequestReader::finish() {
    if (!failed() && !complete()) fail(ReadFailure::broken, "the connection closed before the whole request");
}

bool RequestReader::headerDone() const {
    return !failed() && _parser->headerRead;
}

bool RequestReader::complete() const {
    return !failed() && _parser->is_done();
}

unsigned RequestReader::errorStatus() const {
    switch (_failure) {
        case ReadFailure::headerTooLarge:
            return 431;
        case ReadFailure::bodyTooLarge:
            return 413;
        case ReadFailure::badCoding:
            return 501;
        default:
            return 400;
    }
}

bool RequestReader::expectsContinue() const {
    if (!headerDone() || _parser->version < 11) return false;
    const std::string* expect = findHeader(_parser->headers, "Expect");
    return expect != nullptr && equalNoCase(*expect, "100-continue");
}

bool RequestReader::keepAlive() const {
    return complete() && _parser->keep_alive();
}

ServerRequest RequestReader::take() {
    ServerRequest request;
    request.method = std::move(_parser->method);
    request.target = std::move(_parser->target);
    request.version = _parser->version;
    request.headers = std::move(_parser->headers);
    request.body = std::move(_parser->body);
    return request;
}

ResponseReader::ResponseReader(ReadLimits limits)
    : _limits(limits), _parser(std::make_unique<Parser>(_limits)) {}
ResponseReader::~ResponseReader() = default;

void ResponseReader::fail(ReadFailure failure, std::string message) {
    _failure = failure;
    _message = std::move(message);
}

std::size_t ResponseReader::feed(std::string_view bytes) {
    if (failed() || complete()) return 0;
    return parseSome(
        _parser, _limits, bytes, [this](ReadFailure f, std::string m) { fail(f, std::move(m)); },
        [this] {
            // RFC 9110 15.2: a client reads and drops interim answers before the final one.
            if (_parser->status >= 100 && _parser->status < 200 && _parser->status != 101) {
                _parser = std::make_unique<Parser>(_limits);
                return false;
            }
            return true;
        });
}

void ResponseReader::finish() {
    if (failed() || complete()) return;
    try {
        if (_parser->got_some()) {
            beast::error_code ec;
            _parser->put_eof(ec);
            if (_parser->failure != ReadFailure::none) return fail(_parser->failure, _parser->message);
            if (!ec && _parser->is_done()) return;
        }
    } catch (...) {
    }
    fail(ReadFailure::broken, "the connection closed before the whole answer");
}

void ResponseReader::cut() {
    if (!failed() && !complete()) fail(ReadFailure::broken, "the connection broke before the whole answer");
}

bool ResponseReader::complete() const {
    return !failed() && _parser->is_done();
}

bool ResponseReader::keepAlive() const {
    return complete() && _parser->keep_alive();
}

void ResponseReader::reuseBuffer(std::string buffer) {
    buffer.clear();
    _parser->body = std::move(buffer);
}

Response ResponseReader::take() {
    Response response;
    response.status = _parser->status;
    response.reason = std::move(_parser->reason);
    response.headers = std::move(_parser->headers);
    response.body = std::move(_parser->body);
    return response;
}

}  // namespace cim::http
