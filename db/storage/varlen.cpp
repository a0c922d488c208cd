#include "db/storage/varlen.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "db/cvdb.h"
#include "db/storage/coder.h"
#include "db/storage/lebytes.h"
#include "db/storage/varspace.h"
#include "os/cvfeedback.h"

using namespace varlen;

// ---------------------------------------------------------------- layouts

void stVLenHeader::Encode(unsigned char out[kSize]) const {
    std::memset(out, 0, kSize);
    nble::Put16(out, kind);
    nble::Put32(out + 2, totalFree);
    nble::Put32(out + 6, static_cast<uint32_t>(usedBlocks));
    for (unsigned i = 0; i < kClasses; ++i) {
        nble::Put32(out + 10 + 4 * i, heads[i]);
        nble::Put32(out + 650 + 4 * i, counts[i]);
    }
}

stVLenHeader stVLenHeader::Decode(const unsigned char in[kSize]) {
    stVLenHeader h;
    h.kind = nble::U16(in);
    h.totalFree = nble::U32(in + 2);
    h.usedBlocks = static_cast<int32_t>(nble::U32(in + 6));
    for (unsigned i = 0; i < kClasses; ++i) {
        h.heads[i] = nble::U32(in + 10 + 4 * i);
        h.counts[i] = nble::U32(in + 650 + 4 * i);
    }
    return h;
}

void stVLenHeader::Differ(const stVLenHeader& a, const stVLenHeader& b, unsigned* first, unsigned* last) {
    // Fields in the order of their offsets: kind 0, the free total 2, the
    // used count 6, the heads from 10, the counts from 650.
    auto at = [](const uint32_t* x, const uint32_t* y, bool fromEnd) -> int {
        if (std::memcmp(x, y, sizeof(uint32_t) * kClasses) == 0) return -1;
        if (fromEnd) {
            int i = kClasses - 1;
            while (x[i] == y[i]) --i;
            return i;
        }
        int i = 0;
        while (x[i] == y[i]) ++i;
        return i;
    };
    const int headFirst = at(a.heads, b.heads, false), countFirst = at(a.counts, b.counts, false);
    if (a.kind != b.kind)
        *first = 0;
    else if (a.totalFree != b.totalFree)
        *first = 2;
    else if (a.usedBlocks != b.usedBlocks)
        *first = 6;
    else if (headFirst >= 0)
        *first = 10 + 4 * unsigned(headFirst);
    else if (countFirst >= 0)
        *first = 650 + 4 * unsigned(countFirst);
    else {
        *first = *last = 0;
        return;
    }
    if (countFirst >= 0)
        *last = 654 + 4 * unsigned(at(a.counts, b.counts, true));
    else if (headFirst >= 0)
        *last = 14 + 4 * unsigned(at(a.heads, b.heads, true));
    else if (a.usedBlocks != b.usedBlocks)
        *last = 10;
    else if (a.totalFree != b.totalFree)
        *last = 6;
    else
        *last = 2;
}

void stVLenHeader::EncodeChanges(const stVLenHeader& from, unsigned char out[kSize], unsigned first,
                                 unsigned last) const {
    auto inside = [&](unsigned off, unsigned n) { return off >= first && off + n <= last; };
    if (kind != from.kind && inside(0, 2)) nble::Put16(out, kind);
    if (totalFree != from.totalFree && inside(2, 4)) nble::Put32(out + 2, totalFree);
    if (usedBlocks != from.usedBlocks && inside(6, 4)) nble::Put32(out + 6, static_cast<uint32_t>(usedBlocks));
    // The classes whose field lies in the span, from a base offset.
    auto range = [&](unsigned base, const uint32_t* v, const uint32_t* w) {
        const unsigned lo = first <= base ? 0 : (first - base + 3) / 4;
        const unsigned hi = last < base + 4 ? 0 : std::min<unsigned>(kClasses, (last - base) / 4);
        for (unsigned i = lo; i < hi; ++i)
            if (v[i] != w[i]) nble::Put32(out + base + 4 * i, v[i]);
    };
    range(10, heads, from.heads);
    range(650, counts, from.counts);
}

uint32_t stVLenBlockHeader::BlockSize() const {
    if (IsFree()) {
        uint32_t s = length;
        if (s < 16 || s % 16) return 0;
        if (s >= 2048 && (s % 2048 || s > NBVarLenFileMgr::ClassSize(kLastClass))) return 0;
        return s;
    }
    uint32_t size = RoundUp(uint32_t(length) + kSize, Step());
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
    nble::Put16(out, length);
    out[2] = sizing;
    out[3] = attrs;
    nble::Put16(out + 4, kind);
    nble::Put32(out + 6, link);
}

stVLenBlockHeader stVLenBlockHeader::Decode(const unsigned char in[kSize]) {
    stVLenBlockHeader h;
    h.length = nble::U16(in);
    h.sizing = in[2];
    h.attrs = in[3];
    h.kind = nble::U16(in + 4);
    h.link = nble::U32(in + 6);
    return h;
}

// ---------------------------------------------------------------- the file

