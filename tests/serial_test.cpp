// The serial line against a real test device: reads that complete only when all their bytes
// are in, cancelling, closing and purging with a read under way, writes, line settings, and
// refusing what is not a serial device. The same tests run on Linux and under Wine.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/kernel.h"
#include "platform/serial.h"
#include "tests/support/device_pair.h"
#include "tests/support/serial_fixture.h"

namespace {

using platform::IoStatus;
using platform::kWaitSignalled;
using platform::kWaitTimeout;

constexpr uint32_t kLong = 10000;  // ms: a wait that should end long before
constexpr uint32_t kSettle = 300;  // ms: time for bytes in flight to land

// The rates the server accepts that have a classic rate constant; 14400, 56000, 128000 and
// 256000 have none, and only the Linux line takes them (serial_linux_test.cpp).
constexpr uint32_t kClassicRates[] = {110,  300,   600,   1200,  2400,  4800,
                                      9600, 19200, 38400, 57600, 115200};

// The device opened at 9600 bit/s, 8 data bits, no parity, one stop bit, without communication
// time-outs.
class SerialTest : public test::SerialDeviceTest {
  protected:
    void SetUp() override {
        SerialDeviceTest::SetUp();
        if (HasFatalFailure()) return;
        device_ = Open();
        ASSERT_NE(device_, nullptr) << pair_->Name();
        ASSERT_TRUE(platform::SetSerialTimeouts(device_, platform::SerialTimeouts{}));
        ASSERT_TRUE(SetLine(device_, 9600, 8, platform::kNoParity, platform::kOneStopBit));
    }

    void TearDown() override {
        if (device_ != nullptr) platform::CloseSerial(device_);
        SerialDeviceTest::TearDown();
    }

    // Reads `count` bytes, completed at once or through the read event.
    std::string Read(uint32_t count) {
        std::string bytes(count, '\0');
        IoStatus status = platform::StartRead(device_, bytes.data(), count);
        if (status == IoStatus::Failed) return "<read failed>";
        if (status == IoStatus::Pending &&
            platform::WaitForOne(readEvent_.Get(), kLong) != kWaitSignalled) {
            platform::CancelRead(device_);
            return "<read timed out>";
        }
        return bytes;
    }

    bool Write(const std::string& bytes) {
        IoStatus status =
            platform::StartWrite(device_, bytes.data(), static_cast<uint32_t>(bytes.size()));
        const platform::SteadyClock::time_point start = platform::SteadyClock::now();
        while (status == IoStatus::Pending &&
               platform::SteadyClock::now() - start < std::chrono::milliseconds(kLong)) {
            uint64_t taken = 0;
            uint32_t recheckMs = 0;
            status = platform::ContinueWrite(device_, &taken, &recheckMs);
            if (status == IoStatus::Pending) platform::WaitForOne(writeEvent_.Get(), recheckMs);
        }
        return status == IoStatus::Completed;
    }

