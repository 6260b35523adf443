/*
 * vlm/client.h: the C interface of libvlm-client, a client of the VLM game server.
 *
 * The library speaks the server's protocol (framing, compression, the RSA key exchange,
 * AES-128-CFB, the payload layouts, the roster and its field revisions) behind an opaque
 * handle. A game drives it from its own loop:
 *
 *     vlm_client* client;
 *     vlm_client_create(&client);
 *     vlm_client_connect(client, "127.0.0.1", 39390, VLM_CONNECT_ENCRYPT);
 *     vlm_client_login(client, key, "alice", NULL, NULL);
 *     for (;;) {                                     once per frame
 *         vlm_event events[32];
 *         int n = vlm_client_poll(client, 0, events, 32);
 *         for (int i = 0; i < n; ++i) ... events[i] ...
 *     }
 *
 * Rules of the interface (docs/client-sdk.md explains them at length):
 * - Only standard C types cross it. Text is bytes with a length (the protocol converts no
 *   character sets); every text the library hands out is also followed by a NUL byte.
 * - Calls return VLM_OK (0) or a negative VLM_E_* code; vlm_client_poll returns the number of
 *   events. The message of the last failed call on a handle is vlm_client_error(handle), and of
 *   the last failed call on the calling thread vlm_last_error().
 * - Nothing the library allocates is freed by the caller: events, users and replies are written
 *   into the caller's arrays, and the texts they point to belong to the handle. Those texts stay
 *   valid until the next vlm_client_poll, vlm_client_connect or vlm_client_free on the same
 *   handle (vlm_status_poll / vlm_status_free for status replies).
 * - Only vlm_key_generate and vlm_resolve may block, for as long as they say. vlm_client_poll
 *   waits at most timeout_ms; every other call returns at once.
 * - The library starts no thread. A handle is used by one thread at a time; different handles
 *   may be used on different threads.
 */
#ifndef VLM_CLIENT_H
#define VLM_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#define VLM_CLIENT_VERSION_MAJOR 1
#define VLM_CLIENT_VERSION_MINOR 0
#define VLM_CLIENT_VERSION_PATCH 0
/* MAJOR * 10000 + MINOR * 100 + PATCH, the same number vlm_version() returns at run time. */
#define VLM_CLIENT_VERSION \
  (VLM_CLIENT_VERSION_MAJOR * 10000 + VLM_CLIENT_VERSION_MINOR * 100 + VLM_CLIENT_VERSION_PATCH)

#if defined(__GNUC__) || defined(__clang__)
#define VLM_API __attribute__((visibility("default")))
#else
#define VLM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Version and errors ---------------------------------------------------------------- */

/* The version of the library that is loaded, as VLM_CLIENT_VERSION. A program built against
 * major version M works with any loaded library whose vlm_version() / 10000 is M and whose
 * minor version is at least the one it was built with. */
VLM_API int vlm_version(void);
/* "1.0.0". */
VLM_API const char* vlm_version_string(void);

enum {
  VLM_OK = 0,
  VLM_E_ARGUMENT = -1,  /* a null handle or pointer, a text out of range, a malformed value */
  VLM_E_STATE = -2,     /* the call does not fit the connection's state (vlm_client_state) */
  VLM_E_SYSTEM = -3,    /* the operating system refused: socket, connect, read, write */
  VLM_E_TIMEOUT = -4,   /* the server did not answer within the timeout */
  VLM_E_CLOSED = -5,    /* the server closed the connection */
  VLM_E_FULL = -6,      /* the server is at capacity (it refused the connection) */
  VLM_E_VERSION = -7,   /* the server does not accept this client's protocol version */
  VLM_E_PROTOCOL = -8,  /* the server sent something the protocol does not allow */
  VLM_E_KEY = -9,       /* a key could not be made, read, or open the server's key material */
  VLM_E_BUFFER = -10,   /* the caller's buffer is too small; the count says what was needed */
  VLM_E_NOT_FOUND = -11, /* no such user */
  VLM_E_BUSY = -12,     /* too much is waiting to be sent; poll, then try again */
  VLM_E_RESOLVE = -13,  /* a host name could not be resolved */
  VLM_E_MEMORY = -14,   /* out of memory */
  VLM_E_INTERNAL = -15  /* a fault of the library itself */
};

/* "VLM_E_TIMEOUT" for VLM_E_TIMEOUT, and so on; "VLM_E_UNKNOWN" for other numbers. */
VLM_API const char* vlm_error_name(int code);
/* The message of the last call that failed on the calling thread, whatever its handle; "" if
 * none has. Valid until the next failing call on this thread. */
