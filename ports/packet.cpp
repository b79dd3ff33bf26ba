#include "ports/packet.h"

#include <algorithm>
#include <cstring>
#include <new>

PacketRef Packet::Create(uint32_t capacity) {
    void* memory = ::operator new(sizeof(Packet) + capacity, std::nothrow);
    return memory == nullptr ? PacketRef() : PacketRef(new (memory) Packet);
}

PacketRef Packet::CopyOf(const Packet& frame) {
    const uint32_t length = std::max<uint32_t>(frame.Length(), 1);
    PacketRef copy = Create(length);
    if (copy) {
        std::memcpy(copy->Bytes(), frame.Bytes(), length);
        copy->alwaysDelivered = frame.alwaysDelivered;
    }
    return copy;
}

void Packet::Release() {
    if (--refCount == 0) {
        this->~Packet();
        ::operator delete(this);
    }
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
    return alwaysDelivered || (Length() >= 2 && IsAlwaysDeliveredType(Bytes()[1]));
}
