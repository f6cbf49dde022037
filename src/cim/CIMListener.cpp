// SPDX-License-Identifier: Apache-2.0
#include "cim/CIMListener.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "cim/Exception.h"
#include "cim/http/HttpServer.h"
#include "cim/http/SSLContextImpl.h"
#include "cim/limits.h"
#include "cim/xml/CimXml.h"

namespace cim {

namespace {

constexpr unsigned CONSUMER_THREADS = 4;
// Longest parser message echoed to the sender in CIMErrorDetails.
constexpr std::size_t MAX_ERROR_DETAIL = 200;

std::string trim(std::string_view text) {
    auto begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t");
    return std::string(text.substr(begin, end - begin + 1));
}

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// One line of at most MAX_ERROR_DETAIL printable characters, fit for a header value.
std::string headerSafe(std::string text) {
    if (text.size() > MAX_ERROR_DETAIL) text.resize(MAX_ERROR_DETAIL);
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return text;
}

http::ServerReply errorReply(unsigned status, const std::string& cimError, const std::string& detail) {
    http::ServerReply reply;
    reply.status = status;
    reply.headers.emplace_back("CIMExport", "MethodResponse");
    if (!cimError.empty()) reply.headers.emplace_back("CIMError", cimError);
    if (!detail.empty()) reply.headers.emplace_back("CIMErrorDetails", headerSafe(detail));
    return reply;
}

// An EXPMETHODRESPONSE with an ERROR element, in a 200 answer.
http::ServerReply cimErrorReply(const std::string& messageId, CIMStatusCode code,
                                const std::string& description) {
    http::ServerReply reply;
    reply.headers.emplace_back("Content-Type", "application/xml; charset=\"utf-8\"");
    reply.headers.emplace_back("CIMExport", "MethodResponse");
    reply.body = xml::encodeExportIndicationError(messageId, code, String(description));
    return reply;
}

// DSP0200 7.2: an XML media type, with UTF-8 or no charset.
bool acceptableContentType(const std::string& value) {
    std::string text = lower(value);
    auto semicolon = text.find(';');
    std::string media = trim(text.substr(0, semicolon));
    if (media != "application/xml" && media != "text/xml") return false;
    while (semicolon != std::string::npos) {
        auto next = text.find(';', semicolon + 1);
        std::string parameter = trim(text.substr(semicolon + 1, next - semicolon - 1));
        if (parameter.rfind("charset=", 0) == 0) {
            std::string charset = parameter.substr(8);
            if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"') {
                charset = charset.substr(1, charset.size() - 2);
            }
            if (charset != "utf-8") return false;
        }
        semicolon = next;
    }
    return true;
}

bool isXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Where the first start tag of element (e.g. "EXPMETHODCALL") begins, from offset from on; npos when none.
std::size_t findStartTag(std::string_view body, std::string_view element, std::size_t from = 0) {
    for (auto at = body.find(element, from); at != std::string_view::npos; at = body.find(element, at + 1)) {
        const auto end = at + element.size();
        if (at == 0 || body[at - 1] != '<' || end >= body.size()) continue;
        if (isXmlSpace(body[end]) || body[end] == '>' || body[end] == '/') return at - 1;
    }
    return std::string_view::npos;
}

std::size_t countStartTags(std::string_view body, std::string_view element) {
    std::size_t count = 0;
    for (auto at = findStartTag(body, element); at != std::string_view::npos;
         at = findStartTag(body, element, at + 1 + element.size())) {
        ++count;
    }
    return count;
}

// The value of attribute in the first start tag of element in a request body, read from the text:
// to answer a request the decoder refused (a header that does not match the body, a parameter or
// version this listener does not take) in the protocol's terms. Empty when absent.
std::string attributeOf(std::string_view body, std::string_view element, std::string_view attribute) {
    auto start = findStartTag(body, element);
    if (start == std::string_view::npos) return {};
    auto end = body.find('>', start);
    if (end == std::string_view::npos) return {};
    std::string_view tag = body.substr(start, end - start);
    for (auto at = tag.find(attribute); at != std::string_view::npos; at = tag.find(attribute, at + 1)) {
        if (!isXmlSpace(tag[at - 1])) continue;
        auto next = at + attribute.size();
        while (next < tag.size() && isXmlSpace(tag[next])) ++next;
        if (next >= tag.size() || tag[next] != '=') continue;
        ++next;
        while (next < tag.size() && isXmlSpace(tag[next])) ++next;
        if (next >= tag.size() || (tag[next] != '"' && tag[next] != '\'')) continue;
        auto close = tag.find(tag[next], next + 1);
        if (close == std::string_view::npos) return {};
        return std::string(tag.substr(next + 1, close - next - 1));
    }
    return {};
}

// "M", or "M.N" with any number of further ".N" parts, for the given major version digit.
bool hasMajorVersion(const std::string& text, char major) {
    if (text.empty() || text[0] != major) return false;
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] != '.' || i + 1 >= text.size()) return false;
        std::size_t digits = i + 1;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
        if (digits == i + 1) return false;
        i = digits - 1;
    }
    return true;
}

