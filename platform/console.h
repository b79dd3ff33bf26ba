#pragma once
// Console: key codes from standard input, one at a time, without echo and without waiting for
// Enter, like the C runtime's _kbhit and _getch.
//
// On a terminal keys are read as they are typed; the terminal's own settings are put back when
// the process exits, also when Ctrl+C ends it. When standard input is a pipe or a file its bytes
// are the key codes, and once it ends no key is ever waiting again.

#include "platform/kernel.h"

namespace platform {

// True when a key code is waiting. Never blocks.
bool KeyWaiting();

// Takes the next key code (0 to 255). Call only after KeyWaiting returned true.
int ReadKey();

// Makes every line of standard output appear at once, also in a pipe or a file. Output that
// cannot be written (a pipe whose reader has gone) is dropped; it never ends the process.
void UnbufferedOutput();

// True when standard output is the systemd journal's stream for this process: JOURNAL_STREAM
// (set by systemd) names the device and inode of that stream, and they are standard output's.
// Started from a shell of such a service with its output elsewhere, it is false. Always false on
// Windows.
bool OutputIsJournal();

// Lets the requests to stop that the system sends a process without a console ask the main loop
// to stop, as the quit key does, instead of ending the process at once: on Linux SIGTERM (a
// service stopped), SIGINT (Ctrl+C) and SIGHUP (its terminal gone). A signal the process was
// told to ignore stays ignored, and a second one of the same kind ends the process as before.
// On Windows nothing changes: the server is a console program, ended with its console.
void CatchStopSignals();

// Lets SIGUSR1 ask the main loop to read its configuration file again (what `systemctl --user
// reload` sends): the handler only notes the request and signals ConsoleEvent. Windows has no
// such request: nothing changes there.
void CatchReloadSignal();

// True when a request to read the configuration again has come since the last call (several
// that came together count as one). Never blocks; always false on Windows.
bool TakeReloadRequest();

// True when standard output is a terminal (a console window on Windows), made ready for the
// ANSI control sequences that move the cursor and clear lines (Windows consoles take them only
// once asked to).
bool PrepareTerminalOutput();

// True once a request to stop has arrived (always false on Windows). Never blocks.
bool StopRequested();

// A handle that a main loop waits on with its other handles, so that it can sleep while nothing
// happens: it is signalled when a key may be waiting or a request to stop has arrived (and may be
// signalled for nothing now and then). KeyWaiting puts it back to unsignalled when it finds no
// key, so the loop calls KeyWaiting until it says false before it waits again. Not to be closed.
// Null when keys cannot be waited for this way: the loop then looks for keys now and then.
Handle ConsoleEvent();

}  // namespace platform