// Holds the header lock for one operation unless it is already held.
class NBVarLenFileMgr::HeaderHold {
public:
    explicit HeaderHold(NBVarLenFileMgr* f) : f_(f) { code_ = f_->lockHeader(&took_); }
    ~HeaderHold() { Release(); }
    CVError code() const { return code_; }
    // Lets go of the lock now: 108 when the commit that comes with the
    // release failed.
    CVError Release() {
        const bool took = took_;
        took_ = false;
        return f_->unlockHeader(took);
    }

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
    diskKnown_ = false;
    return OpenFile(*spec, kReadWrite | kBinary, share);
}

CVError NBVarLenFileMgr::Close() {
    scanBuf_.reset();
    progress_ = nullptr;
    scanHolds_ = false;
    headerLocked_ = 0;
    holding_ = 0;
    releasePending_ = 0;
    diskKnown_ = false;
    heldKnown_ = false;
    headerOwed_ = false;
    batching_ = false;
    headers_.clear();
    usedAt_.clear();
    rests_.clear();
    deferFrees_ = false;
    bridgeAsked_ = bridged_ = false; // the close lets the lock go
    DropPending();
    return CloseFile();
}

CVError NBVarLenFileMgr::lockHeader(bool* took) {
    *took = false;
    if (headerLocked_) return 0;
    // A release that failed is tried again first: the byte is still this
    // object's, and taking it again would be refused as held.
    if (releasePending_) {
        CVError err = LockBytes(1, 0, 1);
        if (err) return Note(cverr::kUnlockFailed, __LINE__);
        releasePending_ = 0;
    }
    // Another workstation holds it only for the moment of its own change:
    // waited for in the kernel, and refused only when it stays held.
    // Nothing is written under the turn: it goes as soon as the header lock
    // is taken (or refused).
    const bool turn = takeTurn_ && lockRange(kTurnByte, 1, kHeaderWaitMs) == 0;
    CVError err = lockRange(0, 1, kHeaderWaitMs);
    if (turn) LockBytes(1, kTurnByte, 1);
    if (err) return err;
    headerLocked_ = 1;
    *took = true;
    if (lengthKept_ && lengthEpoch_ == letGo_ && knownLength_ >= 0 && lockingSupported_) lengthHeld_ = true;
    return 0;
}

CVError NBVarLenFileMgr::unlockHeader(bool took) {
    if (!took) return 0;
    // A rest carried goes on its lists before the lock goes for good (a
    // lock kept by the operation keeps it carried: keptGoing).
    if (!rests_.empty() && !(CVFile::KeepingReleasedLocks() && lockingSupported_)) pushRestsHeld();
    headerLocked_ = 0;
    lengthKept_ = lengthHeld_;
    lengthEpoch_ = letGo_;
    const CVError rc = LockBytes(1, 0, 1);
    // Let go, but what the lock guarded did not reach the disk.
    if (rc == cverr::kWriteError) return rc;
    // What the lock guarded is written: a failed release is noted and tried
    // again at the next take, never left to shut this object out for good.
    if (rc) {
        releasePending_ = 1;
        Note(cverr::kUnlockFailed, __LINE__);
    }
    return 0;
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
    // What is read again after this write is what it wrote (or, when it
    // fails, whatever part of it reached the file).
    forgetHeaders(at, n);
    if (freeing_.first >= 0 && freeing_.first < at + int64_t(n) && at < freeing_.first + int64_t(kHdr))
        freeing_.first = -1;
    // One write for all of it: a body goes to the file whole or not at all
    // as far as another process can tell.
    uint32_t put = 0;
    return WriteAt(at, buf, n, &put);
}

void NBVarLenFileMgr::forgetHeaders(int64_t at, uint32_t n) {
    rests_.erase(std::remove_if(rests_.begin(), rests_.end(),
                                [&](const std::pair<int64_t, stVLenBlockHeader>& e) {
                                    return e.first < at + int64_t(n) && at < e.first + int64_t(kHdr);
                                }),
                 rests_.end());
    usedAt_.erase(std::remove_if(usedAt_.begin(), usedAt_.end(),
                                 [&](int64_t u) { return u < at + int64_t(n) && at < u + int64_t(kHdr); }),
                  usedAt_.end());
    headers_.erase(std::remove_if(headers_.begin(), headers_.end(),
                                  [&](const std::pair<int64_t, stVLenBlockHeader>& e) {
                                      return e.first < at + int64_t(n) && at < e.first + int64_t(kHdr);
                                  }),
                   headers_.end());
}

CVError NBVarLenFileMgr::readHeader() {
    // A header write owed (FreePending's frees, under the lock they hold):
    // the copy is the header as this holder left it.
    if (headerOwed_) return 0;
    // Read under the header lock that has stayed taken since: nobody else
    // can have changed it.
    if (headersGuarded() && heldKnown_ && diskKnown_ && heldEpoch_ == letGo_) {
        header_ = disk_;
        return 0;
    }
    unsigned char raw[kHeaderSize];
    CVError err = readExact(0, raw, kHeaderSize);
    if (err) return err;
    header_ = stVLenHeader::Decode(raw);
    disk_ = header_;
    std::memcpy(diskRaw_, raw, sizeof raw);
    diskKnown_ = true;
    heldKnown_ = headersGuarded();
    heldEpoch_ = letGo_;
    return 0;
}

