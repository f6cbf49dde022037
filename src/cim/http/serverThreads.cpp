// SPDX-License-Identifier: Apache-2.0
#include "cim/http/serverThreads.h"

#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

namespace cim::http {

namespace {

std::mutex gFailureLock;
bool gFailureSet = false;
unsigned gStartsBeforeFailure = 0;
std::exception_ptr gFailure;

}  // namespace

std::thread startServerThread(std::function<void()> body) {
    {
        std::lock_guard lock(gFailureLock);
        if (gFailureSet) {
            if (gStartsBeforeFailure > 0) {
                --gStartsBeforeFailure;
            } else {
                gFailureSet = false;
                std::exception_ptr failure = std::exchange(gFailure, nullptr);
                if (failure) std::rethrow_exception(failure);
                throw std::system_error(EAGAIN, std::generic_category(), "thread");
            }
        }
    }
    return std::thread(std::move(body));
}

void failServerThreadStart(unsigned after, std::exception_ptr failure) {
    std::lock_guard lock(gFailureLock);
    gFailureSet = true;
    gStartsBeforeFailure = after;
    gFailure = std::move(failure);
}

}  // namespace cim::http
