#include "db/storage/entryset.h"

#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/storage/coder.h"
#include "db/storage/commitscope.h"
#include "db/storage/filepair.h"

namespace {

constexpr const char* kSource = "entryset";

const stFilePairShape kShape{".bfl", ".bvl", stBitStrRec::kSize, NBBitStrRecMgr::kMaxRecs,
                             NBBitStrRecMgr::kFileID, NBBitStrRecMgr::kHeapKind, NBVarLenFileMgr::kMaxGrowthStep};

CVError note(CVError rc, int line) {
    if (rc) CVDBErrorInfo().Set(rc, kSource, line);
    return rc;
}

bool validMember(int32_t record) { return record >= 0 && record < kEntrySetMembers; }

} // namespace

// ---- raw bit strings ----

int16_t Bit_str_match(const unsigned char* bits, const unsigned char* mask, short mode,
                      unsigned short length) {
    if (mode < 0 || mode > 2) return 1;
    return nbbits::Match(bits, mask, length, mode) ? 1 : 0;
}

void Combine_bit_strings(unsigned char* target, const unsigned char* source,
                         unsigned short length, short mode) {
    // Word by word: a trailing odd byte is not part of the string.
    nbbits::Combine(target, source, (length / 2u) * 2u, mode, false);
}

int32_t Num_bits_set(const unsigned char* bits, unsigned short length) {
    return static_cast<int32_t>(nbbits::Count(bits, length));
}

// ---- the stored record ----

void stBitStrRec::Encode(unsigned char out[kSize]) const {
    nble::Put16(out, status);
    for (int i = 0; i < kEntrySetSections; ++i) {
        unsigned char* p = out + 2 + 10 * i;
        nble::Put32(p, slots[i].pos);
        nble::Put32(p + 4, slots[i].count);
        nble::Put16(p + 8, slots[i].length);
    }
    nble::Put32(out + 82, static_cast<uint32_t>(ownRec));
    nble::Put16(out + 86, sectionSize);
    nble::Put16(out + 88, type);
    nble::Put32(out + 90, owner);
}

stBitStrRec stBitStrRec::Decode(const unsigned char in[kSize]) {
    stBitStrRec r;
    r.status = nble::U16(in);
    for (int i = 0; i < kEntrySetSections; ++i) {
        const unsigned char* p = in + 2 + 10 * i;
        r.slots[i].pos = nble::U32(p);
        r.slots[i].count = nble::U32(p + 4);
        r.slots[i].length = nble::U16(p + 8);
    }
    r.ownRec = static_cast<int32_t>(nble::U32(in + 82));
    r.sectionSize = nble::U16(in + 86);
    r.type = nble::U16(in + 88);
    r.owner = nble::U32(in + 90);
    return r;
}

CVError stBitStrRec::Check() const {
    if (sectionSize != kEntrySetSectionBytes) return cverr::kDamaged212;
    for (const stBitStrSlot& s : slots)
        if (s.count > uint32_t(kEntrySetSectionBits) || s.length > kEntrySetSectionBytes)
            return cverr::kDamaged212;
    return 0;
}

// ---- the store ----

NBBitStrRecMgr::NBBitStrRecMgr(CVErrorMgr* errors) : NBFilePairStore(errors, kShape, true) {
    // A set's record is written only under its exclusive lock and freed only
    // under its update and exclusive locks: one read under a lock of the
    // record serves until the lock goes (and spares a write's look at it).
    fixed_.KeepReadRecords(true);
}

CVError NBBitStrRecMgr::EnterRebuildMode() {
    CVError rc = fixed_.EnterRebuildMode(stBitStrRec::kSize, kMaxRecs);
    if (!rc) rebuild_ = 1;
    return rc;
}

allocRecFlags NBBitStrRecMgr::storage(const stBitStrRec& image) {
    allocRecFlags f;
    f.flags = kVLenUnit16;
    f.multiple = 9;
    f.kind = image.type;
    f.owner = static_cast<uint32_t>(image.ownRec);
    return f;
}

CVError NBBitStrRecMgr::AllocRec(uint16_t type, short lockMode, int32_t* recNo, uint32_t owner) {
    if (!recNo) return cverr::kIllegalArgument;
    *recNo = -1;
    int32_t r = -1;
    CVError rc = fixed_.AllocRec(eLockUpdate, &r);
    if (rc) return rc;
    stBitStrRec image;
    image.ownRec = r;
    image.type = type;
    image.owner = owner;
    unsigned char raw[stBitStrRec::kSize];
    image.Encode(raw);
    rc = pair_.WriteNewRecord(r, raw, lockMode == eLockUpdate);
    if (!rc) *recNo = r;
    return rc;
}