CVError NBVarLenFileMgr::writeHeader() {
    unsigned char raw[kHeaderSize];
    header_.Encode(raw);
    CVError err = writeAt(0, raw, kHeaderSize);
    diskKnown_ = err == 0;
    if (!err) {
        disk_ = header_;
        std::memcpy(diskRaw_, raw, sizeof raw);
        headerOwed_ = false;
    }
    return err;
}

void NBVarLenFileMgr::initHeader(uint16_t kind) {
    header_ = stVLenHeader();
    header_.kind = kind;
}

bool NBVarLenFileMgr::knownHeader(int64_t start, stVLenBlockHeader* h) const {
    if (start == freeing_.first) {
        *h = freeing_.second;
        return true;
    }
    if (!headersGuarded() || headersEpoch_ != letGo_) return false;
    for (const auto& e : headers_)
        if (e.first == start) {
            *h = e.second;
            return true;
        }
    return false;
}

CVError NBVarLenFileMgr::readBlockHeader(int64_t start, stVLenBlockHeader* h) {
    const bool guarded = headersGuarded();
    if (knownHeader(start, h)) return 0;
    unsigned char raw[stVLenBlockHeader::kSize];
    CVError err = readExact(start, raw, sizeof raw);
    if (err) return err;
    *h = stVLenBlockHeader::Decode(raw);
    if (guarded) noteHeader(start, *h);
    return 0;
}

bool NBVarLenFileMgr::headersFresh() {
    if (!headersGuarded()) return false;
    if (headersEpoch_ != letGo_) {
        headers_.clear();
        usedAt_.clear();
    }
    headersEpoch_ = letGo_;
    return true;
}

void NBVarLenFileMgr::noteHeader(int64_t start, const stVLenBlockHeader& h) {
    if (!headersFresh()) return;
    constexpr size_t kMostHeaders = 256;
    // Only a free block's: a used one's owner rewrites it without the lock
    // (its length may change, never that it is in use).
    if (!h.IsFree()) {
        if (h.BlockSize()) noteUsed(start);
        return;
    }
    if (headers_.size() >= kMostHeaders) headers_.clear();
    headers_.emplace_back(start, h);
}

void NBVarLenFileMgr::noteUsed(int64_t start) {
    if (!headersFresh()) return;
    constexpr size_t kMostUsed = 256;
    if (usedAt_.size() >= kMostUsed) usedAt_.clear();
    usedAt_.push_back(start);
}

bool NBVarLenFileMgr::knownUsed(int64_t start) const {
    return headersGuarded() && headersEpoch_ == letGo_ &&
           std::find(usedAt_.begin(), usedAt_.end(), start) != usedAt_.end();
}

// ---------------------------------------------------------------- blocks

void NBVarLenFileMgr::storedForm(const void* src, unsigned short length, bool code, bool encipher,
                                 std::vector<unsigned char>* out, bool* coded) {
    const unsigned char* p = static_cast<const unsigned char*>(src);
    out->assign(p, p + length);
    *coded = false;
    // A coded form is kept only when it saves at least the margin.
    const uint32_t margin = length / 4095u * 2u + 4u;
    if (code && length > margin) {
        std::vector<unsigned char> packed(length - margin);
        uint16_t n = Compress_buffer(p, packed.data(), length, static_cast<uint16_t>(packed.size()));
        if (n != kCoderNoFit && n > 0) {
            packed.resize(n);
            out->swap(packed);
            *coded = true;
        }
    }
    if (encipher && !out->empty()) Encipher(out->data(), static_cast<unsigned short>(out->size()));
}

CVError NBVarLenFileMgr::plainForm(const stVLenBlockHeader& h, unsigned char* data, unsigned char* dst,
                                   unsigned short length) {
    const uint16_t stored = h.length;
    if (h.Enciphered()) Decipher(data, stored);
    if (h.Coded()) {
        uint16_t decoded = 0;
        if (Decompress_buffer(data, dst, stored, length, &decoded) || decoded != length)
            return Note(cverr::kDamaged212, __LINE__);
    } else {
        if (stored != length) return Note(cverr::kDamaged212, __LINE__);
        std::memcpy(dst, data, length);
    }
    return 0;
}

CVError NBVarLenFileMgr::AllocRec(unsigned short length, const allocRecFlags& storage,
                                  int64_t* pos) {
    if (pos) *pos = -1;
    if (!pos || storage.kind == kVLenFreeKind || storage.multiple > 63)
        return Note(cverr::kIllegalArgument, __LINE__);
    if (!IsOpen()) return cverr::kNotOpen;
    uint32_t reserve = length;
    if (storage.flags & kVLenCompressible) reserve = storage.Step() - stVLenBlockHeader::kSize;
    if (RoundUp(reserve + stVLenBlockHeader::kSize, storage.Step()) > kMaxBlock)
        return Note(cverr::kIllegalArgument, __LINE__);
    HeaderHold hold(this);
    if (hold.code()) return hold.code();
    CVError err = readHeader();
    if (!err) err = mergeFreeSpace(RoundUp(reserve + stVLenBlockHeader::kSize, storage.Step()));
    if (err) return err;
    Journal j(this);
    int64_t start = -1;
    err = allocBlock(j, HeaderFor(reserve, storage), nullptr, 0, &start, 1);
    if (err) return err;
    j.Done();
    if ((err = hold.Release()) != 0) return err;
    *pos = start + stVLenBlockHeader::kSize;
    noteFresh(*pos);
    return 0;
}

