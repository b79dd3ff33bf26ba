#include "ports/packet.h"

void Packet::Release() {
    if (--refCount == 0) delete this;
}

namespace {

// The frame types a client gets every one of, in order: each such frame stands on its own, so
// none may be dropped. A frame of any other type is replaced by a newer one of the same port,
// and a client that reads slowly gets only the newest.
constexpr unsigned char kAlwaysDeliveredTypes[] = {0x0D, 0x21, 0x22, 0x39};

}  // namespace

bool IsAlwaysDeliveredType(unsigned char type) {
    for (unsigned char always : kAlwaysDeliveredTypes) {
        if (type == always) return true;
    }
    return false;
}

bool Packet::IsAlwaysDelivered() const {
    return Length() >= 2 && IsAlwaysDeliveredType(bytes[1]);
}
