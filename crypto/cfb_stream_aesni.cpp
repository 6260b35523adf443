// The AES-NI engine of CfbStream. Only these functions are compiled for the AES instructions
// (function target attributes), so the rest of the program runs on processors without them;
// CfbStream calls in here only after asking the processor.
#include <cstring>
#include <stdexcept>

#include "crypto/cfb_stream.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#define VLM_AESNI __attribute__((target("aes,sse4.1")))

namespace vlm::crypto {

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
  for (int round = 1; round < 10; ++round)
    block = _mm_aesenc_si128(block, _mm_load_si128(keys + round));
  return _mm_aesenclast_si128(block, _mm_load_si128(keys + 10));
}

// Four independent blocks, their rounds interleaved.
VLM_AESNI inline void EncryptFourBlocks(const __m128i* keys, __m128i* blocks) {
  __m128i key = _mm_load_si128(keys);
  for (int b = 0; b < 4; ++b) blocks[b] = _mm_xor_si128(blocks[b], key);
  for (int round = 1; round < 10; ++round) {
    key = _mm_load_si128(keys + round);
    for (int b = 0; b < 4; ++b) blocks[b] = _mm_aesenc_si128(blocks[b], key);
  }
  key = _mm_load_si128(keys + 10);
  for (int b = 0; b < 4; ++b) blocks[b] = _mm_aesenclast_si128(blocks[b], key);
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
  // The round constant is an immediate operand, hence one step written out per round.
  k = ExpandStep(k, _mm_aeskeygenassist_si128(k, 0x01));
  _mm_store_si128(keys + 1, k);
  k = ExpandStep(k, _mm_aeskeygenassist_si128(k, 0x02));
  _mm_store_si128(keys + 2, k);
  k = ExpandStep(k, _mm_aeskeygenassist_si128(k, 0x04));
  _mm_store_si128(keys + 3, k);
  k = ExpandStep(k, _mm_aeskeygenassist_si128(k, 0x08));
  _mm_store_si128(keys + 4, k);
  k = ExpandStep(k, _mm_aeskeygenassist_si128(k, 0x10));
  _mm_store_si128(keys + 5, k);
  k = ExpandStep(k, _mm_aeskeygenassist_si128(k, 0x20));
  _mm_store_si128(keys + 6, k);
  k = ExpandStep(k, _mm_aeskeygenassist_si128(k, 0x40));
  _mm_store_si128(keys + 7, k);
  k = ExpandStep(k, _mm_aeskeygenassist_si128(k, 0x80));
  _mm_store_si128(keys + 8, k);
  k = ExpandStep(k, _mm_aeskeygenassist_si128(k, 0x1B));
  _mm_store_si128(keys + 9, k);
  k = ExpandStep(k, _mm_aeskeygenassist_si128(k, 0x36));
  _mm_store_si128(keys + 10, k);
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

VLM_AESNI void CfbStream::DecryptAesNi(std::uint8_t* bytes, std::size_t length) {
  std::size_t i = 0;
  while (i < length && used_ < kBlockBytes) {
    const std::uint8_t c = bytes[i];
    bytes[i++] = c ^ register_[used_];
    register_[used_++] = c;
  }
  if (i == length) return;
  const auto* keys = reinterpret_cast<const __m128i*>(roundKeys_);
  // The last whole ciphertext block: its encryption is the next keystream block.
  __m128i previous = _mm_load_si128(reinterpret_cast<const __m128i*>(register_));
  for (; length - i >= 4 * kBlockBytes; i += 4 * kBlockBytes) {
    __m128i ciphertext[4];
    for (int b = 0; b < 4; ++b) {
      ciphertext[b] =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i + b * kBlockBytes));
    }
    __m128i keystream[4] = {previous, ciphertext[0], ciphertext[1], ciphertext[2]};
    EncryptFourBlocks(keys, keystream);
    for (int b = 0; b < 4; ++b) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i + b * kBlockBytes),
                       _mm_xor_si128(ciphertext[b], keystream[b]));
    }
    previous = ciphertext[3];
  }
  for (; length - i >= kBlockBytes; i += kBlockBytes) {
    const __m128i ciphertext = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i),
                     _mm_xor_si128(ciphertext, EncryptBlock(keys, previous)));
    previous = ciphertext;
  }
  if (i == length) {
    _mm_store_si128(reinterpret_cast<__m128i*>(register_), previous);
    used_ = kBlockBytes;
    return;
  }
  _mm_store_si128(reinterpret_cast<__m128i*>(register_), EncryptBlock(keys, previous));
  used_ = 0;
  while (i < length) {
    const std::uint8_t c = bytes[i];
    bytes[i++] = c ^ register_[used_];
    register_[used_++] = c;
  }
}

namespace {

// pshufb masks. kShiftUp[s] moves byte j to j + s, kShiftDown[s] byte j to j - s; bytes
// moved in from outside the block are zero.
struct ShiftMasks {
  alignas(16) std::uint8_t up[17][16];
  alignas(16) std::uint8_t down[17][16];
  constexpr ShiftMasks() : up{}, down{} {
    for (int s = 0; s <= 16; ++s) {
      for (int i = 0; i < 16; ++i) {
        up[s][i] = static_cast<std::uint8_t>(i >= s ? i - s : 0x80);
        down[s][i] = static_cast<std::uint8_t>(i + s < 16 ? i + s : 0x80);
      }
    }
  }
};
constexpr ShiftMasks kShift;

VLM_AESNI inline __m128i ShiftUp(__m128i v, std::size_t s) {
  return _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i*>(kShift.up[s])));
}
VLM_AESNI inline __m128i ShiftDown(__m128i v, std::size_t s) {
  return _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i*>(kShift.down[s])));
}

