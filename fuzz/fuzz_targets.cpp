#include "fuzz/fuzz_targets.hpp"

namespace vlm::fuzz {

const std::vector<FuzzTarget>& FuzzTargets() {
  static const std::vector<FuzzTarget> targets = {
      {"frame_codec", FuzzFrameCodec, 140000},
      {"dispatcher", FuzzDispatcher, 70000},
      {"session", FuzzSession, 140000},
      {"room", FuzzRoom, 140000},
      {"status", FuzzStatus, 70000},
      {"matching", FuzzMatching, 70000, 5},
      {"log", FuzzLog, 140000},
      {"config", FuzzConfig, 140000},
      {"client_commands", FuzzClientCommands, 70000},
      {"client_json", FuzzClientJson, 70000},
      {"client_status", FuzzClientStatus, 4096},
      {"client_pem", FuzzClientPem, 16384},
      {"client_stream", FuzzClientStream, 140000},
      {"sdk", FuzzSdk, 140000},
  };
  return targets;
}

const FuzzTarget* FindFuzzTarget(const std::string& name) {
  for (const FuzzTarget& target : FuzzTargets()) {
    if (name == target.name) return &target;
  }
  return nullptr;
}

}  // namespace vlm::fuzz
