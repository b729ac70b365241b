/*
 * Computes an MD5 digest in pieces: Update gathers input into 64-byte blocks and passes each full
 * block to Block, which mixes it into the four-word state_. Finish pads the message, appends its
 * length in bits and reads the state out as bytes.
 */
#include "pdfmd5.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n always comes from kShift (4 to 23), so neither shift reaches 32.
uint32_t RotateLeft(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

}  // namespace

void TPdfMd5::Block(const uint8_t* p) {
  uint32_t x[16];
  // Little-endian words: p[0] is the lowest byte on any host.
  for (int i = 0; i < 16; ++i)
    x[i] = uint32_t(p[i * 4]) | uint32_t(p[i * 4 + 1]) << 8 | uint32_t(p[i * 4 + 2]) << 16 |
           uint32_t(p[i * 4 + 3]) << 24;
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (int i = 0; i < 64; ++i) {
    const int round = i / 16;
    uint32_t f;
    int k;
    switch (round) {
      // Each 16-step round has its own mixing function and word order; for example, step 17 reads
      // word (5*17+1)%16 = 6.
      case 0: f = (b & c) | (~b & d); k = i; break;
      case 1: f = (d & b) | (~d & c); k = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d; k = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d); k = (7 * i) % 16; break;
    }
    const uint32_t next = b + RotateLeft(a + f + kSine[i] + x[k], kShift[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  // Adding instead of replacing chains this block onto the next one.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void TPdfMd5::Update(const void* data, size_t size) {
  auto* p = static_cast<const uint8_t*>(data);
  length_ += size;
  // A partial buffer is topped up first; if it is still short, nothing else happens.
  if (filled_ > 0) {
    const size_t take = std::min(size, sizeof buffer_ - filled_);
    std::memcpy(buffer_ + filled_, p, take);
    filled_ += take;
    p += take;
    size -= take;
    if (filled_ < sizeof buffer_) return;
    Block(buffer_);
    filled_ = 0;
  }
  // Full blocks are hashed straight from the caller's memory.
  for (; size >= 64; p += 64, size -= 64) Block(p);
  std::memcpy(buffer_, p, size);
  filled_ = size;
}

TPdfMd5::TDigest TPdfMd5::Finish() {
  // This is taken before padding, because Update also adds the pad bytes to length_.
  const uint64_t bits = length_ * 8;
  static const uint8_t kPad[64] = {0x80};
  // 0x80 and then zeros, until 56 bytes of a block are filled: with filled_ at 60, 60 bytes bring
  // the total to 120, which is 56 into the next block.
  Update(kPad, filled_ < 56 ? 56 - filled_ : 120 - filled_);
  uint8_t tail[8];
  for (int i = 0; i < 8; ++i) tail[i] = static_cast<uint8_t>(bits >> (8 * i));
  Update(tail, 8);
  TDigest out;
  for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(state_[i / 4] >> (8 * (i % 4)));
  return out;
}
