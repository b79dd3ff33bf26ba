#pragma once
// The kernel's struct termios2 and the calls that read and set it, for the Linux code that sets
// a terminal's rate (the serial line, the pseudo-terminals of quorvel-pty). The C library's
// struct termios has neither free-form rates nor the kernel's layout, and <asm/termbits.h>,
// which declares termios2, clashes with <termios.h>, so the layout is declared here (it is
// fixed by the kernel's ABI).

#include <sys/ioctl.h>
#include <termios.h>

#include <cstddef>

namespace platform {

struct KernelTermios {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed;
    speed_t c_ospeed;
};
static_assert(sizeof(KernelTermios) == 44);
static_assert(offsetof(KernelTermios, c_line) == 16);
static_assert(offsetof(KernelTermios, c_cc) == 17);
static_assert(offsetof(KernelTermios, c_ispeed) == 36);
static_assert(offsetof(KernelTermios, c_ospeed) == 40);

inline const unsigned long kGetTermios2 = _IOR('T', 0x2A, KernelTermios);  // TCGETS2
inline const unsigned long kSetTermios2 = _IOW('T', 0x2B, KernelTermios);  // TCSETS2

// Rate field value meaning "the rate is in c_ispeed / c_ospeed". The classic B constants stop
// short of several rates the server uses (14400, 56000, 128000, 256000), so every rate is set
// this way.
inline constexpr tcflag_t kBother = 0010000;
inline constexpr int kInputRateShift = 16;  // CIBAUD is CBAUD shifted by this

}  // namespace platform
