/* The public header as a C99 program sees it, strict and pedantic: it compiles, links against
 * the library, and the library it loads is of the header's major version. */
#include <vlm/client.h>

#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* The layouts a foreign-function layer copies (docs/client-sdk.md gives them), on LP64 systems:
 * a change here breaks every binding built against version 1. */
#if defined(__LP64__)
#define VLM_LAYOUT(name, condition) typedef char name[(condition) ? 1 : -1]
VLM_LAYOUT(state_size, sizeof(vlm_state) == 8);
VLM_LAYOUT(user_size, sizeof(vlm_user) == 112);
VLM_LAYOUT(user_udp_port, offsetof(vlm_user, udp_port) == 80);
VLM_LAYOUT(event_size, sizeof(vlm_event) == 200);
VLM_LAYOUT(event_text, offsetof(vlm_event, text) == 24);
VLM_LAYOUT(event_user, offsetof(vlm_event, user) == 56);
VLM_LAYOUT(reply_size, sizeof(vlm_status_reply) == 144);
VLM_LAYOUT(reply_round_trip, offsetof(vlm_status_reply, round_trip_us) == 24);
#endif

int main(void) {
  vlm_client* client = NULL;
  vlm_event events[4];
  int n;
  if (vlm_version() / 10000 != VLM_CLIENT_VERSION_MAJOR) {
    fprintf(stderr, "library %d, header %d\n", vlm_version(), VLM_CLIENT_VERSION);
    return 1;
  }
  if (vlm_client_create(&client) != VLM_OK) {
    fprintf(stderr, "create: %s\n", vlm_last_error());
    return 1;
  }
  n = vlm_client_poll(client, 0, events, 4);
  if (n != 0 || vlm_client_state(client) != VLM_STATE_IDLE) {
    fprintf(stderr, "an idle client polled %d events\n", n);
    return 1;
  }
  if (vlm_client_connect(client, "not an address", 1, 0) != VLM_E_ARGUMENT ||
      strstr(vlm_client_error(client), "vlm_resolve") == NULL) {
    fprintf(stderr, "a host name was not refused: %s\n", vlm_client_error(client));
    return 1;
  }
  vlm_client_free(client);
  printf("%s\n", vlm_version_string());
  return 0;
}
