#include "db/storage/varlen.h"

#include <cstdint>

#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "db/cvdb.h"
#include "db/storage/coder.h"
#include "os/cvfeedback.h"
#include "platform/kernel/kalert.h"

namespace {

constexpr const char* kSource = "varlen";
constexpr int64_t kFirstBlock = NBVarLenFileMgr::kHeaderSize;
constexpr int64_t kMaxPosition = 0xFFFFFFFFll; // positions are kept in 32 bits
constexpr unsigned kLastClass = 157;            // 2048 * 31: the largest 16-bit class size
constexpr unsigned kCopyChunk = 4096;

uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}
void put16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t roundUp(uint32_t x, uint32_t m) { return x < m ? m : (x + m - 1) / m * m; }

bool onStep(int64_t p) { return p >= kFirstBlock && (p - kFirstBlock) % 16 == 0; }

CVError note(CVError code, int line) {
    CVDBErrorInfo().Set(code, kSource, line);
    return code;
}

// The header fields a block gets from the storage parameters.
stVLenBlockHeader headerFor(uint32_t length, const allocRecFlags& s) {
    stVLenBlockHeader h;
    h.length = static_cast<uint16_t>(length);
    h.sizing = static_cast<uint8_t>(((s.flags & kVLenUnit16) ? 0 : 1) | ((s.multiple & 0x3F) << 1));
    h.attrs = static_cast<uint8_t>(((s.flags & kVLenCompressible) ? 1 : 0) |
                                   ((s.flags & kVLenEnciphered) ? 2 : 0));
    h.kind = s.kind;
    h.link = s.owner;
    return h;
}

} // namespace

// ---------------------------------------------------------------- layouts

void stVLenHeader::Encode(unsigned char out[kSize]) const {
    std::memset(out, 0, kSize);
    put16(out, kind);
    put32(out + 2, totalFree);
    put32(out + 6, static_cast<uint32_t>(usedBlocks));
    for (unsigned i = 0; i < kClasses; ++i) {
        put32(out + 10 + 4 * i, heads[i]);
        put32(out + 650 + 4 * i, counts[i]);
    }
}

stVLenHeader stVLenHeader::Decode(const unsigned char in[kSize]) {
    stVLenHeader h;
    h.kind = get16(in);
    h.totalFree = get32(in + 2);
    h.usedBlocks = static_cast<int32_t>(get32(in + 6));
    for (unsigned i = 0; i < kClasses; ++i) {
        h.heads[i] = get32(in + 10 + 4 * i);
        h.counts[i] = get32(in + 650 + 4 * i);
    }
    return h;
}

uint32_t stVLenBlockHeader::BlockSize() const {
    if (IsFree()) {
        uint32_t s = length;
        if (s < 16 || s % 16) return 0;
        if (s >= 2048 && (s % 2048 || s > NBVarLenFileMgr::ClassSize(kLastClass))) return 0;
        return s;
    }
    uint32_t size = roundUp(uint32_t(length) + kSize, Step());
    return size > NBVarLenFileMgr::kMaxBlock ? 0 : size;
}

allocRecFlags stVLenBlockHeader::Storage() const {
    allocRecFlags s;
    s.flags = static_cast<uint8_t>(((sizing & 0x01) ? kVLenUnit1024 : kVLenUnit16) |
                                   (Compressible() ? kVLenCompressible : 0) |
                                   (Enciphered() ? kVLenEnciphered : 0));
    s.multiple = static_cast<uint8_t>((sizing >> 1) & 0x3F);
    s.kind = kind;
    s.owner = link;
    return s;
}

void stVLenBlockHeader::Encode(unsigned char out[kSize]) const {
    put16(out, length);
    out[2] = sizing;
    out[3] = attrs;
    put16(out + 4, kind);
    put32(out + 6, link);
}

stVLenBlockHeader stVLenBlockHeader::Decode(const unsigned char in[kSize]) {
    stVLenBlockHeader h;
    h.length = get16(in);
    h.sizing = in[2];
    h.attrs = in[3];
    h.kind = get16(in + 4);
    h.link = get32(in + 6);
    return h;
}

