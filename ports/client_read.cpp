#include "ports/client_read.h"

#include "ports/serial_port.h"

Packet* ReadForClient(Client& client, float timeout) {
    if (Packet* packet = client.Dequeue()) return packet;
    SerialPort* port = client.GetPort();
    if (port == nullptr || !port->Poll(timeout)) return nullptr;
    // The queue was empty, so this is the frame the poll just handed to every client.
    return client.Dequeue();
}
