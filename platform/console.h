#pragma once
// Console: key codes from standard input, one at a time, without echo and without waiting for
// Enter, like the C runtime's _kbhit and _getch.
//
// On a terminal keys are read as they are typed; the terminal's own settings are put back when
// the process exits, also when Ctrl+C ends it. When standard input is a pipe or a file its bytes
// are the key codes, and once it ends no key is ever waiting again.

namespace platform {

// True when a key code is waiting. Never blocks.
bool KeyWaiting();

// Takes the next key code (0 to 255). Call only after KeyWaiting returned true.
int ReadKey();

// Makes every line of standard output appear at once, also in a pipe or a file. Output that
// cannot be written (a pipe whose reader has gone) is dropped; it never ends the process.
void UnbufferedOutput();

}  // namespace platform