// ---------------------------------------------------------------- the file

// Holds the header lock for one operation unless it is already held.
class NBVarLenFileMgr::HeaderHold {
public:
    explicit HeaderHold(NBVarLenFileMgr* f) : f_(f) { code_ = f_->lockHeader(&took_); }
    ~HeaderHold() { f_->unlockHeader(took_); }
    CVError code() const { return code_; }

private:
    NBVarLenFileMgr* f_;
    bool took_ = false;
    CVError code_ = 0;
};

NBVarLenFileMgr::NBVarLenFileMgr() = default;

NBVarLenFileMgr::~NBVarLenFileMgr() { Close(); }

unsigned NBVarLenFileMgr::ClassOf(uint32_t size) {
    return size < 2048 ? (size - 16) / 16 : (size - 2048) / 2048 + 127;
}

uint32_t NBVarLenFileMgr::ClassSize(unsigned cls) {
    return cls < 127 ? 16u * (cls + 1) : 2048u * (cls - 126);
}

CVError NBVarLenFileMgr::Create(CVFileSpec* spec, unsigned short kind, unsigned short share) {
    if (!spec) return cverr::kIllegalArgument;
    CVError err = CreateFile(*spec, kShareExclusive);
    if (err) return err;
    initHeader(kind);
    err = writeHeader();
    if (!err) err = ChangeSize(kHeaderSize);
    if (!err && share != kShareExclusive) {
        CloseFile();
        err = OpenFile(*spec, kReadWrite | kBinary, share);
    }
    if (err) CloseFile();
    return err;
}

CVError NBVarLenFileMgr::Open(CVFileSpec* spec, unsigned short share) {
    if (!spec) return cverr::kIllegalArgument;
    return OpenFile(*spec, kReadWrite | kBinary, share);
}

CVError NBVarLenFileMgr::Close() {
    scanBuf_.reset();
    progress_ = nullptr;
    headerLocked_ = 0;
    return CloseFile();
}

CVError NBVarLenFileMgr::lockHeader(bool* took) {
    *took = false;
    if (headerLocked_) return 0;
    CVError err = LockBytes(0, 0, 1);
    if (err) return err;
    headerLocked_ = 1;
    *took = true;
    return 0;
}

void NBVarLenFileMgr::unlockHeader(bool took) {
    if (!took) return;
    LockBytes(1, 0, 1);
    headerLocked_ = 0;
}

CVError NBVarLenFileMgr::readAt(int64_t at, void* buf, uint32_t n, uint32_t* got) {
    return ReadAt(at, buf, n, got);
}

CVError NBVarLenFileMgr::readExact(int64_t at, void* buf, uint32_t n) {
    uint32_t got = 0;
    CVError err = readAt(at, buf, n, &got);
    if (err) return err;
    return got == n ? 0 : cverr::kReadError;
}

CVError NBVarLenFileMgr::writeAt(int64_t at, const void* buf, uint32_t n) {
    uint32_t put = 0;
    return WriteAt(at, buf, n, &put);
}

CVError NBVarLenFileMgr::readHeader() {
    unsigned char raw[kHeaderSize];
    CVError err = readExact(0, raw, kHeaderSize);
    if (err) return err;
    header_ = stVLenHeader::Decode(raw);
    return 0;
}

CVError NBVarLenFileMgr::writeHeader() {
    unsigned char raw[kHeaderSize];
    header_.Encode(raw);
    return writeAt(0, raw, kHeaderSize);
}

void NBVarLenFileMgr::initHeader(uint16_t kind) {
    header_ = stVLenHeader();
    header_.kind = kind;
}

CVError NBVarLenFileMgr::readBlockHeader(int64_t start, stVLenBlockHeader* h) {
    unsigned char raw[stVLenBlockHeader::kSize];
    CVError err = readExact(start, raw, sizeof raw);
    if (err) return err;
    *h = stVLenBlockHeader::Decode(raw);
    return 0;
}

CVError NBVarLenFileMgr::writeBlockHeader(int64_t start, const stVLenBlockHeader& h) {
    unsigned char raw[stVLenBlockHeader::kSize];
    h.Encode(raw);
    return writeAt(start, raw, sizeof raw);
}

