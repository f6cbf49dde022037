// SPDX-License-Identifier: Apache-2.0
// The alert listener end to end: the input is the byte stream of one connection to a CIMListener
// on a loopback port, sent whole and then half-closed. What the listener reads goes through its
// HTTP reading (in the pieces the socket delivers), its request checks, the export decoder and a
// consumer that maps each alert onto a zeroed record of exactly its size on the heap. Traps when
// the listener does not close the connection after the input ends, or when what it sends back is
// not a sequence of whole HTTP answers.
// The listener binds every local address, so the target first moves into a network namespace of
// its own with only loopback up; where none can be made, it runs no input and says so.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "cim/CIMIndicationConsumer.h"
#include "cim/CIMListener.h"
#include "cim/Exception.h"
#include "cim/http/MessageReader.h"
#include "cim/limits.h"
#include "listener/eventMapping.h"

namespace {

// Longer than any wait the listener has for a peer that has stopped sending.
constexpr int CLOSE_WAIT_MS = 8000;

class MappingConsumer : public cim::CIMIndicationConsumer {
  public:
    void consumeIndication(const cim::OperationContext&, const cim::String&,
                           const cim::CIMInstance& indication) override {
        for (cim::Uint32 i = 0; i < indication.getPropertyCount(); ++i)
            indication.getProperty(i).getValue().toString();
        if (!cim::String::equalNoCase(indication.getClassName().getString(), "QORVEX_AlertIndication"))
            return;
        auto record = std::make_unique<JNIPXEvtDetails>();
        std::memset(record.get(), 0, sizeof(JNIPXEvtDetails));
        mapIndication(indication, *record);
    }
};

// A network namespace of this process's own (as root, or in a user namespace where the kernel
// allows that), with its loopback interface up.
bool isolateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
    ::close(fd);
    return up;
}

cim::CIMListener* listener = nullptr;
MappingConsumer consumer;
std::uint16_t port = 0;

// False when the listener reset the connection before taking every byte.
bool sendAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Every answer whole: a reader meets each from its first byte and completes it.
void checkAnswers(std::string_view bytes) {
    const cim::http::ReadLimits limits{cim::MAX_HTTP_HEADER_BYTES, cim::MAX_RESPONSE_BODY};
    while (!bytes.empty()) {
        cim::http::ResponseReader reader(limits);
        std::size_t used = reader.feed(bytes);
        if (!reader.complete()) reader.finish();
        if (!reader.complete() || reader.failed()) {
            std::fprintf(stderr, "listener answer not whole HTTP (%s): %.*s\n", reader.message().c_str(),
                         static_cast<int>(std::min<std::size_t>(bytes.size(), 300)), bytes.data());
            __builtin_trap();
        }
        if (used == 0) break;
        bytes.remove_prefix(used);
    }
}

// A connection to the listener. libFuzzer's timer signal can interrupt a connect that waits for
// room in the listen queue; that attempt is dropped and another made.
int connectToListener() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0;; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) std::abort();
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
        const int error = errno;
        ::close(fd);
        if (error != EINTR || attempt == 100) {
            std::fprintf(stderr, "cannot connect to the listener: %s\n", std::strerror(error));
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The mapping prints a line per SystemName; keep the run's output readable.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    if (!isolateNetwork()) {
        std::fprintf(stderr, "fuzz_listener_export: no network namespace of its own; no input is run\n");
        return 0;
    }
    listener = new cim::CIMListener(0, nullptr);
    listener->addConsumer(&consumer);
    listener->start();
    port = static_cast<std::uint16_t>(listener->getPortNumber());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (listener == nullptr) return 0;
    int fd = connectToListener();
    // A listener that refuses a request closes with the rest of the input unread, and its kernel
    // then resets the connection, dropping whatever answer had not left yet: nothing to check.
    if (!sendAll(fd, data, size)) {
        ::close(fd);
        return 0;
    }
    ::shutdown(fd, SHUT_WR);

    std::string answer;
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, CLOSE_WAIT_MS);
        if (ready == 0) {
            std::fprintf(stderr, "the listener kept the connection open after the input ended\n");
            __builtin_trap();
        }
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            // Reset, as above.
            ::close(fd);
            return 0;
        }
        if (n == 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    checkAnswers(answer);
    return 0;
}
