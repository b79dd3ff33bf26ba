// Refusals that only Linux brings about: a device that another program holds with flock (as
// terminal programs take it), named with its process; a device this user may not open (not as
// root, who opens anything).

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "client/quorvel.h"
#include "tests/reasons_test.h"

namespace test {

void ExpectPlatformRefusals(ChildProcess& server, DevicePair& device) {
    const std::string name = device.Name();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        const char held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
        if (write(ready[1], &held, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char held = 0;
    EXPECT_EQ(read(ready[0], &held, 1), 1);
    close(ready[0]);
    EXPECT_EQ(held, '1');
    ExpectRefusal(server, {"held by another program", name, 9600, QUORVEL_REASON_BUSY,
                           "in use by another program: reasons_test (pid " +
                               std::to_string(holder) + ") holds it; end that program",
                           "Failed to open COM port.", true});
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);

    if (geteuid() == 0) return;  // root opens whatever the mode says
    struct stat original;
    ASSERT_EQ(stat(name.c_str(), &original), 0);
    ASSERT_EQ(chmod(name.c_str(), 0), 0);
    ExpectRefusal(server,
                  {"permission denied", name, 9600, QUORVEL_REASON_PERMISSION_DENIED,
                   "permission denied: the device's mode 0000", "Failed to open COM port.", true});
    chmod(name.c_str(), original.st_mode & 07777);
}

}  // namespace test
