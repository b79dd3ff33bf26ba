// Refusals that only Windows brings about: a COM name that no device has. (A COM port that
// another program holds is refused as busy, share mode 0; Wine does not enforce it, so the
// suite under Wine cannot bring that about.)

#include "client/quorvel.h"
#include "tests/reasons_test.h"

namespace test {

void ExpectPlatformRefusals(ChildProcess& server, DevicePair&) {
    ExpectRefusal(
        server, {"COM name of no device", "COM77", 9600, QUORVEL_REASON_NO_SUCH_DEVICE,
                 "no such device: nothing of that name exists", "Failed to open COM port.", true});
}

}  // namespace test
