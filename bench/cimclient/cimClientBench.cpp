// SPDX-License-Identifier: Apache-2.0
// A CIM operation round trip over a new TLS connection, ours against curl -k, same server,
// same request body, same run. Each iteration: connect (TCP + TLS handshake), EnumerateInstances
// of the command services, close.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "Hostsim.h"
#include "TlsTestServer.h"
#include "cim/CIMClient.h"
#include "cim/Exception.h"
#include "cim/xml/CimXml.h"

extern char** environ;

namespace {

struct Fixture {
    cimtest::TempWorkDir dir;
    std::unique_ptr<cimtest::Hostsim> sim;
    std::string url;

    Fixture() {
        auto cert = cimtest::makeCertificate("client");
        dir.writeFile("server.cert", cert.certPem);
        dir.writeFile("server.key", cert.keyPem);
        sim = std::make_unique<cimtest::Hostsim>();
        url = "https://127.0.0.1:" + std::to_string(sim->port()) + "/cimom";
        auto request = cim::xml::encodeEnumerateInstances(1001, "qor/qorov13", "QORVEX_PravixCommandService", true,
                                                          true, false, false, cim::CIMPropertyList());
        dir.writeFile("body.xml", request.body);
        dir.writeFile("curl.cfg", "url = \"" + url +
                                      "\"\n"
                                      "insecure\nsilent\nshow-error\noutput = /dev/null\n"
                                      "user = \"admin:secret\"\ndata-binary = \"@body.xml\"\n"
                                      "header = \"Content-Type: application/xml; charset=\\\"utf-8\\\"\"\n"
                                      "header = \"CIMOperation: MethodCall\"\nheader = \"CIMMethod: EnumerateInstances\"\n"
                                      "header = \"CIMObject: qor/qorov13\"\nheader = \"CIMProtocolVersion: 1.0\"\n");
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_CIMClient_NewConnection(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.sim->ready()) {
        state.SkipWithError("hostsim could not be started");
        return;
    }
    // The session makes an SSL context for every connection (its loaded settings are kept until a
    // file changes, and sessions are resumed); so does this loop.
    for (auto _ : state) {
        cim::SSLContext ssl("", "server.cert", "server.key", nullptr, "ssl.rnd");
        cim::CIMClient client;
        client.connect("127.0.0.1", f.sim->port(), ssl, "admin", "secret");
        auto instances = client.enumerateInstances("qor/qorov13", "QORVEX_PravixCommandService");
        benchmark::DoNotOptimize(instances.size());
        client.disconnect();
    }
}

void BM_Curl_NewConnection(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.sim->ready()) {
        state.SkipWithError("hostsim could not be started");
        return;
    }
    const char* argv[] = {"curl", "--config", "curl.cfg", nullptr};
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("curl could not be started");
            return;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
    }
}

// What curl costs before it sends anything (process start, library load), to read the peer's
// figure by: it is part of every curl round trip above.
void BM_Curl_StartOnly(benchmark::State& state) {
    const char* argv[] = {"curl", "--version", nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawnp(&pid, "curl", &quiet, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("curl could not be started");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&quiet);
}

}  // namespace

BENCHMARK(BM_CIMClient_NewConnection)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Curl_NewConnection)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Curl_StartOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
