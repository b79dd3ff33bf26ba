#pragma once
/*
 * Quorvel client library: lets a program use the serial ports that a running Quorvel server
 * shares between processes.
 *
 * A program opens one quorvel_client (the way to the server), connects to a port by name and
 * rate and gets a client handle (0 to 7) for it, then writes, reads frames, writes framed blocks
 * and probes the device through that handle, and disconnects when done. Several handles, to the
 * same or to different ports, can be held at once.
 *
 * Received data arrives as frames: byte 0 is the frame's total length (1 to 255), byte 1 its
 * type. Frames of the types 0x0D, 0x21, 0x22 and 0x39 are all delivered, in order; of the other
 * types together a handle's queue keeps one frame, the newest: a newer frame of any of those
 * types replaces it.
 *
 * Every function returns QUORVEL_OK or an error; quorvel_error_text() describes each error in
 * one line. A quorvel_client may be used from several threads: its calls are made one at a time,
 * but a read that sleeps waiting for a frame holds up no other thread's call. A call waits as
 * long as the server needs for it (a probe for up to its time-out), and
 * ends with QUORVEL_ERROR_SERVER_GONE within about a second when the server stops meanwhile; the
 * next call then finds a newly started server by itself. Between calls, an open quorvel_client
 * checks once a second (on a thread of its own) that its server still runs, and lets go
 * of one that has stopped, so that a new server can start while the client sits idle.
 *
 * Lanes: where the server offers them, each connection takes a lane of its own, a private call
 * area and ring of received frames in the server (see quorvel_has_lane). Its calls then hold up
 * no other connection's, even when its process stops or dies in the middle of one, and its
 * reads take the frames from the ring without a call. A connection of a process that dies is
 * disconnected by the server. Where no lane is free (a server has 16), with an older server, or
 * with QUORVEL_LANES=0 in the environment (read as the client attaches to a server), the
 * connection uses the server's shared call block, as clients always did.
 *
 * A handle belongs to the server that gave it out. Once the quorvel_client has let go of that
 * server, every call with the handle ends with QUORVEL_ERROR_SERVER_GONE and reaches no server,
 * also when a new server runs (where the same number may well be another program's handle):
 * connect again for a handle of the new server. The same holds in a child process made by
 * fork(): it lets go of everything of the server at once, so the handles it inherited are
 * refused there; a quorvel_client it uses (inherited or new) attaches to the server afresh.
 *
 * Handles and threads: the server gives a freed handle number to the next connect at once, so
 * a call under way with a handle that another thread disconnects (and perhaps connects again
 * under the same number) could reach the next connection. It never does: a call with a handle
 * belongs to the connection the handle stood for when the call began. A read asleep waiting for
 * a frame wakes at the disconnect and ends with QUORVEL_ERROR_DISCONNECTED. A call already in its
 * exchange with the server (or queued behind another thread's call for it) completes on the old
 * connection, and the disconnect waits for it (at most as long as that call takes: a write until
 * its bytes are out, a probe its time-out); any later step of a call begun on the old connection
 * ends with QUORVEL_ERROR_DISCONNECTED without reaching the server. A call made with the number
 * after quorvel_disconnect has returned is a call with whatever the number stands for then, as with
 * any reused number (file descriptors too): keep a handle's number only while it is connected.
 *
 * Time-outs are in seconds. A read with a time-out sleeps in the calling process until a frame
 * is queued for its handle, and holds up nobody meanwhile. (Against an older server, without
 * frames signals, the server itself waits for the read, serving nobody else meanwhile.) While
 * the server waits for a port on behalf of a probe, it serves nobody else, so keep probe
 * time-outs short. A write sleeps in the calling process, as a read does, until its bytes have
 gone out.
 */

#include <stddef.h>
#include <stdint.h>

#include "quorvel_client_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The way to the server; opaque. */
typedef struct quorvel_client quorvel_client;