CVError NBBitStrRecMgr::ReadRec(int32_t recNo, stBitStrRec* image, short lockMode) {
    if (!image || recNo < 1) return cverr::kIllegalArgument;
    bool took = false;
    if (lockMode == eLockShared || lockMode == eLockUpdate) {
        CVError rc = fixed_.LockRec(recNo, static_cast<eLockModes>(lockMode), 1);
        if (rc) return rc;
        took = true;
    } else if (fixed_.HowLockedRec(recNo) == 0) {
        return note(cverr::kIllegalArgument, __LINE__);
    }
    unsigned char raw[stBitStrRec::kSize];
    CVError rc = fixed_.ReadRec(recNo, raw, sizeof raw);
    stBitStrRec r = stBitStrRec::Decode(raw);
    if (!rc) rc = r.Check();
    // A record that names another as its own belongs to no set we could
    // write back safely.
    if (!rc && r.ownRec != recNo) rc = cverr::kDamaged212;
    if (rc) {
        if (took) fixed_.LockRec(recNo, static_cast<eLockModes>(lockMode), 0);
        return note(rc, __LINE__);
    }
    *image = r;
    return 0;
}

CVError NBBitStrRecMgr::WriteRec(int32_t recNo, stBitStrRec* image, short lockMode) {
    if (!image || recNo < 1) return cverr::kIllegalArgument;
    bool tookExclusive = false;
    if (fixed_.HowLockedRec(recNo) != eLockExclusive) {
        CVError rc = fixed_.LockRec(recNo, eLockExclusive, 1);
        if (rc) return rc;
        tookExclusive = true;
    }
    unsigned char raw[stBitStrRec::kSize];
    image->Encode(raw);
    CVError rc = fixed_.WriteRec(recNo, raw, sizeof raw);
    if (rc) {
        if (tookExclusive) fixed_.LockRec(recNo, eLockExclusive, 0);
        return rc;
    }
    image->status = kFLenLive;
    if (lockMode != eLockExclusive) {
        fixed_.LockRec(recNo, eLockExclusive, 0);
        if (lockMode != eLockUpdate) fixed_.LockRec(recNo, eLockUpdate, 0);
    }
    return 0;
}

CVError NBBitStrRecMgr::ownBlock(int32_t recNo, uint32_t pos, uint16_t* stored, stVLenBlockHeader* header) {
    stVLenBlockHeader h;
    CVError rc = ownedBy(heap_.BlockHeader(pos, &h), h, recNo);
    if (!rc && stored) *stored = h.length;
    if (!rc && header) *header = h;
    return note(rc, __LINE__);
}

CVError NBBitStrRecMgr::ownedBy(CVError read, const stVLenBlockHeader& h, int32_t recNo) {
    if (read == cverr::kDamaged208 || read == cverr::kIllegalArgument || read == cverr::kReadError ||
        (!read && h.link != static_cast<uint32_t>(recNo)))
        return cverr::kDamaged212;
    return read;
}

CVError NBBitStrRecMgr::FreeRec(int32_t recNo) {
    if (recNo < 1) return cverr::kIllegalArgument;
    unsigned char raw[stBitStrRec::kSize];
    knownSections_.Forget(recNo);
    return pair_.FreeRecord(recNo, raw, [this, recNo](const unsigned char* raw, std::vector<uint32_t>* blocks) {
        // The slots' counts and lengths do not matter here: every block the
        // record names goes, even from a record that reads as damaged; but
        // never a block that is not this record's own, and then nothing goes.
        const stBitStrRec image = stBitStrRec::Decode(raw);
        for (const stBitStrSlot& s : image.slots) {
            if (!s.pos) continue;
            CVError rc = ownBlock(recNo, s.pos);
            if (rc) return rc;
            blocks->push_back(s.pos);
        }
        return CVError(0);
    });
}

