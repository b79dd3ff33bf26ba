#pragma once
// The fixture of the serial-line tests: a test device (test::DevicePair) and the two events that
// the reads and writes of a port opened on it set. The test opens the device itself (Open).

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "platform/kernel.h"
#include "platform/serial.h"
#include "tests/support/device_pair.h"

namespace test {

class SerialDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        readEvent_.Reset(platform::CreateEventObject(nullptr));
        writeEvent_.Reset(platform::CreateEventObject(nullptr));
        ASSERT_NE(readEvent_, nullptr);
        ASSERT_NE(writeEvent_, nullptr);
        pair_ = DevicePair::Create();
        ASSERT_NE(pair_, nullptr);
    }

    void TearDown() override { pair_.reset(); }

    // The test device opened as a port with the fixture's events; null when it cannot be.
    platform::SerialDevice* Open() {
        return platform::OpenSerial(pair_->Name().c_str(), readEvent_.Get(), writeEvent_.Get());
    }

    // Sets the line of `device`; false when its state cannot be read or written.
    static bool SetLine(platform::SerialDevice* device, uint32_t rate, uint8_t byteSize = 8,
                        uint8_t parity = platform::kNoParity,
                        uint8_t stopBits = platform::kOneStopBit) {
        platform::LineState state;
        if (!platform::GetLineState(device, &state)) return false;
        state.baudRate = rate;
        state.byteSize = byteSize;
        state.parity = parity;
        state.stopBits = stopBits;
        return platform::SetLineState(device, state);
    }

    platform::UniqueHandle readEvent_;
    platform::UniqueHandle writeEvent_;
    std::unique_ptr<DevicePair> pair_;
};

}  // namespace test