typedef enum quorvel_error {
    QUORVEL_OK = 0,
    /* An argument was refused before anything was sent: a null pointer, a port name that is
       empty or longer than QUORVEL_MAX_PORT_NAME, a handle outside 0 to 7, a count or length
       too large, a time-out that is negative, not finite or above QUORVEL_MAX_TIMEOUT. */
    QUORVEL_ERROR_INVALID_ARGUMENT = 1,
    /* No server of this user is running (its text says how to start one, and names the users
       whose servers run, which serve only their own users). */
    QUORVEL_ERROR_NO_SERVER = 2,
    /* The server stopped before it answered the call, or the handle belongs to a server that
       this client has let go of (see above). */
    QUORVEL_ERROR_SERVER_GONE = 3,
    /* The server refused the call, for instance for a handle that is not connected. */
    QUORVEL_ERROR_REFUSED = 4,
    /* The server could not connect to the port: it cannot be opened, the rate is not one of
       the accepted ones, or all 8 client handles are in use. quorvel_connect_why says why. */
    QUORVEL_ERROR_CONNECT_FAILED = 5,
    /* The server answered without completing the operation. */
    QUORVEL_ERROR_NOT_DONE = 6,
    /* The server's call block or answer is not what this library expects. */
    QUORVEL_ERROR_PROTOCOL = 7,
    /* A system object (named mutex, event or shared memory) could not be made or used. */
    QUORVEL_ERROR_SYSTEM = 8,
    /* The server runs, but its statistics segment (or the record naming its generation) was cut
       short or overwritten by another process: the server keeps serving, and publishes
       statistics again once restarted. */
    QUORVEL_ERROR_STATISTICS_UNAVAILABLE = 9,
    /* Another thread disconnected the handle while this call with it was under way (see
       "Handles and threads" above); nothing was read, written or asked under the handle. */
    QUORVEL_ERROR_DISCONNECTED = 10,
    /* The handle's port has lost its device (unplugged, or its driver or link went away): reads
       find nothing and writes are not sent until it returns under the same name, when the server
       opens it again at its rate and the handle goes on as before (see quorvel_port_state). */
    QUORVEL_ERROR_DEVICE_GONE = 11
} quorvel_error;

/* Why a connect failed (quorvel_connect_failure.reason). */
typedef enum quorvel_reason {
    QUORVEL_REASON_NONE = 0,              /* connected */
    QUORVEL_REASON_NO_SUCH_DEVICE = 1,    /* nothing of that name exists */
    QUORVEL_REASON_PERMISSION_DENIED = 2, /* the server's user may not open the device */
    QUORVEL_REASON_BUSY = 3,              /* another program holds the device */
    QUORVEL_REASON_NOT_A_TERMINAL = 4,    /* the name is no serial device */
    QUORVEL_REASON_BAD_RATE = 5,          /* the rate is not one of the 15 accepted ones */
    QUORVEL_REASON_NO_FREE_HANDLE = 6,    /* all 8 client handles are in use */
    QUORVEL_REASON_PORT_TABLE_FULL = 7,   /* 8 other ports are open */
    QUORVEL_REASON_BAD_NAME = 8,          /* the name is empty or too long */
    QUORVEL_REASON_DEVICE_GONE = 9,       /* the port's device has gone and not returned */
    QUORVEL_REASON_SYSTEM_ERROR = 10,     /* the system refused for another reason */
    QUORVEL_REASON_FRAMING_MISMATCH = 11, /* the port is open in another framing mode */
    QUORVEL_REASON_BAD_FRAMING = 12,      /* the framing mode or options are not known */
    QUORVEL_REASON_RATE_PINNED = 13,      /* the configuration pins the port at another rate */
    /* The server is of an older version and does not say why. */
    QUORVEL_REASON_UNKNOWN = 255
} quorvel_reason;

#define QUORVEL_REASON_TEXT_SIZE 192 /* bytes of a reason's text, NUL included */

/* Why a connect failed, as quorvel_connect_why fills it in. */
typedef struct quorvel_connect_failure {
    int32_t reason;                      /* a quorvel_reason */
    int32_t system_error;                /* the system's error number of the open (errno on Linux,
                                            GetLastError on Windows), 0 when none applies */
    char text[QUORVEL_REASON_TEXT_SIZE]; /* one line: what happened and what to do; "" when
                                            connected */
} quorvel_connect_failure;

/* How a connected handle's port stands, as quorvel_port_state fills it in. */
typedef struct quorvel_port_info {
    int32_t present;   /* 1 while the device is there, 0 while it has gone */
    int32_t baud_rate; /* the port's current rate (another client's connect or a probe changes
                          it for every client of the port) */
    uint32_t changes;  /* goes up by at least 1 whenever the device goes or returns or the rate
                          changes */
    uint32_t losses;   /* times the device went away since the handle connected */
    char reason[QUORVEL_REASON_TEXT_SIZE]; /* while gone: why, in the system's words */
} quorvel_port_info;

