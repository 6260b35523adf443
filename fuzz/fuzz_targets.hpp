#pragma once
// Every place where outside bytes are read, as one entry point each. The fuzzers, the seed
// generator and the regression replay all go through this table, so a kept input replays
// through exactly the code that found it. Each entry raises CheckFailure for a broken property
// and runs under a MemoryWatch.
#include <cstddef>
#include <string>
#include <vector>

namespace vlm::fuzz {

struct FuzzTarget {
  const char* name;
  void (*run)(const std::string& input);
  // The fuzzer's -max_len: room for a whole 64 kB frame, escaped, where frames are read.
  std::size_t maxLength;
};

const std::vector<FuzzTarget>& FuzzTargets();
// nullptr for an unknown name.
const FuzzTarget* FindFuzzTarget(const std::string& name);

// One frame off the wire (no delimiter), decoded with a fixed session key; round trips.
void FuzzFrameCodec(const std::string& input);
// Byte 0 the command code, byte 1 bit 0 whether the sender has a user, the rest the payload,
// handed to the real dispatcher inside a running server with two logged-in bystanders.
void FuzzDispatcher(const std::string& input);
// The bytes a new connection sends to a running server; every frame written back is decoded.
void FuzzSession(const std::string& input);
// A config.json of these bytes.
void FuzzConfig(const std::string& input);
// Byte 0 picks the server-to-client command, the rest is its payload.
void FuzzClientCommands(const std::string& input);
void FuzzClientJson(const std::string& input);
void FuzzClientStatus(const std::string& input);
void FuzzClientPem(const std::string& input);

}  // namespace vlm::fuzz