CVError NBBitStrRecMgr::ReadSection(const stBitStrRec& image, int i, unsigned char* buffer,
                                    unsigned short length) {
    if (!buffer || i < 0 || i >= kEntrySetSections || length != kEntrySetSectionBytes)
        return cverr::kIllegalArgument;
    const stBitStrSlot& s = image.slots[i];
    if (!s.pos || !s.length) {
        std::memset(buffer, 0, length);
        return 0;
    }
    if (s.length > length) return note(cverr::kDamaged212, __LINE__);
    // The block's header comes with the section, in one read: whose block it
    // is and how much it holds are checked before the bits are used.
    std::unique_ptr<unsigned char[]> coded;
    if (s.length != length) {
        coded.reset(new (std::nothrow) unsigned char[s.length]);
        if (!coded) return cverr::kNoMemory;
    }
    stVLenBlockHeader h;
    uint32_t got = 0;
    CVError rc = ownedBy(heap_.ReadBlock(s.pos, &h, coded ? coded.get() : buffer, s.length, &got), h,
                         image.ownRec);
    if (rc) return note(rc, __LINE__);
    // A slot that claims more than its block holds would read what lies
    // behind the block (another block, free space) as the section.
    if (s.length > h.length || got != s.length) return note(cverr::kDamaged212, __LINE__);
    knownSections_.Keep(fixed_, fixed_.HowLockedRec(image.ownRec) != 0, image.ownRec, s.pos, h);
    if (!coded) return 0;
    uint16_t out = 0;
    rc = Decompress_buffer(coded.get(), buffer, s.length, length, &out);
    if (!rc && out != length) rc = cverr::kDamaged212;
    return note(rc, __LINE__);
}

CVError NBBitStrRecMgr::WriteSection(stBitStrRec& image, int i, const unsigned char* buffer,
                                     unsigned short length, uint32_t* oldBlock, stVLenBlockHeader* oldHeader) {
    if (oldBlock) *oldBlock = 0;
    if (!buffer || i < 0 || i >= kEntrySetSections || length != kEntrySetSectionBytes ||
        image.ownRec < 1)
        return cverr::kIllegalArgument;
    const int32_t rec = image.ownRec;
    bool tookExclusive = false;
    if (fixed_.HowLockedRec(rec) != eLockExclusive) {
        CVError rc = fixed_.LockRec(rec, eLockExclusive, 1);
        if (rc) return rc;
        tookExclusive = true;
    }
    const uint32_t count = static_cast<uint32_t>(Num_bits_set(buffer, length));
    const unsigned char* data = buffer;
    uint16_t storedLen = length;
    unsigned char coded[kEntrySetCodedLimit];
    if (count) {
        uint16_t n = Compress_buffer(buffer, coded, length, kEntrySetCodedLimit);
        if (n != kCoderNoFit && n > 0) {
            data = coded;
            storedLen = n;
        }
    }
    stBitStrSlot& s = image.slots[i];
    CVError rc = 0;
    uint32_t old = 0;
    stVLenBlockHeader oldH;
    if (s.pos) {
        // A block that is not this record's (the slot is damaged) is left
        // alone: the section gets a block of its own.
        rc = knownSections_.Find(fixed_, rec, s.pos, &oldH) ? 0 : ownBlock(rec, s.pos, nullptr, &oldH);
        // The block is let go (or another named) from here on.
        knownSections_.Forget(rec, s.pos);
        if (!rc) old = s.pos;
        if (rc == cverr::kDamaged212) rc = 0;
    }
    // The new bits go to a block of their own: the stored record names the
    // old block until it is written, so whatever happens before that, the
    // set reads as it was.
    stBitStrSlot next;
    if (!rc && count) {
        int64_t pos = -1;
        rc = heap_.AllocWriteRec(data, storedLen, storage(image), &pos);
        if (!rc) next = stBitStrSlot{static_cast<uint32_t>(pos), count, storedLen};
    }
    if (!rc) {
        s = next;
        if (oldBlock) {
            *oldBlock = old;
            if (oldHeader) *oldHeader = oldH;
        } else if (old) {
            heap_.FreeRec(old, &oldH);
        }
    }
    if (tookExclusive) fixed_.LockRec(rec, eLockExclusive, 0);
    return rc;
}

// ---- sections ----

NBBitStrSection::NBBitStrSection(NBBitStrRecMgr* mgr, stBitStrRec* image, int16_t index)
    : NBDiscardableMemory(kEntrySetSectionBytes, 0), mgr_(mgr), image_(image), index_(index) {}

CVError NBBitStrSection::Acquire(unsigned char** bits) {
    bool discarded = false;
    if (!held_) {
        discarded = IsDiscarded();
        if (LockMemory() || !GetAddress()) return cverr::kNoMemory;
        held_ = 1;
    }
    unsigned char* p = static_cast<unsigned char*>(GetAddress());
    // A changed section's bits are in memory; an unbound set's unchanged
    // sections hold no member, so their memory may come back zeroed.
    if (!changed_ && image_->ownRec != 0 && (reload_ || discarded)) {
        CVError rc = mgr_ ? mgr_->ReadSection(*image_, index_, p, kEntrySetSectionBytes)
                          : cverr::kIllegalArgument;
        if (rc) {
            reload_ = 1;
            if (!uses_) unlockHeld();
            return rc;
        }
        Count() = static_cast<uint32_t>(Num_bits_set(p, kEntrySetSectionBytes));
        reload_ = 0;
    }
    ++uses_;
    *bits = p;
    return 0;
}

