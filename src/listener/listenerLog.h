// The listener's one way of writing a message: the whole line, its newline included, goes to
// standard output in a single write and is flushed. The listener's threads write at the same time;
// a line written in pieces (text, then std::endl) would interleave with theirs.
#pragma once

#include <iostream>
#include <string>

inline void logListenerLine(std::string text) {
    text.push_back('\n');
    std::cout << text << std::flush;
}
