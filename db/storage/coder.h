// The run-length record coder and the byte scrambling that stored formats of
// the database may apply to a buffer.
//
// Coded form: a sequence of 16-bit little-endian control words, each possibly
// followed by data bytes. The low 12 bits of a word are a count n (0..4095);
// the top four bits say what the word stands for:
//   0x0..0x7 (k)  n zero bytes, then the one byte 1 << k
//   0x8           n zero bytes
//   0x9           n bytes 0xFF
//   0xA..0xF      n literal bytes, which follow the word
// The decoded length is not part of the coded form: its owner keeps it.
//
// Scrambling is keyless and reversible: Encipher rotates every byte right by
// one bit, Decipher rotates it left again.
#pragma once
#include <cstdint>

#include "os/cverror.h"

// Returned by Compress_buffer when the coded form does not fit.
constexpr uint16_t kCoderNoFit = 0xFFFF;

// Codes srcLen bytes of src into dst (capacity dstCap). Returns the coded
// length, 0 for an empty input, or kCoderNoFit when the coded form would not
// fit in the capacity (the caller then keeps the input as it is). Never writes
// past dstCap bytes.
uint16_t Compress_buffer(const unsigned char* src, unsigned char* dst, uint16_t srcLen,
                         uint16_t dstCap);

// Decodes srcLen coded bytes into dst (capacity dstCap). Returns 0 with the
// decoded length in *outLen, or 212 when the output would pass the capacity or
// the coded bytes end inside a word or its literals (*outLen is then 0).
// Any word sequence of the coded form decodes, whatever produced it.
CVError Decompress_buffer(const unsigned char* src, unsigned char* dst, uint16_t srcLen,
                          uint16_t dstCap, uint16_t* outLen);

// Transforms count bytes of buf in place; Decipher undoes Encipher.
void Encipher(unsigned char* buf, unsigned short count);
void Decipher(unsigned char* buf, unsigned short count);