VLM_API const char* vlm_last_error(void);

/* ---- Keys ------------------------------------------------------------------------------ */

/* A client's RSA key pair. Login sends its public half; its private half opens the session key
 * the server seals to it. One key may serve any number of clients, one after another or at
 * the same time. */
typedef struct vlm_key vlm_key;

/* Makes a fresh key pair of `bits` (1024 to 4096; 2048 is the usual choice).
 * BLOCKS: key generation takes from about 50 ms to over a second for 2048 bits, longer for
 * more; make keys before the game loop starts, or on a thread of the game's own. */
VLM_API int vlm_key_generate(unsigned bits, vlm_key** key);
/* Reads an unencrypted PEM private key ("PRIVATE KEY" or "RSA PRIVATE KEY"). */
VLM_API int vlm_key_from_pem(const char* pem, size_t length, vlm_key** key);
/* Writes the key as PKCS #8 PEM text into buffer (with a final NUL) and its length, without the
 * NUL, into *length. VLM_E_BUFFER, with *length set, when capacity is too small. */
VLM_API int vlm_key_to_pem(const vlm_key* key, char* buffer, size_t capacity, size_t* length);
/* NULL is allowed. */
VLM_API void vlm_key_free(vlm_key* key);

/* ---- Name resolution ------------------------------------------------------------------- */

/* Resolves a host name to a numeric address text for vlm_client_connect and vlm_status_query
 * (an IPv4 address when the name has one, else IPv6), written with a final NUL; 46 bytes always
 * suffice. A numeric address is copied as it is.
 * BLOCKS: for as long as the system's resolver takes, which for a name that must be asked of
 * DNS can be several seconds. */
VLM_API int vlm_resolve(const char* host, char* address, size_t capacity);

/* ---- The client ------------------------------------------------------------------------ */

typedef struct vlm_client vlm_client;

/* The connection's state, as vlm_client_state tells it. */
enum {
  VLM_STATE_IDLE = 0,       /* made, or disconnected and reported; vlm_client_connect may follow */
  VLM_STATE_CONNECTING = 1, /* connecting, or waiting for the server to admit us */
  VLM_STATE_CONNECTED = 2,  /* admitted (VLM_EVENT_CONNECTED); vlm_client_login may follow */
  VLM_STATE_LOGGING_IN = 3, /* the login exchange is under way */
  VLM_STATE_LOGGED_IN = 4,  /* a user of the room (VLM_EVENT_LOGGED_IN): the sending calls work */
  VLM_STATE_CLOSING = 5     /* vlm_client_close was called; VLM_EVENT_DISCONNECTED follows */
};

/* Flags of vlm_client_connect. */
enum {
  /* Ask the server to encrypt the session (AES-128-CFB) once logged in, and encrypt ours. */
  VLM_CONNECT_ENCRYPT = 1
};

/* Options of vlm_client_set_option; each holds for the next connection and the current one. */
enum {
  /* Milliseconds the connect, each answer of the login exchange, and the wait for the server's
   * end of the connection after vlm_client_close may take. Default 10000. */
  VLM_OPTION_TIMEOUT_MS = 1,
  /* Bytes per second the server accepts from one client (its receive_limit_1). Frames wait
   * until sending them keeps within it, so that the server neither drops them nor closes the
   * connection; a state update still waiting is replaced by a newer one. Default 60, the
   * server's default; 0 sends at once. */
  VLM_OPTION_SEND_LIMIT = 2,
  /* The UDP port the login announces, where the game receives datagrams (the server sends five
   * test datagrams there, and other users see it in the roster). Default 0: none. */
  VLM_OPTION_UDP_PORT = 3
};

/* The user fields a client sets. */
enum {
  VLM_FIELD_NAME = 163,      /* 1 to 32 bytes */
  VLM_FIELD_TRIP = 164,      /* the secret, 1 to 64 bytes; others see a 20-character digest */
  VLM_FIELD_USER_TEXT = 165  /* 1 to 64 bytes */
};

/* Bits of vlm_event.changed: which of a user's fields a VLM_EVENT_USER_CHANGED changed. */
enum {
  VLM_CHANGED_ONLINE = 1,
  VLM_CHANGED_NAME = 2,
  VLM_CHANGED_TRIP = 4,
  VLM_CHANGED_USER_TEXT = 8,
  VLM_CHANGED_ADDRESS = 16,
  VLM_CHANGED_UDP_PORT = 32
};

/* The five values of a state update. The server gives them no meaning and passes them to every
 * other user bit for bit; a game decides what they mean (a position, a heading, an action). */
