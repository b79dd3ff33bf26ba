#pragma once
// Reading for a client: the one place that knows both a client's queue and its port. The path of
// a frame: the device → SerialPort::Poll, which cuts it out of the byte stream → SerialPort::FanOut
// → Client::Enqueue of every client of the port → ReadForClient → the Read remote function.

#include <chrono>

#include "ports/client.h"
#include "ports/packet.h"

// The client's next packet: from its queue, or else the frame that its port completes within
// `timeout` (SerialPort::Poll, which never waits longer). Empty when there is none, and always
// for a free client.
PacketRef ReadForClient(Client& client, std::chrono::milliseconds timeout);