CVError NBBitStrSection::AcquireForOverwrite(unsigned char** bits) {
    if (!held_) {
        if (LockMemory() || !GetAddress()) return cverr::kNoMemory;
        held_ = 1;
    }
    changed_ = 1;
    reload_ = 0;
    ++uses_;
    *bits = static_cast<unsigned char*>(GetAddress());
    return 0;
}

void NBBitStrSection::Release() {
    if (uses_ > 0) --uses_;
    if (!uses_ && !changed_) unlockHeld();
}

void NBBitStrSection::DropChanges() {
    Written();
    reload_ = 1;
}

void NBBitStrSection::Written() {
    changed_ = 0;
    if (!uses_) unlockHeld();
}

void NBBitStrSection::unlockHeld() {
    if (held_) {
        UnlockMemory();
        held_ = 0;
    }
}

// ---- the set ----

NBEntrySet::NBEntrySet(NBDatabase& db) { constructorHelper(&db.GetBitStrRecMgr()); }

NBEntrySet::NBEntrySet(NBBitStrRecMgr* mgr) { constructorHelper(mgr); }

NBEntrySet::NBEntrySet(const NBEntrySet& other) {
    constructorHelper(other.mgr_);
    copyFrom(other);
}

NBEntrySet::NBEntrySet(const NBEntrySet* other) {
    constructorHelper(other ? other->mgr_ : nullptr);
    if (other) copyFrom(*other);
}

NBEntrySet::~NBEntrySet() {
    for (NBBitStrSection*& s : sections_) {
        delete s;
        s = nullptr;
    }
}

void NBEntrySet::constructorHelper(NBBitStrRecMgr* mgr) {
    mgr_ = mgr;
    image_ = stBitStrRec{};
    for (int i = 0; i < kEntrySetSections; ++i) {
        sections_[i] = new (std::nothrow) NBBitStrSection(mgr, &image_, static_cast<int16_t>(i));
        if (!sections_[i]) return;
    }
    constructed_ = 1;
}

CVError NBEntrySet::copyFrom(const NBEntrySet& other) {
    if (!constructed_ || !other.constructed_) return cverr::kNoMemory;
    CVError first = 0;
    for (int i = 0; i < kEntrySetSections; ++i) {
        unsigned char* src = nullptr;
        unsigned char* dst = nullptr;
        CVError rc = other.sections_[i]->Acquire(&src);
        if (!rc) {
            rc = sections_[i]->AcquireForOverwrite(&dst);
            if (!rc) {
                std::memcpy(dst, src, kEntrySetSectionBytes);
                sections_[i]->Count() = other.sections_[i]->Count();
                sections_[i]->Release();
            }
            other.sections_[i]->Release();
        }
        if (rc && !first) first = rc;
    }
    changed();
    return note(first, __LINE__);
}

NBEntrySet& NBEntrySet::operator=(const NBEntrySet& other) {
    if (this != &other) copyFrom(other);
    return *this;
}

NBEntrySet& NBEntrySet::operator&=(const NBEntrySet& other) {
    Combine(other, eCombineAnd);
    return *this;
}

NBEntrySet& NBEntrySet::operator|=(const NBEntrySet& other) {
    Combine(other, eCombineOr);
    return *this;
}

NBEntrySet& NBEntrySet::operator^=(const NBEntrySet& other) {
    Combine(other, eCombineXor);
    return *this;
}

CVError NBEntrySet::Combine(const NBEntrySet& other, short mode) {
    if (!constructed_ || !other.constructed_) return cverr::kNoMemory;
    CVError first = 0;
    for (int i = 0; i < kEntrySetSections; ++i) {
        NBBitStrSection* own = sections_[i];
        NBBitStrSection* theirs = &other == this || mode == eCombineNot ? nullptr : other.sections_[i];
        unsigned char* dst = nullptr;
        unsigned char* src = nullptr;
        CVError rc = own->Acquire(&dst);
        if (!rc && theirs) {
            rc = theirs->Acquire(&src);
            if (rc) own->Release();
        }
        if (!rc) {
            // Combined and counted in one pass over the words.
            own->Count() = nbbits::Combine(dst, theirs ? src : dst, kEntrySetSectionBytes, mode, true);
            own->MarkChanged();
            if (theirs) theirs->Release();
            own->Release();
        }
        if (rc && !first) first = rc;
    }
    changed();
    return note(first, __LINE__);
}

