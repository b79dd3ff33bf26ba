// A program outside the tree, built against the installed library through its CMake package
// (find_package(quorvel CONFIG), target quorvel::client): connects to PORT, writes 02 10 20,
// waits for one frame and disconnects. Prints the frame; exit status 0 when all of it worked.
#include <cstdio>
#include <exception>
#include <optional>
#include <quorvel.hpp>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer PORT\n");
        return 2;
    }
    try {
        quorvel::Connection connection;
        std::optional<quorvel::Frame> frame;
        {
            quorvel::Port port = connection.Connect(argv[1], 9600);
            port.Write({0x02, 0x10, 0x20});
            for (int attempt = 0; attempt < 20 && !frame; ++attempt) frame = port.Read(0.5f);
        }  // disconnects
        if (!frame) {
            std::fprintf(stderr, "consumer: no frame in 10 s\n");
            return 1;
        }
        std::printf("frame length %u type %02X\n", static_cast<unsigned>(frame->length),
                    frame->Type());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "consumer: %s\n", error.what());
        return 1;
    }
}