CVError NBVarLenFileMgr::AllocWriteRec(const void* src, unsigned short length,
                                       const allocRecFlags& storage, int64_t* pos) {
    if (pos) *pos = -1;
    if (!pos || (!src && length) || storage.kind == kVLenFreeKind || storage.multiple > 63)
        return Note(cverr::kIllegalArgument, __LINE__);
    if (!IsOpen()) return cverr::kNotOpen;
    std::vector<unsigned char> stored;
    bool coded = false;
    storedForm(src, length, (storage.flags & kVLenCompressible) != 0,
               (storage.flags & kVLenEnciphered) != 0, &stored, &coded);
    stVLenBlockHeader h = HeaderFor(static_cast<uint32_t>(stored.size()), storage);
    if (coded) h.sizing |= 0x80;
    if (h.BlockSize() == 0) return Note(cverr::kIllegalArgument, __LINE__);
    HeaderHold hold(this);
    if (hold.code()) return hold.code();
    CVError err = readHeader();
    if (!err) err = mergeFreeSpace(h.BlockSize());
    if (err) return err;
    Journal j(this);
    int64_t start = -1;
    err = allocBlock(j, h, stored.data(), static_cast<uint32_t>(stored.size()), &start, 1);
    if (err) return err;
    j.Done();
    if ((err = hold.Release()) != 0) return err;
    *pos = start + stVLenBlockHeader::kSize;
    noteFresh(*pos);
    return 0;
}

bool NBKnownBlocks::Find(const CVFile& records, int32_t recNo, uint32_t pos, stVLenBlockHeader* h) const {
    if (epoch_ != records.LetGoCount()) return false;
    for (const Known& k : known_)
        if (k.recNo == recNo && k.pos == pos) {
            *h = k.header;
            return true;
        }
    return false;
}

void NBKnownBlocks::Keep(const CVFile& records, bool held, int32_t recNo, uint32_t pos,
                         const stVLenBlockHeader& h) {
    Forget(recNo, pos);
    if (!held || !records.IsLockingSupported()) return;
    constexpr size_t kMostBlocks = 64;
    if (epoch_ != records.LetGoCount() || known_.size() >= kMostBlocks) known_.clear();
    epoch_ = records.LetGoCount();
    known_.push_back({recNo, pos, h});
}

void NBKnownBlocks::Forget(int32_t recNo, uint32_t pos) {
    known_.erase(std::remove_if(known_.begin(), known_.end(),
                                [&](const Known& k) { return k.recNo == recNo && k.pos == pos; }),
                 known_.end());
}

void NBKnownBlocks::Forget(int32_t recNo) {
    known_.erase(std::remove_if(known_.begin(), known_.end(), [&](const Known& k) { return k.recNo == recNo; }),
                 known_.end());
}

CVError NBVarLenFileMgr::BlockHeader(int64_t pos, stVLenBlockHeader* h) {
    return ReadBlock(pos, h, nullptr, 0, nullptr);
}

CVError NBVarLenFileMgr::ReadBlock(int64_t pos, stVLenBlockHeader* h, void* dst, uint32_t n, uint32_t* got) {
    if (got) *got = 0;
    const int64_t start = pos - stVLenBlockHeader::kSize;
    if (!h || (n && !dst) || pos <= kFirstBlock + 9 || !OnStep(start))
        return Note(cverr::kIllegalArgument, __LINE__);
    if (!IsOpen()) return cverr::kNotOpen;
    unsigned char head[kHdr];
    std::unique_ptr<unsigned char[]> work;
    unsigned char* raw = head;
    if (n) {
        work.reset(new (std::nothrow) unsigned char[kHdr + n]);
        if (!work) return cverr::kNoMemory;
        raw = work.get();
    }
    uint32_t read = 0;
    CVError err = readAt(start, raw, kHdr + n, &read);
    if (err) return err;
    if (read < kHdr) return cverr::kReadError;
    *h = stVLenBlockHeader::Decode(raw);
    const uint32_t size = h->BlockSize();
    // Not in use: a free block, a header wiped by an earlier merge, or a
    // block that cannot exist or does not fit the file.
    if (h->IsFree() || Wiped(raw) || size == 0 || !blockFits(start, size))
        return Note(cverr::kDamaged208, __LINE__);
    if (n) std::memcpy(dst, raw + kHdr, read - kHdr);
    if (got) *got = read - kHdr;
    return 0;
}

CVError NBVarLenFileMgr::BlockOwner(int64_t pos, uint16_t* kind, uint32_t* owner) {
    stVLenBlockHeader h;
    CVError err = BlockHeader(pos, &h);
    if (err) return err;
    if (kind) *kind = h.kind;
    if (owner) *owner = h.link;
    return 0;
}