CVError NBEntrySet::fill(unsigned char byte) {
    if (!constructed_) return cverr::kNoMemory;
    CVError first = 0;
    for (NBBitStrSection* s : sections_) {
        unsigned char* p = nullptr;
        CVError rc = s->AcquireForOverwrite(&p);
        if (!rc) {
            std::memset(p, byte, kEntrySetSectionBytes);
            s->Count() = byte ? kEntrySetSectionBits : 0;
            s->Release();
        } else if (!first) {
            first = rc;
        }
    }
    changed();
    return note(first, __LINE__);
}

CVError NBEntrySet::Clear() { return fill(0); }

CVError NBEntrySet::SetAll() { return fill(0xFF); }

CVError NBEntrySet::Invert() { return Combine(*this, eCombineNot); }

CVError NBEntrySet::changeMember(int32_t record, int op) {
    if (!validMember(record)) return note(cverr::kIllegalArgument, __LINE__);
    if (!constructed_) return cverr::kNoMemory;
    NBBitStrSection* s = sections_[record >> 16];
    unsigned char* p = nullptr;
    CVError rc = s->Acquire(&p);
    if (rc) return note(rc, __LINE__);
    const unsigned bit = static_cast<unsigned>(record) & 0xFFFF;
    unsigned char& byte = p[bit >> 3];
    const unsigned char mask = static_cast<unsigned char>(1u << (bit & 7));
    const bool was = (byte & mask) != 0;
    const bool now = op == 2 ? !was : op != 0;
    if (now != was) {
        byte ^= mask;
        if (now)
            ++s->Count();
        else
            --s->Count();
        s->MarkChanged();
    }
    s->Release();
    changed();
    return 0;
}

CVError NBEntrySet::SetMember(int32_t record, int flag) { return changeMember(record, flag ? 1 : 0); }

CVError NBEntrySet::ToggleMember(int32_t record) { return changeMember(record, 2); }

int16_t NBEntrySet::isMember(int32_t record) {
    if (!validMember(record)) {
        note(cverr::kIllegalArgument, __LINE__);
        return 0;
    }
    if (!constructed_) return 0;
    NBBitStrSection* s = sections_[record >> 16];
    if (s->Count() == 0) return 0;
    if (s->Full()) return 1;
    unsigned char* p = nullptr;
    if (note(s->Acquire(&p), __LINE__)) return 0;
    const unsigned bit = static_cast<unsigned>(record) & 0xFFFF;
    int16_t is = (p[bit >> 3] >> (bit & 7)) & 1;
    s->Release();
    return is;
}

int32_t NBEntrySet::Count() const {
    int32_t n = 0;
    for (const stBitStrSlot& s : image_.slots) n += static_cast<int32_t>(s.count);
    return n;
}

bool NBEntrySet::IsEmpty() const {
    for (const stBitStrSlot& s : image_.slots)
        if (s.count > 0) return false;
    return true;
}

namespace {

// The first set bit at or after bit `from` of a section, or -1.
int32_t firstSetFrom(const unsigned char* p, uint32_t from) {
    return static_cast<int32_t>(nbbits::FirstSetFrom(p, kEntrySetSectionBytes, from));
}

// The bits of the section's word of `bit` that lie above it.
uint64_t bitsAbove(const unsigned char* p, int32_t bit) {
    const unsigned b = static_cast<unsigned>(bit);
    return nbbits::LoadWord(p + (b / 64) * 8) & ~((uint64_t{2} << (b % 64)) - 1);
}

constexpr unsigned kSectionWords = kEntrySetSectionBytes / 8;

} // namespace

inline void NBEntrySet::keepWord(int s, unsigned bit, uint64_t word) {
    walkBase_ = s * kEntrySetSectionBits + static_cast<int32_t>(bit & ~63u);
    walkWord_ = word & (~uint64_t{0} << (bit % 64));
    walkBits_ = walkWord_ & (walkWord_ - 1);
    walkCounter_ = changeCounter_;
    sections_[s]->cursor = static_cast<uint16_t>(bit);
}

