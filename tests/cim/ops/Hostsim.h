// SPDX-License-Identifier: Apache-2.0
// The managed-host simulator (tools/hostsim) as a child process of a test: started with a
// scenario, its HTTPS port and control port read from its ready line, stopped with the test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace cimtest {

class Hostsim {
public:
    // scenarioJson: the scenario text ("{}" for the defaults).
    explicit Hostsim(const std::string& scenarioJson = "{}");
    ~Hostsim();
    Hostsim(const Hostsim&) = delete;
    Hostsim& operator=(const Hostsim&) = delete;

    // False when the simulator could not be started (python3 or the script missing).
    bool ready() const { return _port != 0; }
    std::uint16_t port() const { return _port; }
    // Sends body to path on the control interface; returns the whole HTTP answer.
    std::string control(const std::string& path, const std::string& body, const std::string& method = "POST") const;
    std::string logText() const;

private:
    std::string _dir;
    pid_t _pid = -1;
    int _stdin = -1;
    std::uint16_t _port = 0;
    std::uint16_t _controlPort = 0;
};

}  // namespace cimtest
