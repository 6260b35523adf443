/*
 * Maps a target's name to its entry function and input length limit through one constant table,
 * built on first use and searched in order.
 */
#include "fuzz/fuzz_targets.hpp"

namespace vlm::fuzz {

const std::vector<FuzzTarget>& FuzzTargets() {
  static const std::vector<FuzzTarget> targets = {
      {"frame_codec", FuzzFrameCodec, 140000},
      {"dispatcher", FuzzDispatcher, 70000},
      {"session", FuzzSession, 140000},
      {"config", FuzzConfig, 140000},
      {"client_commands", FuzzClientCommands, 70000},
      {"client_json", FuzzClientJson, 70000},
      {"client_status", FuzzClientStatus, 4096},
      {"client_pem", FuzzClientPem, 16384},
  };
  return targets;
}

const FuzzTarget* FindFuzzTarget(const std::string& name) {
  for (const FuzzTarget& target : FuzzTargets()) {
    // The table is static and never changes, so callers may keep this pointer, as the fuzzer's
    // entry does between inputs.
    if (name == target.name) return &target;
  }
  return nullptr;
}

}  // namespace vlm::fuzz