int32_t NBEntrySet::nextIn(int s, int restart, CVError* rc) {
    NBBitStrSection* sec = sections_[s];
    if (sec->Count() == 0) {
        sec->cursor = 0xFFFF;
        return -1;
    }
    uint32_t from = 0;
    if (!restart) {
        if (sec->cursor == 0xFFFF) return -1;
        from = uint32_t(sec->cursor) + 1;
    }
    // A section in memory is read in place; another is loaded for the look.
    const unsigned char* p = sec->Resident();
    unsigned char* used = nullptr;
    if (!p) {
        *rc = sec->Acquire(&used);
        if (*rc) return -1;
        p = used;
    }
    int32_t bit = firstSetFrom(p, from);
    if (bit >= 0)
        keepWord(s, static_cast<unsigned>(bit), nbbits::LoadWord(p + (static_cast<unsigned>(bit) / 64) * 8));
    else
        sec->cursor = 0xFFFF;
    if (used) sec->Release();
    return bit;
}

int32_t NBEntrySet::getNext(int restart) {
    if (!constructed_) return -1;
    int sectionRestart = 0;
    if (walkWord_) {
        // Leaving the word kept: the section's cursor goes to the last member
        // handed out of it.
        NBBitStrSection* sec = sections_[curSection_];
        const uint64_t out = walkWord_ & ~walkBits_;
        sec->cursor = static_cast<uint16_t>((walkBase_ & 0xFFFF) + 63 - std::countl_zero(out));
        walkWord_ = walkBits_ = 0;
        // The set unchanged and the section in memory: its next words are
        // looked at in place.
        const unsigned char* p = sec->Resident();
        if (!restart && walkCounter_ == changeCounter_ && p) {
            for (unsigned w = (sec->cursor >> 6) + 1u; w < kSectionWords; ++w) {
                if (const uint64_t v = nbbits::LoadWord(p + 8 * w)) {
                    const unsigned bit = w * 64 + static_cast<unsigned>(std::countr_zero(v));
                    keepWord(curSection_, bit, v);
                    return curSection_ * kEntrySetSectionBits + static_cast<int32_t>(bit);
                }
            }
            sec->cursor = 0xFFFF;
            ++curSection_;
            sectionRestart = 1;
        }
    }
    if (restart || !walking_) {
        walking_ = 1;
        curSection_ = 0;
        sectionRestart = 1;
    }
    while (curSection_ < kEntrySetSections) {
        CVError rc = 0;
        int32_t bit = nextIn(curSection_, sectionRestart, &rc);
        if (rc) {
            note(rc, __LINE__);
            curSection_ = kEntrySetSections;
            return -1;
        }
        if (bit >= 0) return curSection_ * kEntrySetSectionBits + bit;
        ++curSection_;
        sectionRestart = 1;
    }
    return -1;
}

CVError NBEntrySet::ForEach(ForEachFn fn, void* context) {
    if (!constructed_) return cverr::kNoMemory;
    if (!fn) return cverr::kIllegalArgument;
    CVError first = 0;
    for (int i = 0; i < kEntrySetSections; ++i) {
        NBBitStrSection* s = sections_[i];
        if (s->Count() == 0) continue;
        unsigned char* p = nullptr;
        CVError rc = s->Acquire(&p);
        if (rc) {
            if (!first) first = rc;
            continue;
        }
        // The function may change the set: the section stays usable because
        // its memory is locked until the walk of it ends, and the rest of a
        // word is read again after a call that changed the set.
        for (unsigned w = 0; w < kSectionWords; ++w) {
            for (uint64_t v = nbbits::LoadWord(p + 8 * w); v;) {
                const int32_t bit = static_cast<int32_t>(w * 64 + static_cast<unsigned>(std::countr_zero(v)));
                const uint32_t before = changeCounter_;
                fn(i * kEntrySetSectionBits + bit, context);
                v = changeCounter_ == before ? v & (v - 1) : bitsAbove(p, bit);
            }
        }
        s->Release();
    }
    return note(first, __LINE__);
}

CVError NBEntrySet::loadAllChanged() {
    for (NBBitStrSection* s : sections_) {
        unsigned char* p = nullptr;
        CVError rc = s->Acquire(&p);
        if (rc) return rc;
        s->MarkChanged();
        s->Release();
    }
    return 0;
}

CVError NBEntrySet::AllocRec(uint16_t type, short lockMode, int32_t* recNo, uint32_t owner) {
    if (!recNo) return cverr::kIllegalArgument;
    *recNo = -1;
    if (!mgr_) return cverr::kIllegalArgument;
    if (!constructed_) return cverr::kNoMemory;
    // The members stay: sections whose bits are only in their old blocks are
    // brought into memory, to be written to the new record's own blocks.
    for (NBBitStrSection* s : sections_) {
        if (s->Changed() || s->Count() == 0) continue;
        unsigned char* p = nullptr;
        CVError rc = s->Acquire(&p);
        if (rc) return note(rc, __LINE__);
        s->MarkChanged();
        s->Release();
    }
    int32_t r = -1;
    CVError rc = mgr_->AllocRec(type, lockMode, &r, owner);
    if (rc) return rc;
    stBitStrRec image;
    image.status = kFLenLive;
    image.ownRec = r;
    image.type = type;
    image.owner = owner;
    for (int i = 0; i < kEntrySetSections; ++i) image.slots[i].count = image_.slots[i].count;
    image_ = image;
    reread_ = 0;
    imageRead(r);
    *recNo = r;
    return 0;
}