bool NBVarLenFileMgr::blockFits(int64_t p, uint32_t size) const {
    return onStep(p) && size >= 16 && p + size <= FileLength() && p + size <= kMaxPosition;
}

CVError NBVarLenFileMgr::popHead(unsigned cls) {
    const uint32_t size = ClassSize(cls);
    const int64_t p = header_.heads[cls];
    if (!blockFits(p, size) || header_.counts[cls] == 0 || header_.totalFree < size)
        return note(cverr::kDamaged208, __LINE__);
    stVLenBlockHeader h;
    CVError err = readBlockHeader(p, &h);
    if (err) return err;
    // The next link must name another block inside the file, and the list
    // must end exactly with its count: a list that cycles would otherwise hand
    // out a block twice.
    if (!h.IsFree() || h.length != size || h.link == p ||
        (h.link != 0 && !blockFits(h.link, 16)) || (header_.counts[cls] == 1) != (h.link == 0))
        return note(cverr::kDamaged208, __LINE__);
    header_.heads[cls] = h.link;
    header_.counts[cls] -= 1;
    header_.totalFree -= size;
    return 0;
}

CVError NBVarLenFileMgr::pushFree(int64_t start, uint32_t size) {
    unsigned cls = ClassOf(size);
    stVLenBlockHeader h;
    h.length = static_cast<uint16_t>(size);
    h.kind = kVLenFreeKind;
    h.link = header_.heads[cls];
    CVError err = writeBlockHeader(start, h);
    if (err) return err;
    header_.heads[cls] = static_cast<uint32_t>(start);
    header_.counts[cls] += 1;
    header_.totalFree += size;
    return 0;
}

CVError NBVarLenFileMgr::growBy(uint32_t size, int64_t* start) {
    const int64_t oldLength = FileLength();
    if (oldLength < kFirstBlock) return cverr::kReadError;
    // Blocks start on 16-byte steps, even after a file was cut short.
    const int64_t p = kFirstBlock + (oldLength - kFirstBlock + 15) / 16 * 16;
    if (p + size > kMaxPosition) return note(cverr::kDatabaseFull, __LINE__);
    while (ChangeSize(p + size) != 0) {
        short answer = CVDBAlert(nullptr, cvdbstr::kDiskFull,
                                 kernel::kMbIconStop | kernel::kMbRetryCancel);
        if (answer != 0) {
            ChangeSize(oldLength);
            readHeader();
            return note(cverr::kWriteError, __LINE__);
        }
    }
    *start = p;
    return 0;
}

CVError NBVarLenFileMgr::allocBlock(uint32_t length, const allocRecFlags& storage,
                                    int64_t* start, int32_t usedDelta) {
    *start = -1;
    const uint32_t need = roundUp(length + stVLenBlockHeader::kSize, storage.Step());
    if (need > kMaxBlock) return note(cverr::kIllegalArgument, __LINE__);
    // A count of used blocks that cannot be counted on is a damaged header.
    if (header_.usedBlocks < 0 || header_.usedBlocks > INT32_MAX - usedDelta)
        return note(cverr::kDamaged208, __LINE__);
    const stVLenHeader entry = header_;
    const uint32_t wanted = need >= 2048 ? roundUp(need, 2048) : need;
    int64_t p = -1;
    CVError err = 0;
    if (wanted <= ClassSize(kLastClass) && header_.totalFree >= wanted) {
        int best = -1;
        for (unsigned c = ClassOf(wanted); c <= kLastClass; ++c)
            if (header_.heads[c] && (best < 0 || header_.heads[c] < header_.heads[best]))
                best = static_cast<int>(c);
        if (best >= 0) {
            p = header_.heads[best];
            err = popHead(static_cast<unsigned>(best));
            const uint32_t have = ClassSize(static_cast<unsigned>(best));
            // The rest's header lies inside the block taken, which the file
            // still lists whole until its header is written.
            if (!err && have > need) err = freeBlock(p + need, have - need, 0);
            if (err) {
                header_ = entry;
                return err;
            }
        }
    }
    bool grown = false;
    if (p < 0) {
        if ((err = growBy(need, &p)) != 0) return err;
        grown = true;
    }
    header_.usedBlocks += usedDelta;
    // With the file header to write, the lists go first: until the block's
    // own header is written it still reads as the free block it was, so a
    // failure in between puts the lists back as they were.
    const bool lists = (storage.flags & kVLenWriteHeader) != 0;
    if (lists) err = writeHeader();
    if (!err) {
        err = writeBlockHeader(p, headerFor(length, storage));
        if (err && lists) {
            header_ = entry;
            writeHeader();
        }
    }
    if (err) {
        header_ = entry;
        if (grown) ChangeSize(p); // nothing names the space just added
        return err;
    }
    *start = p;
    return 0;
}