CVError NBVarLenFileMgr::FreeRec(int64_t pos, const stVLenBlockHeader* known) {
    const int64_t start = pos - stVLenBlockHeader::kSize;
    if (pos <= kFirstBlock + 9 || !OnStep(start)) return Note(cverr::kIllegalArgument, __LINE__);
    if (!IsOpen()) return cverr::kNotOpen;
    if (deferFrees_) {
        // Made once the records that named the block are committed.
        notePending(pos, known);
        return 0;
    }
    HeaderHold hold(this);
    if (hold.code()) return hold.code();
    CVError err = readHeader();
    if (err) return err;
    stVLenBlockHeader h;
    if (known)
        h = *known;
    else if ((err = BlockHeader(pos, &h)) != 0)
        return err;
    if (header_.usedBlocks <= 0) return Note(cverr::kDamaged208, __LINE__);
    Journal j(this);
    freeing_ = {start, h};
    err = freeBlock(j, start, h.BlockSize(), -1);
    freeing_.first = -1;
    if (err) return err;
    j.Done();
    if (header_.usedBlocks == 0 && (err = Reset()) != 0) return err;
    return hold.Release();
}

void NBVarLenFileMgr::FreeUnnamed(int64_t pos, const stVLenBlockHeader* known) {
    CVError rc = FreeRec(pos, known);
    if (rc && rc != cverr::kDamaged208 && rc != cverr::kIllegalArgument) {
        // Tried again with the turn: the scan that holds the header now is
        // the last one to come first. The second try reads the header: the
        // first may have freed the block before it failed.
        takeTurn_ = true;
        rc = FreeRec(pos);
        takeTurn_ = false;
    }
    if (rc) Note(rc, __LINE__);
}

void NBVarLenFileMgr::passTurn() {
    if (headerLocked_) return;
    if (lockRange(kTurnByte, 1, kHeaderWaitMs) == 0) LockBytes(1, kTurnByte, 1);
}

void NBVarLenFileMgr::notePending(int64_t pos, const stVLenBlockHeader* known) {
    if (std::find(pendingFrees_.begin(), pendingFrees_.end(), pos) != pendingFrees_.end()) return;
    pendingFrees_.push_back(pos);
    if (known) pendingHeaders_.emplace_back(pos, *known);
}

void NBVarLenFileMgr::DeferFrees(bool on) {
    if (!on) PushRests();
    // The operation's end, while it still keeps its ranges: they go next,
    // and the frees come after the commits (bridgeFrees).
    bridgeAsked_ = !on && deferFrees_ && !pendingFrees_.empty() && CVFile::KeepingReleasedLocks();
    if (on) EndFreeHold();
    if (on && !deferFrees_ && pendingFrees_.empty()) fresh_.clear();
    deferFrees_ = on;
}

void NBVarLenFileMgr::bridgeFrees() {
    const bool asked = bridgeAsked_;
    bridgeAsked_ = false;
    // Only at the end of keeping (not before a wait or a question to the
    // user, which let kept ranges go while keeping is still on), with the
    // header byte still taken in the system for this object since the
    // operation's last take of it: taken again from what is kept, without
    // a call of the system and without a wait.
    if (!asked || CVFile::KeepingReleasedLocks() || bridged_ || headerLocked_ || releasePending_ ||
        pendingFrees_.empty() || deferFrees_ || !lockingSupported_)
        return;
    bool kept = false;
    for (const auto& r : KeptRanges()) kept = kept || (r.first <= 0 && r.second >= 1);
    bool took = false;
    if (!kept || lockHeader(&took) != 0 || !took) return;
    bridged_ = true;
    // The let-go that follows this hook (the other ranges kept) counts
    // once, but the header byte stays taken through it: what this object
    // knew under it stays good.
    const uint32_t next = letGo_ + 1;
    if (heldEpoch_ == letGo_) heldEpoch_ = next;
    if (headersEpoch_ == letGo_) headersEpoch_ = next;
    if (lengthEpoch_ == letGo_) lengthEpoch_ = next;
    if (restsEpoch_ == letGo_) restsEpoch_ = next;
}

void NBVarLenFileMgr::EndFreeHold() {
    bridgeAsked_ = false;
    if (!bridged_ || freeingPending_) return;
    bridged_ = false;
    // Nothing is committed here: what the lock guarded waits for the
    // file's next commit, as it would have after the frees.
    int deferred = 0;
    SetFlushFlag(1, &deferred);
    if (CVError rc = unlockHeader(true)) Note(rc, __LINE__);
    SetFlushFlag(deferred, nullptr);
}

