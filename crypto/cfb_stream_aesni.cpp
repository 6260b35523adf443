// The AES-NI engine of CfbStream. Only these functions are compiled for the AES instructions
// (function target attributes), so the rest of the program runs on processors without them;
// CfbStream calls in here only after asking the processor.
#include "crypto/cfb_stream.hpp"

#include <cstring>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#define VLM_AESNI __attribute__((target("aes,sse4.1")))

namespace {

VLM_AESNI inline __m128i ExpandStep(__m128i key, __m128i assist) {
  assist = _mm_shuffle_epi32(assist, 0xFF);
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

VLM_AESNI inline __m128i EncryptBlock(const __m128i* keys, __m128i block) {
  block = _mm_xor_si128(block, _mm_load_si128(keys));
  for (int round = 1; round < 10; ++round) block = _mm_aesenc_si128(block, _mm_load_si128(keys + round));
  return _mm_aesenclast_si128(block, _mm_load_si128(keys + 10));
}

// Bytes [0, length) of a keystream block held in reg, length < 16, turned into ciphertext.
inline void XorPartial(std::uint8_t* reg, const std::uint8_t* in, std::uint8_t* out,
                       std::size_t length) {
  for (std::size_t j = 0; j < length; ++j) {
    const std::uint8_t c = in[j] ^ reg[j];
    reg[j] = c;
    out[j] = c;
  }
}

}  // namespace

VLM_AESNI void CfbStream::ExpandKeyAesNi(const std::uint8_t* key, std::uint8_t* roundKeys) {
  auto* keys = reinterpret_cast<__m128i*>(roundKeys);
  __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  _mm_store_si128(keys, k);
  // The round constant is an immediate operand, hence one line per round.
  k = ExpandStep(k, _mm_aeskeygenassist_si128(k, 0x01)); _mm_store_si128(keys + 1, k);
  k = ExpandStep(k, _mm_aeskeygenassist_si128(k, 0x02)); _mm_store_si128(keys + 2, k);
  k = ExpandStep(k, _mm_aeskeygenassist_si128(k, 0x04)); _mm_store_si128(keys + 3, k);
  k = ExpandStep(k, _mm_aeskeygenassist_si128(k, 0x08)); _mm_store_si128(keys + 4, k);
  k = ExpandStep(k, _mm_aeskeygenassist_si128(k, 0x10)); _mm_store_si128(keys + 5, k);
  k = ExpandStep(k, _mm_aeskeygenassist_si128(k, 0x20)); _mm_store_si128(keys + 6, k);
  k = ExpandStep(k, _mm_aeskeygenassist_si128(k, 0x40)); _mm_store_si128(keys + 7, k);
  k = ExpandStep(k, _mm_aeskeygenassist_si128(k, 0x80)); _mm_store_si128(keys + 8, k);
  k = ExpandStep(k, _mm_aeskeygenassist_si128(k, 0x1B)); _mm_store_si128(keys + 9, k);
  k = ExpandStep(k, _mm_aeskeygenassist_si128(k, 0x36)); _mm_store_si128(keys + 10, k);
}

VLM_AESNI void CfbStream::EncryptAesNi(const std::uint8_t* in, std::uint8_t* out,
                                       std::size_t length) {
  std::size_t i = 0;
  while (i < length && used_ < kBlockBytes) {
    const std::uint8_t c = in[i] ^ register_[used_];
    register_[used_++] = c;
    out[i++] = c;
  }
  if (i == length) return;
  const auto* keys = reinterpret_cast<const __m128i*>(roundKeys_);
  __m128i feedback = _mm_load_si128(reinterpret_cast<const __m128i*>(register_));
  for (; length - i >= kBlockBytes; i += kBlockBytes) {
    feedback = _mm_xor_si128(EncryptBlock(keys, feedback),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), feedback);
  }
  if (i == length) {
    _mm_store_si128(reinterpret_cast<__m128i*>(register_), feedback);
    used_ = kBlockBytes;
    return;
  }
  _mm_store_si128(reinterpret_cast<__m128i*>(register_), EncryptBlock(keys, feedback));
  used_ = length - i;
  XorPartial(register_, in + i, out + i, used_);
}