CVError NBEntrySet::Read(int32_t record, short lockMode) {
    if (!constructed_) return cverr::kNoMemory;
    for (NBBitStrSection* s : sections_) s->DropChanges();
    if (record == 0) {
        image_ = stBitStrRec{};
        reread_ = 0;
        imageHeld_ = false;
        return Clear();
    }
    stBitStrRec image;
    CVError rc = mgr_ ? mgr_->ReadRec(record, &image, lockMode) : cverr::kIllegalArgument;
    if (rc) {
        // The old members are gone either way: a bound set reloads them from
        // its record, an unbound one (whose bits lived only in memory) is
        // left empty.
        if (image_.ownRec == 0) Clear();
        changed();
        return rc;
    }
    image_ = image;
    reread_ = 0;
    imageRead(record);
    changed();
    return 0;
}

CVError NBEntrySet::ReadAll(int32_t record, short lockMode) {
    if (lockMode != 0 && lockMode != eLockUpdate) {
        CVDBErrorInfo().Set(cverr::kIllegalArgument, kSource, 1200);
        return cverr::kIllegalArgument;
    }
    const eLockModes taken = lockMode == 0 ? eLockShared : eLockUpdate;
    CVError rc = Read(record, taken);
    if (rc || record == 0) return rc;
    rc = loadAllChanged();
    if (rc || lockMode == 0) mgr_->LockRec(record, taken, 0);
    return rc;
}