void NBVarLenFileMgr::FreePending() {
    const bool deferred = deferFrees_;
    deferFrees_ = false;
    std::vector<int64_t> due;
    due.swap(pendingFrees_);
    std::vector<std::pair<int64_t, stVLenBlockHeader>> known;
    known.swap(pendingHeaders_);
    std::vector<int64_t> made;
    made.swap(fresh_);
    // A header lock held on from the operation's end (bridgeFrees) is held
    // across them all, and goes at their end.
    freeingPending_ = true;
    // More than one free: the header lock is held across them all (the
    // frees of an operation's end, which other workstations meet as one
    // hold of it), so that the header write ending one free goes out with
    // the next one's first (Journal::Owe). Refused, each free takes it
    // itself as before.
    bool took = false;
    const bool batch = due.size() > 1 && lockHeader(&took) == 0;
    batching_ = batch;
    // Each block still to be freed is in use: a free before it that looks
    // for a free block after itself need not read its header.
    if (batch)
        for (int64_t pos : due) noteUsed(pos - stVLenBlockHeader::kSize);
    // Held on since the operation made its blocks: each of them that is
    // not to be freed here is still in use (a block in use becomes free
    // only by a free, which takes the header lock). Only a hint, as above.
    if (bridged_)
        for (int64_t pos : made)
            if (std::find(due.begin(), due.end(), pos) == due.end()) noteUsed(pos - stVLenBlockHeader::kSize);
    for (int64_t pos : due) {
        const stVLenBlockHeader* h = nullptr;
        for (const auto& e : known)
            if (e.first == pos) h = &e.second;
        FreeUnnamed(pos, h);
    }
    batching_ = false;
    if (batch) {
        if (CVError rc = payHeader()) Note(rc, __LINE__);
        if (CVError rc = unlockHeader(took)) Note(rc, __LINE__);
    }
    freeingPending_ = false;
    EndFreeHold();
    deferFrees_ = deferred;
}

CVError NBVarLenFileMgr::payHeader() {
    // Tried a second time as a free is: a write that fails puts back what
    // reached the file, and the write stays owed.
    CVError err = 0;
    for (int tries = 0; headerOwed_ && tries < 2; ++tries) {
        Journal j(this);
        if ((err = j.Header()) == 0) j.Done();
    }
    if (!headerOwed_) return 0;
    // The frees whose lists it carried stay space that no list names; the
    // header is read again.
    headerOwed_ = false;
    diskKnown_ = false;
    heldKnown_ = false;
    return err;
}

void NBVarLenFileMgr::DropPending() {
    pendingFrees_.clear();
    pendingHeaders_.clear();
    fresh_.clear();
    EndFreeHold();
}

bool NBVarLenFileMgr::isFresh(int64_t pos) const {
    return std::find(fresh_.begin(), fresh_.end(), pos) != fresh_.end();
}

void NBVarLenFileMgr::noteFresh(int64_t pos) {
    if (deferFrees_) fresh_.push_back(pos);
}

CVError NBVarLenFileMgr::HoldHeader() {
    if (holding_) return cverr::kWrongState;
    bool took = false;
    CVError rc = lockHeader(&took);
    if (!rc) holding_ = took ? 1 : 0;
    return rc;
}

CVError NBVarLenFileMgr::ReleaseHeader() {
    if (!holding_) return 0;
    holding_ = 0;
    return unlockHeader(true);
}

CVError NBVarLenFileMgr::Reset() {
    if (!IsOpen()) return cverr::kNotOpen;
    HeaderHold hold(this);
    if (hold.code()) return hold.code();
    CVError err = readHeader();
    if (err) return err;
    // The empty header first: until the file is cut, what lies past it is
    // space that no list names.
    initHeader(header_.kind);
    headers_.clear();
    rests_.clear();
    err = writeHeader();
    if (!err) err = ChangeSize(kHeaderSize);
    // No block of before is left to free, nor one made since.
    DropPending();
    CVError rel = hold.Release();
    return err ? err : rel;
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
    if (!dst || pos <= kFirstBlock + 9) return Note(cverr::kIllegalArgument, __LINE__);
    if (!IsOpen()) return cverr::kNotOpen;
    unsigned char* out = static_cast<unsigned char*>(dst);
    if (storage.flags & kVLenCompressible) {
        if (offset != 0) return Note(cverr::kIllegalArgument, __LINE__);
        std::unique_ptr<unsigned char[]> work(new (std::nothrow)
                                                  unsigned char[length + stVLenBlockHeader::kSize]);
        if (!work) return cverr::kNoMemory;
        uint32_t n = 0;
        CVError err = readAt(pos - stVLenBlockHeader::kSize, work.get(),
                             length + stVLenBlockHeader::kSize, &n);
        if (err) return err;
        if (n < stVLenBlockHeader::kSize) return cverr::kReadError;
        stVLenBlockHeader h = stVLenBlockHeader::Decode(work.get());
        if (h.IsFree()) return Note(cverr::kDamaged208, __LINE__);
        if (n < h.length + stVLenBlockHeader::kSize) return cverr::kReadError;
        CVError bad = plainForm(h, work.get() + stVLenBlockHeader::kSize, out, length);
        if (bad) return bad;
    } else {
        CVError err = readExact(pos + offset, out, length);
        if (err) return err;
        if (storage.flags & kVLenEnciphered) Decipher(out, length);
    }
    if (got) *got = length;
    return 0;
}

