#include "tools/vlm_bench/sign_worker.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <thread>

namespace vlm::bench {
namespace {

// What the server signs: the key material sealed under a client key of the server's size.
constexpr std::size_t kSealedBytes = 384;

}  // namespace

const std::vector<client::ClientKey> SignWorker::kNoKeys;

SignWorker::SignWorker(int index, const BenchOptions& options, RunControl& control,
                       const sockaddr_in& target, const crypto::Signer& signer)
    : Worker(index, options, control, target, kNoKeys), signer_(signer) {}

void SignWorker::Run() {
  std::string sealed(kSealedBytes, '\0');
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    sealed[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(index_)) & 0xFF);
  }
  try {
    for (Phase phase = control_.GetPhase(); phase != Phase::kStop; phase = control_.GetPhase()) {
      if (!Sending(phase)) {
        // Setup and drain last milliseconds here; nothing to sign meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        SawPhase(phase);
        continue;
      }
      const std::int64_t startUs = control_.NowUs();
      const std::string signature = signer_.Sign(sealed);
      // The next input depends on this signature, so no signing can be skipped as unused.
      sealed[signature.size() % sealed.size()] ^= signature[0];
      Bump(counters_.completed);
      if (phase == Phase::kMeasure && control_.GetPhase() == Phase::kMeasure) {
        Bump(counters_.measuredCompleted);
        histogram_.Record((control_.NowUs() - startUs) * 1000);
      }
      SawPhase(phase);
    }
  } catch (const std::exception& error) {
    CountFailure(std::string("signer thread: ") + error.what());
  }
  SawPhase(Phase::kStop);
}

}  // namespace vlm::bench
