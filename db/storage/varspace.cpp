// Free space of heap files: taking blocks from the size-classed lists or from
// the end of the file, and giving them back with merges, in steps that each
// leave the file sound.
#include <algorithm>
#include <cstring>

#include "db/cvdb.h"
#include "db/storage/lebytes.h"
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
    : f_(f), header_(f->header_), disk_(f->disk_), diskKnown_(f->diskKnown_), owed_(f->headerOwed_) {
    std::memcpy(diskRaw_, f->diskRaw_, sizeof diskRaw_);
    if (!f->journalStore_) f->journalStore_ = std::make_unique<JournalStore>();
    store_ = f->journalStore_->busy ? &own_ : f->journalStore_.get();
    store_->busy = true;
    store_->kept.clear();
    store_->bytes.clear();
    // The last allocation's rest goes on its lists with this change's first
    // header write (put back with the header copy when the change fails).
    if (!f->rests_.empty()) f->takeRests(&rests_);
}

NBVarLenFileMgr::Journal::~Journal() {
    if (!done_) {
        // What is put back may not all reach the file: the header is read again.
        f_->heldKnown_ = false;
        f_->headers_.clear();
        bool whole = true;
        for (auto it = store_->kept.rbegin(); it != store_->kept.rend(); ++it) {
            if (it->length >= 0)
                f_->ChangeSize(it->length); // nothing names the space just added
            else
                whole = f_->writeAt(it->at, store_->bytes.data() + it->from, it->n) == 0 && whole;
        }
        // The rests carried in are again as they were (unlisted, their
        // headers written) when all of it went back, and still good: the
        // header lock was held all through the change. Otherwise they stay
        // space no list names.
        f_->rests_.clear();
        if (whole && !rests_.empty()) {
            f_->rests_ = rests_;
            f_->restsEpoch_ = f_->letGo_;
        }
        f_->header_ = header_;
        f_->disk_ = disk_;
        std::memcpy(f_->diskRaw_, diskRaw_, sizeof diskRaw_);
        f_->diskKnown_ = diskKnown_;
        f_->headerOwed_ = owed_;
    }
    store_->busy = false;
}

unsigned char* NBVarLenFileMgr::Journal::keep(int64_t at, uint32_t n) {
    const uint32_t from = static_cast<uint32_t>(store_->bytes.size());
    store_->bytes.resize(from + n);
    store_->kept.push_back(JournalStore::Kept{at, from, n});
    return store_->bytes.data() + from;
}

CVError NBVarLenFileMgr::Journal::Write(int64_t at, const void* buf, uint32_t n, uint32_t keep) {
    if (CVError err = pay()) return err;
    if (keep > n) keep = n;
    // Bytes in space this change added are not read to be kept: the put-back
    // cuts the file to its old length, after every later step is put back,
    // and nobody else writes there meanwhile (the header lock is held, and
    // no list or record names the space yet). Only the part before the old
    // end is kept. A cut that then fails leaves what this change wrote
    // there in space no list names, as a death after the write leaves it.
    if (grownFrom_ >= 0 && at + keep > grownFrom_)
        keep = at >= grownFrom_ ? 0 : static_cast<uint32_t>(grownFrom_ - at);
    stVLenBlockHeader known;
    if (keep == kHdr && f_->knownHeader(at, &known)) {
        // A free block's header read under the lock held since, or the
        // header of the block being freed.
        known.Encode(this->keep(at, kHdr));
    } else if (keep) {
        unsigned char* k = this->keep(at, keep);
        uint32_t got = 0;
        CVError err = f_->readAt(at, k, keep, &got);
        if (err) {
            store_->kept.pop_back();
            return err;
        }
        // Bytes past the end of the file were never there: nothing to put back.
        store_->bytes.resize(store_->kept.back().from + got);
        store_->kept.back().n = got;
        if (!got) store_->kept.pop_back();
    }
    return f_->writeAt(at, buf, n);
}

CVError NBVarLenFileMgr::Journal::Replace(int64_t at, const void* buf, const void* before, uint32_t n) {
    if (CVError err = pay()) return err;
    std::memcpy(keep(at, n), before, n);
    return f_->writeAt(at, buf, n);
}

