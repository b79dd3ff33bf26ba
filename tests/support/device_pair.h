#pragma once
// A serial device for tests: the server opens one end by name, the test drives the other.
// On Linux it is a pseudo-terminal (the server opens the slave); under Wine a COM name linked to
// one pseudo-terminal, relayed to a second COM name that the test opens.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace test {

class DevicePair {
  public:
    // A fresh pair; fails the calling test (and returns null) when none can be had.
    static std::unique_ptr<DevicePair> Create();
    virtual ~DevicePair() = default;

    // The name a client gives to connect to the device.
    virtual const std::string& Name() const = 0;
    // Sends bytes to the server's end, in one write.
    virtual bool Send(const void* data, size_t count) = 0;
    bool Send(const std::string& bytes) { return Send(bytes.data(), bytes.size()); }
    // Collects what the server wrote: returns once `count` bytes are in or after `milliseconds`
    // with what has come.
    virtual std::string Receive(size_t count, uint32_t milliseconds) = 0;
    // Discards what the server wrote so far.
    virtual void Drain() = 0;
};

}  // namespace test
