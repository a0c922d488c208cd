// Free space of heap files: taking blocks from the size-classed lists or from
// the end of the file, and giving them back with merges, in steps that each
// leave the file sound.
#include <cstring>

#include "db/cvdb.h"
#include "db/storage/varspace.h"
#include "platform/kernel/kalert.h"

using namespace varlen;

CVError varlen::Note(CVError code, int line) {
    CVDBErrorInfo().Set(code, kSource, line);
    return code;
}

stVLenBlockHeader varlen::HeaderFor(uint32_t length, const allocRecFlags& s) {
    stVLenBlockHeader h;
    h.length = static_cast<uint16_t>(length);
    h.sizing = static_cast<uint8_t>(((s.flags & kVLenUnit16) ? 0 : 1) | ((s.multiple & 0x3F) << 1));
    h.attrs = static_cast<uint8_t>(((s.flags & kVLenCompressible) ? 1 : 0) |
                                   ((s.flags & kVLenEnciphered) ? 2 : 0));
    h.kind = s.kind;
    h.link = s.owner;
    return h;
}

bool varlen::Wiped(const unsigned char raw[kHdr]) {
    static const unsigned char zero[kHdr] = {};
    return std::memcmp(raw, zero, kHdr) == 0;
}

// ---------------------------------------------------------------- journal

NBVarLenFileMgr::Journal::Journal(NBVarLenFileMgr* f)
    : f_(f), header_(f->header_), diskKnown_(f->diskKnown_) {
    std::memcpy(disk_, f->disk_, sizeof disk_);
}

NBVarLenFileMgr::Journal::~Journal() {
    if (done_) return;
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it)
        f_->writeAt(it->at, it->bytes.data(), static_cast<uint32_t>(it->bytes.size()));
    if (grownFrom_ >= 0) f_->ChangeSize(grownFrom_); // nothing names the space just added
    f_->header_ = header_;
    std::memcpy(f_->disk_, disk_, sizeof disk_);
    f_->diskKnown_ = diskKnown_;
}

CVError NBVarLenFileMgr::Journal::Write(int64_t at, const void* buf, uint32_t n, uint32_t keep) {
    if (keep > n) keep = n;
    if (keep) {
        Kept k{at, std::vector<unsigned char>(keep)};
        uint32_t got = 0;
        CVError err = f_->readAt(at, k.bytes.data(), keep, &got);
        if (err) return err;
        // Bytes past the end of the file were never there: nothing to put back.
        k.bytes.resize(got);
        if (got) kept_.push_back(std::move(k));
    }
    return f_->writeAt(at, buf, n);
}

CVError NBVarLenFileMgr::Journal::Header() {
    unsigned char raw[stVLenHeader::kSize];
    f_->header_.Encode(raw);
    unsigned first = 0, last = stVLenHeader::kSize;
    if (f_->diskKnown_) {
        while (first < stVLenHeader::kSize && raw[first] == f_->disk_[first]) ++first;
        if (first == stVLenHeader::kSize) return 0; // nothing changed
        while (last > first && raw[last - 1] == f_->disk_[last - 1]) --last;
        kept_.push_back(Kept{first, std::vector<unsigned char>(f_->disk_ + first, f_->disk_ + last)});
    } else {
        Kept k{0, std::vector<unsigned char>(stVLenHeader::kSize)};
        uint32_t got = 0;
        CVError err = f_->readAt(0, k.bytes.data(), stVLenHeader::kSize, &got);
        if (err) return err;
        k.bytes.resize(got);
        kept_.push_back(std::move(k));
    }
    CVError err = f_->writeAt(first, raw + first, last - first);
    if (err) {
        f_->diskKnown_ = false; // part of it may have reached the file
        return err;
    }
    std::memcpy(f_->disk_, raw, sizeof raw);
    f_->diskKnown_ = true;
    return 0;
}

CVError NBVarLenFileMgr::Journal::Grow(uint32_t size, int64_t* start) {
    const int64_t before = f_->FileLength();
    CVError err = f_->growBy(size, start);
    if (!err && grownFrom_ < 0) grownFrom_ = before;
    return err;
}

