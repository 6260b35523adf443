// Costs of the server key and session cipher: per login (seal, sign), per session (construct),
// and per frame (AES-CFB over the frame's bytes).
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include "crypto/encrypter.hpp"
#include "crypto/session_cipher.hpp"

namespace {

std::string PeerKeyDer(unsigned bits) {
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::InvertibleRSAFunction pair;
  pair.Initialize(rng, bits, 17);
  CryptoPP::RSA::PublicKey pub;
  pub.Initialize(pair.GetModulus(), pair.GetPublicExponent());
  std::string der;
  CryptoPP::StringSink sink(der);
  pub.DEREncode(sink);
  return der;
}

void BM_SealKeyMaterial(benchmark::State& state) {
  SessionCipher cipher;
  cipher.LoadPeerKey(PeerKeyDer(static_cast<unsigned>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(cipher.SealKeyMaterial());
}
BENCHMARK(BM_SealKeyMaterial)->ArgName("peer_bits")->Arg(3072)->Arg(2048);

void BM_Sign(benchmark::State& state) {
  static const Encrypter encrypter;
  const std::string sealed(384, '\x5a');
  for (auto _ : state) benchmark::DoNotOptimize(encrypter.Sign(sealed));
}
BENCHMARK(BM_Sign);

// What every accept pays now that sessions share the fallback peer key.
void BM_SessionCipherConstruct(benchmark::State& state) {
  for (auto _ : state) {
    SessionCipher cipher;
    benchmark::DoNotOptimize(cipher.Key().data());
  }
}
BENCHMARK(BM_SessionCipherConstruct);

void BM_EncryptInPlace(benchmark::State& state) {
  SessionCipher cipher;
  std::string frame(static_cast<std::size_t>(state.range(0)), '\x42');
  for (auto _ : state) {
    cipher.EncryptInPlace(reinterpret_cast<std::uint8_t*>(frame.data()), frame.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncryptInPlace)->Arg(16)->Arg(1024)->Arg(16384);

void BM_DecryptInPlace(benchmark::State& state) {
  SessionCipher cipher;
  std::string frame(static_cast<std::size_t>(state.range(0)), '\x42');
  for (auto _ : state) {
    cipher.DecryptInPlace(reinterpret_cast<std::uint8_t*>(frame.data()), frame.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DecryptInPlace)->Arg(16)->Arg(1024)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