#define QUORVEL_MAX_PORT_NAME 63    /* characters of a port name */
#define QUORVEL_MAX_HANDLES 8       /* client handles are 0 to QUORVEL_MAX_HANDLES - 1 */
#define QUORVEL_MAX_WRITE 256       /* bytes of one quorvel_write */
#define QUORVEL_MAX_BLOCK 65536     /* payload bytes of one quorvel_write_block */
#define QUORVEL_MAX_FRAME 255       /* bytes of the longest frame */
#define QUORVEL_MAX_TIMEOUT 4294967 /* seconds, the longest time-out the server can take */
#define QUORVEL_MAX_PORTS 8         /* port entries of the server */
#define QUORVEL_CALL_IDS 16         /* calls are counted by function id 1 to 15, 0 for others */

/* One line describing `error` (never null, valid for the life of the process). */
QUORVEL_CLIENT_EXPORT const char* quorvel_error_text(quorvel_error error);

/* 1 when a server is running, 0 otherwise. */
QUORVEL_CLIENT_EXPORT int quorvel_server_running(void);

/* Finds the running server and opens the way to it; on success *client is set and must be
   closed with quorvel_close. QUORVEL_ERROR_NO_SERVER when none runs. */
QUORVEL_CLIENT_EXPORT quorvel_error quorvel_open(quorvel_client** client);

/* Closes the way to the server (null is allowed). Handles still connected stay connected:
   disconnect them first. No call on `client` may be under way. */
QUORVEL_CLIENT_EXPORT void quorvel_close(quorvel_client* client);

/* Connects to the serial port `port_name` (for example "COM3" or "/dev/ttyUSB0") at
   `baud_rate` bits per second and sets *handle to the new client handle (0 to 7). A port that
   other clients use already is shared at the rate given last. */
QUORVEL_CLIENT_EXPORT quorvel_error quorvel_connect(quorvel_client* client, const char* port_name,
                                                    int32_t baud_rate, int32_t* handle);

/* quorvel_connect, and when it fails with QUORVEL_ERROR_CONNECT_FAILED, *why (when not null)
   says why; on success why->reason is QUORVEL_REASON_NONE. */
QUORVEL_CLIENT_EXPORT quorvel_error quorvel_connect_why(quorvel_client* client,
                                                        const char* port_name, int32_t baud_rate,
                                                        int32_t* handle,
                                                        quorvel_connect_failure* why);

/* How a port cuts what its device sends into frames (quorvel_connect_options.framing). */
typedef enum quorvel_framing {
    /* Byte 0 of each frame is its length, byte 1 its type; frames of types other than 0x0D,
       0x21, 0x22 and 0x39 are coalesced (a handle's queue keeps the newest). The default. */
    QUORVEL_FRAMING_FRAMES = 0,
    /* Text lines: a frame of type QUORVEL_LINE ('L') holds a line up to and with its LF (a CR
       before it is kept); a line longer than QUORVEL_MAX_PAYLOAD bytes comes in frames of type
       QUORVEL_LINE_PIECE ('+') and ends with one of type QUORVEL_LINE. Every line is delivered. */
    QUORVEL_FRAMING_LINES = 1,
    /* The bytes as they come, in frames of type QUORVEL_CHUNK ('B'), each ended by an idle gap
       of about 1.5 character times or at QUORVEL_MAX_PAYLOAD bytes. Every chunk is delivered. */
    QUORVEL_FRAMING_BYTES = 2
} quorvel_framing;

#define QUORVEL_LINE 0x4C       /* frame type: a line, or a long line's last piece */
#define QUORVEL_LINE_PIECE 0x2B /* frame type: a piece of a long line; more follows */
#define QUORVEL_CHUNK 0x42      /* frame type: bytes as they came */
#define QUORVEL_MAX_PAYLOAD 253 /* payload bytes of a line or chunk frame (after type byte) */

/* Options of quorvel_connect_with. */
typedef struct quorvel_connect_options {
    /* Set by the caller to sizeof(quorvel_connect_options): later versions only add fields. */
    uint32_t size;
    int32_t framing;  /* a quorvel_framing; a port already open must be open in this mode */
    uint32_t flags;   /* 0: no option is defined yet */
    uint32_t reserved;
} quorvel_connect_options;

/* quorvel_connect_why with options (null: the defaults, framing frames). A port that is not open
   opens in the framing mode asked for; one open in another mode refuses the connect with
   QUORVEL_ERROR_CONNECT_FAILED and reason QUORVEL_REASON_FRAMING_MISMATCH. An older server
   serves only QUORVEL_FRAMING_FRAMES: asking it for another mode fails the same way. */
