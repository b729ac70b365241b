// For readers whose library parses a whole file from memory.
#pragma once

#include <cstdint>
#include <vector>

#include "iestream.h"

// The bytes from the stream's position to its end. False when there are
// none, more than maxBytes, or the stream ends before its size says.
inline bool IEReadRest(TIEStream& stream, std::vector<uint8_t>& data, int64_t maxBytes = INT64_MAX) {
  const int64_t size = stream.Remaining();
  if (size <= 0 || size > maxBytes || static_cast<uint64_t>(size) > SIZE_MAX / 2) return false;
  data.resize(static_cast<size_t>(size));
  return stream.ReadExact(data.data(), size);
}