bool isKnownOtherMethod(const std::string& method) {
    static const char* const METHODS[] = {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE", "CONNECT"};
    return std::any_of(std::begin(METHODS), std::end(METHODS), [&](const char* m) { return method == m; });
}

}  // namespace

struct CIMListener::Impl {
    Uint32 port = 0;
    std::mutex mutex;
    std::vector<CIMIndicationConsumer*> consumers;
    std::unique_ptr<http::HttpServer> server;
    std::optional<http::ServerTlsFiles> tls;

    http::ServerReply handle(const http::ServerRequest& request);
    http::ServerReply deliver(const http::ServerRequest& request, const xml::ExportIndication& exported);
};

// DSP0200 export request checks, in the order a sender's mistake is most usefully reported.
http::ServerReply CIMListener::Impl::handle(const http::ServerRequest& request) {
    const bool mpost = request.method == "M-POST";
    if (request.method != "POST" && !mpost) {
        if (isKnownOtherMethod(request.method)) {
            http::ServerReply reply = errorReply(405, "", "");
            reply.headers.emplace_back("Allow", "POST, M-POST");
            return reply;
        }
        return errorReply(501, "", "");
    }
    // M-POST (DSP0200 6.2): the extension headers may carry the namespace prefix the Man header declares.
    std::string prefix;
    if (mpost) {
        if (const std::string* man = http::findHeader(request.headers, "Man")) {
            auto ns = man->find("ns=");
            if (ns != std::string::npos) {
                prefix = trim(man->substr(ns + 3, man->find(';', ns) - ns - 3)) + "-";
            }
        }
    }
    auto cimHeader = [&](const std::string& name) -> const std::string* {
        if (!prefix.empty()) {
            if (const std::string* value = http::findHeader(request.headers, prefix + name)) return value;
        }
        return http::findHeader(request.headers, name);
    };

    if (request.version >= 11 && http::findHeader(request.headers, "Host") == nullptr) {
        return errorReply(400, "", "HTTP request message lacks a Host header field.");
    }
    if (const std::string* contentType = http::findHeader(request.headers, "Content-Type")) {
        if (!acceptableContentType(*contentType)) {
            return errorReply(400, "header-mismatch",
                              "Invalid Content-Type header value: " + *contentType +
                                  " (need application/xml or text/xml with charset utf-8)");
        }
    }
    const std::string* exportHeader = cimHeader("CIMExport");
    if (exportHeader == nullptr || !http::equalNoCase(trim(*exportHeader), "MethodRequest")) {
        return errorReply(400, "unsupported-operation", "CIMExport: MethodRequest is required");
    }
    if (const std::string* version = cimHeader("CIMProtocolVersion")) {
        std::string text = trim(*version);
        if (text != "1" && text.rfind("1.", 0) != 0) {
            return errorReply(501, "unsupported-protocol-version", "unsupported CIMProtocolVersion " + text);
        }
    }
    if (cimHeader("CIMExportBatch") != nullptr) {
        return errorReply(501, "multiple-requests-unsupported", "");
    }
    const std::string* methodHeader = cimHeader("CIMExportMethod");
    if (methodHeader == nullptr) {
        return errorReply(400, "header-mismatch", "the CIMExportMethod header is missing");
    }
    const std::string method = trim(http::percentDecode(*methodHeader));

    // DSP0201 DTDVERSION and PROTOCOLVERSION: this listener reads DTD 2.x and protocol 1.x.
    std::string_view body(request.body);
    std::string dtdVersion = attributeOf(body, "CIM", "DTDVERSION");
    if (!dtdVersion.empty() && !hasMajorVersion(dtdVersion, '2')) {
        return errorReply(501, "unsupported-dtd-version", "DTD version " + dtdVersion + " is not supported");
    }
    std::string protocolVersion = attributeOf(body, "MESSAGE", "PROTOCOLVERSION");
    if (!protocolVersion.empty() && !hasMajorVersion(protocolVersion, '1')) {
        return errorReply(501, "unsupported-protocol-version",
                          "PROTOCOLVERSION " + protocolVersion + " is not supported");
    }

    xml::ExportIndication exported;
    try {
        exported = xml::decodeExportIndicationRequest(request.body);
    } catch (const ParseException& e) {
        if (findStartTag(body, "MULTIEXPREQ") != std::string_view::npos) {
            return errorReply(400, "header-mismatch", "a MULTIEXPREQ needs the CIMExportBatch header");
        }
        std::string bodyMethod = attributeOf(body, "EXPMETHODCALL", "NAME");
        if (!bodyMethod.empty() && !http::equalNoCase(bodyMethod, method)) {
            return errorReply(400, "header-mismatch",
                              "CIMExportMethod " + method + " does not match EXPMETHODCALL " + bodyMethod);
        }
        // A well-formed call that this listener cannot carry out is a CIM error inside a 200 answer,
        // not an HTTP one (DSP0200): a parameter list other than the one NewIndication, or a
        // parameter other than NewIndication.
        std::string messageId = attributeOf(body, "MESSAGE", "ID");
        const std::size_t parameters = countStartTags(body, "EXPPARAMVALUE");
        if (!messageId.empty() && parameters != 1 && http::equalNoCase(bodyMethod, "ExportIndication") &&
            xml::isWellFormedMessage(body)) {
            return cimErrorReply(messageId, CIM_ERR_INVALID_PARAMETER,
                                 "ExportIndication takes one parameter, NewIndication; the request has " +
                                     std::to_string(parameters));
        }
        std::string parameter = attributeOf(body, "EXPPARAMVALUE", "NAME");
        if (!parameter.empty() && !messageId.empty() && !http::equalNoCase(parameter, "NewIndication")) {
            return cimErrorReply(messageId, CIM_ERR_NOT_SUPPORTED,
                                 "Unrecognized EXPPARAMVALUE Name " + parameter);
        }
        return errorReply(400, "request-not-well-formed", e.getMessage().str());
    }
    if (!http::equalNoCase(method, "ExportIndication")) {
        return errorReply(400, "header-mismatch", "CIMExportMethod " + method + " does not match ExportIndication");
    }
    return deliver(request, exported);
}

