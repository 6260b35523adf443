#include "protocol/frame_codec.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

// For LZ4_compress_fast_extState_fastReset, which the static library exports.
#define LZ4_STATIC_LINKING_ONLY
#include <lz4.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "crypto/session_cipher.hpp"
#include "protocol/encoding.hpp"

namespace vlm::protocol {
namespace {

constexpr char kCompressed = static_cast<char>(kCompressedMarker);
constexpr char kEncrypted = static_cast<char>(kEncryptedMarker);
constexpr char kStuffXor = 0x20;
// The compressed form carries the plain form's length in 16 bits.
constexpr std::size_t kMaxCompressedPlainLength = 0xFFFF;
constexpr std::size_t kCompressedPrefixLength = 3;

std::size_t CompressBound(std::size_t length) { return length + length / 255 + 16; }

std::uint8_t* Bytes(std::string& s, std::size_t offset) {
  return reinterpret_cast<std::uint8_t*>(&s[0]) + offset;
}

// First 0x7D or 0x7E in [p, end), or end. Tests sixteen bytes at a time where SSE2 is there
// (always on x86-64), then eight at a time: a word holds one of them exactly when one of the
// two XORed words holds a zero byte.
const char* FindSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i delimiters = _mm_set1_epi8(kDelimiter);
  const __m128i escapes = _mm_set1_epi8(kEscape);
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int found = _mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, delimiters), _mm_cmpeq_epi8(bytes, escapes)));
    if (found != 0) return p + __builtin_ctz(static_cast<unsigned>(found));
    p += 16;
    if (end - p < 16 && p != end) {
      // The last 16 bytes again, of which those before p are known to be ordinary.
      const std::size_t seen = static_cast<std::size_t>(16 - (end - p));
      const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
      const unsigned tail = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_or_si128(_mm_cmpeq_epi8(last, delimiters), _mm_cmpeq_epi8(last, escapes))));
      const unsigned unseen = tail >> seen;
      return unseen != 0 ? p + __builtin_ctz(unseen) : end;
    }
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  constexpr std::uint64_t kDelimiters = kOnes * static_cast<std::uint8_t>(kDelimiter);
  constexpr std::uint64_t kEscapes = kOnes * static_cast<std::uint8_t>(kEscape);
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const std::uint64_t d = word ^ kDelimiters;
    const std::uint64_t e = word ^ kEscapes;
    if ((((d - kOnes) & ~d) | ((e - kOnes) & ~e)) & kHighs) break;
    p += 8;
  }
  while (p != end && *p != kDelimiter && *p != kEscape) ++p;
  return p;
}

// Appends the bytes escaped to `out`; runs without special bytes are copied in bulk.
void AppendEscaped(std::string& out, const char* data, std::size_t size) {
  const char* end = data + size;
  const char* run = data;
  for (;;) {
    const char* special = FindSpecial(run, end);
    out.append(run, static_cast<std::size_t>(special - run));
    if (special == end) return;
    out.push_back(kEscape);
    out.push_back(static_cast<char>(*special ^ kStuffXor));
    run = special + 1;
  }
}

// Bytes EscapeInto may read past the end of its input and write past the end of its output.
constexpr std::size_t kEscapeSlack = 16;

// Writes [p, end) escaped at d, which has room for twice as many bytes and kEscapeSlack more,
// and returns the end of what it wrote; the kEscapeSlack bytes after end must be readable.
// Sixteen bytes are loaded and stored at a time where SSE2 is there, the last block too; in
// a block that holds a special byte, the bytes from that one on are written again.
char* EscapeInto(char* d, const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i delimiters = _mm_set1_epi8(kDelimiter);
  const __m128i escapes = _mm_set1_epi8(kEscape);
  while (p < end) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    unsigned found = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, delimiters), _mm_cmpeq_epi8(bytes, escapes))));
    const std::ptrdiff_t left = end - p;
    // Bytes past the end are stored but not counted.
    if (left < 16) found &= (1u << left) - 1;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), bytes);
    if (found == 0) {
      const std::ptrdiff_t step = std::min<std::ptrdiff_t>(left, 16);
      p += step;
      d += step;
      continue;
    }
    const int ordinary = __builtin_ctz(found);
    p += ordinary;
    d += ordinary;
    *d++ = kEscape;
    *d++ = static_cast<char>(*p++ ^ kStuffXor);
  }
