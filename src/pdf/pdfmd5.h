// MD5 message digest (RFC 1321), for document identifiers derived from a
// document's content. Not for anything that needs collision resistance.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

class TPdfMd5 {
public:
  using TDigest = std::array<uint8_t, 16>;

  void Update(const void* data, size_t size);
  void Update(std::string_view text) { Update(text.data(), text.size()); }
  // The digest of everything given so far; the object is spent afterwards.
  TDigest Finish();

private:
  void Block(const uint8_t* p);

  uint32_t state_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  uint64_t length_ = 0;  // bytes, modulo 2^64 as the padding wants
  uint8_t buffer_[64] = {};
  size_t filled_ = 0;
};
