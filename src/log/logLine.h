// SPDX-License-Identifier: Apache-2.0
// The library's one way of writing a message: standard output, one line at a time, each line
// (its line end included) in a single write and flushed at once, so that lines from the
// console's threads, the listener's threads and the JVM's own output never interleave.
//
// Messages quote values from the network (a server's error descriptions, an alert's texts,
// controller names, SLP attributes). So that no peer can add, end or rewrite a line, the text
// is written with every control character and every byte that is not valid UTF-8 shown in a
// visible form: "\n", "\r", "\t", "\x1b"-style escapes for the rest (C1 controls as the bytes of
// their UTF-8 form). A backslash is written as it is: an escape can be told from a real control
// character because none of the latter ever reaches the output.
#pragma once

#include <string>
#include <string_view>

// Writes text and a line end.
void logLine(std::string_view text);

// Writes a message that ends in its own "\n" (a few fixed texts do); that final line end is
// kept, anything else is escaped like logLine's text. A text without one is written without
// a line end, as given.
void logText(std::string_view text);

// text with control characters and invalid UTF-8 in their visible form (what logLine writes).
std::string escapedForLog(std::string_view text);

// While it lives, the lines the constructing thread writes (through logLine and logText) are
// kept instead of written, so that work done on a helper thread can report in the place its
// caller gives it: take() hands over what was kept, and writeHeldLines writes it there, as one
// write. One at a time per thread; made and destroyed on the same thread.
class LineHold {
public:
    LineHold();
    ~LineHold();
    LineHold(const LineHold&) = delete;
    LineHold& operator=(const LineHold&) = delete;

    // The lines kept so far, escaped and ended as they would have been written; the hold goes on.
    std::string take();

private:
    std::string _lines;
};

// Writes what a LineHold kept.
void writeHeldLines(const std::string& lines);
