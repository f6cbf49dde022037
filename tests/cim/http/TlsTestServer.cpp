// SPDX-License-Identifier: Apache-2.0
#include "TlsTestServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace cimtest {

namespace {

std::string bioText(BIO* bio) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

Certificate makeCertificate(const std::string& commonName, bool ca, const std::string& subjectAltName) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    static std::atomic<long> serial{1};
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    const std::string san = subjectAltName.empty() ? "DNS:" + commonName + ",IP:127.0.0.1" : subjectAltName;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(cert, key, EVP_sha256());

    Certificate result;
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    result.certPem = bioText(bio);
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    result.keyPem = bioText(bio);
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return result;
}

bool useCertificate(SSL_CTX* ctx, const Certificate& certificate) {
    BIO* bio = BIO_new_mem_buf(certificate.certPem.data(), static_cast<int>(certificate.certPem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    bio = BIO_new_mem_buf(certificate.keyPem.data(), static_cast<int>(certificate.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    const bool used =
        cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    return used;
}

std::string Request::header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
        if (equalNoCase(field, name)) return value;
    }
    return {};
}

bool Request::hasHeader(std::string_view name) const {
    for (const auto& [field, value] : headers) {
        if (equalNoCase(field, name)) return true;
    }
    return false;
}

std::string Request::messageId() const {
    auto at = body.find("MESSAGE ID=\"");
    if (at == std::string::npos) return {};
    at += 12;
    return body.substr(at, body.find('"', at) - at);
}

bool TlsTestServer::Connection::readRequest(Request& request) {
    char chunk[16384];
    std::size_t headEnd;
    while ((headEnd = _pending.find("\r\n\r\n")) == std::string::npos) {
        int n = SSL_read(_ssl, chunk, sizeof chunk);
        if (n <= 0) return false;
        _pending.append(chunk, static_cast<std::size_t>(n));
    }
    std::istringstream head(_pending.substr(0, headEnd));
    request = Request();
    std::string line;
    std::getline(head, line);
    std::istringstream requestLine(line);
    requestLine >> request.method >> request.target;
    std::size_t length = 0;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers.emplace_back(line.substr(0, colon), value);
        if (equalNoCase(line.substr(0, colon), "Content-Length")) length = std::stoul(value);
    }
    _pending.erase(0, headEnd + 4);
    while (_pending.size() < length) {
        int n = SSL_read(_ssl, chunk, sizeof chunk);
        if (n <= 0) return false;
        _pending.append(chunk, static_cast<std::size_t>(n));
    }
    request.body = _pending.substr(0, length);
    _pending.erase(0, length);
    std::lock_guard lock(_server->_mutex);
    _server->_requests.push_back(request);
    return true;
}

void TlsTestServer::Connection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        int n = SSL_write(_ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX)));
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void TlsTestServer::Connection::stallUntilClosed() {
    char chunk[4096];
    while (SSL_read(_ssl, chunk, sizeof chunk) > 0) {
    }
}

void TlsTestServer::Connection::cut() {
    _ended = true;
    ::shutdown(_fd, SHUT_WR);
}

