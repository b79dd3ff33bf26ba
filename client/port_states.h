#pragma once
// What this client last learned of each handle's port (quorvel_port_state): the server's answer
// to PortState, and the handle's notice word as it was when the answer was asked. The server
// adds 1 to the word whenever the answer would change (the device goes or returns, the rate
// changes), so an answer stands for as long as the word has not moved: quorvel_port_state, and a
// read that finds nothing, ask the server again only then (or when nothing is known yet). The
// word is only a hint (any process of the user may write it): a word that moves costs a call,
// and the answer is always the server's.
//
// A read that finds no frame makes one relaxed load of the word and compares it with the answer
// kept in one word of this process (Check). Against an older server, which refuses PortState
// (status 3) or has no notice words, a port is present, at the rate its handle connected with.

#include <atomic>
#include <cstdint>
#include <cstring>

#include "client/handle_table.h"
#include "client/requests.h"
#include "platform/thread_safety.h"
#include "quorvel.h"
#include "wire/frames_block.h"

namespace client {

// A handle's notice word in the server's shared memory (RingControl::notices of its lane, or
// FramesBlock::notices); empty where the server has none.
class NoticeWord {
  public:
    NoticeWord() = default;
    explicit NoticeWord(uint32_t* shared) : word(shared) {}
    explicit operator bool() const { return word != nullptr; }
    uint32_t Load() const { return lib::SharedWord(*word).load(std::memory_order_relaxed); }

  private:
    uint32_t* word = nullptr;
};

class PortStates {
  public:
    // The connection `connection` has just been made at `baudRate`: nothing is known of its
    // port yet.
    void Connected(const HandleTable::Connection& connection, int32_t baudRate) {
        Entry& entry = entries[connection.handle];
        platform::MutexLock lock(entry.lock);
        entry.connection = connection.generation;
        entry.baudRate = baudRate;
        entry.known = false;
        entry.fast.store(kUnknown, std::memory_order_release);
    }

    // The look of a read that found nothing: QUORVEL_OK while the answer kept says the device
    // is there and `word` has not moved since, QUORVEL_ERROR_DEVICE_GONE while it says gone;
    // once the word has moved (or nothing is known), what the server answers now (`ask`, see
    // State). `*noticed` (when not null) is set to the word as it was looked at.
    template <typename Ask>
    quorvel_error Check(const HandleTable::Connection& connection, NoticeWord word, Ask ask,
                        uint32_t* noticed = nullptr) {
        if (!word) return QUORVEL_OK;  // an older server: its ports never change so
        const uint64_t kept = entries[connection.handle].fast.load(std::memory_order_acquire);
        const uint32_t now = word.Load();
        if (noticed != nullptr) *noticed = now;
        if (kept == Fast(now, true)) return QUORVEL_OK;
        if (kept == Fast(now, false)) return QUORVEL_ERROR_DEVICE_GONE;
        quorvel_port_info info{};
        if (const quorvel_error error = State(connection, word, ask, &info); error != QUORVEL_OK) {
            return error;
        }
        return info.present != 0 ? QUORVEL_OK : QUORVEL_ERROR_DEVICE_GONE;
    }

    // The state of the port of `connection` into `*info`: the answer kept while `word` has not
    // moved, else what `ask(request)` (a call of the PortStateRequest with the connection)
    // brings. Without a word every look asks, as nothing would say that the answer is old. No
    // lock is held during the call: a caller may hold a use of the connection (see HandleTable).
    template <typename Ask>
    quorvel_error State(const HandleTable::Connection& connection, NoticeWord word, Ask ask,
                        quorvel_port_info* info) {
        Entry& entry = entries[connection.handle];
        // Loaded before the server is asked: a change after that moves the word again, and an
        // answer is never older than the word it is kept with.
        const uint32_t now = word ? word.Load() : 0;
        bool connectedHere = false;
        int32_t baudRate = 0;
        {
            platform::MutexLock lock(entry.lock);
            connectedHere = entry.connection == connection.generation;
            if (connectedHere && entry.known && (entry.older || (word && entry.notices == now))) {
                *info = entry.info;
                return QUORVEL_OK;
            }
            baudRate = entry.baudRate;
        }
        PortStateRequest request(connection.handle);
        const quorvel_error error = ask(request);
        bool older = false;
        if (error == QUORVEL_ERROR_REFUSED && !request.answered && connectedHere) {
            // A server that does not know the function: the port is as it was connected.
            *info = quorvel_port_info{};
            info->present = 1;
            info->baud_rate = baudRate;
            older = true;
        } else if (error != QUORVEL_OK) {
            return error;
        } else {
            *info = Info(request.args);
        }
        platform::MutexLock lock(entry.lock);
        // Kept for the connection this client made (not one under the number made by another
        // client object), unless another connection has been made since.
        if (entry.connection != connection.generation || !connectedHere) return QUORVEL_OK;
        entry.info = *info;
        entry.older = older;
        entry.known = true;
        entry.notices = now;
        if (word) entry.fast.store(Fast(now, info->present != 0), std::memory_order_release);
        return QUORVEL_OK;
    }

  private:
    static constexpr uint64_t kUnknown = 0;
    // The answer kept as the reads look at it: the word it was asked at and whether the device
    // was there.
    static constexpr uint64_t Fast(uint32_t notices, bool present) {
        return uint64_t{1} << 63 | (present ? uint64_t{1} << 32 : 0) | notices;
    }

    static quorvel_port_info Info(const PortStateArgs& args) {
        quorvel_port_info info{};
        info.present = args.device == static_cast<uint32_t>(DeviceState::Present) ? 1 : 0;
        info.baud_rate = args.baudRate;
        info.changes = args.notices;
        info.losses = args.losses;
        static_assert(sizeof info.reason == sizeof args.reason);
        std::memcpy(info.reason, args.reason, sizeof info.reason);
        return info;
    }

    struct Entry {
        platform::Mutex lock;
        // The connection this client made under the number last (HandleTable's generation),
        // and its rate.
        uint64_t connection QUORVEL_GUARDED_BY(lock) = 0;
        int32_t baudRate QUORVEL_GUARDED_BY(lock) = 0;
        // An answer is kept for that connection; `notices` is the word it was asked at.
        bool known QUORVEL_GUARDED_BY(lock) = false;
        bool older QUORVEL_GUARDED_BY(lock) = false;  // the server has no PortState
        uint32_t notices QUORVEL_GUARDED_BY(lock) = 0;
        quorvel_port_info info QUORVEL_GUARDED_BY(lock){};
        // For the reads' look without the lock: Fast() of the answer kept, kUnknown when none.
        std::atomic<uint64_t> fast{kUnknown};
    };

    Entry entries[QUORVEL_MAX_HANDLES];
};

}  // namespace client