namespace {

// One block of each of N streams per step, the rounds of the N blocks interleaved: each
// block's rounds depend on one another, the N blocks' not at all.
template <std::size_t N>
struct Lanes {
  VLM_AESNI static void Run(std::uint8_t* const* roundKeys, std::uint8_t* const* registers,
                            std::size_t* const* used, std::uint8_t* const* outputs,
                            const std::uint8_t* plain, std::size_t length) {
    constexpr std::size_t kBlock = CfbStream::kBlockBytes;
    std::size_t at[N];
    __m128i feedback[N];
    std::size_t steps = 0;
    for (std::size_t l = 0; l < N; ++l) {
      // Each stream first finishes the keystream block it is in, so the lanes' blocks start
      // at different places in the plaintext.
      std::size_t i = 0;
      std::uint8_t* reg = registers[l];
      std::size_t u = *used[l];
      for (; i < length && u < kBlock; ++i, ++u) {
        const std::uint8_t c = plain[i] ^ reg[u];
        reg[u] = c;
        outputs[l][i] = c;
      }
      *used[l] = u;
      at[l] = i;
      feedback[l] = _mm_load_si128(reinterpret_cast<const __m128i*>(reg));
      const std::size_t blocks = (length - i + kBlock - 1) / kBlock;
      if (blocks > steps) steps = blocks;
    }
    for (std::size_t step = 0; step < steps; ++step) {
      __m128i x[N];
#pragma GCC unroll 8
      for (std::size_t l = 0; l < N; ++l) {
        x[l] = _mm_xor_si128(feedback[l], _mm_load_si128(reinterpret_cast<const __m128i*>(roundKeys[l])));
      }
      for (std::size_t round = 1; round < 10; ++round) {
#pragma GCC unroll 8
        for (std::size_t l = 0; l < N; ++l) {
          x[l] = _mm_aesenc_si128(
              x[l], _mm_load_si128(reinterpret_cast<const __m128i*>(roundKeys[l]) + round));
        }
      }
#pragma GCC unroll 8
      for (std::size_t l = 0; l < N; ++l) {
        x[l] = _mm_aesenclast_si128(
            x[l], _mm_load_si128(reinterpret_cast<const __m128i*>(roundKeys[l]) + 10));
      }
      for (std::size_t l = 0; l < N; ++l) {
        const std::size_t left = length - at[l];
        if (left == 0) continue;  // done; this step's block of it is not used
        if (left >= kBlock) {
          feedback[l] = _mm_xor_si128(
              x[l], _mm_loadu_si128(reinterpret_cast<const __m128i*>(plain + at[l])));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(outputs[l] + at[l]), feedback[l]);
          at[l] += kBlock;
          if (at[l] == length) {
            _mm_store_si128(reinterpret_cast<__m128i*>(registers[l]), feedback[l]);
            *used[l] = kBlock;
          }
        } else {
          _mm_store_si128(reinterpret_cast<__m128i*>(registers[l]), x[l]);
          XorPartial(registers[l], plain + at[l], outputs[l] + at[l], left);
          *used[l] = left;
          at[l] = length;
        }
      }
    }
  }
};

}  // namespace

VLM_AESNI void CfbStream::EncryptLanesAesNi(CfbStream* const* streams,
                                            std::uint8_t* const* outputs, std::size_t count,
                                            const std::uint8_t* plain, std::size_t length) {
  std::uint8_t* roundKeys[kLanes];
  std::uint8_t* registers[kLanes];
  std::size_t* used[kLanes];
  for (std::size_t l = 0; l < count; ++l) {
    roundKeys[l] = streams[l]->roundKeys_;
    registers[l] = streams[l]->register_;
    used[l] = &streams[l]->used_;
  }
  switch (count) {
    case 1: streams[0]->EncryptAesNi(plain, outputs[0], length); break;
    case 2: Lanes<2>::Run(roundKeys, registers, used, outputs, plain, length); break;
    case 3: Lanes<3>::Run(roundKeys, registers, used, outputs, plain, length); break;
    case 4: Lanes<4>::Run(roundKeys, registers, used, outputs, plain, length); break;
    case 5: Lanes<5>::Run(roundKeys, registers, used, outputs, plain, length); break;
    case 6: Lanes<6>::Run(roundKeys, registers, used, outputs, plain, length); break;
    case 7: Lanes<7>::Run(roundKeys, registers, used, outputs, plain, length); break;
    case 8: Lanes<8>::Run(roundKeys, registers, used, outputs, plain, length); break;
    default: throw std::invalid_argument("between 1 and 8 lanes per interleaved step");
  }
}

#else

void CfbStream::ExpandKeyAesNi(const std::uint8_t*, std::uint8_t*) {
  throw std::logic_error("no AES instructions on this architecture");
}
void CfbStream::EncryptAesNi(const std::uint8_t*, std::uint8_t*, std::size_t) {
  throw std::logic_error("no AES instructions on this architecture");
}
void CfbStream::EncryptLanesAesNi(CfbStream* const*, std::uint8_t* const*, std::size_t,
                                  const std::uint8_t*, std::size_t) {
  throw std::logic_error("no AES instructions on this architecture");
}

#endif