void TlsTestServer::Connection::reset() {
    _ended = true;
    linger abort{1, 0};
    ::setsockopt(_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    // A reset needs the descriptor closed; the server forgets it so as never to touch its number again.
    std::lock_guard lock(_server->_mutex);
    ::close(_fd);
    std::replace(_server->_fds.begin(), _server->_fds.end(), _fd, -1);
    _fd = -1;
}

TlsTestServer::TlsTestServer(const Certificate& certificate, Script script, Options options)
    : _script(std::move(script)) {
    // Writing to a client that went away must fail the write, not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    _ctx = SSL_CTX_new(TLS_server_method());
    if (!useCertificate(_ctx, certificate)) {
        throw std::runtime_error("test server: cannot load its certificate");
    }
    // Resumption needs a session context once client certificates are asked for.
    static const unsigned char SESSION_CONTEXT[] = "cimtest";
    SSL_CTX_set_session_id_context(_ctx, SESSION_CONTEXT, sizeof SESSION_CONTEXT - 1);
    if (options.maxProtocol != 0) SSL_CTX_set_max_proto_version(_ctx, options.maxProtocol);
    if (options.askClientCertificate) {
        SSL_CTX_set_verify(_ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    }

    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(options.address.c_str(), std::to_string(options.port).c_str(), &hints, &found) != 0) {
        throw std::runtime_error("test server: not an address: " + options.address);
    }
    sockaddr_storage address{};
    socklen_t length = found->ai_addrlen;
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    _listenFd = ::socket(address.ss_family, SOCK_STREAM, 0);
    int reuse = 1;
    ::setsockopt(_listenFd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    _resetFirst = options.resetFirst;
    _listenAfter = options.listenAfter;
    _handshakeDelays = options.handshakeDelays;
    if (::bind(_listenFd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        (_listenAfter.count() == 0 && ::listen(_listenFd, 16) != 0)) {
        throw std::runtime_error("test server: cannot listen on " + options.address + ": " + std::strerror(errno));
    }
    ::getsockname(_listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    _port = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    _acceptor = std::thread([this] { acceptLoop(); });
}

TlsTestServer::~TlsTestServer() {
    _stopping = true;
    ::shutdown(_listenFd, SHUT_RDWR);
    _acceptor.join();
    {
        std::lock_guard lock(_mutex);
        for (int fd : _fds) {
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        }
    }
    for (auto& thread : _threads) thread.join();
    for (int fd : _fds) {
        if (fd >= 0) ::close(fd);
    }
    ::close(_listenFd);
    SSL_CTX_free(_ctx);
}

void TlsTestServer::acceptLoop() {
    if (_listenAfter.count() > 0) {
        const auto start = std::chrono::steady_clock::now();
        while (!_stopping && std::chrono::steady_clock::now() - start < _listenAfter) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (_stopping || ::listen(_listenFd, 16) != 0) return;
    }
    while (!_stopping) {
        int fd = ::accept(_listenFd, nullptr, nullptr);
        if (fd < 0) return;
        if (_reset < _resetFirst) {
            ++_reset;
            linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            ::close(fd);
            continue;
        }
        std::lock_guard lock(_mutex);
        if (_stopping) {
            ::close(fd);
            return;
        }
        _fds.push_back(fd);
        const std::size_t index = static_cast<std::size_t>(_accepted++);
        const auto delay = index < _handshakeDelays.size() ? _handshakeDelays[index] : std::chrono::milliseconds(0);
        _threads.emplace_back([this, fd, delay] { serve(fd, delay); });
    }
}

void TlsTestServer::serve(int fd, std::chrono::milliseconds handshakeDelay) {
    const auto start = std::chrono::steady_clock::now();
    while (!_stopping && std::chrono::steady_clock::now() - start < handshakeDelay) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    SSL* ssl = SSL_new(_ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        ++_connections;
        if (SSL_session_reused(ssl)) ++_resumed;
        if (X509* peer = SSL_get_peer_certificate(ssl)) {
            int length = i2d_X509(peer, nullptr);
            std::string der(static_cast<std::size_t>(std::max(length, 0)), '\0');
            auto* out = reinterpret_cast<unsigned char*>(der.data());
            i2d_X509(peer, &out);
            X509_free(peer);
            std::lock_guard lock(_mutex);
            _clientCertificates.push_back(std::move(der));
        }
        Connection connection;
        connection._ssl = ssl;
        connection._fd = fd;
        connection._server = this;
        _script(connection);
        // A connection ended without a shutdown makes OpenSSL drop its session from the cache.
        if (!connection._ended) SSL_shutdown(ssl);
        if (connection._fd < 0) fd = -1;
    }
    SSL_free(ssl);
    {
        std::lock_guard lock(_mutex);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        // The descriptor stays open (and listed) until the server goes, so that the destructor
        // never shuts down a number reused by someone else.
    }
    ++_finished;
}

void TlsTestServer::waitFinished(int count) const {
    while (_finished < count) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

std::vector<std::string> TlsTestServer::clientCertificates() const {
    std::lock_guard lock(_mutex);
    return _clientCertificates;
}

std::vector<Request> TlsTestServer::requests() const {
    std::lock_guard lock(_mutex);
    return _requests;
}

std::string httpAnswer(std::string_view body, const std::string& statusLine,
                       const std::vector<std::string>& headerLines, bool chunked) {
    std::string text = "HTTP/1.1 " + statusLine + "\r\n";
    for (const auto& line : headerLines) text += line + "\r\n";
    if (chunked) {
        text += "Transfer-Encoding: chunked\r\n\r\n";
        for (std::size_t at = 0; at < body.size(); at += 100) {
            std::string_view piece = body.substr(at, 100);
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            text += size;
            text += piece;
            text += "\r\n";
        }
        text += "0\r\n\r\n";
    } else {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        text += body;
    }
    return text;
}

std::string cimAnswer(std::string_view xml) {
    return httpAnswer(xml, "200 OK",
                      {"Content-Type: application/xml; charset=\"utf-8\"", "CIMOperation: MethodResponse"});
}

std::string withMessageId(std::string xml, const std::string& id) {
    auto at = xml.find("MESSAGE ID=\"");
    if (at == std::string::npos) return xml;
    at += 12;
    xml.replace(at, xml.find('"', at) - at, id);
    return xml;
}

bool refAvailable() { return std::filesystem::exists(CIMPLUGIN_SHARED_REF); }

std::string readRef(const std::string& relativePath) {
    std::ifstream in(std::string(CIMPLUGIN_SHARED_REF) + "/" + relativePath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TlsTestServer::Script answerEach(std::function<std::string(const Request&)> answer) {
    return [answer = std::move(answer)](TlsTestServer::Connection& connection) {
        Request request;
        while (connection.readRequest(request)) connection.write(answer(request));
    };
}

int connectLoopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string readAnswer(int fd) {
    std::string text;
    char chunk[8192];
    std::size_t headEnd;
    while ((headEnd = text.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return text;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    // An interim answer (100 Continue) has no body; what follows it is the next answer.
    if (statusOf(text) < 200) {
        return text.substr(0, headEnd + 4);
    }
    std::string length = headerOf(text, "Content-Length");
    std::size_t want = length.empty() ? std::string::npos : headEnd + 4 + std::stoul(length);
    while (text.size() < want) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

std::string exchange(std::uint16_t port, std::string_view request) {
    int fd = connectLoopback(port);
    if (fd < 0) return {};
    sendAll(fd, request);
    std::string answer = readAnswer(fd);
    ::close(fd);
    return answer;
}

unsigned statusOf(std::string_view answer) {
    if (answer.size() < 12 || answer.substr(0, 5) != "HTTP/") return 0;
    return static_cast<unsigned>(std::atoi(std::string(answer.substr(9, 3)).c_str()));
}

std::string headerOf(std::string_view answer, std::string_view name) {
    std::string_view head = answer.substr(0, answer.find("\r\n\r\n"));
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string_view::npos) {
        at += 2;
        std::string_view line = head.substr(at, head.find("\r\n", at) - at);
        auto colon = line.find(':');
        if (colon != std::string_view::npos && equalNoCase(line.substr(0, colon), name)) {
            std::string value(line.substr(colon + 1));
            value.erase(0, value.find_first_not_of(' '));
            return value;
        }
    }
    return {};
}

std::string bodyOf(std::string_view answer) {
    auto at = answer.find("\r\n\r\n");
    return at == std::string_view::npos ? std::string() : std::string(answer.substr(at + 4));
}

TempWorkDir::TempWorkDir() {
    _previous = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "cimtest-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    _path = pattern;
    std::filesystem::current_path(_path);
}

TempWorkDir::~TempWorkDir() {
    std::filesystem::current_path(_previous);
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
}

void TempWorkDir::writeFile(const std::string& name, const std::string& content) const {
    std::ofstream(_path + "/" + name, std::ios::binary) << content;
}

std::string TempWorkDir::readFile(const std::string& name) const {
    std::ifstream in(_path + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool TempWorkDir::exists(const std::string& name) const { return std::filesystem::exists(_path + "/" + name); }

void writeClientCertificate(const TempWorkDir& dir) {
    const Certificate client = makeCertificate("client");
    dir.writeFile("server.cert", client.certPem);
    dir.writeFile("server.key", client.keyPem);
}

}  // namespace cimtest
