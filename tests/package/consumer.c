/* A program outside the tree, built against the installed library with
   `pkg-config --cflags --libs quorvel-client`: connects to PORT, writes 02 10 20, waits for one
   frame and disconnects. Prints the frame; exit status 0 when all of it worked. */
#include <quorvel.h>
#include <stdio.h>

static int Failed(const char* what, quorvel_error error) {
    fprintf(stderr, "consumer: %s: %s\n", what, quorvel_error_text(error));
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: consumer PORT\n");
        return 2;
    }
    quorvel_client* client = NULL;
    quorvel_error error = quorvel_open(&client);
    if (error != QUORVEL_OK) return Failed("open", error);
    int32_t handle = -1;
    error = quorvel_connect(client, argv[1], 9600, &handle);
    if (error != QUORVEL_OK) return Failed("connect", error);
    const unsigned char data[] = {0x02, 0x10, 0x20};
    error = quorvel_write(client, handle, data, sizeof data);
    if (error != QUORVEL_OK) return Failed("write", error);
    unsigned char frame[QUORVEL_MAX_FRAME];
    size_t length = 0;
    int received = 0;
    for (int attempt = 0; attempt < 20 && received == 0; ++attempt) {
        error = quorvel_read(client, handle, 0.5f, frame, sizeof frame, &length, &received);
        if (error != QUORVEL_OK) return Failed("read", error);
    }
    if (received == 0) {
        fprintf(stderr, "consumer: no frame in 10 s\n");
        return 1;
    }
    printf("frame length %u type %02X\n", (unsigned)length, length >= 2 ? frame[1] : 0u);
    error = quorvel_disconnect(client, handle);
    if (error != QUORVEL_OK) return Failed("disconnect", error);
    quorvel_close(client);
    return 0;
}
