// A program outside the tree, built against the installed library through its CMake package
// (find_package(quorvel CONFIG), target quorvel::client): connects to PORT in frames mode, writes
// 02 10 20, waits for one frame and disconnects. Prints the frame; exit status 0 when all of it
// worked. Built as C++17, as C++20 and with the compiler's default: the bytes go out as a
// std::vector through quorvel::ByteView (std::span where there is one), and the frame's bytes and
// payload come back through it.
#include <cstdio>
#include <exception>
#include <optional>
#include <quorvel.hpp>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer PORT\n");
        return 2;
    }
    try {
        quorvel::Connection connection;
        std::optional<quorvel::Frame> frame;
        {
            quorvel::Port port = connection.Connect(argv[1], 9600, quorvel::Framing::Frames);
            if (port.Mode() != quorvel::Framing::Frames) {
                std::fprintf(stderr, "consumer: connected in another framing mode\n");
                return 1;
            }
            const std::vector<unsigned char> bytes = {0x02, 0x10, 0x20};
            port.Write(bytes);
            for (int attempt = 0; attempt < 20 && !frame; ++attempt) frame = port.Read(0.5f);
        }  // disconnects
        if (!frame) {
            std::fprintf(stderr, "consumer: no frame in 10 s\n");
            return 1;
        }
        const quorvel::ByteView bytes = frame->Bytes();
        if (bytes.size() != frame->length || bytes[0] != frame->length ||
            frame->Payload().size() != (frame->length >= 2 ? frame->length - 2 : 0)) {
            std::fprintf(stderr, "consumer: the frame's views disagree\n");
            return 1;
        }
        std::printf("frame length %u type %02X\n", static_cast<unsigned>(bytes.size()),
                    frame->Type());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "consumer: %s\n", error.what());
        return 1;
    }
}