CVError NBVarLenFileMgr::freeBlock(int64_t start, uint32_t size, uint8_t flags) {
    if (start < kFirstBlock) return note(cverr::kIllegalArgument, __LINE__);
    const stVLenHeader entry = header_;
    const int64_t p = start;
    int64_t end = start + size;
    for (bool merged = true; merged;) {
        merged = false;
        for (unsigned c = 0; c <= kLastClass; ++c) {
            const int64_t h = header_.heads[c];
            const uint32_t cs = ClassSize(c);
            if (!h || (h + cs != start && h != end) || uint64_t(end - start) + cs > kMaxMerged)
                continue;
            CVError err = popHead(c);
            if (err) {
                header_ = entry;
                return err;
            }
            if (h == end)
                end += cs;
            else
                start = h;
            merged = true;
        }
    }
    const uint32_t total = static_cast<uint32_t>(end - start);
    const uint32_t first = total % 2048;
    // Every block header about to be overwritten is kept first: when a write
    // fails, they are put back and the lists stay as they were, so that the
    // file still reads as before (the block in use, its neighbours free).
    struct Kept {
        int64_t at;
        unsigned char raw[stVLenBlockHeader::kSize];
    } kept[3];
    int nKept = 0;
    auto keep = [&](int64_t at) {
        CVError err = readExact(at, kept[nKept].raw, stVLenBlockHeader::kSize);
        if (!err) kept[nKept++].at = at;
        return err;
    };
    CVError err = 0;
    // The old header at p now lies inside a free block: wipe it, so that a
    // scan or a second free does not take it for a block in use.
    if (p != start && !(total > first && p == start + first)) {
        const unsigned char zero[stVLenBlockHeader::kSize] = {};
        err = keep(p);
        if (!err) err = writeAt(p, zero, sizeof zero);
    }
    if (!err && first) {
        err = keep(start);
        if (!err) err = pushFree(start, first);
    }
    if (!err && total > first) {
        err = keep(start + first);
        if (!err) err = pushFree(start + first, total - first);
    }
    if (!err && (flags & kVLenWriteHeader)) err = writeHeader();
    if (err) {
        for (int k = nKept; k-- > 0;) writeAt(kept[k].at, kept[k].raw, stVLenBlockHeader::kSize);
        header_ = entry;
    }
    return err;
}

CVError NBVarLenFileMgr::AllocRec(unsigned short length, const allocRecFlags& storage,
                                  int64_t* pos) {
    if (pos) *pos = -1;
    if (!pos || storage.kind == kVLenFreeKind || storage.multiple > 63)
        return note(cverr::kIllegalArgument, __LINE__);
    if (!IsOpen()) return cverr::kNotOpen;
    uint32_t reserve = length;
    if (storage.flags & kVLenCompressible) reserve = storage.Step() - stVLenBlockHeader::kSize;
    if (roundUp(reserve + stVLenBlockHeader::kSize, storage.Step()) > kMaxBlock)
        return note(cverr::kIllegalArgument, __LINE__);
    HeaderHold hold(this);
    if (hold.code()) return hold.code();
    CVError err = readHeader();
    if (err) return err;
    allocRecFlags s = storage;
    s.flags |= kVLenWriteHeader;
    int64_t start = -1;
    err = allocBlock(reserve, s, &start, 1);
    if (err) return err;
    *pos = start + stVLenBlockHeader::kSize;
    return 0;
}

