// SPDX-License-Identifier: Apache-2.0
#include "Hostsim.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "TlsTestServer.h"

extern char** environ;

namespace cimtest {

Hostsim::Hostsim(const std::string& scenarioJson) {
    std::string script = std::string(CIMPLUGIN_SOURCE_DIR) + "/tools/hostsim/hostsim.py";
    if (!std::filesystem::exists(script)) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "hostsim-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    _dir = pattern;
    std::ofstream(_dir + "/scenario.json") << scenarioJson;

    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string scenario = _dir + "/scenario.json", log = _dir + "/log.jsonl";
    const char* argv[] = {"python3", script.c_str(), "--scenario", scenario.c_str(), "--log", log.c_str(),
                          "--exit-on-stdin-eof", nullptr};
    int rc = posix_spawnp(&_pid, "python3", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    _stdin = in[1];
    if (rc != 0) {
        _pid = -1;
        ::close(out[0]);
        return;
    }
    FILE* ready = ::fdopen(out[0], "r");
    char line[4096];
    if (ready != nullptr && std::fgets(line, sizeof line, ready) != nullptr) {
        std::string text = line;
        auto number = [&text](const std::string& key) -> std::uint16_t {
            auto at = text.find("\"" + key + "\": ");
            if (at == std::string::npos) return 0;
            return static_cast<std::uint16_t>(std::atoi(text.c_str() + at + key.size() + 4));
        };
        _port = number("port");
        _controlPort = number("control_port");
    }
    if (ready != nullptr) std::fclose(ready);
}

Hostsim::~Hostsim() {
    if (_stdin >= 0) ::close(_stdin);
    if (_pid > 0) {
        ::kill(_pid, SIGTERM);
        int status;
        ::waitpid(_pid, &status, 0);
    }
    if (!_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(_dir, ec);
    }
}

std::string Hostsim::control(const std::string& path, const std::string& body, const std::string& method) const {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Connection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    return cimtest::exchange(_controlPort, request);
}

std::string Hostsim::logText() const {
    std::ifstream in(_dir + "/log.jsonl");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace cimtest
