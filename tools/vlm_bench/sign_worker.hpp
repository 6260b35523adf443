#pragma once
// The server's own signing code, timed on this thread: Signer::Sign over sealed-sized bytes,
// one after another while sending is allowed. The rate a single core signs at is the scale
// that login rates on several cores are read against.
#include "crypto/signer.hpp"
#include "tools/vlm_bench/worker.hpp"

namespace vlm::bench {

class SignWorker : public Worker {
 public:
  SignWorker(int index, const BenchOptions& options, RunControl& control,
             const sockaddr_in& target, const crypto::Signer& signer);

  void Run() override;

 protected:
  void Start() override {}
  void Tick(std::int64_t) override {}

 private:
  static const std::vector<client::ClientKey> kNoKeys;
  const crypto::Signer& signer_;
};

}  // namespace vlm::bench