CVError NBVarLenFileMgr::usedBlock(int64_t pos, stVLenBlockHeader* h) {
    const int64_t start = pos - stVLenBlockHeader::kSize;
    if (pos <= kFirstBlock + 9 || !onStep(start)) return note(cverr::kIllegalArgument, __LINE__);
    if (!IsOpen()) return cverr::kNotOpen;
    CVError err = readBlockHeader(start, h);
    if (err) return err;
    const unsigned char wiped[stVLenBlockHeader::kSize] = {};
    unsigned char raw[stVLenBlockHeader::kSize];
    h->Encode(raw);
    const uint32_t size = h->BlockSize();
    // Not in use: a free block, a header wiped by an earlier merge, or a
    // block that cannot exist or does not fit the file.
    if (h->IsFree() || std::memcmp(raw, wiped, sizeof raw) == 0 || size == 0 || !blockFits(start, size))
        return note(cverr::kDamaged208, __LINE__);
    return 0;
}

CVError NBVarLenFileMgr::BlockOwner(int64_t pos, uint16_t* kind, uint32_t* owner) {
    stVLenBlockHeader h;
    CVError err = usedBlock(pos, &h);
    if (err) return err;
    if (kind) *kind = h.kind;
    if (owner) *owner = h.link;
    return 0;
}

CVError NBVarLenFileMgr::FreeRec(int64_t pos) {
    const int64_t start = pos - stVLenBlockHeader::kSize;
    if (pos <= kFirstBlock + 9 || !onStep(start)) return note(cverr::kIllegalArgument, __LINE__);
    if (!IsOpen()) return cverr::kNotOpen;
    HeaderHold hold(this);
    if (hold.code()) return hold.code();
    CVError err = readHeader();
    if (err) return err;
    stVLenBlockHeader h;
    if ((err = usedBlock(pos, &h)) != 0) return err;
    const uint32_t size = h.BlockSize();
    if (header_.usedBlocks <= 0) return note(cverr::kDamaged208, __LINE__);
    header_.usedBlocks -= 1;
    err = freeBlock(start, size, kVLenWriteHeader);
    if (err) return err;
    if (header_.usedBlocks == 0) return Reset();
    return 0;
}

CVError NBVarLenFileMgr::Reset() {
    if (!IsOpen()) return cverr::kNotOpen;
    HeaderHold hold(this);
    if (hold.code()) return hold.code();
    CVError err = readHeader();
    if (err) return err;
    initHeader(header_.kind);
    err = writeHeader();
    return err ? err : ChangeSize(kHeaderSize);
}

int32_t NBVarLenFileMgr::NumRecs() {
    if (!IsOpen() || readHeader()) return -1;
    return header_.usedBlocks;
}

CVError NBVarLenFileMgr::ReadRec(int64_t pos, void* dst, unsigned short offset,
                                 unsigned short length, const allocRecFlags& storage,
                                 unsigned short* got) {
    if (got) *got = 0;
    if (length == 0) return 0;
    if (!dst || pos <= kFirstBlock + 9) return note(cverr::kIllegalArgument, __LINE__);
    if (!IsOpen()) return cverr::kNotOpen;
    unsigned char* out = static_cast<unsigned char*>(dst);
    if (storage.flags & kVLenCompressible) {
        if (offset != 0) return note(cverr::kIllegalArgument, __LINE__);
        std::unique_ptr<unsigned char[]> work(new (std::nothrow)
                                                  unsigned char[length + stVLenBlockHeader::kSize]);
        if (!work) return cverr::kNoMemory;
        uint32_t n = 0;
        CVError err = readAt(pos - stVLenBlockHeader::kSize, work.get(),
                             length + stVLenBlockHeader::kSize, &n);
        if (err) return err;
        if (n < stVLenBlockHeader::kSize) return cverr::kReadError;
        stVLenBlockHeader h = stVLenBlockHeader::Decode(work.get());
        if (h.IsFree()) return note(cverr::kDamaged208, __LINE__);
        const uint16_t stored = h.length;
        if (n < stored + stVLenBlockHeader::kSize) return cverr::kReadError;
        unsigned char* data = work.get() + stVLenBlockHeader::kSize;
        if (h.Enciphered()) Decipher(data, stored);
        if (h.Coded()) {
            uint16_t decoded = 0;
            if (Decompress_buffer(data, out, stored, length, &decoded) || decoded != length)
                return note(cverr::kDamaged212, __LINE__);
        } else {
            if (stored != length) return note(cverr::kDamaged212, __LINE__);
            std::memcpy(out, data, length);
        }
    } else {
        CVError err = readExact(pos + offset, out, length);
        if (err) return err;
        if (storage.flags & kVLenEnciphered) Decipher(out, length);
    }
    if (got) *got = length;
    return 0;
}