// ---------------------------------------------------------------- lists

bool NBVarLenFileMgr::blockFits(int64_t p, uint32_t size) const {
    return OnStep(p) && size >= 16 && p + size <= FileLength() && p + size <= kMaxPosition;
}

CVError NBVarLenFileMgr::popHead(unsigned cls) {
    const uint32_t size = ClassSize(cls);
    const int64_t p = header_.heads[cls];
    if (!blockFits(p, size) || header_.counts[cls] == 0 || header_.totalFree < size)
        return Note(cverr::kDamaged208, __LINE__);
    stVLenBlockHeader h;
    CVError err = readBlockHeader(p, &h);
    if (err) return err;
    // The next link must name another block inside the file, and the list
    // must end exactly with its count: a list that cycles would otherwise hand
    // out a block twice.
    if (!h.IsFree() || h.length != size || h.link == p ||
        (h.link != 0 && !blockFits(h.link, 16)) || (header_.counts[cls] == 1) != (h.link == 0))
        return Note(cverr::kDamaged208, __LINE__);
    header_.heads[cls] = h.link;
    header_.counts[cls] -= 1;
    header_.totalFree -= size;
    return 0;
}

CVError NBVarLenFileMgr::growBy(uint32_t size, int64_t* start) {
    const int64_t oldLength = FileLength();
    if (oldLength < kFirstBlock) return cverr::kReadError;
    // Blocks start on 16-byte steps, even after a file was cut short.
    const int64_t p = kFirstBlock + (oldLength - kFirstBlock + 15) / 16 * 16;
    if (p + size > kMaxPosition) return Note(cverr::kDatabaseFull, __LINE__);
    while (ChangeSize(p + size) != 0) {
        short answer = CVDBAlert(nullptr, cvdbstr::kDiskFull,
                                 kernel::kMbIconStop | kernel::kMbRetryCancel);
        if (answer != 0) {
            ChangeSize(oldLength);
            return Note(cverr::kWriteError, __LINE__);
        }
    }
    *start = p;
    return 0;
}

CVError NBVarLenFileMgr::planFree(int64_t start, uint32_t size, FreePlan* plan) {
    if (start < kFirstBlock) return Note(cverr::kIllegalArgument, __LINE__);
    plan->start = start;
    plan->end = start + size;
    plan->popped = false;
    // Only list heads are merged: one that ends where the range begins or
    // begins where it ends, as long as the merged block stays within bounds.
    for (bool merged = true; merged;) {
        merged = false;
        for (unsigned c = 0; c <= kLastClass; ++c) {
            const int64_t h = header_.heads[c];
            const uint32_t cs = ClassSize(c);
            if (!h || (h + cs != plan->start && h != plan->end) ||
                uint64_t(plan->end - plan->start) + cs > kMaxMerged)
                continue;
            CVError err = popHead(c);
            if (err) return err;
            if (h == plan->end)
                plan->end += cs;
            else
                plan->start = h;
            merged = plan->popped = true;
        }
    }
    const uint32_t total = static_cast<uint32_t>(plan->end - plan->start);
    const uint32_t first = total % 2048;
    plan->n = 0;
    if (first) plan->pieces[plan->n++] = FreePlan::Piece{plan->start, first};
    if (total > first) plan->pieces[plan->n++] = FreePlan::Piece{plan->start + first, total - first};
    return 0;
}

stVLenBlockHeader NBVarLenFileMgr::pieceHeader(const FreePlan& plan, int k) const {
    stVLenBlockHeader h;
    h.length = static_cast<uint16_t>(plan.pieces[k].size);
    h.kind = kVLenFreeKind;
    h.link = header_.heads[ClassOf(plan.pieces[k].size)];
    return h;
}

