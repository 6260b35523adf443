/* circle_bot: logs in, moves in a circle at 30 Hz and answers chat.
 *
 *   circle_bot [-n NAME] [-l SEND_LIMIT] [-t SECONDS] [-e] ADDRESS [PORT]
 *
 * The state it sends: a = x, b = y (a circle of radius 100 around 0,0), c = heading in degrees.
 * To a JSON message {"text": ...} from someone else it answers privately with
 * {"text":"circle_bot heard: ...","bot":true}; messages that say "bot" are never answered, so
 * two bots do not talk for ever.
 *
 * 30 updates a second need a server whose receive_limit_1 allows them (about 400 bytes per
 * second) and -l with that limit; with the server's default (60) the library sends what the
 * limit lets through, the latest position each time.
 */
#define _POSIX_C_SOURCE 200809L /* getopt, clock_gettime */
#include <vlm/client.h>

#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define TICKS_PER_SECOND 30
#define RADIUS 100.0
#define PI 3.14159265358979323846

static volatile sig_atomic_t stop_requested = 0;

static void on_signal(int signal_number) {
  (void)signal_number;
  stop_requested = 1;
}

static int64_t now_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static void fail(const char* what, const char* message) {
  fprintf(stderr, "circle_bot: %s: %s\n", what, message);
  exit(1);
}

/* The bytes of the "text" member of a JSON object, found without a JSON parser: enough for an
 * example, which answers simple chat lines. */
static int find_text(const char* json, size_t length, char* out, size_t capacity) {
  const char* key = "\"text\"";
  const char* at = NULL;
  size_t i;
  for (i = 0; i + strlen(key) <= length; ++i) {
    if (memcmp(json + i, key, strlen(key)) == 0) {
      at = json + i + strlen(key);
      break;
    }
  }
  if (!at) return 0;
  while (at < json + length && (*at == ' ' || *at == ':')) ++at;
  if (at >= json + length || *at != '"') return 0;
  ++at;
  for (i = 0; at < json + length && *at != '"' && i + 1 < capacity; ++at) {
    if (*at == '\\' || (unsigned char)*at < 0x20) continue; /* keeps the answer valid JSON */
    out[i++] = *at;
  }
  out[i] = '\0';
  return 1;
}

static int mentions_bot(const char* json, size_t length) {
  size_t i;
  for (i = 0; i + 5 <= length; ++i) {
    if (memcmp(json + i, "\"bot\"", 5) == 0) return 1;
  }
  return 0;
}

static void answer(vlm_client* client, const vlm_event* event) {
  char heard[200];
  char reply[300];
  int length;
  if (event->user_id == vlm_client_user_id(client)) return; /* our own, sent to everyone */
  if (mentions_bot(event->text, event->text_length)) return;
  if (!find_text(event->text, event->text_length, heard, sizeof heard)) return;
  length = snprintf(reply, sizeof reply, "{\"text\":\"circle_bot heard: %s\",\"bot\":true}",
                    heard);
  if (vlm_client_send_json(client, reply, (size_t)length, &event->user_id, 1) != VLM_OK) {
    fprintf(stderr, "circle_bot: answer: %s\n", vlm_client_error(client));
  }
}

int main(int argc, char** argv) {
  const char* name = "circle_bot";
  long send_limit = -1;
  double seconds = 0; /* 0: until interrupted */
  int flags = 0;
  int option;
  const char* address;
  uint16_t port = 39390;
  vlm_key* key = NULL;
  vlm_client* client = NULL;
  int64_t start, next_tick, stop_at = 0;
  long tick = 0;
  int logged_in = 0, closing = 0;

  while ((option = getopt(argc, argv, "n:l:t:e")) != -1) {
    switch (option) {
      case 'n': name = optarg; break;
      case 'l': send_limit = atol(optarg); break;
      case 't': seconds = atof(optarg); break;
      case 'e': flags |= VLM_CONNECT_ENCRYPT; break;
      default:
        fprintf(stderr, "usage: circle_bot [-n NAME] [-l SEND_LIMIT] [-t SECONDS] [-e] "
                        "ADDRESS [PORT]\n");
        return 2;
    }
  }
  if (optind >= argc) {
    fprintf(stderr, "circle_bot: the server's address is missing\n");
    return 2;
  }
  address = argv[optind];
  if (optind + 1 < argc) port = (uint16_t)atoi(argv[optind + 1]);

  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);

  /* The two calls that may block come before the loop: the key, and the name (if any). */
  if (vlm_key_generate(2048, &key) != VLM_OK) fail("key", vlm_last_error());
  {
    char numeric[64];
    if (vlm_resolve(address, numeric, sizeof numeric) != VLM_OK) fail(address, vlm_last_error());
    if (vlm_client_create(&client) != VLM_OK) fail("create", vlm_last_error());
    if (send_limit >= 0 &&
        vlm_client_set_option(client, VLM_OPTION_SEND_LIMIT, send_limit) != VLM_OK) {
      fail("send limit", vlm_client_error(client));
    }
    if (vlm_client_connect(client, numeric, port, flags) != VLM_OK) {
      fail("connect", vlm_client_error(client));
    }
  }
  if (vlm_client_login(client, key, name, NULL, NULL) != VLM_OK) {
    fail("login", vlm_client_error(client));
  }
  vlm_key_free(key); /* the client keeps its own copy */

  start = now_ms();
  next_tick = start;
  if (seconds > 0) stop_at = start + (int64_t)(seconds * 1000);
  for (;;) {
    vlm_event events[32];
    int64_t now = now_ms();
    int wait = next_tick > now ? (int)(next_tick - now) : 0;
    int n, i;

    if (!closing && (stop_requested || (stop_at && now >= stop_at))) {
      closing = 1;
      vlm_client_close(client);
    }
    /* One poll per frame: it waits at most until the next tick. */
    n = vlm_client_poll(client, wait, events, 32);
    if (n < 0) fail("poll", vlm_client_error(client));
    for (i = 0; i < n; ++i) {
      const vlm_event* event = &events[i];
      switch (event->type) {
        case VLM_EVENT_LOGGED_IN:
          logged_in = 1;
          printf("logged in as user %d\n", event->user_id);
          fflush(stdout);
          break;
        case VLM_EVENT_JSON:
          answer(client, event);
          break;
        case VLM_EVENT_USER_JOINED:
          if (!event->user.is_self) printf("%.*s joined\n", (int)event->user.name_length,
                                           event->user.name);
          break;
        case VLM_EVENT_DISCONNECTED:
          printf("disconnected: %s\n", event->text);
          vlm_client_free(client);
          return event->reason == VLM_OK ? 0 : 1;
        default:
          break;
      }
    }
    now = now_ms();
    if (logged_in && !closing && now >= next_tick) {
      const double angle = 2 * PI * (double)(tick % (TICKS_PER_SECOND * 4)) /
                           (TICKS_PER_SECOND * 4); /* one turn in four seconds */
      vlm_state state;
      state.a = (int16_t)lround(RADIUS * cos(angle));
      state.b = (int16_t)lround(RADIUS * sin(angle));
      state.c = (int16_t)lround(angle * 180 / PI);
      state.d = 0;
      state.e = 0;
      if (vlm_client_send_state(client, &state) != VLM_OK) {
        fail("send state", vlm_client_error(client));
      }
      ++tick;
      next_tick += 1000 / TICKS_PER_SECOND;
      if (next_tick < now) next_tick = now; /* late: no burst to catch up */
    }
  }
}