http::ServerReply CIMListener::Impl::deliver(const http::ServerRequest& request,
                                             const xml::ExportIndication& exported) {
    std::vector<CIMIndicationConsumer*> targets;
    {
        std::lock_guard lock(mutex);
        targets = consumers;
    }
    // The first failure is answered; a consumer that refuses with a CIM error (a sender it does not
    // accept, say) chooses the code.
    std::optional<std::string> failure;
    CIMStatusCode code = CIM_ERR_FAILED;
    // A consumer that could not take the indication now: whatever else happened, the sender is
    // told it was not delivered, as an HTTP error, so that it sends it again (a sender takes any
    // 200 answer, even one with a CIM error in it, as delivered).
    std::optional<std::string> unavailable;
    const OperationContext context(request.peerAddress, request.tls, request.peerCertificate);
    for (CIMIndicationConsumer* consumer : targets) {
        // A consumer's failure of any kind becomes the sender's error answer; the others still get
        // the indication.
        try {
            consumer->consumeIndication(context, String(request.target), exported.indication);
        } catch (const ConsumerUnavailableException& e) {
            if (!unavailable) unavailable = e.getMessage().str();
        } catch (const CIMException& e) {
            if (!failure) {
                failure = e.getDescription().str();
                code = e.getCode();
            }
        } catch (const Exception& e) {
            if (!failure) failure = e.getMessage().str();
        } catch (const std::exception& e) {
            if (!failure) failure = e.what();
        } catch (...) {
            if (!failure) failure = "the indication consumer failed";
        }
    }
    if (unavailable) {
        http::ServerReply reply = errorReply(503, "", *unavailable);
        reply.headers.emplace_back("Retry-After", std::to_string(LISTENER_RETRY_AFTER_SECONDS));
        return reply;
    }
    http::ServerReply reply;
    reply.headers.emplace_back("Content-Type", "application/xml; charset=\"utf-8\"");
    reply.headers.emplace_back("CIMExport", "MethodResponse");
    reply.body = !failure ? xml::encodeExportIndicationResponse(exported.messageId)
                          : xml::encodeExportIndicationError(exported.messageId, code, String(*failure));
    return reply;
}

