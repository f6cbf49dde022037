// SPDX-License-Identifier: Apache-2.0
// How the HTTP server makes its threads: through one function, so that a test can make a start
// fail as a system that has no thread left to give does. Any thread.
#pragma once

#include <exception>
#include <functional>
#include <thread>

namespace cim::http {

// A thread running body. Throws std::system_error when no thread can be made.
std::thread startServerThread(std::function<void()> body);

// For tests: after the next `after` thread starts, the one that follows throws failure instead
// (once). A null failure throws what a system out of threads gives (std::system_error, EAGAIN).
void failServerThreadStart(unsigned after, std::exception_ptr failure = nullptr);

}  // namespace cim::http