CVError NBVarLenFileMgr::writePieces(Journal& j, const FreePlan& plan, int64_t from, int64_t to) {
    // The higher piece first: until the lower one is written, the higher
    // one's header lies inside a block that the tiling steps over.
    for (int k = plan.n; k-- > 0;) {
        const int64_t at = plan.pieces[k].at;
        if (at >= from && at < to) continue;
        unsigned char raw[kHdr];
        pieceHeader(plan, k).Encode(raw);
        CVError err = j.Write(at, raw, kHdr, kHdr);
        if (err) return err;
    }
    return 0;
}

void NBVarLenFileMgr::pushPieces(const FreePlan& plan) {
    for (int k = 0; k < plan.n; ++k) {
        const unsigned cls = ClassOf(plan.pieces[k].size);
        header_.heads[cls] = static_cast<uint32_t>(plan.pieces[k].at);
        header_.counts[cls] += 1;
        header_.totalFree += plan.pieces[k].size;
    }
}

// ---------------------------------------------------------------- blocks

CVError NBVarLenFileMgr::allocBlock(Journal& j, const stVLenBlockHeader& h, const unsigned char* data,
                                    uint32_t dataLen, int64_t* start, int32_t usedDelta) {
    *start = -1;
    const uint32_t need = RoundUp(uint32_t(h.length) + kHdr, h.Step());
    if (need > kMaxBlock) return Note(cverr::kIllegalArgument, __LINE__);
    // A count of used blocks that cannot be counted on is a damaged header.
    if (header_.usedBlocks < 0 || header_.usedBlocks > INT32_MAX - usedDelta)
        return Note(cverr::kDamaged208, __LINE__);
    const uint32_t wanted = need >= 2048 ? RoundUp(need, 2048) : need;
    int64_t p = -1;
    FreePlan rest;
    CVError err = 0;
    if (wanted <= ClassSize(kLastClass) && header_.totalFree >= wanted) {
        int best = -1;
        for (unsigned c = ClassOf(wanted); c <= kLastClass; ++c)
            if (header_.heads[c] && (best < 0 || header_.heads[c] < header_.heads[best]))
                best = static_cast<int>(c);
        if (best >= 0) {
            p = header_.heads[best];
            const uint32_t have = ClassSize(static_cast<unsigned>(best));
            // The block comes off its list (with the neighbours its rest
            // merges with) before its header changes: from then on it is
            // free space that no list names, and the rest's headers, which
            // lie inside it, are stepped over until its own header is.
            err = popHead(static_cast<unsigned>(best));
            if (!err && have > need) err = planFree(p + need, have - need, &rest);
            if (!err) err = j.Header();
            if (!err) err = writePieces(j, rest, 0, 0);
            if (err) return err;
        }
    }
    if (p < 0 && (err = j.Grow(need, &p)) != 0) return err;
    std::vector<unsigned char> image(kHdr + dataLen);
    h.Encode(image.data());
    if (dataLen) std::memcpy(image.data() + kHdr, data, dataLen);
    if ((err = j.Write(p, image.data(), static_cast<uint32_t>(image.size()), kHdr)) != 0) return err;
    // Only now do the lists name the rest and the count the block.
    pushPieces(rest);
    header_.usedBlocks += usedDelta;
    if ((err = j.Header()) != 0) return err;
    *start = p;
    return 0;
}

CVError NBVarLenFileMgr::freeBlock(Journal& j, int64_t start, uint32_t size, int32_t usedDelta) {
    FreePlan plan;
    CVError err = planFree(start, size, &plan);
    if (!err && plan.popped) err = j.Header();
    if (!err) err = writePieces(j, plan, 0, 0);
    // The old header now lies inside a free block: wiped, so that a scan or a
    // second free does not take it for a block in use.
    bool pieceStart = false;
    for (int k = 0; k < plan.n; ++k) pieceStart = pieceStart || plan.pieces[k].at == start;
    if (!err && !pieceStart) {
        const unsigned char zero[kHdr] = {};
        err = j.Write(start, zero, kHdr, kHdr);
    }
    if (err) return err;
    pushPieces(plan);
    header_.usedBlocks += usedDelta;
    return j.Header();
}
