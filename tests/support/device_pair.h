#pragma once
// A serial device for tests: the server opens one end by name, the test drives the other.
// On Linux it is a pseudo-terminal (the server opens the slave); under Wine a COM name linked to
// one pseudo-terminal, relayed to a second COM name that the test opens.
//
// A pluggable pair's device can also be pulled out and plugged in again under the same name, as
// a USB adapter can: on Linux its name is then a symbolic link to the current pseudo-terminal;
// under Wine the relay does it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace test {

class DevicePair {
  public:
    // A fresh pair; fails the calling test (and returns null) when none can be had.
    static std::unique_ptr<DevicePair> Create();
    // A fresh pair whose device can be unplugged and plugged in again.
    static std::unique_ptr<DevicePair> CreatePluggable();
    virtual ~DevicePair() = default;

    // The name a client gives to connect to the device.
    virtual const std::string& Name() const = 0;
    // Another name of the same device, which must reach the same port: on Linux a symbolic link
    // to it, under Wine its COM name in the other letter case.
    virtual std::string OtherName() = 0;
    // Sends bytes to the server's end, in one write.
    virtual bool Send(const void* data, size_t count) = 0;
    bool Send(const std::string& bytes) { return Send(bytes.data(), bytes.size()); }
    // Collects what the server wrote: returns once `count` bytes are in or after `milliseconds`
    // with what has come.
    virtual std::string Receive(size_t count, uint32_t milliseconds) = 0;
    // Discards what the server wrote so far.
    virtual void Drain() = 0;

    // The device goes away: the server's end is hung up, and the name opens no serial device
    // until one is plugged in again. Meanwhile nothing passes between the two sides. False (and
    // a failed test) when it did not work; false alone for a pair that is not pluggable.
    virtual bool Unplug() { return false; }
    // A new device is there under the same name, ready to be opened.
    virtual bool Plug() { return false; }

    // While held, the device takes nothing of what the server writes, as a device whose input
    // is never drained or whose flow control holds the line off: the server's writes fill the
    // line's buffers and then wait. Bytes still pass the other way. Released, it takes output
    // again. False (and a failed test) when it did not work.
    virtual bool HoldOutput(bool held) = 0;
};

}  // namespace test