CVError NBVarLenFileMgr::Journal::Header() {
    unsigned first = 0, last = stVLenHeader::kSize;
    unsigned char raw[stVLenHeader::kSize];
    if (f_->diskKnown_) {
        // Only the fields that differ from the file's, found field by
        // field: the span's bytes are the file's as last read or written,
        // with those fields encoded over them; the rest of the 1296 bytes
        // is neither encoded nor compared.
        stVLenHeader::Differ(f_->header_, f_->disk_, &first, &last);
        if (first == last) return 0; // nothing changed
        std::memcpy(keep(first, last - first), f_->diskRaw_ + first, last - first);
        std::memcpy(raw + first, f_->diskRaw_ + first, last - first);
        f_->header_.EncodeChanges(f_->disk_, raw, first, last);
    } else {
        unsigned char* k = keep(0, stVLenHeader::kSize);
        uint32_t got = 0;
        CVError err = f_->readAt(0, k, stVLenHeader::kSize, &got);
        if (err) {
            store_->kept.pop_back();
            return err;
        }
        store_->bytes.resize(store_->kept.back().from + got);
        store_->kept.back().n = got;
        f_->header_.Encode(raw);
    }
    CVError err = f_->writeAt(first, raw + first, last - first);
    if (err) {
        f_->diskKnown_ = false; // part of it may have reached the file
        return err;
    }
    std::memcpy(f_->diskRaw_ + first, raw + first, last - first);
    f_->disk_ = f_->header_;
    f_->diskKnown_ = true;
    f_->headerOwed_ = false;
    return 0;
}

CVError NBVarLenFileMgr::Journal::Owe() {
    // Sound to put off: nothing of the file is written between the owed
    // write and the one that makes it (every other write pays it first), so
    // the states a death can leave are those of before it and of after the
    // later write, each a state of the steps as they were; only the moment
    // between two frees that needed no write of their own goes. And nobody
    // else reads the header before it is made: the lock stays held until
    // payHeader has run.
    if (!f_->batching_) return Header();
    f_->headerOwed_ = true;
    return 0;
}

CVError NBVarLenFileMgr::Journal::Grow(uint32_t size, int64_t* start, bool zeros) {
    if (CVError err = pay()) return err;
    const int64_t before = f_->FileLength();
    CVError err = f_->growBy(size, start, zeros);
    if (!err) store_->kept.push_back(JournalStore::Kept{0, 0, 0, before});
    if (!err && before >= 0 && (grownFrom_ < 0 || before < grownFrom_)) grownFrom_ = before;
    return err;
}

CVError NBVarLenFileMgr::Journal::Cut(int64_t length) {
    if (CVError err = pay()) return err;
    f_->forgetHeaders(length, UINT32_MAX);
    CVError err = f_->ChangeSize(length);
    if (!err) done_ = true;
    return err;
}

// ---------------------------------------------------------------- lists