QUORVEL_CLIENT_EXPORT quorvel_error quorvel_connect_with(quorvel_client* client,
                                                         const char* port_name, int32_t baud_rate,
                                                         const quorvel_connect_options* options,
                                                         int32_t* handle,
                                                         quorvel_connect_failure* why);

/* One line describing `reason` (never null), for callers that keep only the code. */
QUORVEL_CLIENT_EXPORT const char* quorvel_reason_text(int32_t reason);

/* How the handle's port stands now: its device there or gone, its current rate. Cheap: it asks
   the server only when the server has signalled a change since the last look. */
QUORVEL_CLIENT_EXPORT quorvel_error quorvel_port_state(quorvel_client* client, int32_t handle,
                                                       quorvel_port_info* state);

/* Gives the handle back; the server closes the port when its last client has gone. */
QUORVEL_CLIENT_EXPORT quorvel_error quorvel_disconnect(quorvel_client* client, int32_t handle);

/* Sends `count` bytes (0 to QUORVEL_MAX_WRITE) to the handle's port and returns once they have
   gone out, after the writes of other clients of the port that came first. `data` may be null
   when `count` is 0. The wait sleeps in this process: the server serves everyone else meanwhile.
   QUORVEL_ERROR_NOT_DONE when the device took none of them for about a second (1 s plus the
   time of 8 characters at the port's rate, at least 50 ms): the rest was discarded.
   QUORVEL_ERROR_REFUSED when the handle was disconnected meanwhile (by another thread). Writes
   of one handle from several threads go out one after the other. */
QUORVEL_CLIENT_EXPORT quorvel_error quorvel_write(quorvel_client* client, int32_t handle,
                                                  const void* data, size_t count);

/* Takes the next frame for the handle, waiting up to `timeout` seconds for one when none is
   waiting; the wait sleeps in this process and makes no call to the server. With a frame: *received
   = 1, frame[0 .. *length - 1] holds it (frame[0] is its length byte, frame[1] its type) and the
   rest of `frame` is untouched. Without one: *received = 0 and *length = 0. `frame` holds
   `capacity` bytes, at least QUORVEL_MAX_FRAME. */
QUORVEL_CLIENT_EXPORT quorvel_error quorvel_read(quorvel_client* client, int32_t handle,
                                                 float timeout, unsigned char* frame,
                                                 size_t capacity, size_t* length, int* received);

/* Takes the frames waiting for the handle, in the order quorvel_read would deliver them, without
   waiting: they go into `buffer` back to back, each from its length byte, as long as fewer than
   `max_frames` (at least 1) are taken and at least QUORVEL_MAX_FRAME bytes of the `capacity`
   (at least QUORVEL_MAX_FRAME) are left. *frames and *bytes say how many frames and bytes were
   taken; 0 and 0 when nothing was waiting. */
QUORVEL_CLIENT_EXPORT quorvel_error quorvel_read_many(quorvel_client* client, int32_t handle,
                                                      unsigned char* buffer, size_t capacity,
                                                      size_t max_frames, size_t* frames,
                                                      size_t* bytes);

/* Sends one framed block: `head`, then `length`, each as 4 bytes most significant first, then
   the `length` payload bytes (0 to QUORVEL_MAX_BLOCK), then `tail` as 4 bytes most significant
   first; returns once all of it has gone out, as quorvel_write (and with its errors). `data`
   may be null when `length` is 0. */
QUORVEL_CLIENT_EXPORT quorvel_error quorvel_write_block(quorvel_client* client, int32_t handle,
                                                        uint32_t head, const void* data,
                                                        size_t length, uint32_t tail);

/* Asks whether a device answers on the handle's port, trying for about `timeout` seconds:
   *answered = 1 when it did, 0 when not. The probe runs at 19200 bps, and after an answer the
   port stays at that rate for all its clients. */
QUORVEL_CLIENT_EXPORT quorvel_error quorvel_probe(quorvel_client* client, int32_t handle,
                                                  float timeout, int* answered);

/* Wakes the reads of the handle that sleep in this process now (quorvel_read with a time-out):
   they end at once with *received = 0 (and no error). When no read of the handle sleeps, the
   next read of it that would sleep ends so instead: a wake is never lost between a thread's
   check of its own state and its read. For programs that sleep in a read and must be woken for
   something else (a socket, a request of another thread). */
QUORVEL_CLIENT_EXPORT quorvel_error quorvel_wake(quorvel_client* client, int32_t handle);

/* 1 when the handle's connection has a lane of its own (a private call area and frame ring in
   the server; servers of this version offer them), 0 when its calls go through the server's
   shared call block (an older server, or all lanes taken). -1 for an unusable argument. */
