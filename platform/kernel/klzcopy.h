// Copying a file that may have been stored in the LZ expansion library's
// compressed form (the "SZDD" header, then LZSS-coded data): a compressed
// file is expanded, any other file is copied byte for byte.
#pragma once
#include <cstdint>

namespace kernel {

// Result codes of LzCopy, as the expansion library numbered them.
constexpr int64_t kLzBadInHandle = -1;
constexpr int64_t kLzBadOutHandle = -2;
constexpr int64_t kLzReadError = -3;
constexpr int64_t kLzWriteError = -4;
constexpr int64_t kLzGlobalAlloc = -5;
constexpr int64_t kLzGlobalLock = -6;
constexpr int64_t kLzUnknownAlgorithm = -8;

// Copies from the current position of the handle src to dst (handles of
// FileOpen), expanding a compressed file. Returns the number of bytes
// written, or one of the negative codes above. A compressed stream that ends
// early or refers back before its start gives kLzReadError.
int64_t LzCopy(int src, int dst);

} // namespace kernel
