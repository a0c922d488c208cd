// The run-length record coder and the byte scrambling.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "db/storage/coder.h"

namespace {

using Bytes = std::vector<unsigned char>;

// An empty result stands for two outcomes, empty input and kCoderNoFit, so a caller that cares
// must tell them apart by its input. The input size is cast to uint16_t, so inputs must stay below
// 65536 bytes.
Bytes code(const Bytes& in, uint16_t cap = 0xFFFE) {
    Bytes out(cap);
    uint16_t n = Compress_buffer(in.data(), out.data(), static_cast<uint16_t>(in.size()), cap);
    if (n == kCoderNoFit) return {};
    out.resize(n);
    return out;
}

// Each word goes in low byte first, so 0x5005 becomes the bytes 05 50.
Bytes words(std::initializer_list<uint16_t> ws) {
    Bytes out;
    for (uint16_t w : ws) {
        out.push_back(static_cast<unsigned char>(w & 0xFF));
        out.push_back(static_cast<unsigned char>(w >> 8));
    }
    return out;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct CodeCase {
    const char* name;
    Bytes input;
    Bytes coded;
};

// The top four bits of a word choose the kind and the low twelve hold a count. 0 to 7 mean that
// many zeros and then one byte with that bit set: 0x5005 is five zeros and 1 << 5, or 0x20. 8 is a
// run of zeros, 9 a run of 0xFF, and 0xA is followed by that many literal bytes.
TEST(Coder, CodesTheStandardCases) {
    // A count ends at 0xFFF, so 5000 zeros take two words, 4095 (0x8FFF) and 905 (0x8389). With
    // 4096 zeros before 0x02, the one zero left over joins the single-bit byte as 0x1001.
    const CodeCase cases[] = {
        {"ten zeros", Bytes(10, 0), {0x0A, 0x80}},
        {"zeros then single bit", cat(Bytes(5, 0), {0x20}), words({0x5005})},
        {"four 0xFF", Bytes(4, 0xFF), words({0x9004})},
        {"three 0xFF join literals", {0xFF, 0xFF, 0xFF, 0x41},
         cat(words({0xA004}), {0xFF, 0xFF, 0xFF, 0x41})},
        {"long zero run splits", Bytes(5000, 0), words({0x8FFF, 0x8389})},
        {"ends in two zeros", {0x41, 0x42, 0, 0}, cat(cat(words({0xA002}), {0x41, 0x42}),
                                                      words({0x8002}))},
        {"last run of one 0xFF", {0x41, 0xFF}, cat(cat(words({0xA001}), {0x41}), words({0x9001}))},
        {"three zeros then a single bit stay literal", {0, 0, 0, 0x01},
         cat(words({0xA004}), {0, 0, 0, 0x01})},
        {"bit 0 and bit 7", cat(cat(Bytes(4, 0), {0x01}), cat(Bytes(6, 0), {0x80})),
         words({0x0004, 0x7006})},
        {"single bit after a split run", cat(Bytes(4096, 0), {0x02}), words({0x8FFF, 0x1001})},
        {"0xFF run then single bit is not joined", cat(Bytes(4, 0xFF), {0x04}),
         cat(words({0x9004, 0xA001}), {0x04})},
        {"empty", {}, {}},
    };
    for (const CodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes got(0xFFFE);
        uint16_t n = Compress_buffer(c.input.data(), got.data(),
                                     static_cast<uint16_t>(c.input.size()), 0xFFFE);
        ASSERT_NE(n, kCoderNoFit);
        got.resize(n);
        EXPECT_EQ(got, c.coded);
        // The spare byte keeps the buffer non-empty for the empty case; the length reported by the
        // decoder then cuts it to size.
        Bytes back(c.input.size() + 1);
        // A preset that no case expects, so a decoder that left len unset would fail the
        // comparison, even for empty input.
        uint16_t len = 0xABCD;
        ASSERT_EQ(Decompress_buffer(got.data(), back.data(), n, static_cast<uint16_t>(back.size()),
                                    &len), 0);
        back.resize(len);
        EXPECT_EQ(back, c.input);
    }
}

TEST(Coder, LongLiteralStretchesSplitAt4095) {
    Bytes in(5000);
    // The bytes cycle through 0x41 to 0x47, with no zero and no 0xFF, so nothing but literals can
    // come out.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(0x41 + i % 7);
    Bytes out = code(in);
    ASSERT_EQ(out.size(), 2u + 4095 + 2 + 905);
    EXPECT_EQ(out[0] | (out[1] << 8), 0xAFFF);
    // The second word follows the first word and its 4095 bytes, at offset 2 + 4095 = 4097, and
    // counts the remaining 905 (0x389).
    EXPECT_EQ(out[4097] | (out[4098] << 8), 0xA389);
}

TEST(Coder, StopsWhenTheNextWordWouldPassTheCapacity) {
    Bytes in = cat(Bytes(10, 0), {0x41, 0x42, 0x43});
    // 0x800A, then 0xA003 with three bytes: 7 bytes coded.
    ASSERT_EQ(code(in).size(), 7u);
    // The range covers each refused size, the exact fit at 7 and one byte to spare at 8.
    for (uint16_t cap = 0; cap <= 8; ++cap) {
        Bytes out(cap + 16, 0xEE);
        uint16_t n = Compress_buffer(in.data(), out.data(), static_cast<uint16_t>(in.size()), cap);
        if (cap >= 7)
            EXPECT_EQ(n, 7) << cap;
        else
            EXPECT_EQ(n, kCoderNoFit) << cap;
        // The 16 bytes past the capacity must be untouched even when the coder gives up. Bytes
        // below it are not checked, since a refused call may have written part of its output.
        for (size_t i = cap; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "cap " << cap;
    }
}

// Records of the kinds the store holds: mostly zeros and 0xFF, sparse bit
// sets, text.
Bytes randomRecord(std::mt19937& rng) {
    std::uniform_int_distribution<int> lenD(0, 9000), kindD(0, 5), runD(1, 40), byteD(0, 255);
    Bytes r;
    size_t target = static_cast<size_t>(lenD(rng));
    while (r.size() < target) {
        // One kind holds for a whole run of 1 to 40 bytes, which gives the coder runs on both
        // sides of its joining limits.
        int kind = kindD(rng), n = runD(rng);
        for (int i = 0; i < n; ++i) {
            switch (kind) {
            case 0: r.push_back(0); break;
            case 1: r.push_back(0xFF); break;
            case 2: r.push_back(static_cast<unsigned char>(1u << (byteD(rng) % 8))); break;
            case 3: r.push_back(static_cast<unsigned char>(byteD(rng))); break;
            // Kinds 4 and 5 both land here, so text is twice as likely as any other kind. Every
            // fifth byte is a zero too short to be a run.
            default: r.push_back(static_cast<unsigned char>(i % 5 == 0 ? 0 : 0x61 + i % 26));
            }
        }
        // About a quarter of the zero runs grow by 4200, past the 4095 that one word can count, so
        // splitting is exercised too.
        if (kind == 0 && byteD(rng) < 64) r.insert(r.end(), 4200, 0);
    }
    // The last run may overshoot the target, so the record is cut back to it.
    r.resize(target);
    return r;
}

TEST(Coder, RoundTripsRandomRecords) {
    // The fixed seed makes a failing round repeatable with the same standard library.
    std::mt19937 rng(1994);
    for (int round = 0; round < 400; ++round) {
        Bytes in = randomRecord(rng);
        Bytes out = code(in);
        // code() also returns nothing when the output does not fit, so a non-empty record must
        // give non-empty output.
        ASSERT_TRUE(in.empty() || !out.empty());
        // The room is exactly the record's size: the decoder must accept output that fills its
        // capacity to the last byte.
        Bytes back(in.size());
        uint16_t len = 0;
        ASSERT_EQ(Decompress_buffer(out.data(), back.data(), static_cast<uint16_t>(out.size()),
                                    static_cast<uint16_t>(back.size()), &len),
                  0);
        ASSERT_EQ(len, in.size());
        ASSERT_EQ(back, in) << "round " << round;
        // One byte less of room is refused.
        if (!in.empty()) {
            EXPECT_EQ(Decompress_buffer(out.data(), back.data(), static_cast<uint16_t>(out.size()),
                                        static_cast<uint16_t>(in.size() - 1), &len),
                      212);
        }
    }
}

TEST(Coder, DecodesAnyWordSequence) {
    // Top values 0xA to 0xF are all literals; counts of 0 are allowed.
    Bytes in = cat(cat(words({0xF002}), {0x11, 0x22}), words({0x0000, 0x8000, 0x9002, 0xB000}));
    Bytes out(16);
    uint16_t len = 0;
    ASSERT_EQ(Decompress_buffer(in.data(), out.data(), static_cast<uint16_t>(in.size()), 16, &len), 0);
    out.resize(len);
    EXPECT_EQ(out, (Bytes{0x11, 0x22, 0x01, 0xFF, 0xFF}));
}

TEST(Coder, RefusesDamagedOrTruncatedInput) {
    // In the first case three zeros fill the capacity of 3 and the single-bit byte would be the
    // fourth.
    const struct {
        const char* name;
        Bytes coded;
        uint16_t cap;
    } cases[] = {
        {"single-bit byte does not fit", words({0x0003}), 3},
        {"zeros pass the capacity", words({0x8005}), 4},
        {"0xFF pass the capacity", words({0x9005}), 4},
        {"literal passes the capacity", cat(words({0xA003}), {1, 2, 3}), 2},
        {"word cut in half", {0x05}, 100},
        {"word cut after a good word", cat(words({0x8002}), {0x80}), 100},
        {"literals cut short", cat(words({0xA005}), {1, 2}), 100},
        {"literal count past the input", words({0xAFFF}), 0xFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sum is done in int, so a capacity of 0xFFFF gives 65536 bytes and does not wrap to
        // 0.
        Bytes out(c.cap + 1);
        // Starts non-zero to show that a refusal itself sets the length to 0.
        uint16_t len = 77;
        EXPECT_EQ(Decompress_buffer(c.coded.data(), out.data(), static_cast<uint16_t>(c.coded.size()),
                                    c.cap, &len),
                  212);
        EXPECT_EQ(len, 0);
    }
}

TEST(Coder, EncipherRotatesRightDecipherLeft) {
    unsigned char b[] = {0x01, 0x80, 0x03, 0xA5, 0x00, 0xFF};
    Encipher(b, sizeof b);
    // Each byte turns by one bit within itself, with no carry to its neighbour: 0x01 becomes 0x80,
    // and 0xA5 (10100101) becomes 0xD2 (11010010). 0x00 and 0xFF look the same after any turn.
    const unsigned char enc[] = {0x80, 0x40, 0x81, 0xD2, 0x00, 0xFF};
    EXPECT_EQ(std::memcmp(b, enc, sizeof b), 0);
    Decipher(b, sizeof b);
    const unsigned char plain[] = {0x01, 0x80, 0x03, 0xA5, 0x00, 0xFF};
    EXPECT_EQ(std::memcmp(b, plain, sizeof b), 0);
    unsigned char one = 0x80;
    Decipher(&one, 1);
    EXPECT_EQ(one, 0x01);
    Encipher(&one, 0); // a count of 0 changes nothing
    EXPECT_EQ(one, 0x01);
    // Every byte value comes back.
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
    Bytes copy = all;
    Encipher(copy.data(), 256);
    Decipher(copy.data(), 256);
    EXPECT_EQ(copy, all);
}

} // namespace
