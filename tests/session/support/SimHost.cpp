// SPDX-License-Identifier: Apache-2.0
#include "SimHost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace simhost {

namespace {

std::string readLine(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1) {
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string httpRequest(const std::string& address, int port, const std::string& method, const std::string& path,
                        const std::string& body, int& status) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        ::close(fd);
        throw std::runtime_error("bad control address " + address);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("control interface unreachable");
    }
    std::string request =
        method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
        "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    status = 0;
    std::size_t sp = answer.find(' ');
    if (sp != std::string::npos) status = std::atoi(answer.c_str() + sp + 1);
    std::size_t bodyStart = answer.find("\r\n\r\n");
    return bodyStart == std::string::npos ? std::string() : answer.substr(bodyStart + 4);
}

}  // namespace

namespace {

// Removes a directory and what it holds when the test program ends: the process that made them
// (a child forked by a death test that exits leaves them to it).
struct RemovedAtExit {
    std::vector<std::string> dirs;
    pid_t owner = ::getpid();
    ~RemovedAtExit() {
        if (::getpid() != owner) return;
        std::error_code ignored;
        for (const std::string& d : dirs) std::filesystem::remove_all(d, ignored);
    }
};

std::string temporaryDirectory(const char* prefix) {
    static RemovedAtExit removed;
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    removed.dirs.push_back(tmpl);
    return tmpl;
}

}  // namespace

std::string enterScratchDirectory() {
    std::string dir = temporaryDirectory("session-test");
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=session-test -keyout '" +
        dir + "/server.key' -out '" + dir + "/server.cert' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error("openssl could not make a client certificate");
    if (::chdir(dir.c_str()) != 0) throw std::runtime_error("chdir failed");
    return dir;
}

SimHost::SimHost(const std::string& scenarioJson, bool slp, const SimPlacement& where) {
    std::string dir = temporaryDirectory("session-sim");
    std::string scenarioPath = dir + "/scenario.json";
    _logPath = dir + "/requests.log";
    writeFile(scenarioPath, scenarioJson);
    std::string script = std::string(CIMPLUGIN_SOURCE_DIR) + "/tools/hostsim/hostsim.py";

    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    _pid = ::fork();
    if (_pid < 0) throw std::runtime_error("fork failed");
    if (_pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        std::vector<const char*> argv;
        const char* bridged = std::getenv("BRIDGED");
        if (!where.member.empty()) {
            if (bridged == nullptr) ::_exit(126);
            argv = {bridged, "exec", where.member.c_str()};
        }
        for (const char* a : {"python3", script.c_str(), "--scenario", scenarioPath.c_str(), "--log",
                              _logPath.c_str(), "--exit-on-stdin-eof"}) {
            argv.push_back(a);
        }
        if (!where.member.empty()) {
            for (const char* a : {"--test-network", where.testNetwork.c_str(), "--control-address", where.address.c_str()}) {
                argv.push_back(a);
            }
        }
        if (slp) argv.push_back("--slp");
        argv.push_back(nullptr);
        ::execvp(argv[0], const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    _stdinFd = in[1];
    std::string ready = readLine(out[0]);
    ::close(out[0]);
    if (ready.empty()) throw std::runtime_error("hostsim did not start");
    minijson::Value v = minijson::Value::parse(ready);
    if (!v["ready"].boolean() || v["servers"].items().empty()) throw std::runtime_error("hostsim: " + ready);
    _port = static_cast<int>(v["servers"].items()[0]["port"].number());
    _controlPort = static_cast<int>(v["control_port"].number());
    if (!where.member.empty()) _controlAddress = where.address;
}

SimHost::~SimHost() {
    // Closing its standard input stops the simulator (--exit-on-stdin-eof).
    if (_stdinFd >= 0) ::close(_stdinFd);
    if (_pid > 0) ::waitpid(_pid, nullptr, 0);
}

minijson::Value SimHost::control(const std::string& method, const std::string& path,
                                 const std::string& body) {
    int status = 0;
    std::string answer = httpRequest(_controlAddress, _controlPort, method, path, body, status);
    if (status != 200)
        throw std::runtime_error(method + " " + path + ": HTTP " + std::to_string(status) + " " + answer);
    return answer.empty() ? minijson::Value() : minijson::Value::parse(answer);
}

void SimHost::reset() {
    control("POST", "/reset?log=1");
}

void SimHost::configure(const std::string& partialJson) {
    control("POST", "/scenario", partialJson);
}

std::vector<minijson::Value> SimHost::objects(const std::string& className) {
    return control("GET", "/objects?class=" + className)["objects"].items();
}

std::vector<minijson::Value> SimHost::requests() {
    std::vector<minijson::Value> out;
    std::ifstream in(_logPath);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        minijson::Value v = minijson::Value::parse(line);
        if (v.has("operation")) out.push_back(v);
    }
    return out;
}

int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

}  // namespace simhost