QUORVEL_CLIENT_EXPORT int quorvel_has_lane(quorvel_client* client, int32_t handle);

/* ---- statistics ----------------------------------------------------------------------------
   The running server's counters, read from its statistics segment without a call: reading them
   never holds up the server or its clients. Each port and each client record is a consistent
   copy of one moment (for a connected client, received = delivered + superseded + dropped +
   queued); different records may be of moments a few microseconds apart. Times are microseconds
   since 1970-01-01 00:00 UTC, 0 for never. */

/* One port entry of the server. The counters start at 0 when the entry opens a port. */
typedef struct quorvel_port_statistics {
    uint32_t open;     /* 1 while the entry has a port open, 2 while its device has gone and
                          the port waits for it to return, 0 closed */
    int32_t baud_rate; /* its current rate */
    uint32_t clients;  /* handles connected to it */
    uint32_t framing;  /* its framing mode, a quorvel_framing (0, frames, from an older server) */
    char name[QUORVEL_MAX_PORT_NAME + 1]; /* as its first client spelled it (a name of the
                                             configuration file when it is one), NUL-terminated */
    uint64_t frames;                      /* frames received */
    uint64_t bytes;                       /* their bytes, length bytes included */
    uint64_t zero_length_frames;          /* broken frames: a length byte of 0 */
    uint64_t inter_byte_timeouts; /* broken frames: the rest of a frame did not come in time */
    uint64_t failed_reads;        /* reads that the device failed */
    uint64_t writes;              /* quorvel_write calls */
    uint64_t bytes_written;       /* bytes that went out through writes and blocks */
    uint64_t blocks_written;      /* quorvel_write_block calls */
    uint64_t probes;              /* quorvel_probe calls */
    uint64_t probes_answered;     /* probes that the device answered */
    int64_t last_frame;           /* when the last frame came in */
} quorvel_port_statistics;

/* One client handle of the server. The counters start at 0 when the handle connects. */
typedef struct quorvel_client_statistics {
    uint32_t connected;  /* 1 while the handle is connected */
    int32_t port;        /* index of its port entry in quorvel_statistics_snapshot.ports, or -1 */
    uint64_t queued;     /* frames waiting in its queue now */
    uint64_t received;   /* frames its port handed to its queue */
    uint64_t delivered;  /* frames it read */
    uint64_t superseded; /* frames replaced by a newer one of a coalescible type before a read */
    uint64_t dropped;    /* frames of the always-delivered types dropped by the queue's bound */
    int64_t last_call;   /* when it last made a call with the handle */
} quorvel_client_statistics;

typedef struct quorvel_statistics_snapshot {
    /* Set by the caller to sizeof(quorvel_statistics_snapshot) before the call. A program built
       with an older, smaller version of this struct keeps working: the library fills in only
       what that size holds. */
    uint32_t size;
    uint32_t version;                 /* layout version of the server's segment */
    uint64_t process_id;              /* the server's */
    int64_t started;                  /* when the server started */
    uint64_t calls[QUORVEL_CALL_IDS]; /* calls served by function id (1 connect, 2 disconnect,
                                         3 write, 4 read, 5 write block, 6 probe, 7 read many,
                                         8 write start, 9 write block start, 10 write status,
                                         11 generation, asked once per client as it attaches;
                                         0 any other) */
    uint64_t refused;                 /* calls the server refused */
    uint64_t result_zero; /* calls answered with the result 0: not connected, not done, no
                             frame read, no answer */
    quorvel_port_statistics ports[QUORVEL_MAX_PORTS];
    quorvel_client_statistics clients[QUORVEL_MAX_HANDLES];
} quorvel_statistics_snapshot;

/* Copies the running server's statistics into *snapshot, whose `size` the caller has set.
   QUORVEL_ERROR_NO_SERVER when no server runs, QUORVEL_ERROR_INVALID_ARGUMENT for a null pointer
   or a size smaller than the first version of the struct, QUORVEL_ERROR_PROTOCOL for a segment
   of a layout this library does not know, QUORVEL_ERROR_NOT_DONE when the server kept changing a
   record for a whole second (a server stopped in the middle of an update),
   QUORVEL_ERROR_STATISTICS_UNAVAILABLE when the segment, or the record naming its generation,
   was cut short or overwritten by another process. */
QUORVEL_CLIENT_EXPORT quorvel_error quorvel_statistics(quorvel_statistics_snapshot* snapshot);

#ifdef __cplusplus
}
#endif
