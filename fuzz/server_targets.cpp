// The two targets that run a whole server: commands straight into the dispatcher, and raw
// bytes through a connection, the session and the filter.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_targets.hpp"
#include "fuzz/live_server.hpp"
#include "fuzz/memory_watch.hpp"

namespace vlm::fuzz {

void FuzzDispatcher(const std::string& input) {
  LiveServer& server = LiveServer::Instance();
  if (input.size() < 2) return;
  MemoryWatch watch;
  server.Dispatch(static_cast<unsigned char>(input[0]), input.substr(2), (input[1] & 1) != 0);
}

void FuzzSession(const std::string& input) {
  LiveServer& server = LiveServer::Instance();
  MemoryWatch watch;
  server.Stream(input);
}

}  // namespace vlm::fuzz