#else
  for (; p != end; ++p) {
    if (*p == kDelimiter || *p == kEscape) {
      *d++ = kEscape;
      *d++ = static_cast<char>(*p ^ kStuffXor);
    } else {
      *d++ = *p;
    }
  }
#endif
  return d;
}

// Escapes s[start, end) where it lies: finds the special bytes, grows s by that many and moves
// the runs between them backwards into place.
void EscapeInPlace(std::string& s, std::size_t start) {
  // Enough for almost any frame of a few hundred bytes; denser ones move byte by byte.
  constexpr std::size_t kTracked = 32;
  std::array<std::size_t, kTracked> at;
  std::size_t specials = 0;
  {
    const char* base = s.data();
    const char* end = base + s.size();
    for (const char* p = FindSpecial(base + start, end); p != end; p = FindSpecial(p + 1, end)) {
      if (specials < kTracked) at[specials] = static_cast<std::size_t>(p - base);
      ++specials;
    }
  }
  if (specials == 0) return;
  const std::size_t oldSize = s.size();
  s.resize(oldSize + specials);
  char* d = &s[0];
  if (specials <= kTracked) {
    // The i-th special byte has i escapes before it: its pair lands at at[i] + i, and the run
    // up to the next special byte moves by i + 1.
    std::size_t runEnd = oldSize;
    for (std::size_t i = specials; i-- > 0;) {
      const std::size_t position = at[i];
      const char c = d[position];
      std::memmove(d + position + i + 2, d + position + 1, runEnd - position - 1);
      d[position + i + 1] = static_cast<char>(c ^ kStuffXor);
      d[position + i] = kEscape;
      runEnd = position;
    }
    return;
  }
  const std::size_t first = at[0];
  std::size_t from = oldSize;
  std::size_t to = s.size();
  while (from > first) {
    const char c = d[--from];
    if (c == kDelimiter || c == kEscape) {
      d[--to] = static_cast<char>(c ^ kStuffXor);
      d[--to] = kEscape;
    } else {
      d[--to] = c;
    }
  }
}

// The blocks of LZ4_compress_default, from one state per thread that LZ4's fast reset clears
// only where it must (docs/design.md, "protocol/").
int CompressWithKeptState(const char* data, char* out, int size, int capacity) {
  struct KeptState {
    KeptState() { LZ4_initStream(&stream, sizeof stream); }
    LZ4_stream_t stream;
  };
  thread_local KeptState state;
  return LZ4_compress_fast_extState_fastReset(&state.stream, data, out, size, capacity, 1);
}

// LZ4 block of [data, data+size) written at out+offset; out is resized to fit exactly.
void CompressInto(std::string& out, std::size_t offset, const char* data, std::size_t size) {
  if (size > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) {
    throw std::length_error("CompressBlock: input of " + std::to_string(size) +
                            " bytes is too large for one LZ4 block");
  }
  const std::size_t bound = CompressBound(size);
  out.resize(offset + bound);
  const int written = CompressWithKeptState(data, &out[offset], static_cast<int>(size),
                                            static_cast<int>(bound));
  if (written <= 0) {
    throw std::runtime_error("CompressBlock: LZ4 compression failed");
  }
  out.resize(offset + static_cast<std::size_t>(written));
}

