// The session's one way of writing a message: one line on standard output, flushed at once, so
// that lines from the console's threads and the library's stay whole and in order.
#pragma once

#include <iostream>
#include <string>

inline void logLine(const std::string& text) {
    std::cout << text << std::endl;
}
