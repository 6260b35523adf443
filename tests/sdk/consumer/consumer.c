/* A game's smallest use of the library: log in to the server named on the command line, send a
 * message to everyone, and end once it has come back. Exits 0 on success. */
#include <vlm/client.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  static const char message[] = "{\"text\":\"consumer\"}";
  vlm_key* key = NULL;
  vlm_client* client = NULL;
  int polls;
  if (argc != 3) {
    fprintf(stderr, "usage: consumer ADDRESS PORT\n");
    return 2;
  }
  if (vlm_version() / 10000 != VLM_CLIENT_VERSION_MAJOR || vlm_key_generate(1024, &key) != VLM_OK ||
      vlm_client_create(&client) != VLM_OK) {
    fprintf(stderr, "consumer: %s\n", vlm_last_error());
    return 1;
  }
  if (vlm_client_connect(client, argv[1], (uint16_t)atoi(argv[2]), VLM_CONNECT_ENCRYPT) ||
      vlm_client_login(client, key, "consumer", NULL, NULL)) {
    fprintf(stderr, "consumer: %s\n", vlm_client_error(client));
    return 1;
  }
  for (polls = 0; polls < 500; ++polls) {
    vlm_event events[16];
    int i, n = vlm_client_poll(client, 20, events, 16);
    for (i = 0; i < n; ++i) {
      if (events[i].type == VLM_EVENT_LOGGED_IN) {
        vlm_client_send_json(client, message, strlen(message), NULL, 0);
      } else if (events[i].type == VLM_EVENT_JSON &&
                 events[i].text_length == strlen(message)) {
        printf("consumer: logged in as %d, message back, library %s\n",
               vlm_client_user_id(client), vlm_version_string());
        vlm_client_free(client);
        vlm_key_free(key);
        return 0;
      } else if (events[i].type == VLM_EVENT_DISCONNECTED) {
        fprintf(stderr, "consumer: disconnected: %s\n", events[i].text);
        return 1;
      }
    }
  }
  fprintf(stderr, "consumer: no message back within 10 s\n");
  return 1;
}
