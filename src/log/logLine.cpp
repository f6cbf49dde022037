// SPDX-License-Identifier: Apache-2.0
#include "log/logLine.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <type_traits>
#include <utility>

namespace {

constexpr char HEX[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned char byte) {
    out += "\\x";
    out += HEX[byte >> 4];
    out += HEX[byte & 0x0F];
}

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one (overlong forms,
// surrogates and code points past U+10FFFF included).
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    }
    return length;
}

void appendEscaped(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
        } else if (c == '\n') {
            out += "\\n";
            ++i;
        } else if (c == '\r') {
            out += "\\r";
            ++i;
        } else if (c == '\t') {
            out += "\\t";
            ++i;
        } else if (c < 0x80) {
            appendHexByte(out, c);
            ++i;
        } else if (std::size_t length = utf8SequenceLength(text, i); length == 0) {
            appendHexByte(out, c);
            ++i;
        } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            // U+0080..U+009F: terminals act on these like on ESC sequences.
            appendHexByte(out, c);
            appendHexByte(out, static_cast<unsigned char>(text[i + 1]));
            i += 2;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
}

// The hold of the calling thread, when one is in force.
thread_local LineHold* tHeld = nullptr;

void writeDirect(const std::string& line);

}  // namespace

// The holds in force, and whether the process is exiting. Made before any code runs and never
// torn down (nothing in it has a destructor): a helper thread may still write while the process
// exits.
struct HeldLines {
    std::mutex mutex;
    LineHold* first = nullptr;
    bool exiting = false;

    static HeldLines& instance();

    // Keeps line for the calling thread's hold; false when it is to be written now.
    bool keep(LineHold& hold, const std::string& line) {
        std::lock_guard lock(mutex);
        if (exiting) return false;
        hold._lines.append(line);
        return true;
    }

    // What every hold kept, written once, before the process is gone.
    void writeAtExit() {
        std::lock_guard lock(mutex);
        exiting = true;
        for (LineHold* hold = first; hold != nullptr; hold = hold->_next) {
            if (!hold->_lines.empty()) writeDirect(hold->_lines);
            hold->_lines.clear();
        }
    }

    void add(LineHold& hold) {
        std::lock_guard lock(mutex);
        hold._next = first;
        first = &hold;
    }

    void remove(LineHold& hold) {
        std::lock_guard lock(mutex);
        for (LineHold** link = &first; *link != nullptr; link = &(*link)->_next) {
            if (*link == &hold) {
                *link = hold._next;
                return;
            }
        }
    }

    std::string take(LineHold& hold) {
        std::lock_guard lock(mutex);
        return std::exchange(hold._lines, std::string());
    }
};

namespace {

constinit HeldLines gHeldLines;
static_assert(std::is_trivially_destructible_v<HeldLines>, "the holds must outlive every thread");

}  // namespace

HeldLines& HeldLines::instance() { return gHeldLines; }

namespace {

void writeOut(const std::string& line) {
    if (tHeld != nullptr && HeldLines::instance().keep(*tHeld, line)) return;
    writeDirect(line);
}

// One write of the whole buffer where the descriptor takes it; stdout's own buffer is emptied
// first so that anything written through stdio before stays in front.
void writeDirect(const std::string& line) {
    flockfile(stdout);
    std::fflush(stdout);
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t written = ::write(STDOUT_FILENO, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            break;  // nowhere to report a failing standard output
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    funlockfile(stdout);
}

// text escaped, then a line end when lineEnd, in one write.
void writeEscaped(std::string_view text, bool lineEnd) {
    std::string line;
    line.reserve(text.size() + 1);
    appendEscaped(line, text);
    if (lineEnd) line += '\n';
    writeOut(line);
}

}  // namespace

std::string escapedForLog(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text);
    return out;
}

void logLine(std::string_view text) {
    writeEscaped(text, true);
}

void logText(std::string_view text) {
    bool ownLineEnd = !text.empty() && text.back() == '\n';
    if (ownLineEnd) text.remove_suffix(1);
    writeEscaped(text, ownLineEnd);
}

LineHold::LineHold() noexcept {
    // What is kept when the process exits is written then. Registered with the first hold (a
    // failure leaves the lines kept: written where their owner writes them, or not at all).
    static const bool writtenAtExit = std::atexit([] { HeldLines::instance().writeAtExit(); }) == 0;
    (void)writtenAtExit;
    HeldLines::instance().add(*this);
}

LineHold::~LineHold() { HeldLines::instance().remove(*this); }

LineHold::Scope::Scope(LineHold& hold) noexcept : _previous(tHeld) { tHeld = &hold; }

LineHold::Scope::~Scope() { tHeld = _previous; }

std::string LineHold::take() { return HeldLines::instance().take(*this); }

void writeHeldLines(const std::string& lines) {
    if (!lines.empty()) writeOut(lines);
}
