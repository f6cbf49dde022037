// SPDX-License-Identifier: Apache-2.0
// The managed-host simulator (tools/hostsim) as a test peer: started once with a scenario,
// steered through its control interface on 127.0.0.1, and read back through its request log.
// Also the working directory the session needs: a fresh temporary one holding a client
// certificate and key, so that trust-on-first-use records land there and nowhere else.
#pragma once

#include <string>
#include <vector>

#include "MiniJson.h"

namespace simhost {

// Makes a temporary directory with server.cert and server.key and changes into it; it is removed
// when the test program ends.
// Returns its path; throws std::runtime_error when openssl fails.
std::string enterScratchDirectory();

// Where the simulator runs: on this machine (the default), or inside another member of the
// bridged test network this test runs in (tests/netns/bridged.sh: "$BRIDGED" exec MEMBER), its
// control interface then listening on that member's address. The scenario places its servers.
struct SimPlacement {
    std::string member;
    std::string address;
    // The bridge's network (A.B.C.0/24), which the simulator may bind to.
    std::string testNetwork;
};

class SimHost {
  public:
    // Starts hostsim with scenarioJson (written to a file) and waits for its ready line.
    // slp: also answer SLP (only inside a network namespace). Throws std::runtime_error.
    SimHost(const std::string& scenarioJson, bool slp, const SimPlacement& where = {});
    ~SimHost();
    SimHost(const SimHost&) = delete;
    SimHost& operator=(const SimHost&) = delete;

    int port() const { return _port; }
    // The request log (JSON lines), for what requests() leaves out (a connection's end, ...).
    const std::string& logPath() const { return _logPath; }
    std::string portText() const { return std::to_string(_port); }

    // Control calls; each returns the answer's body parsed, and throws on an HTTP status
    // other than 200.
    minijson::Value control(const std::string& method, const std::string& path, const std::string& body = "");
    // Created objects removed, configuration back to the scenario, log emptied.
    void reset();
    // A partial server configuration merged in at once.
    void configure(const std::string& partialJson);
    // The instances of a class that exist on the server (created and static).
    std::vector<minijson::Value> objects(const std::string& className);

    // Every request logged since the last reset, in order (CIM requests only, no SLP events).
    std::vector<minijson::Value> requests();

  private:
    int _pid = -1;
    int _stdinFd = -1;
    int _port = 0;
    int _controlPort = 0;
    std::string _controlAddress = "127.0.0.1";
    std::string _logPath;
};

// A loopback TCP port on which nothing listens (bound, then closed).
int closedPort();

}  // namespace simhost
