/* The client library's header as a C program sees it, linked against the shared library: the
   header compiles as C, and the exported functions answer without a server being needed. */

#include <stdio.h>
#include <string.h>

#include "quorvel.h"

/* Calls the exported functions from C with arguments that must be refused, mostly a null client,
   and checks the error codes, the fixed texts and what is left in the result variables. Expect
   adds each miss to one counter and goes on, so a single run shows them all. The exit code comes
   from that counter at the end. */
static int failures = 0;

static void Expect(int condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "failed: %s\n", what);
        ++failures;
    }
}

int main(void) {
    /* Starts at -1 so that a refused connect that wrote a handle would show. */
    int32_t handle = -1;
    unsigned char frame[QUORVEL_MAX_FRAME];
    size_t length = 0;
    int received = 0;

    Expect(strcmp(quorvel_error_text(QUORVEL_OK), "success") == 0, "text of QUORVEL_OK");
    Expect(strcmp(quorvel_error_text(QUORVEL_ERROR_SERVER_GONE),
                  "the server stopped (during the call, or since the handle was connected)") == 0,
           "text of QUORVEL_ERROR_SERVER_GONE");
    Expect(quorvel_open(NULL) == QUORVEL_ERROR_INVALID_ARGUMENT, "open without a result");
    Expect(quorvel_connect(NULL, "COM1", 9600, &handle) == QUORVEL_ERROR_INVALID_ARGUMENT,
           "connect without a client");
    Expect(handle == -1, "handle untouched");
    {
        quorvel_connect_failure why;
        /* The fill leaves no zero byte in the text, so memchr below finds an end only if the call
           wrote one, even though it was refused. */
        memset(&why, 0x55, sizeof why);
        Expect(quorvel_connect_why(NULL, "COM1", 9600, &handle, &why) ==
                   QUORVEL_ERROR_INVALID_ARGUMENT,
               "connect_why without a client");
        Expect(why.reason == QUORVEL_REASON_UNKNOWN && memchr(why.text, '\0', sizeof why.text),
               "connect_why says nothing of a server it did not ask");
        Expect(strcmp(quorvel_reason_text(QUORVEL_REASON_BUSY),
                      "in use by another program, which holds the device") == 0,
               "text of QUORVEL_REASON_BUSY");
        Expect(quorvel_reason_text(-7) != NULL, "text of an unknown reason");
    }
    {
        /* The first member carries the structure's own size; the values are positional, so they
           follow the order of the header's members. */
        quorvel_connect_options options = {sizeof options, QUORVEL_FRAMING_LINES, 0, 0};
        quorvel_connect_failure why;
        memset(&why, 0x55, sizeof why);
        Expect(quorvel_connect_with(NULL, "COM1", 9600, &options, &handle, &why) ==
                   QUORVEL_ERROR_INVALID_ARGUMENT,
               "connect_with without a client");
        Expect(why.reason == QUORVEL_REASON_UNKNOWN && memchr(why.text, '\0', sizeof why.text),
               "connect_with says nothing of a server it did not ask");
    }
    Expect(quorvel_read(NULL, 0, 0.0f, frame, sizeof frame, &length, &received) ==
               QUORVEL_ERROR_INVALID_ARGUMENT,
           "read without a client");
    /* Either answer passes, as a server may or may not be running during the test; any other value
       fails. */
    Expect(quorvel_server_running() == 0 || quorvel_server_running() == 1, "server_running");
    /* Has no result to check: the test passes this point if closing a null client returns. */
    quorvel_close(NULL);
    if (failures == 0) printf("C interface fine\n");
    return failures == 0 ? 0 : 1;
}
