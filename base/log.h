#pragma once
// The server's console lines, each with its priority. They go to standard output as printf would
// print them; with journal priorities on, every line starts with "<N>", N the priority, which
// the systemd journal takes as the line's priority (and strips) when standard output is a
// journal stream. Off, the output is exactly what printf gives.
//
//   Log(Priority::Info, "Connecting %s at %d bps.\n", name, rate);

enum class Priority { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// Prints `format` with its arguments as std::printf does, in one write of the stream; each line
// that it begins gets the priority's prefix while journal priorities are on. A text that does
// not end its last line leaves it to the next call, whose first bytes then get no prefix.
void Log(Priority priority, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Turns the "<N>" prefixes on or off (off at the start).
void SetJournalPriorities(bool on);