CVError NBVarLenFileMgr::WriteRec(int64_t pos, unsigned short curLength, const void* src,
                                  unsigned short offset, unsigned short length, int replace,
                                  int64_t* newPos, const allocRecFlags& storage,
                                  unsigned short* written) {
    if (written) *written = 0xFFFF;
    if (newPos) *newPos = pos;
    int64_t start = pos - stVLenBlockHeader::kSize;
    if ((!src && length) || pos <= kFirstBlock + 9 || !onStep(start))
        return note(cverr::kIllegalArgument, __LINE__);
    if (!IsOpen()) return cverr::kNotOpen;

    stVLenBlockHeader old;
    CVError err = readBlockHeader(start, &old);
    if (err) return err;
    if (old.IsFree()) return note(cverr::kDamaged208, __LINE__);

    // What is stored: the caller's bytes, or their coded form.
    std::vector<unsigned char> stored(static_cast<const unsigned char*>(src),
                                      static_cast<const unsigned char*>(src) + length);
    stVLenBlockHeader h;
    uint32_t oldLength;
    bool coded = false;
    if (storage.flags & kVLenCompressible) {
        h = old;
        oldLength = old.length;
        if (old.Compressible()) {
            if (offset != 0) return note(cverr::kIllegalArgument, __LINE__);
            // The whole body is always rewritten, so the header must describe
            // exactly what is now stored.
            replace = 1;
            const uint32_t margin = length / 4095u * 2u + 4u;
            if (length > margin) {
                std::vector<unsigned char> packed(length - margin);
                uint16_t n = Compress_buffer(stored.data(), packed.data(), length,
                                             static_cast<uint16_t>(packed.size()));
                if (n != kCoderNoFit && n > 0) {
                    packed.resize(n);
                    stored.swap(packed);
                    coded = true;
                }
            }
        }
    } else {
        h = headerFor(curLength, storage);
        oldLength = curLength;
    }
    const bool wasCoded = h.Coded();
    h.sizing = static_cast<uint8_t>(coded ? (h.sizing | 0x80) : (h.sizing & 0x7F));
    const bool enciphered = h.Enciphered();

    const uint32_t step = h.Step();
    const uint32_t end = uint32_t(offset) + static_cast<uint32_t>(stored.size());
    const uint32_t newSize = roundUp(end + stVLenBlockHeader::kSize, step);
    const uint32_t oldSize = roundUp(oldLength + stVLenBlockHeader::kSize, step);
    if (newSize > kMaxBlock) return note(cverr::kIllegalArgument, __LINE__);
    if (oldSize > kMaxBlock || !blockFits(start, oldSize)) return note(cverr::kDamaged208, __LINE__);

    if (enciphered && !stored.empty()) Encipher(stored.data(), static_cast<unsigned short>(stored.size()));

    // A block that moves gets its data before the old one is freed, and one
    // that shrinks gives its tail back only after its new contents are
    // written: a failed write never loses what the owner still points at.
    const bool moving = newSize > oldSize;
    const bool shrinking = newSize < oldSize && replace;
    bool rewrite = false;
    if (shrinking) {
        h.length = static_cast<uint16_t>(end);
        rewrite = true;
    } else if (newSize == oldSize) {
        if (replace) {
            rewrite = end != oldLength || coded != wasCoded;
            h.length = static_cast<uint16_t>(end);
        } else if (end > oldLength) {
            h.length = static_cast<uint16_t>(end);
            rewrite = true;
        }
    } else if (moving) {
        h.length = static_cast<uint16_t>(end);
        rewrite = coded; // the new block's header is written uncoded
    }
    std::optional<HeaderHold> hold;
    if (moving || shrinking) {
        hold.emplace(this);
        if (hold->code()) return hold->code();
        if ((err = readHeader()) != 0) return err;
    }
    int64_t at = start; // the block that receives the data
    if (moving) {
        allocRecFlags s = h.Storage();
        s.flags &= static_cast<uint8_t>(~kVLenWriteHeader);
        if ((err = allocBlock(end, s, &at)) != 0) return err;
    }

    if (rewrite && offset == 0) {
        std::vector<unsigned char> out(stVLenBlockHeader::kSize + stored.size());
        h.Encode(out.data());
        if (!stored.empty()) std::memcpy(out.data() + stVLenBlockHeader::kSize, stored.data(), stored.size());
        err = writeAt(at, out.data(), static_cast<uint32_t>(out.size()));
    } else {
        if (rewrite) err = writeBlockHeader(at, h);
        if (!err && !stored.empty())
            err = writeAt(at + stVLenBlockHeader::kSize + offset, stored.data(),
                          static_cast<uint32_t>(stored.size()));
    }
    if (moving && offset > 0) {
        // Only part of the data is new: the head is copied across.
        uint32_t keep = oldLength < offset ? oldLength : offset;
        unsigned char chunk[kCopyChunk];
        for (uint32_t done = 0; !err && done < keep;) {
            uint32_t part = keep - done > kCopyChunk ? kCopyChunk : keep - done;
            err = readExact(pos + done, chunk, part);
            if (!err) err = writeAt(at + stVLenBlockHeader::kSize + done, chunk, part);
            done += part;
        }
    }
    if (err) {
        // The old block still holds the data: the new one goes back.
        if (moving) freeBlock(at, newSize, kVLenWriteHeader);
        return err;
    }
    if (moving) {
        // A failed free leaves the old block as it was: the new one goes back.
        if ((err = freeBlock(start, oldSize, kVLenWriteHeader)) != 0) {
            freeBlock(at, newSize, kVLenWriteHeader);
            return err;
        }
        if (newPos) *newPos = at + stVLenBlockHeader::kSize;
    } else if (shrinking) {
        // A failed free leaves the tail part of the block, as the owner sees it.
        if ((err = freeBlock(start + newSize, oldSize - newSize, kVLenWriteHeader)) != 0) return err;
    }
    if (written) *written = length;
    return 0;
}

