// Frame encode and decode throughput: the codec runs once per receiving session on every send,
// so fan-out multiplies its cost.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "crypto/session_cipher.hpp"
#include "protocol/command.hpp"
#include "protocol/frame_codec.hpp"

namespace vlm::bench {

namespace {

enum Mode { kPlain, kCompressed, kEncrypted, kCompressedEncrypted };

const char* ModeName(int mode) {
  switch (mode) {
    case kPlain: return "plain";
    case kCompressed: return "compressed";
    case kEncrypted: return "encrypted";
    default: return "compressed+encrypted";
  }
}

bool Compressible(int mode) { return mode == kCompressed || mode == kCompressedEncrypted; }
bool Encrypted(int mode) { return mode == kEncrypted || mode == kCompressedEncrypted; }

// Random bytes do not compress, so "plain" and "encrypted" never take the LZ4 path; the
// compressible body is a JSON-like record repeated, roughly what chat and state relays carry.
std::string Body(std::size_t length, bool compressible) {
  std::string out;
  out.reserve(length);
  if (compressible) {
    static const std::string record = R"({"id":"17","time":"2024-05-01T12:00:00","text":"hi"})";
    while (out.size() < length) out += record;
    out.resize(length);
    return out;
  }
  std::mt19937 gen(42);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t i = 0; i < length; ++i) out.push_back(static_cast<char>(byte(gen)));
  return out;
}

const std::string kKey = "0123456789ABCDEF";
const std::string kIv = "fedcba9876543210";

void BM_EncodeFrame(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  const int mode = static_cast<int>(state.range(1));
  const protocol::Command command(21, Body(length, Compressible(mode)));
  crypto::SessionCipher cipher(kKey, kIv);
  const bool encrypt = Encrypted(mode);
  for (auto _ : state) {
    std::string frame = protocol::EncodeFrame(command, cipher, encrypt);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(length));
  state.SetLabel(ModeName(mode));
}

// Per-receiver cost of a fan-out that prepares the payload once and seals a copy per session.
void BM_SealPrepared(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  const int mode = static_cast<int>(state.range(1));
  const std::string prepared =
      protocol::PreparePayload(protocol::Command(21, Body(length, Compressible(mode))));
  crypto::SessionCipher cipher(kKey, kIv);
  const bool encrypt = Encrypted(mode);
  for (auto _ : state) {
    std::string frame = protocol::SealFrame(prepared, cipher, encrypt);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(length));
  state.SetLabel(ModeName(mode));
}

// A fan-out's sealing into receivers' send queues: one at a time, or side by side in batches;
// one receiver is a private message or an answer. Queues are emptied every 64 frames, as
// writes empty them; counted per frame.
template <bool kTogether>
void SealIntoQueues(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  const auto kReceivers = static_cast<std::size_t>(state.range(1));
  const std::string prepared = protocol::PreparePayload(protocol::Command(21, Body(length, false)));
  std::vector<std::unique_ptr<crypto::SessionCipher>> ciphers;
  std::vector<std::string> queues(kReceivers);
  std::vector<std::string*> queuePointers;
  std::vector<crypto::SessionCipher*> cipherPointers;
  for (std::size_t i = 0; i < kReceivers; ++i) {
    ciphers.push_back(std::make_unique<crypto::SessionCipher>(Body(16, false), kIv));
    queuePointers.push_back(&queues[i]);
    cipherPointers.push_back(ciphers[i].get());
  }
  std::size_t round = 0;
  for (auto _ : state) {
    if (++round % 64 == 0) {
      for (std::string& queue : queues) queue.clear();
    }
    if (kTogether) {
      protocol::AppendSealedFrames(queuePointers.data(), cipherPointers.data(), kReceivers,
                                   prepared);
    } else {
      for (std::size_t i = 0; i < kReceivers; ++i) {
        protocol::AppendSealedFrame(queues[i], prepared, *ciphers[i], true);
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kReceivers));
}
void BM_SealIntoQueuesOneByOne(benchmark::State& state) { SealIntoQueues<false>(state); }
void BM_SealIntoQueuesTogether(benchmark::State& state) { SealIntoQueues<true>(state); }
BENCHMARK(BM_SealIntoQueuesOneByOne)
    ->ArgsProduct({{100, 1024}, {1, 8}})
    ->ArgNames({"body", "receivers"});
BENCHMARK(BM_SealIntoQueuesTogether)
    ->ArgsProduct({{100, 1024}, {1, 8}})
    ->ArgNames({"body", "receivers"});

// Encrypted frames only decode in the order they were made, so the frames come in batches from
// a fresh cipher pair; rebuilding a batch is left out of the timing.
class FrameBatch {
 public:
  FrameBatch(std::size_t length, int mode)
      : command_(21, Body(length, Compressible(mode))),
        encrypt_(Encrypted(mode)),
        // Large enough that pausing the clock for a refill stays out of the measurement.
        count_(std::min<std::size_t>(65536, std::max<std::size_t>(256, (8u << 20) / (length + 64)))) {}

  void Refill() {
    sender_ = std::make_unique<crypto::SessionCipher>(kKey, kIv);
    receiver_ = std::make_unique<crypto::SessionCipher>(kKey, kIv);
    frames_.clear();
    for (std::size_t i = 0; i < count_; ++i) {
      std::string frame = protocol::EncodeFrame(command_, *sender_, encrypt_);
      frame.pop_back();
      frames_.push_back(std::move(frame));
    }
    next_ = 0;
  }

  bool Exhausted() const { return next_ == frames_.size(); }
  const std::string& Next() { return frames_[next_++]; }
  crypto::SessionCipher& Receiver() { return *receiver_; }

 private:
  protocol::Command command_;
  bool encrypt_;
  std::size_t count_;
  std::unique_ptr<crypto::SessionCipher> sender_;
  std::unique_ptr<crypto::SessionCipher> receiver_;
  std::vector<std::string> frames_;
  std::size_t next_ = 0;
};

void BM_DecodeFrame(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  const int mode = static_cast<int>(state.range(1));
  FrameBatch batch(length, mode);
  batch.Refill();
  for (auto _ : state) {
    if (batch.Exhausted()) {
      state.PauseTiming();
      batch.Refill();
      state.ResumeTiming();
    }
    protocol::Command command = protocol::DecodeFrame(batch.Next(), batch.Receiver());
    benchmark::DoNotOptimize(command.body().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(length));
  state.SetLabel(ModeName(mode));
}

const std::vector<std::int64_t> kLengths = {16, 100, 1024, 16384};
const std::vector<std::int64_t> kModes = {kPlain, kCompressed, kEncrypted, kCompressedEncrypted};

BENCHMARK(BM_EncodeFrame)->ArgsProduct({kLengths, kModes})->ArgNames({"body", "mode"});
BENCHMARK(BM_SealPrepared)->ArgsProduct({kLengths, kModes})->ArgNames({"body", "mode"});
BENCHMARK(BM_DecodeFrame)->ArgsProduct({kLengths, kModes})->ArgNames({"body", "mode"});

}  // namespace

}  // namespace vlm::bench

BENCHMARK_MAIN();
