/*
 * Routes each call to the engine its stream was built with, and holds the portable byte loops.
 * Both engines keep their place in register_ and used_, so data can be cut into calls at any byte.
 * Whichever way a stream runs, it is the ciphertext that goes back into the register.
 */
#include "crypto/cfb_stream.hpp"

#include <cstring>
#include <stdexcept>

namespace vlm::crypto {

CfbStream::Engine CfbStream::BestEngine() {
  return Available(Engine::kAesNi) ? Engine::kAesNi : Engine::kPortable;
}

bool CfbStream::Available(Engine engine) {
  if (engine == Engine::kPortable) return true;
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
#else
  return false;
#endif
}

CfbStream::CfbStream(const std::uint8_t* key, const std::uint8_t* iv, Engine engine)
    : engine_(engine) {
  // Checked before the key setup, as ExpandKeyAesNi would run instructions the processor lacks.
  if (!Available(engine)) throw std::invalid_argument("AES instructions missing on this processor");
  std::memcpy(register_, iv, kBlockBytes);
  if (engine == Engine::kAesNi) {
    ExpandKeyAesNi(key, roundKeys_);
  } else {
    portable_.SetKey(key, kKeyBytes);
  }
}

void CfbStream::Encrypt(std::uint8_t* bytes, std::size_t length) {
  if (engine_ == Engine::kAesNi) {
    EncryptAesNi(bytes, bytes, length);
  } else {
    EncryptPortable(bytes, bytes, length);
  }
}

void CfbStream::Decrypt(std::uint8_t* bytes, std::size_t length) {
  if (engine_ == Engine::kAesNi) {
    DecryptAesNi(bytes, length);
  } else {
    DecryptPortable(bytes, length);
  }
}

void CfbStream::EncryptSideBySide(CfbStream* const* streams, std::uint8_t* const* outputs,
                                  std::size_t count, const std::uint8_t* plain,
                                  std::size_t length) {
  CfbStream* lanes[kLanes];
  std::uint8_t* laneOutputs[kLanes];
  std::size_t taken = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Portable streams are finished on the spot, while AES-NI ones gather into groups: of ten,
    // eight go together here and the last two after the loop.
    if (streams[i]->engine_ != Engine::kAesNi) {
      streams[i]->EncryptPortable(plain, outputs[i], length);
      continue;
    }
    lanes[taken] = streams[i];
    laneOutputs[taken] = outputs[i];
    if (++taken == kLanes) {
      EncryptLanesAesNi(lanes, laneOutputs, taken, plain, length);
      taken = 0;
    }
  }
  if (taken != 0) EncryptLanesAesNi(lanes, laneOutputs, taken, plain, length);
}

void CfbStream::EncryptPortable(const std::uint8_t* in, std::uint8_t* out, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    // A keystream block is made only when a byte needs it: 20 bytes into a new stream, the
    // register has been encrypted twice and used_ is 4.
    if (used_ == kBlockBytes) {
      portable_.ProcessBlock(register_);
      used_ = 0;
    }
    const std::uint8_t c = in[i] ^ register_[used_];
    register_[used_++] = c;
    out[i] = c;
  }
}

void CfbStream::DecryptPortable(std::uint8_t* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (used_ == kBlockBytes) {
      portable_.ProcessBlock(register_);
      used_ = 0;
    }
    // The ciphertext byte is the feedback, as when encrypting.
    const std::uint8_t c = bytes[i];
    // This overwrites the ciphertext in place, so c must have been read before it.
    bytes[i] = c ^ register_[used_];
    register_[used_++] = c;
  }
}

}  // namespace vlm::crypto