// Safe decoding, bounded by both the input and the declared length; anything else than
// exactly `plainLength` bytes is a frame that cannot be a command.
std::string Decompress(const char* block, std::size_t blockLength, std::size_t plainLength) {
  if (blockLength > static_cast<std::size_t>(INT_MAX) ||
      plainLength > static_cast<std::size_t>(INT_MAX)) {
    throw FrameError("compressed block too large");
  }
  std::string out(plainLength, '\0');
  const int produced = LZ4_decompress_safe(block, &out[0], static_cast<int>(blockLength),
                                           static_cast<int>(plainLength));
  if (produced < 0) {
    throw FrameError("malformed compressed block (" + std::to_string(blockLength) +
                     " bytes, declared length " + std::to_string(plainLength) + ")");
  }
  if (static_cast<std::size_t>(produced) != plainLength) {
    throw FrameError("compressed block gives " + std::to_string(produced) +
                     " bytes instead of the declared " + std::to_string(plainLength));
  }
  return out;
}

}  // namespace

std::string EscapeFrame(const std::string& payload) {
  std::string out;
  // Room for a few escapes; more only in payloads dense with the two special bytes.
  out.reserve(payload.size() + payload.size() / 64 + 8);
  AppendEscaped(out, payload.data(), payload.size());
  out.push_back(kDelimiter);
  return out;
}

std::string UnescapeFrame(std::string_view frame) {
  std::string out;
  out.reserve(frame.size());
  const char* p = frame.data();
  const char* end = p + frame.size();
  while (p != end) {
    const void* found = std::memchr(p, kEscape, static_cast<std::size_t>(end - p));
    if (found == nullptr) {
      out.append(p, static_cast<std::size_t>(end - p));
      break;
    }
    const char* escape = static_cast<const char*>(found);
    out.append(p, static_cast<std::size_t>(escape - p));
    // An escape byte that ends the frame has nothing to escape and is dropped.
    if (escape + 1 == end) break;
    out.push_back(static_cast<char>(escape[1] ^ kStuffXor));
    p = escape + 2;
  }
  return out;
}

std::string CompressBlock(const std::string& plain) {
  std::string out;
  CompressInto(out, 0, plain.data(), plain.size());
  return out;
}

std::string DecompressBlock(const std::string& block, std::size_t plainLength) {
  return Decompress(block.data(), block.size(), plainLength);
}

std::string PreparePayload(const Command& command) {
  const std::string& body = command.body();
  const char code = static_cast<char>(command.header() & 0xFF);
  const std::size_t plainLength = body.size() + 1;

  std::string payload;
  if (body.size() >= kCompressionThreshold && plainLength <= kMaxCompressedPlainLength) {
    // LZ4 wants the plain form in one piece; this buffer keeps its capacity (at most 64 KiB),
    // so the one allocation is the result's.
    thread_local std::string plain;
    plain.assign(1, code);
    plain += body;
    payload = Serialize(kCompressed, static_cast<std::uint16_t>(plainLength));
    CompressInto(payload, kCompressedPrefixLength, plain.data(), plain.size());
    // Kept only when the block is at least 2 bytes shorter than the plain form.
    if (payload.size() - kCompressedPrefixLength + 1 < plainLength) return payload;
    return plain;
  }
  payload.reserve(plainLength);
  payload.push_back(code);
  payload += body;
  return payload;
}

void AppendSealedFrame(std::string& out, std::string_view payload, crypto::SessionCipher& cipher,
                       bool encrypt) {
  // The marker stays in the clear in front of the ciphertext.
  if (encrypt) out.push_back(kEncrypted);
  const std::size_t start = out.size();
  out.append(payload.data(), payload.size());
  if (encrypt) cipher.EncryptInPlace(Bytes(out, start), payload.size());
  EscapeInPlace(out, start);
  out.push_back(kDelimiter);
}

