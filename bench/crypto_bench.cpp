// Costs of the server key and session cipher: per login (seal, sign), per session (construct),
// and per frame (AES-CFB over the frame's bytes).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include "crypto/cfb_stream.hpp"
#include "crypto/signer.hpp"
#include "crypto/session_cipher.hpp"

namespace vlm::bench {

namespace {

// Makes a fresh RSA key pair with public exponent 17 and returns the DER encoding of its public
// half, the form handed to LoadPeerKey. The private half is dropped on return.
std::string PeerKeyDer(unsigned bits) {
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::InvertibleRSAFunction pair;
  pair.Initialize(rng, bits, 17);
  CryptoPP::RSA::PublicKey pub;
  pub.Initialize(pair.GetModulus(), pair.GetPublicExponent());
  std::string der;
  // The sink writes straight into der, so der must be declared before it and outlive it.
  CryptoPP::StringSink sink(der);
  pub.DEREncode(sink);
  return der;
}

void BM_SealKeyMaterial(benchmark::State& state) {
  crypto::SessionCipher cipher;
  // Key generation is slow and varies from run to run, so it stays ahead of the timed loop.
  cipher.LoadPeerKey(PeerKeyDer(static_cast<unsigned>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(cipher.SealKeyMaterial());
}
BENCHMARK(BM_SealKeyMaterial)->ArgName("peer_bits")->Arg(3072)->Arg(2048);

void BM_Sign(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count;
  // static builds the signer once for all those calls.
  static const crypto::Signer signer;
  const std::string sealed(384, '\x5a');
  for (auto _ : state) benchmark::DoNotOptimize(signer.Sign(sealed));
}
BENCHMARK(BM_Sign);

// What every accept pays now that sessions share the fallback peer key.
void BM_SessionCipherConstruct(benchmark::State& state) {
  for (auto _ : state) {
    crypto::SessionCipher cipher;
    // Using the key's address keeps the compiler from discarding the otherwise unused cipher. Its
    // destruction falls inside the timed loop too.
    benchmark::DoNotOptimize(cipher.Key().data());
  }
}
BENCHMARK(BM_SessionCipherConstruct);

void BM_EncryptInPlace(benchmark::State& state) {
  crypto::SessionCipher cipher;
  std::string frame(static_cast<std::size_t>(state.range(0)), '\x42');
  for (auto _ : state) {
    // Each pass encrypts the previous pass's output. The content drifts, but the work depends on
    // the length and not on the byte values.
    cipher.EncryptInPlace(reinterpret_cast<std::uint8_t*>(frame.data()), frame.size());
    benchmark::ClobberMemory();
  }
  // Lets the library report bytes per second: 1000 iterations at 1024 bytes count as 1,024,000.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// From a single AES block to 1024 of them, so the fixed cost per call can be told apart from the
// cost per block.
BENCHMARK(BM_EncryptInPlace)->Arg(16)->Arg(1024)->Arg(16384);

void BM_DecryptInPlace(benchmark::State& state) {
  crypto::SessionCipher cipher;
  std::string frame(static_cast<std::size_t>(state.range(0)), '\x42');
  for (auto _ : state) {
    // CFB has no padding or tag to check, so arbitrary bytes serve as ciphertext.
    cipher.DecryptInPlace(reinterpret_cast<std::uint8_t*>(frame.data()), frame.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DecryptInPlace)->Arg(16)->Arg(1024)->Arg(16384);

// One fan-out's sealing work: the same 100-byte frame into range(0) sessions' outgoing streams,
// through Crypto++'s CFB mode one stream after another, our stream one after another, and our
// streams side by side. Counted per frame.
constexpr std::size_t kFanOutFrame = 100;

// Each string holds one stream's 16-byte AES key followed by its 16-byte IV, hence the + 16 where
// streams are set up.
std::vector<std::string> FanOutKeys(std::size_t n) {
  CryptoPP::AutoSeededRandomPool rng;
  std::vector<std::string> keys(n, std::string(32, '\0'));
  for (std::string& k : keys) rng.GenerateBlock(reinterpret_cast<CryptoPP::byte*>(k.data()), 32);
  return keys;
}

const CryptoPP::byte* KeyBytes(const std::string& k) {
  return reinterpret_cast<const CryptoPP::byte*>(k.data());
}

void BM_FanOutCryptoppSerial(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption> streams(n);
  const std::vector<std::string> keys = FanOutKeys(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Keyed once, outside the timing. A stream's state then carries on from frame to frame, as in
    // a running session.
    streams[i].SetKeyWithIV(KeyBytes(keys[i]), 16, KeyBytes(keys[i]) + 16, 16);
  }
  const std::string plain(kFanOutFrame, '\x42');
  std::vector<std::string> out(n, std::string(kFanOutFrame, '\0'));
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) {
      // Reads plain and writes elsewhere, so unlike the serial branch of FanOutOwn this needs no
      // copy first.
      streams[i].ProcessData(reinterpret_cast<CryptoPP::byte*>(out[i].data()), KeyBytes(plain),
                             plain.size());
    }
    benchmark::ClobberMemory();
  }
  // One iteration seals n frames, so the rates for 8 and 200 sessions compare per frame.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

template <bool kSideBySide>
void FanOutOwn(benchmark::State& state, crypto::CfbStream::Engine engine) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<std::string> keys = FanOutKeys(n);
  std::vector<std::unique_ptr<crypto::CfbStream>> streams;
  std::vector<crypto::CfbStream*> pointers;
  for (const std::string& k : keys) {
    // Held by unique_ptr so that the addresses in pointers stay valid while this vector grows.
    streams.push_back(std::make_unique<crypto::CfbStream>(KeyBytes(k), KeyBytes(k) + 16, engine));
    pointers.push_back(streams.back().get());
  }
  const std::string plain(kFanOutFrame, '\x42');
  std::vector<std::string> out(n, std::string(kFanOutFrame, '\0'));
  std::vector<std::uint8_t*> outputs;
  // These point into the strings of out, which must not be resized from here on. Index i ties a
  // stream to its output.
  for (std::string& o : out) outputs.push_back(reinterpret_cast<std::uint8_t*>(o.data()));
  for (auto _ : state) {
    if (kSideBySide) {
      crypto::CfbStream::EncryptSideBySide(pointers.data(), outputs.data(), n, KeyBytes(plain),
                                           plain.size());
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        // Encrypt works in place, so the frame is copied in again each time; without that, later
        // rounds would encrypt old ciphertext. The copy is part of the measured cost.
        std::copy(plain.begin(), plain.end(), out[i].begin());
        streams[i]->Encrypt(outputs[i], plain.size());
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_FanOutOwnSerial(benchmark::State& state) {
  FanOutOwn<false>(state, crypto::CfbStream::BestEngine());
}
void BM_FanOutOwnSideBySide(benchmark::State& state) {
  FanOutOwn<true>(state, crypto::CfbStream::BestEngine());
}
// The same loop as BM_FanOutOwnSerial with the engine fixed, so the gap between the two is what
// BestEngine's choice brings.
void BM_FanOutPortableSerial(benchmark::State& state) {
  FanOutOwn<false>(state, crypto::CfbStream::Engine::kPortable);
}
BENCHMARK(BM_FanOutCryptoppSerial)->ArgName("sessions")->Arg(8)->Arg(200);
BENCHMARK(BM_FanOutPortableSerial)->ArgName("sessions")->Arg(8)->Arg(200);
BENCHMARK(BM_FanOutOwnSerial)->ArgName("sessions")->Arg(8)->Arg(200);
// The small counts show what working side by side costs or gains when there are few streams to
// combine.
BENCHMARK(BM_FanOutOwnSideBySide)->ArgName("sessions")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(200);

}  // namespace

}  // namespace vlm::bench

BENCHMARK_MAIN();
