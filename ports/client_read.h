#pragma once
// Reading for a client: the one place that knows both a client's queue and its port. The path of
// a frame: the device → SerialPort::Poll, which cuts it out of the byte stream → SerialPort::FanOut
// → Client::Enqueue of every client of the port → ReadForClient → the Read remote function.

#include "ports/client.h"
#include "ports/packet.h"

// The client's next packet: from its queue, or else the frame that its port completes within
// `timeout` seconds (SerialPort::Poll, which never waits longer). Null when there is none, and
// always for a free client. The caller receives one reference and must Release the packet.
Packet* ReadForClient(Client& client, float timeout);