void AppendSealedFrames(std::string* const* outs, crypto::SessionCipher* const* ciphers,
                        std::size_t count, std::string_view payload) {
  constexpr std::size_t kBatch = crypto::CfbStream::kLanes;
  // Each step's ciphertexts are made apart, then each is escaped into a framed copy appended to
  // its output at once (docs/design.md). Room for both, on the heap only for long payloads.
  constexpr std::size_t kLocalLaneBytes = 512;
  const std::size_t size = payload.size();
  // The framed copy follows the lanes, so the last lane's slack lies in it.
  const std::size_t framedRoom = 2 * size + 2 + kEscapeSlack;
  std::array<char, kBatch * kLocalLaneBytes + 2 * kLocalLaneBytes + 2 + kEscapeSlack> local;
  std::unique_ptr<char[]> large;
  char* scratch = local.data();
  if (size > kLocalLaneBytes) {
    large.reset(new char[kBatch * size + framedRoom]);
    scratch = large.get();
  }
  std::array<std::uint8_t*, kBatch> ciphertexts;
  for (std::size_t i = 0; i < kBatch; ++i) {
    ciphertexts[i] = reinterpret_cast<std::uint8_t*>(scratch + i * size);
  }
  char* const framed = scratch + kBatch * size;
  const auto* plain = reinterpret_cast<const std::uint8_t*>(payload.data());
  for (std::size_t done = 0; done < count; done += kBatch) {
    const std::size_t n = std::min(kBatch, count - done);
    // The outputs' ends, for the appends below; a prefetch past the allocation cannot fault.
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& out = *outs[done + i];
      __builtin_prefetch(out.data() + out.size(), 1);
      __builtin_prefetch(out.data() + out.size() + 64, 1);
    }
    crypto::SessionCipher::EncryptSideBySide(ciphers + done, ciphertexts.data(), n, plain, size);
    for (std::size_t i = 0; i < n; ++i) {
      const auto* ciphertext = reinterpret_cast<const char*>(ciphertexts[i]);
      char* d = framed;
      *d++ = kEncrypted;
      d = EscapeInto(d, ciphertext, ciphertext + size);
      *d++ = kDelimiter;
      outs[done + i]->append(framed, static_cast<std::size_t>(d - framed));
    }
  }
}

std::string SealFrame(std::string payload, crypto::SessionCipher& cipher, bool encrypt) {
  std::string frame;
  frame.reserve(1 + payload.size() + payload.size() / 64 + 8);
  AppendSealedFrame(frame, payload, cipher, encrypt);
  return frame;
}

std::string EncodeFrame(const Command& command, crypto::SessionCipher& cipher, bool encrypt) {
  return SealFrame(PreparePayload(command), cipher, encrypt);
}

Command DecodeFrame(std::string_view frame, crypto::SessionCipher& cipher,
                    const std::shared_ptr<network::Session>& session) {
  std::string payload = UnescapeFrame(frame);
  if (payload.empty()) {
    throw FrameError("frame of " + std::to_string(frame.size()) + " bytes unescapes to nothing");
  }

  std::size_t offset = 0;
  if (payload[0] == kEncrypted) {
    offset = 1;
    cipher.DecryptInPlace(Bytes(payload, 1), payload.size() - 1);
  }

  if (offset < payload.size() && payload[offset] == kCompressed) {
    if (payload.size() - offset < kCompressedPrefixLength) {
      throw FrameError("compressed frame too short for its length prefix");
    }
    char marker = 0;
    std::uint16_t length = 0;
    Deserialize(payload.substr(offset, kCompressedPrefixLength), marker, length);
    const std::size_t blockStart = offset + kCompressedPrefixLength;
    payload = Decompress(payload.data() + blockStart, payload.size() - blockStart, length);
    offset = 0;
  }

  if (offset >= payload.size()) {
    throw FrameError("frame carries no command code");
  }
  const std::int32_t code = static_cast<std::uint8_t>(payload[offset]);
  payload.erase(0, offset + 1);
  return Command(code, std::move(payload), session);
}

}  // namespace vlm::protocol