CVError NBVarLenFileMgr::ReadOwnRec(int64_t pos, void* dst, unsigned short offset,
                                    unsigned short length, unsigned short bodyLength,
                                    const allocRecFlags& storage, unsigned short* got,
                                    stVLenBlockHeader* header) {
    if (got) *got = 0;
    if (length == 0) return 0;
    const int64_t start = pos - stVLenBlockHeader::kSize;
    if (!dst || pos <= kFirstBlock + 9 || !OnStep(start)) return Note(cverr::kIllegalArgument, __LINE__);
    const bool packed = (storage.flags & kVLenCompressible) != 0;
    if (packed && (offset != 0 || length != bodyLength)) return Note(cverr::kIllegalArgument, __LINE__);
    if (uint32_t(offset) + length > bodyLength) return Note(cverr::kIllegalArgument, __LINE__);
    if (!IsOpen()) return cverr::kNotOpen;
    // The header and the data in one read: a coded body is never longer than
    // the plain one, so bodyLength bytes cover what is stored either way.
    const uint32_t want = kHdr + (packed ? bodyLength : uint32_t(offset) + length);
    std::unique_ptr<unsigned char[]> work(new (std::nothrow) unsigned char[want]);
    if (!work) return cverr::kNoMemory;
    uint32_t n = 0;
    CVError err = readAt(start, work.get(), want, &n);
    if (err) return err;
    if (n < kHdr) return Note(cverr::kDamaged214, __LINE__);
    const stVLenBlockHeader h = stVLenBlockHeader::Decode(work.get());
    if (h.IsFree() || Wiped(work.get()) || h.BlockSize() == 0 || h.kind != storage.kind ||
        h.link != storage.owner)
        return Note(cverr::kDamaged214, __LINE__);
    if (h.Coded() ? (!packed || h.length >= bodyLength) : h.length != bodyLength)
        return Note(cverr::kDamaged208, __LINE__);
    unsigned char* data = work.get() + kHdr;
    unsigned char* out = static_cast<unsigned char*>(dst);
    if (packed) {
        if (n < kHdr + h.length) return cverr::kReadError;
        if ((err = plainForm(h, data, out, length)) != 0) return err;
    } else {
        if (n < want) return cverr::kReadError;
        std::memcpy(out, data + offset, length);
        if (h.Enciphered()) Decipher(out, length);
    }
    if (got) *got = length;
    if (header && blockFits(start, h.BlockSize())) *header = h;
    return 0;
}

