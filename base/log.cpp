/*
 * Formats each message before taking the lock, then, under the one mutex that also guards the
 * line-start flag, puts priority prefixes where lines begin and writes the text with a single
 * fwrite.
 */
#include "base/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

std::atomic<bool> journalPriorities{false};

// Whether the next byte printed starts a line; guarded by `outputMutex`, which also keeps the
// lines of two threads whole.
std::mutex outputMutex;
bool atLineStart = true;

}  // namespace

void SetJournalPriorities(bool on) {
    journalPriorities = on;
}

void Log(Priority priority, const char* format, ...) {
    char buffer[512];
    std::string text;
    va_list arguments;
    va_start(arguments, format);
    // The first vsnprintf uses up `arguments`; a text too long for the buffer is formatted again
    // from this copy.
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    if (length < 0) {
        va_end(again);
        return;
    }
    // `length` leaves out the terminating zero: 511 bytes still fit, 512 need the second pass.
    if (static_cast<size_t>(length) < sizeof buffer) {
        text.assign(buffer, static_cast<size_t>(length));
    } else {
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(length));
    }
    va_end(again);

    std::lock_guard<std::mutex> lock(outputMutex);
    if (journalPriorities) {
        char prefix[8];
        std::snprintf(prefix, sizeof prefix, "<%d>", static_cast<int>(priority));
        std::string lines;
        for (const char c : text) {
            if (atLineStart) lines += prefix;
            lines += c;
            atLineStart = c == '\n';
        }
        text = std::move(lines);
    } else if (!text.empty()) {
        // Tracked with prefixes off too, so that turning them on in mid-line adds none there.
        atLineStart = text.back() == '\n';
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
}
