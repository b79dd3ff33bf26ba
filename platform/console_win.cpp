// Console keys on Windows. On a console the C runtime's _kbhit and _getch do the work (no echo,
// no Enter, and the console mode is never changed, so there is nothing to restore at exit).
// When standard input is a pipe or a file, its bytes are the key codes: a small thread reads
// them with blocking reads and queues them. PeekNamedPipe cannot test such a pipe for data
// under Wine (it fails with ERROR_NOT_SUPPORTED), and a disk file or other device has no way to
// ask at all, so polling is never attempted.
//
// The console event: for a console, its input handle, signalled while any input event (a key,
// but also a key release, the mouse, a change of focus) is queued; KeyWaiting takes out the
// events that are no key, so that it does not stay signalled for them. For a pipe or a file, an
// event that the reader thread sets when it queues bytes and KeyWaiting resets once all are taken.

#include <windows.h>

#include <conio.h>
#include <cstdio>
#include <string>

#include "platform/console.h"

namespace platform {

namespace {

// Bytes read from a piped standard input, handed from the reader thread to the caller.
struct PipedInput {
    CRITICAL_SECTION lock;
    HANDLE queued = nullptr;  // manual-reset event: set while bytes wait in `pending`
    std::string pending;      // read, not yet taken
    size_t next = 0;          // index of the next key in `pending`
};

DWORD WINAPI ReadInput(void* context) {
    auto* input = static_cast<PipedInput*>(context);
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    char buffer[256];
    for (;;) {
        DWORD got = 0;
        // Blocks until bytes come. End of input (0 bytes, or ERROR_BROKEN_PIPE once the writer
        // has closed its end) ends the thread: no key is ever waiting again.
        if (!::ReadFile(in, buffer, sizeof(buffer), &got, nullptr) || got == 0) return 0;
        ::EnterCriticalSection(&input->lock);
        if (input->next == input->pending.size()) {
            input->pending.clear();
            input->next = 0;
        }
        input->pending.append(buffer, got);
        ::SetEvent(input->queued);
        ::LeaveCriticalSection(&input->lock);
    }
}

// Null when standard input is a console. Made once, on first use; deliberately never freed:
// the reader thread may still be blocked in ReadFile while the process exits, and must not find
// its state destroyed by the static destructors.
PipedInput* Piped() {
    static PipedInput* const piped = []() -> PipedInput* {
        HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
        DWORD mode = 0;
        // A console input handle is FILE_TYPE_CHAR and has a console mode; NUL is also
        // FILE_TYPE_CHAR but has none, and reads from it end at once.
        if (in != nullptr && in != INVALID_HANDLE_VALUE && ::GetConsoleMode(in, &mode)) {
            return nullptr;
        }
        auto* input = new PipedInput;
        ::InitializeCriticalSection(&input->lock);
        input->queued = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (in != nullptr && in != INVALID_HANDLE_VALUE && input->queued != nullptr) {
            HANDLE thread = ::CreateThread(nullptr, 0, &ReadInput, input, 0, nullptr);
            if (thread != nullptr) ::CloseHandle(thread);
        }
        return input;
    }();
    return piped;
}

}  // namespace

bool KeyWaiting() {
    PipedInput* input = Piped();
    if (input == nullptr) {
        HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
        DWORD queued = 0;
        ::GetNumberOfConsoleInputEvents(in, &queued);
        if (_kbhit() != 0) return true;
        // _kbhit looked at every event queued and found no key among the first `queued`: they
        // are taken out (as _getch would skip them), events that came since stay.
        INPUT_RECORD records[32];
        while (queued > 0) {
            DWORD taken = 0;
            const DWORD wanted = queued < 32 ? queued : 32;
            if (!::ReadConsoleInputA(in, records, wanted, &taken) || taken == 0) break;
            queued -= taken;
        }
        return false;
    }
    ::EnterCriticalSection(&input->lock);
    const bool waiting = input->next < input->pending.size();
    if (!waiting) ::ResetEvent(input->queued);
    ::LeaveCriticalSection(&input->lock);
    return waiting;
}

int ReadKey() {
    PipedInput* input = Piped();
    if (input == nullptr) return _getch() & 0xFF;
    ::EnterCriticalSection(&input->lock);
    int key = -1;
    if (input->next < input->pending.size()) {
        key = static_cast<unsigned char>(input->pending[input->next++]);
    }
    ::LeaveCriticalSection(&input->lock);
    return key;
}

// The journal is systemd's; a Windows console program never writes to it.
bool OutputIsJournal() {
    return false;
}

void UnbufferedOutput() {
    // The C runtime here treats line buffering as full buffering, so nothing is buffered.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

void CatchStopSignals() {}

void CatchReloadSignal() {}

bool TakeReloadRequest() {
    return false;
}

bool StopRequested() {
    return false;
}

Handle ConsoleEvent() {
    PipedInput* input = Piped();
    return input == nullptr ? ::GetStdHandle(STD_INPUT_HANDLE) : input->queued;
}

bool PrepareTerminalOutput() {
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!::GetConsoleMode(output, &mode)) return false;
    // A console that cannot take the sequences still is a terminal; they then show as text.
    ::SetConsoleMode(output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    return true;
}

}  // namespace platform
