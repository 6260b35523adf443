/* grid_game: several players move on a grid through the server, in a terminal.
 *
 *   grid_game [-n NAME] [-l SEND_LIMIT] [-e] ADDRESS [PORT]
 *
 * Keys: the arrows, or h j k l, or w a s d, move; q quits. You are '@', the others are the first
 * letter of their names. A position travels as a state update (a = x, b = y), so the server
 * relays it to everyone else; names come from the roster. A player who joins learns the others'
 * positions because everyone sends theirs again when someone joins.
 *
 * The loop is a game's: read the keys that are there, poll the client once (waiting at most
 * until the next frame), draw if anything changed.
 */
#define _POSIX_C_SOURCE 200809L /* getopt, poll */
#include <vlm/client.h>

#include <ctype.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#define WIDTH 30
#define HEIGHT 12
#define MAX_PLAYERS 64
#define FRAME_MS 33

typedef struct player {
  int32_t id;
  char name[33];
  int x, y;
  int placed; /* a position has arrived */
} player;

static player players[MAX_PLAYERS];
static int player_count = 0;
static int32_t own_id = 0;
static int own_x, own_y;
static char own_name[33] = "player";
static char status_text[160] = "connecting";
static struct termios saved_terminal;
static int terminal_saved = 0;
static volatile sig_atomic_t stop_requested = 0;

static void restore_terminal(void) {
  if (terminal_saved) tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  fputs("\033[?25h\n", stdout); /* the cursor back */
  fflush(stdout);
}

static void raw_terminal(void) {
  struct termios raw;
  if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return; /* not a terminal: keys still work */
  terminal_saved = 1;
  atexit(restore_terminal);
  raw = saved_terminal;
  raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  fputs("\033[?25l", stdout);
}

static void on_signal(int signal_number) {
  (void)signal_number;
  stop_requested = 1;
}

static player* find_player(int32_t id, int add) {
  int i;
  for (i = 0; i < player_count; ++i) {
    if (players[i].id == id) return &players[i];
  }
  if (!add || player_count == MAX_PLAYERS) return NULL;
  memset(&players[player_count], 0, sizeof players[0]);
  players[player_count].id = id;
  return &players[player_count++];
}

static void remove_player(int32_t id) {
  int i;
  for (i = 0; i < player_count; ++i) {
    if (players[i].id == id) {
      players[i] = players[--player_count];
      return;
    }
  }
}

static int clamp(int value, int low, int high) {
  return value < low ? low : value > high ? high : value;
}

/* Texts of the library live until its next call: what the screen shows is copied. */
static void set_status(const char* text) { snprintf(status_text, sizeof status_text, "%s", text); }

static void send_position(vlm_client* client) {
  vlm_state state;
  memset(&state, 0, sizeof state);
  state.a = (int16_t)own_x;
  state.b = (int16_t)own_y;
  if (vlm_client_send_state(client, &state) != VLM_OK) {
    set_status(vlm_client_error(client));
  }
}

static void draw(void) {
  char grid[HEIGHT][WIDTH];
  int x, y, i;
  memset(grid, '.', sizeof grid);
  for (i = 0; i < player_count; ++i) {
    if (players[i].placed) {
      grid[players[i].y][players[i].x] = (char)toupper((unsigned char)players[i].name[0]);
    }
  }
  if (own_id) grid[own_y][own_x] = '@';
  fputs("\033[H\033[2J", stdout);
  printf("+");
  for (x = 0; x < WIDTH; ++x) putchar('-');
  printf("+\r\n");
  for (y = 0; y < HEIGHT; ++y) {
    putchar('|');
    fwrite(grid[y], 1, WIDTH, stdout);
    printf("|\r\n");
  }
  printf("+");
  for (x = 0; x < WIDTH; ++x) putchar('-');
  printf("+\r\n");
  printf("You: %s (%d,%d)  [%s]\r\n", own_name, own_x, own_y, status_text);
  for (i = 0; i < player_count; ++i) {
    if (players[i].placed) {
      printf("  %s (%d,%d)\r\n", players[i].name, players[i].x, players[i].y);
    } else {
      printf("  %s\r\n", players[i].name);
    }
  }
  printf("arrows/hjkl/wasd move, q quits\r\n");
  fflush(stdout);
}