// ---------------------------------------------------------------- scanning

CVError NBVarLenFileMgr::StartScan(CVTaskFeedbackProtocol* progress) {
    if (scanBuf_) return cverr::kWrongState;
    if (!IsOpen()) return cverr::kNotOpen;
    scanBuf_.reset(new (std::nothrow) unsigned char[kScanBufferSize]);
    if (!scanBuf_) return cverr::kNoMemory;
    scanNext_ = kFirstBlock;
    scanBufStart_ = kFirstBlock;
    scanOffset_ = 0;
    scanFill_ = 0;
    scanLength_ = FileLength();
    scanStep_ = -1;
    progress_ = progress;
    return 0;
}

void NBVarLenFileMgr::scanAdvance(uint32_t by) {
    scanOffset_ += by;
    if (scanOffset_ >= scanFill_) {
        scanNext_ = scanBufStart_ + scanOffset_;
        scanOffset_ = 0;
        scanFill_ = 0;
    }
}

CVError NBVarLenFileMgr::NextRec(void* dst, unsigned short capacity, unsigned short* got,
                                 NBVarLenScanFilter* filter) {
    if (got) *got = 0;
    if (!scanBuf_) return cverr::kWrongState;
    if (!filter || (!dst && capacity)) return cverr::kIllegalArgument;
    unsigned char* out = static_cast<unsigned char*>(dst);
    unsigned char* buf = scanBuf_.get();
    constexpr uint32_t kHdr = stVLenBlockHeader::kSize;
    for (;;) {
        if (scanFill_ == 0) {
            if (scanNext_ >= scanLength_) return cverr::kNotFound;
            uint32_t n = 0;
            CVError err = readAt(scanNext_, buf, kScanBufferSize, &n);
            if (err) return err;
            if (n == 0) return cverr::kNotFound;
            std::memset(buf + n, 0, kScanBufferSize - n);
            scanBufStart_ = scanNext_;
            scanNext_ += n;
            scanOffset_ = 0;
            scanFill_ = n;
        }
        const int64_t cur = scanBufStart_ + scanOffset_;
        if (progress_ && (cur >> 8) != scanStep_) {
            scanStep_ = cur >> 8;
            if (progress_->Cycle(cur, scanLength_)) return cverr::kCancelled;
        }
        if (cur >= scanLength_) return cverr::kNotFound;
        if (scanOffset_ + kHdr > scanFill_) {
            if (scanOffset_ == 0) return cverr::kNotFound; // the file ends inside a header
            scanNext_ = cur;
            scanFill_ = 0;
            continue;
        }
        const stVLenBlockHeader h = stVLenBlockHeader::Decode(buf + scanOffset_);
        const uint32_t size = h.BlockSize();
        if (h.IsFree() && !filter->wantFree) {
            scanAdvance(size ? size : 16);
            continue;
        }
        filter->dataLength = h.IsFree() ? 0 : h.length;
        filter->enciphered = h.Enciphered();
        filter->reservedSize = h.Step();
        filter->owner = h.link;
        filter->compressible = h.Compressible();
        filter->kind = h.kind;
        bool accepted;
        if (size == 0 || (!h.Compressible() && h.Coded()))
            accepted = false;
        else if (h.Compressible() && (filter->numLengths <= 0 || !filter->lengths))
            accepted = false;
        else
            accepted = filter->AcceptHeader() != 0;
        if (!accepted) {
            scanAdvance(16);
            continue;
        }
        if (h.IsFree()) {
            scanAdvance(size);
            continue;
        }
        const uint32_t dataLen = h.length;
        if (scanOffset_ + kHdr + dataLen > scanFill_) {
            // A block that cannot lie whole in a buffer read from its start,
            // or that runs past the end of the file, is no block.
            if (scanOffset_ == 0 || cur + kHdr + dataLen > scanLength_) {
                scanAdvance(16);
                continue;
            }
            scanNext_ = cur;
            scanFill_ = 0;
            continue;
        }
        if (dataLen == 0) {
            scanAdvance(size);
            continue;
        }
        unsigned char* data = buf + scanOffset_ + kHdr;
        if (h.Enciphered()) Decipher(data, static_cast<unsigned short>(dataLen));
        auto stepOver = [&] {
            if (h.Enciphered()) Encipher(data, static_cast<unsigned short>(dataLen));
            scanAdvance(16);
        };
        uint16_t produced = 0;
        if (h.Coded()) {
            const NBVarLenScanFilter::stLength* entry = nullptr;
            for (short i = 0; i < filter->numLengths; ++i)
                if (filter->lengths[i].kind == h.kind) {
                    entry = &filter->lengths[i];
                    break;
                }
            if (!entry) {
                stepOver();
                return cverr::kDamaged212;
            }
            if (capacity < entry->length) {
                stepOver();
                return cverr::kBufferTooSmall;
            }
            if (Decompress_buffer(data, out, static_cast<uint16_t>(dataLen), entry->length,
                                  &produced)) {
                stepOver();
                continue;
            }
        } else {
            if (capacity < dataLen) {
                stepOver();
                return cverr::kBufferTooSmall;
            }
            std::memcpy(out, data, dataLen);
            produced = static_cast<uint16_t>(dataLen);
        }
        if (!filter->AcceptData(out, produced)) {
            stepOver();
            continue;
        }
        scanAdvance(size);
        if (got) *got = produced;
        return 0;
    }
}

CVError NBVarLenFileMgr::StopScan() {
    if (progress_) progress_->Cycle(scanLength_, scanLength_);
    progress_ = nullptr;
    scanBuf_.reset();
    return 0;
}