    platform::SerialDevice* device_ = nullptr;
};

std::string Bytes(const unsigned char* data, size_t count) {
    return std::string(reinterpret_cast<const char*>(data), count);
}

// Bytes already received: the read may complete at once (Linux does) or go through its event
// (Wine does); completed at once, its event is set all the same.
TEST_F(SerialTest, ReadOfBytesAlreadyInNeedsNoMore) {
    ASSERT_TRUE(pair_->Send("xyz"));
    EXPECT_EQ(Read(1), "x");
    platform::Sleep(kSettle);  // the rest of the same write has landed too

    unsigned char buffer[2] = {};
    IoStatus status = platform::StartRead(device_, buffer, 2);
    ASSERT_NE(status, IoStatus::Failed);
    EXPECT_EQ(platform::WaitForOne(readEvent_.Get(), status == IoStatus::Completed ? 0 : kLong),
              kWaitSignalled);
    EXPECT_EQ(Bytes(buffer, 2), "yz");
}

// A stream of short frames read as a length byte and a body, the way the server reads: every
// byte comes out once and in order, whether it was in before its read or came while the read
// waited, and whether it arrived with many others or alone.
TEST_F(SerialTest, ShortReadsOfAStreamGetEveryByteOnceInOrder) {
    std::string frames;
    for (int i = 0; i < 1000; ++i) {
        frames += {'\x02', static_cast<char>(i), static_cast<char>(i >> 8)};
    }
    const std::string expected = frames + frames.substr(frames.size() - 3, 1);
    std::string got;
    std::thread sender([&] {
        ASSERT_TRUE(pair_->Send(frames.substr(0, 1500)));  // many frames at once
        platform::Sleep(50);                               // the reads catch up and wait
        for (size_t at = 1500; at < frames.size(); at += 300) {
            ASSERT_TRUE(pair_->Send(frames.substr(at, 300)));
        }
        platform::Sleep(50);
        ASSERT_TRUE(pair_->Send(frames.substr(frames.size() - 3, 1)));  // a length byte alone
    });
    while (got.size() < expected.size()) {
        const std::string length = Read(1);
        got += length;
        if (length != "\x02" || got.size() == expected.size()) break;
        got += Read(2);
    }
    sender.join();
    EXPECT_EQ(got, expected);
}

TEST_F(SerialTest, ReadCompletesThroughItsEventOnlyWhenAllBytesAreIn) {
    unsigned char buffer[8];
    std::memset(buffer, 0xEE, sizeof(buffer));
    ASSERT_TRUE(platform::SetEvent(readEvent_.Get()));  // as an earlier read leaves it
    ASSERT_EQ(platform::StartRead(device_, buffer, 5), IoStatus::Pending);
    EXPECT_EQ(platform::WaitForOne(readEvent_.Get(), 0), kWaitTimeout)
        << "reset when the read starts";

    ASSERT_TRUE(pair_->Send("ab"));
    EXPECT_EQ(platform::WaitForOne(readEvent_.Get(), kSettle), kWaitTimeout) << "2 of 5 bytes in";
    ASSERT_TRUE(pair_->Send("cde"));
    ASSERT_EQ(platform::WaitForOne(readEvent_.Get(), kLong), kWaitSignalled);
    EXPECT_EQ(Bytes(buffer, 5), "abcde");
    EXPECT_EQ(buffer[5], 0xEE);
}

TEST_F(SerialTest, CancelledReadNeverTouchesItsBufferAgain) {
    unsigned char buffer[4];
    std::memset(buffer, 0xEE, sizeof(buffer));
    ASSERT_EQ(platform::StartRead(device_, buffer, 4), IoStatus::Pending);
    ASSERT_TRUE(platform::CancelRead(device_));
    ASSERT_TRUE(pair_->Send("cdef"));
    platform::Sleep(kSettle);
    EXPECT_EQ(Bytes(buffer, 4), std::string(4, '\xEE'));
    EXPECT_EQ(Read(4), "cdef") << "bytes that came after the cancel wait for the next read";

    // Cancelled part-way: what it had taken may be in the buffer, nothing arrives after.
    ASSERT_EQ(platform::StartRead(device_, buffer, 4), IoStatus::Pending);
    ASSERT_TRUE(pair_->Send("gh"));
    platform::Sleep(kSettle);
    ASSERT_TRUE(platform::CancelRead(device_));
    std::string atCancel = Bytes(buffer, 4);
    ASSERT_TRUE(pair_->Send("ijkl"));
    platform::Sleep(kSettle);
    EXPECT_EQ(Bytes(buffer, 4), atCancel);
}

TEST_F(SerialTest, ClosingAbandonsTheReadUnderWay) {
    unsigned char buffer[4];
    std::memset(buffer, 0xEE, sizeof(buffer));
    ASSERT_EQ(platform::StartRead(device_, buffer, 4), IoStatus::Pending);
    platform::CloseSerial(device_);
    device_ = nullptr;
    ASSERT_TRUE(pair_->Send("mnop"));
    platform::Sleep(kSettle);
    EXPECT_EQ(Bytes(buffer, 4), std::string(4, '\xEE'));
}

TEST_F(SerialTest, PurgeDiscardsWhatWasReceivedAndAbandonsTheRead) {
    ASSERT_TRUE(pair_->Send("abc"));
    EXPECT_EQ(Read(1), "a");
    platform::Sleep(kSettle);  // "bc" is waiting in the driver
    ASSERT_TRUE(platform::PurgeReceive(device_));
    ASSERT_TRUE(pair_->Send("z"));
    EXPECT_EQ(Read(1), "z");

    unsigned char buffer[4];
    std::memset(buffer, 0xEE, sizeof(buffer));
    ASSERT_EQ(platform::StartRead(device_, buffer, 4), IoStatus::Pending);
    ASSERT_TRUE(platform::PurgeReceive(device_));
    ASSERT_TRUE(pair_->Send("wxyz"));
    platform::Sleep(kSettle);
    EXPECT_EQ(Bytes(buffer, 4), std::string(4, '\xEE'));
}

TEST_F(SerialTest, WriteReachesTheOtherEndAndSetsItsEvent) {
    pair_->Drain();
    ASSERT_TRUE(Write("hello"));
    EXPECT_EQ(platform::WaitForOne(writeEvent_.Get(), kLong), kWaitSignalled);
    EXPECT_EQ(pair_->Receive(5, kLong), "hello");
}

TEST_F(SerialTest, LargeWriteGoesOutWhole) {
    // Far more than a pseudo-terminal buffers (some 12 KiB), so the write has to wait for room
    // while the other end reads.
    std::string block(100000, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 251);
    ASSERT_TRUE(SetLine(device_, 256000, 8, platform::kNoParity, platform::kOneStopBit));
    pair_->Drain();
    std::string received;
    std::thread reader([&] { received = pair_->Receive(block.size(), 60000); });
    EXPECT_TRUE(Write(block));
    reader.join();
    EXPECT_EQ(received.size(), block.size());
    EXPECT_TRUE(received == block);
}

// A device that takes no output (its input is never drained, or flow control holds the line
// off): the write stays pending, and the count of bytes the device took stops growing; given up,
// the rest is cancelled; reads go on, and once
// the device takes output again the next write goes out whole.
TEST_F(SerialTest, WriteThatTheDeviceDoesNotTakeGivesUpAndTheNextOneGoesOut) {
    ASSERT_TRUE(SetLine(device_, 115200, 8, platform::kNoParity, platform::kOneStopBit));
    pair_->Drain();
    ASSERT_TRUE(pair_->HoldOutput(true));
    // Far more than the line's buffers hold, so that the write has to wait for room.
    const std::string block(256 * 1024, 'b');
    ASSERT_EQ(platform::StartWrite(device_, block.data(), static_cast<uint32_t>(block.size())),
              IoStatus::Pending);
    // Once the line's buffers are full, the device takes nothing more: the count of bytes taken
    // stops growing. Then the write is given up.
    uint64_t taken = 0;
    uint64_t lastTaken = 0;
    uint32_t recheckMs = 0;
    for (int look = 0; look < 5; ++look) {
        platform::Sleep(100);
        lastTaken = taken;
        ASSERT_EQ(platform::ContinueWrite(device_, &taken, &recheckMs), IoStatus::Pending);
    }
    EXPECT_EQ(taken, lastTaken) << "the device still takes output";
    EXPECT_LT(taken, block.size());
    platform::AbandonWrite(device_);

    ASSERT_TRUE(pair_->Send("r"));
    EXPECT_EQ(Read(1), "r");

    ASSERT_TRUE(pair_->HoldOutput(false));
    EXPECT_LT(pair_->Receive(block.size(), 2000).size(), block.size())
        << "the cancelled rest of the write went out all the same";
    pair_->Drain();
    ASSERT_TRUE(Write("after"));
    EXPECT_EQ(pair_->Receive(5, kLong), "after");
}

TEST_F(SerialTest, EveryByteValuePassesUnchangedBothWays) {
    std::string all(256, '\0');
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<char>(i);
    ASSERT_TRUE(SetLine(device_, 115200, 8, platform::kNoParity, platform::kOneStopBit));
    pair_->Drain();

    ASSERT_TRUE(pair_->Send(all));
    EXPECT_EQ(Read(256), all);
    ASSERT_TRUE(Write(all));
    EXPECT_EQ(pair_->Receive(256, kLong), all);
}

// The classic rates the server accepts, with one and with two stop bits. (A pseudo-terminal keeps 8
// data bits and no parity whatever is asked, so those are not varied here.) Writing a state back as
// it was read changes nothing.
TEST_F(SerialTest, LineStateRoundTripsAtTheClassicServerRates) {
    const uint8_t stopBitsKinds[] = {2, platform::kOneStopBit};
    for (uint32_t rate : kClassicRates) {
        for (uint8_t stopBits : stopBitsKinds) {
            SCOPED_TRACE(testing::Message() << rate << " bit/s, stop bits " << int{stopBits});
            ASSERT_TRUE(SetLine(device_, rate, 8, platform::kNoParity, stopBits));
            platform::LineState state, again;
            ASSERT_TRUE(platform::GetLineState(device_, &state));
            EXPECT_EQ(state.baudRate, rate);
            EXPECT_EQ(state.byteSize, 8);
            EXPECT_EQ(state.parity, platform::kNoParity);
            EXPECT_EQ(state.stopBits, stopBits);

            ASSERT_TRUE(platform::SetLineState(device_, state));
            ASSERT_TRUE(platform::GetLineState(device_, &again));
            EXPECT_EQ(std::memcmp(state.native, again.native, sizeof(state.native)), 0);
        }
    }
}

TEST_F(SerialTest, TimeoutsAreKeptAsSet) {
    const platform::SerialTimeouts set = {1, 2, 3, 4, 5};
    ASSERT_TRUE(platform::SetSerialTimeouts(device_, set));
    platform::SerialTimeouts got = {};
    ASSERT_TRUE(platform::GetSerialTimeouts(device_, &got));
    EXPECT_EQ(std::memcmp(&got, &set, sizeof(set)), 0);
}

TEST(SerialRefusal, WhatIsNotASerialDeviceIsRefusedAndLeftAlone) {
    const platform::UniqueHandle readEvent(platform::CreateEventObject(nullptr));
    const platform::UniqueHandle writeEvent(platform::CreateEventObject(nullptr));
    ASSERT_NE(readEvent, nullptr);
    ASSERT_NE(writeEvent, nullptr);

    namespace fs = std::filesystem;
    fs::path folder = fs::temp_directory_path() /
                      ("quorvel-serial-" + std::to_string(platform::MonotonicMicroseconds()));
    ASSERT_TRUE(fs::create_directories(folder));
    fs::path file = folder / "not-a-port";
    const std::string content = "frames\r\n\x01\x02";
    std::ofstream(file, std::ios::binary) << content;
    fs::file_time_type written = fs::last_write_time(file);

    const fs::path names[] = {file, folder, folder / "missing"};
    for (const fs::path& name : names) {
        SCOPED_TRACE(name.string());
        platform::SerialDevice* device =
            platform::OpenSerial(name.string().c_str(), readEvent.Get(), writeEvent.Get());
        EXPECT_EQ(device, nullptr);
        if (device != nullptr) platform::CloseSerial(device);
    }
    EXPECT_EQ(platform::OpenSerial("", readEvent.Get(), writeEvent.Get()), nullptr);

    std::ifstream in(file, std::ios::binary);
    std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    EXPECT_EQ(after, content);
    EXPECT_TRUE(fs::last_write_time(file) == written);
    fs::remove_all(folder);

    // The state of a port that is not open cannot be read.
    platform::LineState state;
    EXPECT_FALSE(platform::GetLineState(nullptr, &state));
}

}  // namespace