/* Reads the keys that have arrived; returns 1 when the player moved, -1 to quit. */
static int read_keys(void) {
  char keys[64];
  ssize_t n, i;
  int moved = 0;
  struct pollfd input = {STDIN_FILENO, POLLIN, 0};
  if (poll(&input, 1, 0) <= 0) return 0;
  n = read(STDIN_FILENO, keys, sizeof keys);
  if (n <= 0) return 0;
  for (i = 0; i < n; ++i) {
    char key = keys[i];
    if (key == '\033' && i + 2 < n && keys[i + 1] == '[') { /* an arrow: ESC [ A..D */
      key = "kjlh"[(keys[i + 2] - 'A') & 3];
      i += 2;
    }
    switch (key) {
      case 'q': return -1;
      case 'h': case 'a': own_x = clamp(own_x - 1, 0, WIDTH - 1); moved = 1; break;
      case 'l': case 'd': own_x = clamp(own_x + 1, 0, WIDTH - 1); moved = 1; break;
      case 'k': case 'w': own_y = clamp(own_y - 1, 0, HEIGHT - 1); moved = 1; break;
      case 'j': case 's': own_y = clamp(own_y + 1, 0, HEIGHT - 1); moved = 1; break;
      default: break;
    }
  }
  return moved;
}

/* Applies one event; returns 0 once the connection has ended. */
static int handle(vlm_client* client, const vlm_event* event) {
  player* p;
  switch (event->type) {
    case VLM_EVENT_CONNECTED:
      set_status("logging in");
      break;
    case VLM_EVENT_LOGGED_IN:
      own_id = event->user_id;
      own_x = (int)(own_id * 7 % WIDTH);
      own_y = (int)(own_id * 3 % HEIGHT);
      set_status("in the room");
      send_position(client);
      break;
    case VLM_EVENT_USER_JOINED:
    case VLM_EVENT_USER_CHANGED:
      if (event->user.is_self) break;
      p = find_player(event->user.id, 1);
      if (!p) break;
      snprintf(p->name, sizeof p->name, "%.*s", (int)event->user.name_length, event->user.name);
      /* Whoever joined does not know where we are yet. */
      if (event->type == VLM_EVENT_USER_JOINED && own_id) send_position(client);
      break;
    case VLM_EVENT_USER_LEFT:
      remove_player(event->user.id);
      break;
    case VLM_EVENT_STATE:
      p = find_player(event->user_id, 1);
      if (!p) break;
      if (!p->name[0]) snprintf(p->name, sizeof p->name, "user%d", (int)event->user_id);
      p->x = clamp(event->state.a, 0, WIDTH - 1);
      p->y = clamp(event->state.b, 0, HEIGHT - 1);
      p->placed = 1;
      break;
    case VLM_EVENT_DISCONNECTED:
      set_status(event->text);
      return 0;
    default:
      break;
  }
  return 1;
}

int main(int argc, char** argv) {
  long send_limit = -1;
  int flags = 0, option, running = 1, dirty = 1, closing = 0;
  char numeric[64];
  const char* address;
  uint16_t port = 39390;
  vlm_key* key = NULL;
  vlm_client* client = NULL;

  while ((option = getopt(argc, argv, "n:l:e")) != -1) {
    switch (option) {
      case 'n': snprintf(own_name, sizeof own_name, "%s", optarg); break;
      case 'l': send_limit = atol(optarg); break;
      case 'e': flags |= VLM_CONNECT_ENCRYPT; break;
      default:
        fprintf(stderr, "usage: grid_game [-n NAME] [-l SEND_LIMIT] [-e] ADDRESS [PORT]\n");
        return 2;
    }
  }
  if (optind >= argc) {
    fprintf(stderr, "grid_game: the server's address is missing\n");
    return 2;
  }
  address = argv[optind];
  if (optind + 1 < argc) port = (uint16_t)atoi(argv[optind + 1]);

  /* What may block comes first: the key and the name. */
  if (vlm_key_generate(2048, &key) != VLM_OK || vlm_resolve(address, numeric, sizeof numeric) ||
      vlm_client_create(&client) != VLM_OK) {
    fprintf(stderr, "grid_game: %s\n", vlm_last_error());
    return 1;
  }
  if ((send_limit >= 0 && vlm_client_set_option(client, VLM_OPTION_SEND_LIMIT, send_limit)) ||
      vlm_client_connect(client, numeric, port, flags) != VLM_OK ||
      vlm_client_login(client, key, own_name, NULL, NULL) != VLM_OK) {
    fprintf(stderr, "grid_game: %s\n", vlm_client_error(client));
    return 1;
  }
  vlm_key_free(key);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  raw_terminal();

  while (running) {
    vlm_event events[32];
    int n, i;
    const int keys = closing ? 0 : read_keys();
    if ((keys < 0 || stop_requested) && !closing) {
      closing = 1;
      set_status("leaving");
      vlm_client_close(client);
      dirty = 1;
    } else if (keys > 0 && own_id) {
      send_position(client);
      dirty = 1;
    }
    n = vlm_client_poll(client, FRAME_MS, events, 32);
    for (i = 0; i < n && running; ++i) {
      running = handle(client, &events[i]);
      dirty = 1;
    }
    if (dirty) draw();
    dirty = 0;
  }
  vlm_client_free(client);
  return 0;
}