CVError NBEntrySet::Write(int32_t record) {
    if (!mgr_) return cverr::kIllegalArgument;
    if (!constructed_) return cverr::kNoMemory;
    const int32_t target = record > 0 ? record : image_.ownRec;
    if (target <= 0) return note(cverr::kIllegalArgument, __LINE__);
    if (target != image_.ownRec || reread_) {
        // The record is read again under the lock the caller holds: another
        // workstation may have changed it while it was not locked.
        if (mgr_->HowLockedRec(target) == 0) return note(cverr::kIllegalArgument, __LINE__);
        const bool rebind = target != image_.ownRec;
        if (rebind) {
            // Into another record: the whole set goes there, so every section
            // is brought into memory from the old binding first.
            CVError rc = loadAllChanged();
            if (rc) return note(rc, __LINE__);
        }
        stBitStrRec image;
        CVError rc = mgr_->ReadRec(target, &image, 0);
        if (rc) return rc;
        for (int i = 0; i < kEntrySetSections; ++i) {
            if (sections_[i]->Changed())
                image.slots[i].count = image_.slots[i].count;
            else
                sections_[i]->SetReload();
        }
        image_ = image;
        reread_ = 0;
        imageRead(target);
        // The sections to be reloaded may hold another workstation's members.
        changed();
    }
    // The exclusive lock is held from the first block to the record, so that
    // no other workstation reads the record while it names blocks that are
    // being moved; the record's write releases it.
    const int32_t own = image_.ownRec;
    bool tookExclusive = false;
    if (mgr_->HowLockedRec(own) != eLockExclusive) {
        CVError rc = mgr_->LockRec(own, eLockExclusive, 1);
        if (rc) return rc;
        tookExclusive = true;
    }
    // New blocks first, then the record that names them, then the old
    // blocks go: a workstation that dies on the way leaves the set as it was
    // or as it is now, at worst with blocks that nothing names. The heap is
    // committed once before the record is written (the record file commits
    // the record) and once at the end, before the record's locks go.
    const stBitStrRec before = image_;
    uint32_t old[kEntrySetSections] = {};
    stVLenBlockHeader oldHeaders[kEntrySetSections];
    NBVarLenFileMgr& heap = mgr_->HeapFile();
    NBCommitScope commit(heap);
    // The heap's header lock, too, is taken once for all the blocks: no other
    // workstation's allocation can make this write give up half way.
    if (CVError rc = heap.HoldHeader()) {
        if (tookExclusive) mgr_->LockRec(own, eLockExclusive, 0);
        return note(rc, __LINE__);
    }
    // (written: the record's write was tried, and may have reached the file
    // though it failed.)
    auto fail = [&](CVError rc, int line, bool written = false) {
        // The record names the old blocks (or, when only the commit after
        // its write failed, perhaps the new ones): the blocks it does not
        // name go, and the sections keep their changes for a retry under the
        // lock still held.
        stBitStrRec named = before;
        if (written) {
            unsigned char raw[stBitStrRec::kSize];
            if (mgr_->FixedFile().ReadRec(own, raw, sizeof raw) == 0) {
                named = stBitStrRec::Decode(raw);
            } else {
                named = image_; // not known: nothing goes
                for (int i = 0; i < kEntrySetSections; ++i) old[i] = 0;
            }
        }
        for (int i = 0; i < kEntrySetSections; ++i) {
            const uint32_t made = image_.slots[i].pos;
            if (made && made != before.slots[i].pos && made != named.slots[i].pos) heap.FreeUnnamed(made);
            if (old[i] && old[i] != named.slots[i].pos) heap.FreeUnnamed(old[i]);
            // (The counts are those of the bits in memory.)
            image_.slots[i].pos = named.slots[i].pos;
            image_.slots[i].length = named.slots[i].length;
        }
        heap.ReleaseHeader();
        commit.Commit();
        if (tookExclusive) mgr_->LockRec(own, eLockExclusive, 0);
        return note(rc, line);
    };
    for (int i = 0; i < kEntrySetSections; ++i) {
        NBBitStrSection* s = sections_[i];
        if (!s->Changed()) continue;
        unsigned char* p = nullptr;
        CVError rc = s->Acquire(&p);
        if (rc) return fail(rc, __LINE__);
        rc = mgr_->WriteSection(image_, i, p, kEntrySetSectionBytes, &old[i], &oldHeaders[i]);
        s->Release();
        if (rc) return fail(rc, __LINE__);
    }
    CVError rc = commit.Barrier();
    if (rc) return fail(rc, __LINE__);
    if ((rc = mgr_->WriteRec(own, &image_, eLockExclusive)) != 0) return fail(rc, __LINE__, true);
    // Nothing names the old blocks now (their headers read under the
    // record's exclusive lock, held since).
    for (int i = 0; i < kEntrySetSections; ++i)
        if (old[i]) heap.FreeUnnamed(old[i], &oldHeaders[i]);
    heap.ReleaseHeader();
    if ((rc = commit.Commit()) != 0) {
        // The record names the new blocks, but they may not have reached the
        // disk: the changes stay for a retry under the update lock.
        mgr_->LockRec(own, eLockExclusive, 0);
        reread_ = 1;
        return note(rc, __LINE__);
    }
    // (A release refused here leaves the lock held, as the record's write
    // always has: the set is stored.)
    mgr_->LockRec(own, eLockExclusive, 0);
    mgr_->LockRec(own, eLockUpdate, 0);
    for (NBBitStrSection* s : sections_)
        if (s->Changed()) s->Written();
    reread_ = 1;
    return 0;
}

CVError NBEntrySet::LockRec(int32_t record, short lockMode, int on) {
    if (!mgr_) return cverr::kIllegalArgument;
    const int32_t r = record == -1 ? image_.ownRec : record;
    if (r <= 0) return note(cverr::kIllegalArgument, __LINE__);
    const bool wasOwn = r == image_.ownRec;
    const bool before = mgr_->HowLockedRec(r) != 0;
    const bool current = wasOwn && imageCurrent();
    CVError rc = mgr_->LockRec(r, static_cast<eLockModes>(lockMode), on);
    if (rc) return rc;
    const bool after = mgr_->HowLockedRec(r) != 0;
    image_.ownRec = r;
    // A lock this process already held (taken by another set, or by the
    // store's own caller) does not make an image read before it good: the
    // record may have been changed, freed or handed out again since.
    if (!wasOwn || !before || !after || !current)
        reread_ = 1;
    else
        imageEpoch_ = mgr_->FixedFile().LetGoCount(); // locked all through this call
    return 0;
}

void NBEntrySet::imageRead(int32_t record) {
    imageHeld_ = mgr_ && record > 0 && mgr_->HowLockedRec(record) != 0;
    imageEpoch_ = imageHeld_ ? mgr_->FixedFile().LetGoCount() : 0;
}

bool NBEntrySet::imageCurrent() const {
    return imageHeld_ && mgr_ && imageEpoch_ == mgr_->FixedFile().LetGoCount();
}

int NBEntrySet::HowLockedRec(int32_t record) {
    const int32_t r = record == -1 ? image_.ownRec : record;
    if (!mgr_ || r <= 0) return 0;
    return mgr_->HowLockedRec(r);
}
