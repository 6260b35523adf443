#pragma once
// One direction of an AES-128-CFB stream with 16-byte feedback, the same bytes as Crypto++'s
// CFB_Mode<AES>::Encryption or ::Decryption however the stream is cut into calls.
// EncryptSideBySide advances several streams together, for a fan-out (docs/design.md).
#include <cryptopp/aes.h>

#include <cstddef>
#include <cstdint>

namespace vlm::crypto {

class CfbStream {
 public:
  enum class Engine {
    kAesNi,     // the processor's AES instructions, used directly
    kPortable,  // Crypto++'s AES block function
  };
  static constexpr std::size_t kKeyBytes = 16;
  static constexpr std::size_t kBlockBytes = 16;
  // Streams one interleaved step takes at once; more are taken in turns.
  static constexpr std::size_t kLanes = 8;

  // kAesNi where the processor has it, kPortable otherwise.
  static Engine BestEngine();
  static bool Available(Engine engine);

  // key and iv are 16 bytes each. An engine the processor lacks raises std::invalid_argument.
  CfbStream(const std::uint8_t* key, const std::uint8_t* iv, Engine engine = BestEngine());

  // The next `length` bytes of the stream, in place.
  void Encrypt(std::uint8_t* bytes, std::size_t length);
  // The same for a stream that decrypts: bytes are ciphertext and become the plaintext. A
  // stream either encrypts or decrypts, never both.
  void Decrypt(std::uint8_t* bytes, std::size_t length);
  // For every i, outputs[i][0, length) := the next `length` bytes of streams[i] over plain:
  // the same as copying plain to each output and calling Encrypt on it. The streams must be
  // distinct, and no output may overlap plain or another output.
  static void EncryptSideBySide(CfbStream* const* streams, std::uint8_t* const* outputs,
                                std::size_t count, const std::uint8_t* plain, std::size_t length);

  Engine UsedEngine() const { return engine_; }

 private:
  void EncryptPortable(const std::uint8_t* in, std::uint8_t* out, std::size_t length);
  // In cfb_stream_aesni.cpp, compiled for the AES instructions; call only where they exist.
  static void ExpandKeyAesNi(const std::uint8_t* key, std::uint8_t* roundKeys);
  void EncryptAesNi(const std::uint8_t* in, std::uint8_t* out, std::size_t length);
  void DecryptPortable(std::uint8_t* bytes, std::size_t length);
  // The keystream comes from ciphertext that is all there, so blocks are decrypted four at
  // a time, their rounds interleaved.
  void DecryptAesNi(std::uint8_t* bytes, std::size_t length);
  // 1 to kLanes streams, all kAesNi.
  static void EncryptLanesAesNi(CfbStream* const* streams, std::uint8_t* const* outputs,
                                std::size_t count, const std::uint8_t* plain, std::size_t length);

  static constexpr std::size_t kRounds = 10;
  // The AES-128 key schedule for kAesNi; kPortable keeps its own in portable_.
  alignas(16) std::uint8_t roundKeys_[(kRounds + 1) * kBlockBytes] = {};
  // While used_ < 16: the keystream block, its first used_ bytes already replaced by the
  // ciphertext they made. At 16: the last whole ciphertext block (at first the IV), whose
  // encryption is the next keystream block; it is made when the next byte comes.
  alignas(16) std::uint8_t register_[kBlockBytes] = {};
  std::size_t used_ = kBlockBytes;
  Engine engine_;
  CryptoPP::AES::Encryption portable_;
};

}  // namespace vlm::crypto