bool NBVarLenFileMgr::blockFits(int64_t p, uint32_t size) const {
    if (!OnStep(p) || size < 16 || p + size > kMaxPosition) return false;
    // Under a lock of this file the length is asked once and kept. Without
    // one (an owner reading or writing its own block) no answer about the
    // length is more than a look at some past moment, a fresh one included:
    // the length last seen answers for a block that lies inside it, since
    // another workstation's cut takes only free blocks after the last used
    // one, and a used block (the one an owner names) lies before them. A
    // block that seems to pass that length may lie in what another
    // workstation added since, so the system is asked before it is judged.
    if (locksHeld_ == 0 && knownLength_ >= 0 && p + size <= knownLength_) return true;
    return p + size <= FileLength();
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

CVError NBVarLenFileMgr::growBy(uint32_t size, int64_t* start, bool zeros) {
    const int64_t oldLength = FileLength();
    if (oldLength < kFirstBlock) return cverr::kReadError;
    // Blocks start on 16-byte steps, even after a file was cut short.
    const int64_t p = kFirstBlock + (oldLength - kFirstBlock + 15) / 16 * 16;
    if (p + size > kMaxPosition) return Note(cverr::kDatabaseFull, __LINE__);
    while (ChangeSize(p + size, zeros) != 0) {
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

CVError NBVarLenFileMgr::findBefore(unsigned cls, int64_t at, int64_t* prev) {
    *prev = 0;
    int64_t p = header_.heads[cls];
    for (uint32_t steps = 0; p && p != at && steps < kListWalk && steps < header_.counts[cls]; ++steps) {
        if (!blockFits(p, ClassSize(cls))) return 0;
        stVLenBlockHeader h;
        CVError err = readBlockHeader(p, &h);
        if (err) return err;
        if (!h.IsFree() || h.length != ClassSize(cls)) return 0;
        if (h.link == at) {
            *prev = p;
            return 0;
        }
        p = h.link;
    }
    return 0;
}

CVError NBVarLenFileMgr::planFree(int64_t start, uint32_t size, FreePlan* plan, bool follow) {
    if (start < kFirstBlock) return Note(cverr::kIllegalArgument, __LINE__);
    plan->start = start;
    plan->end = start + size;
    plan->popped = false;
    plan->unlinked = -1;
    // List heads that end where the range begins or begin where it ends are
    // merged, as long as the merged block stays within bounds; then, when
    // asked, the free block that follows the range, found by its header,
    // wherever it stands on its list.
    for (bool merged = true; merged;) {
        merged = false;
        for (unsigned c = 0; c <= kLastClass; ++c) {
            const int64_t h = header_.heads[c];
            if (!h) continue;
            const uint32_t cs = ClassSize(c);
            if ((h + cs != plan->start && h != plan->end) ||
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
        if (merged || !follow || plan->unlinked >= 0 || plan->end + kHdr > FileLength() || knownUsed(plan->end))
            continue;
        stVLenBlockHeader next;
        CVError err = readBlockHeader(plan->end, &next);
        if (err) return err;
        const uint32_t ns = next.IsFree() ? next.BlockSize() : 0;
        if (!ns || !blockFits(plan->end, ns) || uint64_t(plan->end - plan->start) + ns > kMaxMerged)
            continue;
        const unsigned c = ClassOf(ns);
        if (header_.heads[c] == plan->end) {
            merged = true; // a list head after all: the pass above takes it
            continue;
        }
        // A block found on no list within reach is left alone: it may be
        // space that no list names, which only the merging pass takes back.
        int64_t prev = 0;
        if ((err = findBefore(c, plan->end, &prev)) != 0) return err;
        if (!prev || header_.counts[c] < 2 || header_.totalFree < ns) continue;
        plan->unlinked = static_cast<int>(c);
        plan->prev = prev;
        plan->next = next.link;
        header_.counts[c] -= 1;
        header_.totalFree -= ns;
        plan->end += ns;
        plan->popped = true;
        // After an unlink nothing more is merged: a head popped now would be
        // read with the link the unlink is about to change.
        break;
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
        const stVLenBlockHeader h = pieceHeader(plan, k);
        h.Encode(raw);
        CVError err = j.Write(at, raw, kHdr, kHdr);
        if (err) return err;
        // What was just written is what a later step of this lock's hold
        // would read back (a pop, a merge, a put-back copy): not read again.
        noteHeader(at, h);
    }
    return 0;
}

CVError NBVarLenFileMgr::writeFreed(Journal& j, const FreePlan& plan, int64_t start) {
    // The old header lies inside a free block when no piece begins at it:
    // wiped, so that a scan or a second free does not take it for a block in
    // use.
    bool wipe = true;
    for (int k = 0; k < plan.n; ++k) wipe = wipe && plan.pieces[k].at != start;
    // One write from the lowest piece's header to the last header written,
    // what lies between written back as it was (the data of the block
    // freed and of the free neighbours merged with it, all under the header
    // lock, which no owner writes any more), when it spans little and
    // saves a write: more than two headers, or two of which one's put-back
    // copy would be read anyway. Apart, the higher piece went first, then
    // the lower, then the wipe; a death between them left a file that
    // nobody could tell from the one before them all (a header inside a
    // block the tiling steps over) or from the one after them (the freed
    // block's old header, stepped over inside a free piece, which the wipe
    // only clears for the scan), so the one write loses no state that a
    // death has to be told apart by. The lists name the pieces only after
    // it, as before.
    auto spanTo = [&](bool withWipe) {
        int64_t last = plan.pieces[plan.n - 1].at;
        if (withWipe) last = std::max(last, start);
        return last + kHdr - plan.start;
    };
    if (wipe && spanTo(true) > kFreedSpan) {
        // Too far apart: the pieces alone may still go together.
        const unsigned char zero[kHdr] = {};
        if (CVError err = writeFreed(j, plan, plan.pieces[0].at)) return err;
        return j.Write(start, zero, kHdr, kHdr);
    }
    const int writes = plan.n + (wipe ? 1 : 0);
    bool unknown = false;
    stVLenBlockHeader h;
    for (int k = 0; k < plan.n; ++k) unknown = unknown || !knownHeader(plan.pieces[k].at, &h);
    if (wipe) unknown = unknown || !knownHeader(start, &h);
    const int64_t span = spanTo(wipe);
    if (writes < 2 || (writes < 3 && !unknown) || span > kFreedSpan) {
        CVError err = writePieces(j, plan, 0, 0);
        if (err || !wipe) return err;
        const unsigned char zero[kHdr] = {};
        return j.Write(start, zero, kHdr, kHdr);
    }
    std::vector<unsigned char> before(static_cast<size_t>(span));
    CVError err = readExact(plan.start, before.data(), static_cast<uint32_t>(span));
    if (err) return err;
    std::vector<unsigned char> image(before);
    if (wipe) std::memset(image.data() + (start - plan.start), 0, kHdr);
    for (int k = 0; k < plan.n; ++k) pieceHeader(plan, k).Encode(image.data() + (plan.pieces[k].at - plan.start));
    if ((err = j.Replace(plan.start, image.data(), before.data(), static_cast<uint32_t>(span))) != 0) return err;
    for (int k = 0; k < plan.n; ++k) noteHeader(plan.pieces[k].at, pieceHeader(plan, k));
    return 0;
}

void NBVarLenFileMgr::takeRests(std::vector<std::pair<int64_t, stVLenBlockHeader>>* taken) {
    const bool good = headersGuarded() && restsEpoch_ == letGo_;
    for (const auto& [at, h] : rests_) {
        const unsigned cls = ClassOf(h.length);
        if (!good || header_.heads[cls] != h.link) continue;
        header_.heads[cls] = static_cast<uint32_t>(at);
        header_.counts[cls] += 1;
        header_.totalFree += h.length;
        taken->emplace_back(at, h);
    }
    rests_.clear();
}

void NBVarLenFileMgr::PushRests() {
    if (rests_.empty()) return;
    // The lock kept since: taken again without a call of the system.
    bool took = false;
    if (restsEpoch_ != letGo_ || lockHeader(&took) != 0) {
        rests_.clear();
        return;
    }
    // Nothing is committed here: the write goes to the disk with the
    // file's next commit (the operation's), as the allocations' did.
    int deferred = 0;
    SetFlushFlag(1, &deferred);
    pushRestsHeld();
    if (CVError rc = unlockHeader(took)) Note(rc, __LINE__);
    SetFlushFlag(deferred, nullptr);
}

void NBVarLenFileMgr::pushRestsHeld() {
    // Tried a second time as a free is: a write that fails puts back what
    // reached the file, and the rest is carried again.
    CVError err = readHeader();
    for (int tries = 0; !err && !rests_.empty() && tries < 2; ++tries) {
        Journal j(this);
        if ((err = j.Header()) == 0) j.Done();
        if (err && tries == 0) err = 0;
    }
    // Not made: the rest stays space no list names.
    rests_.clear();
    if (err) Note(err, __LINE__);
}

void NBVarLenFileMgr::keptGoing() {
    bridgeFrees();
    if (rests_.empty() || restsEpoch_ != letGo_) return;
    // Held now (a step of this object asked the user something): the
    // header lock stays taken through the let-go that follows, which counts
    // once, so the rest stays good.
    if (headerLocked_) {
        restsEpoch_ = letGo_ + 1;
        return;
    }
    // Kept, and about to go: the lists name the rest first, while nobody
    // else can read the header.
    PushRests();
}

void NBVarLenFileMgr::pushPieces(const FreePlan& plan) {
    for (int k = 0; k < plan.n; ++k) {
        const unsigned cls = ClassOf(plan.pieces[k].size);
        header_.heads[cls] = static_cast<uint32_t>(plan.pieces[k].at);
        header_.counts[cls] += 1;
        header_.totalFree += plan.pieces[k].size;
    }
}

int NBVarLenFileMgr::lowestHead(uint32_t need) const {
    // A block of 2048 bytes or more comes from a class of whole 2048s.
    const uint32_t wanted = need >= 2048 ? RoundUp(need, 2048) : need;
    if (wanted > ClassSize(kLastClass) || header_.totalFree < wanted) return -1;
    int best = -1;
    for (unsigned c = ClassOf(wanted); c <= kLastClass; ++c)
        if (header_.heads[c] && (best < 0 || header_.heads[c] < header_.heads[best])) best = static_cast<int>(c);
    return best;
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
    int64_t p = -1;
    FreePlan rest;
    CVError err = 0;
    bool counted = false; // the block is counted in the header written
    // The rest's pieces whose headers lie inside the block taken (it ends at
    // `limit`) go out with the block (below): the pieces' writes skip them.
    // A piece that reaches into a neighbour merged with the rest is written
    // first, as before, with what it covers kept to be put back.
    int64_t limit = 0;
    auto joined = [&] {
        int n = 0;
        if (kHdr + dataLen <= need && rest.start == p + need)
            while (n < rest.n && rest.pieces[n].at + kHdr <= limit) ++n;
        return n;
    };
    auto writeRest = [&] {
        const int n = joined();
        return writePieces(j, rest, n ? p + need : 0, n ? rest.pieces[n - 1].at + 1 : 0);
    };
    {
        const int best = lowestHead(need);
        if (best >= 0) {
            p = header_.heads[best];
            const uint32_t have = ClassSize(static_cast<unsigned>(best));
            // The block comes off its list (with the neighbours its rest
            // merges with) before its header changes: from then on it is
            // free space that no list names, and the rest's headers, which
            // lie inside it, are stepped over until its own header is.
            limit = p + have;
            err = popHead(static_cast<unsigned>(best));
            if (!err && have > need) err = planFree(p + need, have - need, &rest);
            // The block is counted with the write that takes it off its
            // list: a death before its header is written leaves it counted
            // while it is space no list names. A count too high only keeps
            // the file from being emptied (or its last step cut) when its
            // last block goes; a count too low would empty it under a block
            // a record names, once the block's record is written before the
            // header write that ends the allocation (a rest carried, below).
            if (!err) {
                header_.usedBlocks += usedDelta;
                counted = true;
            }
            if (!err) err = j.Header();
            if (!err) err = writeRest();
            if (err) return err;
        }
    }
    if (p < 0) {
        // Grown in steps: the file ends on the next step past the block, and
        // what lies between is listed with the block (its headers written
        // first; until the header names them they are space no list names).
        uint32_t grow = need;
        const int64_t length = FileLength();
        if (growthStep_ && length >= kFirstBlock) {
            const int64_t at = kFirstBlock + (length - kFirstBlock + 15) / 16 * 16;
            const int64_t end = kFirstBlock + (at + need - kFirstBlock + growthStep_ - 1) / growthStep_ * growthStep_;
            if (end <= kMaxPosition) grow = static_cast<uint32_t>(end - at);
        }
        if ((err = j.Grow(grow, &p, growthStep_ != 0)) != 0) return err;
        limit = p + grow;
        if (grow > need && ((err = planFree(p + need, grow - need, &rest)) != 0 ||
                            (err = writeRest()) != 0))
            return err;
    }
    // The rest's pieces that begin where the block ends and lie inside the
    // block taken go out with the block in one write: the block's header,
    // its data, the zeros of its tail, the pieces' headers (and zeros
    // between them). Apart, the pieces' headers went first, the higher
    // first; a death after any of them and before the block's header left
    // the same file as a death before them all (headers inside space no
    // list names, stepped over by the tiling from the block's old header),
    // so no state that a death has to be told apart by is lost. Only the
    // block's own header is kept to be put back: the rest of what the write
    // covers lies inside the block taken, which the put-back leaves free
    // (or cuts off), where nothing reads it.
    const int withRest = joined();
    std::vector<unsigned char> image(withRest ? rest.pieces[withRest - 1].at - p + kHdr : kHdr + dataLen);
    h.Encode(image.data());
    if (dataLen) std::memcpy(image.data() + kHdr, data, dataLen);
    for (int k = 0; k < withRest; ++k) pieceHeader(rest, k).Encode(image.data() + (rest.pieces[k].at - p));
    if ((err = j.Write(p, image.data(), static_cast<uint32_t>(image.size()), kHdr)) != 0) return err;
    for (int k = 0; k < withRest; ++k) noteHeader(rest.pieces[k].at, pieceHeader(rest, k));
    // Only now do the lists name the rest and the count the block.
    // While frees are deferred under a header lock the operation keeps, a
    // block taken from a list ends here: the rest is carried into the next
    // header write of this object (the next allocation's or free's first,
    // or PushRests at the deferral's end), which names it on its lists.
    // Sound: its pieces' headers are written, each linked to its list's
    // head as it stands, and the header on the file names neither the block
    // as free nor the rest (the block is counted already): a death before
    // that write leaves the rest as space no list names, a state the steps
    // already had between the block's write and the header's. Nobody else
    // lists the space or takes it meanwhile: the lock stays taken in the
    // system (a break, or a head that moved, leaves the rest unlisted, for
    // the merging pass), and nothing of this object writes over a piece
    // without dropping it. The records that name the block may be written
    // before: the block is in use and counted.
    const bool carry = counted && rest.n > 0 && deferFrees_ && headersGuarded() &&
                       (CVFile::KeepingReleasedLocks() || holding_ || batching_);
    if (carry) {
        rests_.clear();
        for (int k = 0; k < rest.n; ++k) rests_.emplace_back(rest.pieces[k].at, pieceHeader(rest, k));
        restsEpoch_ = letGo_;
    } else {
        pushPieces(rest);
    }
    if (!counted) header_.usedBlocks += usedDelta;
    // Nothing to write when nothing changed since the first write.
    if ((err = j.Header()) != 0) return err;
    *start = p;
    return 0;
}

CVError NBVarLenFileMgr::freeBlock(Journal& j, int64_t start, uint32_t size, int32_t usedDelta) {
    FreePlan plan;
    CVError err = planFree(start, size, &plan, true);
    if (err) return err;
    // A neighbour taken from the middle of its list: its whole class is
    // named by no list while the block before it is linked past it, so that
    // a death in between loses that class's space and never leaves a list
    // that disagrees with its count.
    const int c = plan.unlinked;
    const uint32_t keptHead = c >= 0 ? header_.heads[c] : 0, keptCount = c >= 0 ? header_.counts[c] : 0;
    auto restoreClass = [&] {
        if (c < 0) return;
        header_.heads[c] = keptHead;
        header_.counts[c] = keptCount;
        header_.totalFree += keptCount * ClassSize(static_cast<unsigned>(c));
    };
    if (c >= 0) {
        header_.heads[c] = 0;
        header_.counts[c] = 0;
        header_.totalFree -= keptCount * ClassSize(static_cast<unsigned>(c));
    }
    // The range reaches the end of the file: it goes back to the file
    // system. The header stops counting the block and naming the neighbours
    // first; the cut makes the change final.
    // A file grown in steps keeps a free tail up to one step long, unless
    // nothing is left in use.
    const bool tail = plan.end >= FileLength() &&
                      (!growthStep_ || header_.usedBlocks + usedDelta <= 0 || plan.end - plan.start > growthStep_);
    if (tail) header_.usedBlocks += usedDelta;
    if (plan.popped || tail) err = j.Header();
    if (!err && c >= 0) {
        unsigned char link[4];
        nble::Put32(link, plan.next);
        // The link it replaces is kept from the header findBefore read of
        // the block before, under the header lock held since (only a holder
        // of it changes a free block, and a write of this object over it
        // would have taken it out), so it is not read again.
        stVLenBlockHeader prev;
        if (knownHeader(plan.prev, &prev)) {
            unsigned char before[4];
            nble::Put32(before, prev.link);
            err = j.Replace(plan.prev + 6, link, before, 4);
            // What the block before now holds, for a later step of this hold.
            prev.link = plan.next;
            if (!err) noteHeader(plan.prev, prev);
        } else {
            err = j.Write(plan.prev + 6, link, 4, 4);
        }
    }
    if (err) return err;
    if (tail) {
        if ((err = j.Cut(plan.start)) != 0) return err;
        restoreClass();
        return j.Header();
    }
    restoreClass();
    if ((err = writeFreed(j, plan, start)) != 0) return err;
    pushPieces(plan);
    header_.usedBlocks += usedDelta;
    return j.Owe();
}

// ---------------------------------------------------------------- merging

CVError NBVarLenFileMgr::mergeFreeSpace(uint32_t need) {
    const int64_t length = FileLength();
    if (length <= kFirstBlock || need > kMaxBlock || lowestHead(need) >= 0) return 0;
    const uint64_t blocks = uint64_t(length - kFirstBlock);
    const uint64_t freeBytes = header_.totalFree;
    const uint64_t used = blocks > freeBytes ? blocks - freeBytes : 0;
    // Most of the file is free, and more than after this object's last
    // pass: each pass reads the whole file, so passes come only after the
    // file freed a share of its length.
    if (freeBytes <= used + kMergeSlack) return 0;
    if (freeBytes < uint64_t(mergedFree_) + std::max<uint64_t>(kMergeSlack / 8, blocks / 32)) return 0;

    // The runs of free blocks (and of space added but never made a block)
    // along the tiling, listed or not.
    struct Run {
        int64_t start, end;
    };
    std::vector<Run> runs;
    std::vector<unsigned char> buf(kScanBufferSize);
    int64_t bufAt = 0;
    uint32_t fill = 0;
    for (int64_t p = kFirstBlock; p < length;) {
        if (p + kHdr > length) return 0;
        if (p < bufAt || p + kHdr > bufAt + fill) {
            CVError err = readAt(p, buf.data(), kScanBufferSize, &fill);
            if (err) return err;
            bufAt = p;
            if (fill < kHdr) return 0;
        }
        const unsigned char* raw = buf.data() + (p - bufAt);
        const stVLenBlockHeader h = stVLenBlockHeader::Decode(raw);
        const bool wiped = Wiped(raw);
        const uint32_t size = wiped ? 16 : h.BlockSize();
        if (!size || p + size > length) return 0; // no tiling: the recovery scan's business
        if (wiped || h.IsFree()) {
            if (!runs.empty() && runs.back().end == p)
                runs.back().end += size;
            else
                runs.push_back(Run{p, p + size});
        }
        p += size;
    }

    // First no list names any free block: from here on a death loses at
    // worst the free space, and nothing is put back.
    for (unsigned c = 0; c < kClasses; ++c) header_.heads[c] = header_.counts[c] = 0;
    header_.totalFree = 0;
    rests_.clear(); // the pass lists them with the rest of the free space
    {
        Journal j(this);
        CVError err = j.Header();
        if (err) return err;
        j.Done();
    }
    // The blocks are made anew: no header read before stays.
    headers_.clear();
    // A free tail goes back to the file system.
    if (!runs.empty() && runs.back().end == length) {
        CVError err = ChangeSize(runs.back().start);
        if (err) return err;
        runs.pop_back();
    }
    // Each run becomes whole free blocks of class sizes (the remainder below
    // 2048 first, then blocks of at most the largest class), their headers
    // written from the highest down: until a lower one is written, a higher
    // one lies inside a block that the tiling steps over. The lowest block
    // of a class ends up at the head of its list.
    const uint32_t largest = ClassSize(kLastClass);
    for (auto r = runs.rbegin(); r != runs.rend(); ++r) {
        int64_t at = r->start;
        uint64_t left = uint64_t(r->end - r->start);
        std::vector<FreePlan::Piece> more;
        auto add = [&](uint32_t size) {
            more.push_back(FreePlan::Piece{at, size});
            at += size;
            left -= size;
        };
        if (left % 2048) add(static_cast<uint32_t>(left % 2048));
        while (left) add(static_cast<uint32_t>(std::min<uint64_t>(left, largest)));
        for (auto k = more.rbegin(); k != more.rend(); ++k) {
            const unsigned cls = ClassOf(k->size);
            stVLenBlockHeader h;
            h.length = static_cast<uint16_t>(k->size);
            h.kind = kVLenFreeKind;
            h.link = header_.heads[cls];
            unsigned char raw[kHdr];
            h.Encode(raw);
            CVError err = writeAt(k->at, raw, kHdr);
            if (err) return err;
            header_.heads[cls] = static_cast<uint32_t>(k->at);
            header_.counts[cls] += 1;
            header_.totalFree += k->size;
        }
    }
    Journal j(this);
    CVError err = j.Header();
    if (err) return err;
    j.Done();
    mergedFree_ = header_.totalFree;
    return 0;
}