// One block of each of N streams per step, their rounds interleaved. For length >= 16 only: the
// unfinished blocks at either end are made with whole-block loads and stores (docs/design.md).
template <std::size_t N>
struct Lanes {
  VLM_AESNI static void Run(std::uint8_t* const* roundKeys, std::uint8_t* const* registers,
                            std::size_t* const* used, std::uint8_t* const* outputs,
                            const std::uint8_t* plain, std::size_t length) {
    constexpr std::size_t kBlock = CfbStream::kBlockBytes;
    std::size_t at[N];
    // The last ciphertext block of each stream, ending at at[l] in the output.
    __m128i feedback[N];
    std::size_t steps = 0;
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(plain));
    for (std::size_t l = 0; l < N; ++l) {
      const __m128i reg = _mm_load_si128(reinterpret_cast<const __m128i*>(registers[l]));
      const std::size_t u = *used[l];
      if (u < kBlock) {
        // Finishes the keystream block the stream is in: its bytes before u are ciphertext
        // already, the rest meets the first 16 - u bytes of plain. The store's bytes past
        // 16 - u are overwritten by the blocks that follow, as length >= 16.
        feedback[l] = _mm_xor_si128(reg, ShiftUp(first, u));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(outputs[l]), ShiftDown(feedback[l], u));
        at[l] = kBlock - u;
      } else {
        feedback[l] = reg;
        at[l] = 0;
      }
      const std::size_t blocks = (length - at[l] + kBlock - 1) / kBlock;
      if (blocks > steps) steps = blocks;
    }
    const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(plain + length - kBlock));
    for (std::size_t step = 0; step < steps; ++step) {
      __m128i x[N];
#pragma GCC unroll 8
      for (std::size_t l = 0; l < N; ++l) {
        x[l] = _mm_xor_si128(feedback[l],
                             _mm_load_si128(reinterpret_cast<const __m128i*>(roundKeys[l])));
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
          feedback[l] =
              _mm_xor_si128(x[l], _mm_loadu_si128(reinterpret_cast<const __m128i*>(plain + at[l])));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(outputs[l] + at[l]), feedback[l]);
          at[l] += kBlock;
          if (at[l] == length) {
            _mm_store_si128(reinterpret_cast<__m128i*>(registers[l]), feedback[l]);
            *used[l] = kBlock;
          }
        } else {
          // The last `left` bytes of plain meet the keystream's first ones; the rest of the
          // keystream stays in the register for the next call. The output's last 16 bytes are
          // stored whole: the previous block's tail, then the new ciphertext.
          const __m128i tail = _mm_xor_si128(x[l], ShiftDown(last, kBlock - left));
          _mm_store_si128(reinterpret_cast<__m128i*>(registers[l]), tail);
          _mm_storeu_si128(
              reinterpret_cast<__m128i*>(outputs[l] + length - kBlock),
              _mm_or_si128(ShiftDown(feedback[l], left), ShiftUp(tail, kBlock - left)));
          *used[l] = left;
          at[l] = length;
        }
      }
    }
  }
};

}  // namespace

VLM_AESNI void CfbStream::EncryptLanesAesNi(CfbStream* const* streams, std::uint8_t* const* outputs,
                                            std::size_t count, const std::uint8_t* plain,
                                            std::size_t length) {
  std::uint8_t* roundKeys[kLanes];
  std::uint8_t* registers[kLanes];
  std::size_t* used[kLanes];
  for (std::size_t l = 0; l < count; ++l) {
    roundKeys[l] = streams[l]->roundKeys_;
    registers[l] = streams[l]->register_;
    used[l] = &streams[l]->used_;
  }
  if (length < kBlockBytes) {
    for (std::size_t l = 0; l < count; ++l) streams[l]->EncryptAesNi(plain, outputs[l], length);
    return;
  }
  switch (count) {
    case 1:
      Lanes<1>::Run(roundKeys, registers, used, outputs, plain, length);
      break;
    case 2:
      Lanes<2>::Run(roundKeys, registers, used, outputs, plain, length);
      break;
    case 3:
      Lanes<3>::Run(roundKeys, registers, used, outputs, plain, length);
      break;
    case 4:
      Lanes<4>::Run(roundKeys, registers, used, outputs, plain, length);
      break;
    case 5:
      Lanes<5>::Run(roundKeys, registers, used, outputs, plain, length);
      break;
    case 6:
      Lanes<6>::Run(roundKeys, registers, used, outputs, plain, length);
      break;
    case 7:
      Lanes<7>::Run(roundKeys, registers, used, outputs, plain, length);
      break;
    case 8:
      Lanes<8>::Run(roundKeys, registers, used, outputs, plain, length);
      break;
    default:
      throw std::invalid_argument("between 1 and 8 lanes per interleaved step");
  }
}

}  // namespace vlm::crypto

#else

namespace vlm::crypto {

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
void CfbStream::DecryptAesNi(std::uint8_t*, std::size_t) {
  throw std::logic_error("no AES instructions on this architecture");
}

}  // namespace vlm::crypto

#endif