CVError NBVarLenFileMgr::WriteRec(int64_t pos, unsigned short curLength, const void* src,
                                  unsigned short offset, unsigned short length, int replace,
                                  int64_t* newPos, const allocRecFlags& storage,
                                  unsigned short* written, bool keepOld, const stVLenBlockHeader* known) {
    if (written) *written = 0xFFFF;
    if (newPos) *newPos = pos;
    const int64_t start = pos - stVLenBlockHeader::kSize;
    if ((!src && length) || pos <= kFirstBlock + 9 || !OnStep(start))
        return Note(cverr::kIllegalArgument, __LINE__);
    if (!IsOpen()) return cverr::kNotOpen;

    unsigned char oldRaw[kHdr];
    CVError err = 0;
    if (known)
        known->Encode(oldRaw);
    else if ((err = readExact(start, oldRaw, kHdr)) != 0)
        return err;
    const stVLenBlockHeader old = stVLenBlockHeader::Decode(oldRaw);
    if (old.IsFree() || Wiped(oldRaw)) return Note(cverr::kDamaged208, __LINE__);

    // What is stored: the caller's bytes, or their coded form.
    stVLenBlockHeader h;
    uint32_t oldLength;
    bool code = false;
    if (storage.flags & kVLenCompressible) {
        h = old;
        oldLength = old.length;
        if (old.Compressible()) {
            if (offset != 0) return Note(cverr::kIllegalArgument, __LINE__);
            // The whole body is always rewritten, so the header must describe
            // exactly what is now stored.
            replace = 1;
            code = true;
        }
    } else {
        // The owner's length must be the block's: a write sized from a
        // length the block does not have would run into its neighbour.
        if (old.length != curLength) return Note(cverr::kDamaged208, __LINE__);
        h = HeaderFor(curLength, storage);
        oldLength = curLength;
    }
    std::vector<unsigned char> stored;
    bool coded = false;
    storedForm(src, length, code, h.Enciphered(), &stored, &coded);
    const bool wasCoded = h.Coded();
    h.sizing = static_cast<uint8_t>(coded ? (h.sizing | 0x80) : (h.sizing & 0x7F));

    const uint32_t step = h.Step();
    const uint32_t end = uint32_t(offset) + static_cast<uint32_t>(stored.size());
    const uint32_t newSize = RoundUp(end + kHdr, step);
    const uint32_t oldSize = RoundUp(oldLength + kHdr, step);
    if (newSize > kMaxBlock) return Note(cverr::kIllegalArgument, __LINE__);
    if (oldSize > kMaxBlock || !blockFits(start, oldSize)) return Note(cverr::kDamaged208, __LINE__);

    // A block some committed record may name is never changed in place
    // while frees are deferred: the change goes to a new block.
    const bool copy = deferFrees_ && (replace || length) && !isFresh(pos);
    const bool moving = newSize > oldSize || copy;
    const bool shrinking = newSize < oldSize && replace && !copy;
    bool rewrite = false;
    uint32_t tail = 0; // old bytes past the write that a copy keeps
    if (copy && !replace && end < oldLength) {
        tail = oldLength - end;
        h.length = static_cast<uint16_t>(oldLength);
        rewrite = true;
    } else if (moving || shrinking) {
        h.length = static_cast<uint16_t>(end);
        rewrite = true;
    } else if (replace) {
        rewrite = end != oldLength || coded != wasCoded;
        h.length = static_cast<uint16_t>(end);
    } else if (end > oldLength) {
        h.length = static_cast<uint16_t>(end);
        rewrite = true;
    }

    // The block's new image from its start: the header, the head kept from
    // the old data when the write begins at an offset (bytes the old body
    // never had read as zeros), and what is stored.
    std::vector<unsigned char> image;
    if (rewrite) {
        image.assign(kHdr + end, 0);
        h.Encode(image.data());
        const uint32_t keep = oldLength < offset ? oldLength : offset;
        if (keep && (err = readExact(pos, image.data() + kHdr, keep)) != 0) return err;
        if (!stored.empty()) std::memcpy(image.data() + kHdr + offset, stored.data(), stored.size());
        if (tail) {
            image.resize(kHdr + oldLength, 0);
            if ((err = readExact(pos + end, image.data() + kHdr + end, tail)) != 0) return err;
        }
    }

    if (!moving && !shrinking) {
        // In place: one write, of the whole image or of the data alone.
        if (rewrite)
            err = writeAt(start, image.data(), static_cast<uint32_t>(image.size()));
        else if (!stored.empty())
            err = writeAt(pos + offset, stored.data(), static_cast<uint32_t>(stored.size()));
        if (err) return err;
        if (written) *written = length;
        return 0;
    }

    HeaderHold hold(this);
    if (hold.code()) return hold.code();
    if ((err = readHeader()) != 0 || (moving && (err = mergeFreeSpace(newSize)) != 0)) return err;
    Journal j(this);
    if (shrinking) {
        // The tail goes back in the same write as the new contents: the
        // block is its old self or its new one with the tail's free headers
        // behind it, never a block whose tiling runs into its old data.
        FreePlan tail;
        err = planFree(start + newSize, oldSize - newSize, &tail);
        if (!err && tail.popped) err = j.Header();
        if (!err) err = writePieces(j, tail, start, start + oldSize);
        if (err) return err;
        uint32_t reach = newSize + kHdr;
        for (int k = 0; k < tail.n; ++k)
            if (tail.pieces[k].at < start + oldSize)
                reach = std::max<uint32_t>(reach, static_cast<uint32_t>(tail.pieces[k].at - start) + kHdr);
        image.resize(reach, 0);
        for (int k = 0; k < tail.n; ++k)
            if (tail.pieces[k].at < start + oldSize)
                pieceHeader(tail, k).Encode(image.data() + (tail.pieces[k].at - start));
        if ((err = j.Write(start, image.data(), reach, reach)) != 0) return err;
        pushPieces(tail);
        if ((err = j.Header()) != 0) return err;
    } else {
        // The new block is made with all its data; the old one goes only
        // after that (or is left to the owner, who first names the new one).
        int64_t at = -1;
        err = allocBlock(j, h, image.data() + kHdr, end + tail, &at, 1);
        if (!err && !keepOld && !copy) err = freeBlock(j, start, oldSize, -1);
        if (err) return err;
        if (newPos) *newPos = at + kHdr;
        noteFresh(at + kHdr);
        if (copy && !keepOld) notePending(pos, &old);
    }
    j.Done();
    if ((err = hold.Release()) != 0) return err;
    if (written) *written = length;
    return 0;
}

// ---------------------------------------------------------------- scanning

CVError NBVarLenFileMgr::StartScan(CVTaskFeedbackProtocol* progress, bool holdHeader) {
    if (scanBuf_) return cverr::kWrongState;
    if (!IsOpen()) return cverr::kNotOpen;
    // A held header lock keeps every other workstation's allocation and free
    // out until StopScan, so a block that moves cannot slip past the scan in
    // both places. It is taken before the length is read, which only an
    // allocation changes.
    bool took = false;
    if (holdHeader) passTurn();
    if (holdHeader)
        if (CVError err = lockHeader(&took)) return err;
    scanBuf_.reset(new (std::nothrow) unsigned char[kScanBufferSize]);
    if (!scanBuf_) {
        unlockHeader(took);
        return cverr::kNoMemory;
    }
    scanHolds_ = took;
    scanNext_ = kFirstBlock;
    scanBufStart_ = kFirstBlock;
    scanOffset_ = 0;
    scanFill_ = 0;
    scanLength_ = FileLength();
    scanStep_ = -1;
    scanLast_ = 0;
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
        filter->position = cur + kHdr;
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
        scanLast_ = cur + kHdr;
        scanAdvance(size);
        if (got) *got = produced;
        return 0;
    }
}

CVError NBVarLenFileMgr::StopScan() {
    if (progress_) progress_->Cycle(scanLength_, scanLength_);
    progress_ = nullptr;
    scanBuf_.reset();
    const bool took = scanHolds_;
    scanHolds_ = false;
    return unlockHeader(took);
}
