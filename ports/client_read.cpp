#include "ports/client_read.h"

#include "ports/serial_port.h"

PacketRef ReadForClient(Client& client, std::chrono::milliseconds timeout) {
    if (PacketRef packet = client.Dequeue()) return packet;
    SerialPort* port = client.GetPort();
    if (port == nullptr || !port->Poll(timeout)) return PacketRef();
    // The queue was empty, so this is the frame the poll just handed to every client.
    return client.Dequeue();
}