CIMListener::CIMListener(Uint32 portNumber, SSLContext* sslContext) : _impl(std::make_unique<Impl>()) {
    _impl->port = portNumber;
    if (sslContext != nullptr) {
        _impl->tls = http::ServerTlsFiles{sslContext->impl().certPath, sslContext->impl().keyPath};
    }
}

CIMListener::~CIMListener() { stop(); }

void CIMListener::addConsumer(CIMIndicationConsumer* consumer) {
    if (consumer == nullptr) throw Exception("no indication consumer given");
    std::lock_guard lock(_impl->mutex);
    if (std::find(_impl->consumers.begin(), _impl->consumers.end(), consumer) != _impl->consumers.end()) {
        throw AlreadyExistsException("the indication consumer is already registered");
    }
    _impl->consumers.push_back(consumer);
}

void CIMListener::removeConsumer(CIMIndicationConsumer* consumer) {
    std::lock_guard lock(_impl->mutex);
    std::erase(_impl->consumers, consumer);
}

void CIMListener::start() {
    if (_impl->server) return;
    if (_impl->port > 65535) {
        throw BindFailedException("cannot listen on port " + std::to_string(_impl->port) + ": invalid port");
    }
    http::ServerLimits limits;
    limits.maxHeaderBytes = MAX_HTTP_HEADER_BYTES;
    limits.maxBodyBytes = MAX_EXPORT_BODY;
    limits.maxConnections = MAX_LISTENER_CONNECTIONS;
    limits.idleTimeout = std::chrono::seconds(LISTENER_IDLE_TIMEOUT_SECONDS);
    limits.firstRequestTimeout = std::chrono::seconds(LISTENER_FIRST_REQUEST_TIMEOUT_SECONDS);
    limits.requestTimeout = std::chrono::seconds(LISTENER_REQUEST_TIMEOUT_SECONDS);
    limits.handlerThreads = CONSUMER_THREADS;
    Impl* impl = _impl.get();
    auto server = std::make_unique<http::HttpServer>(
        [impl](const http::ServerRequest& request) { return impl->handle(request); }, limits, _impl->tls);
    server->start(static_cast<std::uint16_t>(_impl->port));
    _impl->server = std::move(server);
}

void CIMListener::stop() {
    if (!_impl->server) return;
    _impl->server->stop();
    _impl->server.reset();
}

bool CIMListener::isAlive() const { return _impl->server != nullptr; }

Uint32 CIMListener::getPortNumber() const {
    if (_impl->server && _impl->port == 0) return _impl->server->port();
    return _impl->port;
}

}  // namespace cim
