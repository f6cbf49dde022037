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

// Lines kept instead of written, so that work done on a helper thread can report in the place
// its caller gives it: while a LineHold::Scope lives, what its thread writes (through logLine and
// logText) goes to the hold; take() hands over what was kept, and writeHeldLines writes it there,
// as one write. Should the process exit first, what a hold keeps then is written at exit (and
// is no longer kept: take() hands over only what came after), and what comes later is written as
// it comes: each line is written once, and none is lost with the process. Lines still kept when
// the hold is destroyed are dropped. Making a hold or a scope allocates nothing; a hold may be
// filled and taken from any thread, one scope at a time.
class LineHold {
public:
    LineHold() noexcept;
    ~LineHold();
    LineHold(const LineHold&) = delete;
    LineHold& operator=(const LineHold&) = delete;

    // The calling thread's lines go to hold while this lives (made and destroyed on one thread).
    class Scope {
    public:
        explicit Scope(LineHold& hold) noexcept;
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        LineHold* _previous;
    };

    // The lines kept so far, escaped and ended as they would have been written; the hold goes on.
    std::string take();

private:
    friend struct HeldLines;
    std::string _lines;
    // The other holds (a list through the holds themselves).
    LineHold* _next = nullptr;
};

// Writes what a LineHold kept.
void writeHeldLines(const std::string& lines);