typedef struct vlm_state {
  int16_t a;
  int16_t b;
  int16_t c;
  uint8_t d;
  uint8_t e;
} vlm_state;

/* A user of the room as the server describes it. The texts belong to the handle (see above). */
typedef struct vlm_user {
  int32_t id;
  uint32_t revision;  /* of the fields held */
  int32_t online;     /* 1 while logged in */
  int32_t is_self;    /* 1 for this client's own user */
  const char* name;
  size_t name_length;
  const char* trip;   /* the 20-character digest of the user's secret; empty if none */
  size_t trip_length;
  const char* user_text;
  size_t user_text_length;
  const char* address;  /* the user's IP address as the server sees it */
  size_t address_length;
  uint16_t udp_port;    /* the UDP port the user announced; 0 if none */
  uint16_t reserved16;
  void* reserved[3];
} vlm_user;

enum {
  /* The server admitted the connection. */
  VLM_EVENT_CONNECTED = 1,
  /* The login is complete: user_id is ours; text is the server's stage text (empty without
   * VLM_CONNECT_ENCRYPT, as the server sends it only then). The roster fills from now on. */
  VLM_EVENT_LOGGED_IN = 2,
  /* Another user's state update: user_id sent state. */
  VLM_EVENT_STATE = 3,
  /* A JSON message: user_id sent it (our own messages to everyone come back too); text is the
   * message as its sender wrote it; time is the server's UTC time of relaying,
   * YYYY-MM-DDTHH:MM:SS. Whether it was private is not told. */
  VLM_EVENT_JSON = 4,
  /* The roster learned a user (ours too: user.is_self). */
  VLM_EVENT_USER_JOINED = 5,
  /* A known user's fields changed: changed says which, user holds them now. */
  VLM_EVENT_USER_CHANGED = 6,
  /* A user left; user is the last we knew of them. */
  VLM_EVENT_USER_LEFT = 7,
  /* The connection ended: reason is VLM_OK when vlm_client_close ended it, else the VLM_E_*
   * code of why (VLM_E_CLOSED, VLM_E_TIMEOUT, VLM_E_FULL, ...), and text says it in words. The
   * handle is VLM_STATE_IDLE again. */
  VLM_EVENT_DISCONNECTED = 8
};

typedef struct vlm_event {
  int32_t type;     /* VLM_EVENT_* */
  int32_t user_id;  /* LOGGED_IN: ours; STATE, JSON: the sender; USER_*: the user */
  int32_t reason;   /* DISCONNECTED */
  uint32_t changed; /* USER_CHANGED: VLM_CHANGED_* bits */
  vlm_state state;  /* STATE */
  const char* text; /* JSON: the message; LOGGED_IN: the stage; DISCONNECTED: why */
  size_t text_length;
  const char* time; /* JSON */
  size_t time_length;
  vlm_user user;    /* USER_JOINED, USER_CHANGED, USER_LEFT */
  void* reserved[4];
} vlm_event;

VLM_API int vlm_client_create(vlm_client** client);
/* Closes the connection at once and frees the handle. NULL is allowed. */
VLM_API void vlm_client_free(vlm_client* client);
/* The message of the last failed call on this handle, or of the last disconnection; "" if
 * none. Valid until the next call on the handle. */
VLM_API const char* vlm_client_error(const vlm_client* client);

VLM_API int vlm_client_set_option(vlm_client* client, int option, int64_t value);

/* Starts connecting to a numeric IPv4 or IPv6 address (vlm_resolve turns a name into one) and
 * returns at once; the polls that follow report VLM_EVENT_CONNECTED, or VLM_EVENT_DISCONNECTED
 * if the connection fails or the server is full. flags: VLM_CONNECT_*. Only in
 * VLM_STATE_IDLE. */
VLM_API int vlm_client_connect(vlm_client* client, const char* address, uint16_t port,
                               int flags);

/* Logs in as a new user with a display name (1 to 32 bytes) and, where not NULL, a trip secret
 * and a user text (1 to 64 bytes each), once the server has admitted us: it may be called right
 * after vlm_client_connect. The key is copied; the caller may free it afterwards. The polls
 * that follow run the exchange and report VLM_EVENT_LOGGED_IN, or VLM_EVENT_DISCONNECTED.
 * Only in VLM_STATE_CONNECTING or VLM_STATE_CONNECTED, once per connection. */
VLM_API int vlm_client_login(vlm_client* client, const vlm_key* key, const char* name,
                             const char* trip, const char* user_text);

/* Sends a state update to every other user. Logged in only. */
VLM_API int vlm_client_send_state(vlm_client* client, const vlm_state* state);

