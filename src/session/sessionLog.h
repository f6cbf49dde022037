// The session's one way of writing a message: one line on standard output, flushed at once, so
// that lines from the console's threads and the library's stay whole and in order.
#pragma once

#include <iostream>
#include <string>

// The text and its newline go out in one write: the listener's threads write lines at the same time.
inline void logLine(std::string text) {
    text.push_back('\n');
    std::cout << text << std::flush;
}
