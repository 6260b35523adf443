#pragma once
// The server's own signing code, timed on this thread: Encrypter::Sign over sealed-sized bytes,
// one after another while sending is allowed. The rate a single core signs at is the scale
// that login rates on several cores are read against.
#include "crypto/encrypter.hpp"
#include "tools/vlm_bench/worker.hpp"

namespace vlm_bench {

class SignWorker : public Worker {
 public:
  SignWorker(int index, const BenchOptions& options, RunControl& control,
             const sockaddr_in& target, const Encrypter& encrypter);

  void Run() override;

 protected:
  void Start() override {}
  void Tick(std::int64_t) override {}

 private:
  static const std::vector<client::ClientKey> kNoKeys;
  const Encrypter& encrypter_;
};

}  // namespace vlm_bench