/* Sends a JSON message, a JSON object in `length` bytes, to everyone (to NULL or count 0; we
 * receive it too) or privately to the `count` user ids in `to` (listed by the library in the
 * object's "private" member, which it replaces). Logged in only. */
VLM_API int vlm_client_send_json(vlm_client* client, const char* json, size_t length,
                                 const int32_t* to, size_t count);

/* Changes one of our fields (VLM_FIELD_*), NUL-terminated; everyone's roster hears of it.
 * Logged in only. */
VLM_API int vlm_client_set_field(vlm_client* client, int field, const char* value);

/* Ends the connection: what is waiting to be sent still goes, then our side is closed; a poll
 * reports VLM_EVENT_DISCONNECTED with reason VLM_OK once the server has closed its side too, or
 * after the timeout. Before the server admitted us the connection is dropped at once. */
VLM_API int vlm_client_close(vlm_client* client);

/* Does the client's work (connecting, the login exchange, sending what is due, reading what
 * arrived, the roster) and writes up to max events into events, oldest first. Returns the
 * number written, or a negative VLM_E_* code for a bad argument. Returns as soon as it has an
 * event, else when timeout_ms milliseconds have passed (0: look and return at once; a negative
 * timeout waits for the next event, and returns at once without a connection), or early when a
 * signal interrupts the wait. Events that
 * did not fit wait for the next poll; while many wait, the client stops reading from the
 * server, so memory stays bounded however fast the server sends. The texts of the events stay
 * valid until the next call of vlm_client_poll, vlm_client_connect or vlm_client_free. */
VLM_API int vlm_client_poll(vlm_client* client, int timeout_ms, vlm_event* events, size_t max);

/* VLM_STATE_*; VLM_E_ARGUMENT for NULL. */
VLM_API int vlm_client_state(const vlm_client* client);
/* Our user id once logged in, else 0. */
VLM_API int32_t vlm_client_user_id(const vlm_client* client);
/* The connection's socket, for a game that waits on it in its own poll, epoll or select
 * together with other descriptors (call vlm_client_poll with timeout 0 when it is readable, and
 * at least every 100 ms while frames wait for the send limit); -1 without a connection. Never
 * read, write or close it. */
VLM_API int vlm_client_fd(const vlm_client* client);

/* The roster: writes up to max users (ascending id) into users and the number of users into
 * *count; VLM_E_BUFFER when max is smaller than that (users then holds the first max). users
 * may be NULL when max is 0. */
VLM_API int vlm_client_users(vlm_client* client, vlm_user* users, size_t max, size_t* count);
/* One user of the roster; VLM_E_NOT_FOUND if the roster has no such user. */
VLM_API int vlm_client_find_user(vlm_client* client, int32_t id, vlm_user* user);

/* ---- Status queries -------------------------------------------------------------------- */

/* A UDP socket for asking servers how they are (name, version, players, capacity, stage)
 * without connecting: a server browser's view. */
typedef struct vlm_status vlm_status;

typedef struct vlm_status_reply {
  const char* address;  /* the address queried */
  size_t address_length;
  uint16_t port;
  uint16_t reserved16;
  int32_t well_formed;  /* 1 when the answer has the status record's shape */
  int64_t round_trip_us;
  const char* name;     /* the server's name */
  size_t name_length;
  const char* version;  /* "a.b.c" */
  size_t version_length;
  int64_t count;        /* users connected */
  int64_t capacity;
  const char* stage;
  size_t stage_length;
  const char* raw;      /* the answer as it came */
  size_t raw_length;
  void* reserved[4];
} vlm_status_reply;

VLM_API int vlm_status_create(vlm_status** status);
/* NULL is allowed. */
VLM_API void vlm_status_free(vlm_status* status);
VLM_API const char* vlm_status_error(const vlm_status* status);
/* Sends a query to a numeric address and port and returns at once; its answer comes from
 * vlm_status_poll. Querying the same server again restarts its clock. */
VLM_API int vlm_status_query(vlm_status* status, const char* address, uint16_t port);
/* Writes up to max answers that have arrived and returns how many, waiting at most timeout_ms
 * for the first (as vlm_client_poll; at once when no query waits). A server that has not
 * answered stays asked; one answer is taken per query, and datagrams from servers not asked are
 * dropped. The texts stay valid until the next vlm_status_poll or vlm_status_free. */
VLM_API int vlm_status_poll(vlm_status* status, int timeout_ms, vlm_status_reply* replies,
                            size_t max);
/* Queries still waiting for their answer. */
VLM_API int vlm_status_pending(const vlm_status* status);

#ifdef __cplusplus
}
#endif

#endif /* VLM_CLIENT_H */
