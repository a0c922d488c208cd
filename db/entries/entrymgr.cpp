/*
 * Keeps an entry as one fixed-length record whose references (position and stored length) lead to
 * variable-length blocks: display, full text and attachments in one heap, old and new word lists
 * in another, with the link set in the bit-string store. A block's header names its record in
 * turn, and a part is read or freed only when both agree. WriteRec stores new blocks first, then
 * the record that names them, then frees the replaced ones, so a failure on the way leaves the old
 * references standing. Reads run under a lock of the record, writes under its exclusive lock. The
 * word-list scan walks the second heap by itself, and GetRecToIndex leads from a list found there
 * back to its entry.
 */
#include "db/entries/entrymgr.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/entries/attachment.h"
#include "db/entries/entrydisplay.h"
#include "db/entries/entryinf.h"
#include "db/storage/coder.h"
#include "db/storage/entryset.h"

namespace {

constexpr const char* kSource = "entrymgr";

// Describes only the paired files. The word lists' .ewl file is outside the pair, so opening,
// closing, deleting, renaming and flushing each have to deal with it separately.
const stFilePairShape kShape{".efl", ".evl", NBEntryRecMgr::kRecLen, NBEntryRecMgr::kMaxRecs,
                             NBEntryRecMgr::kFileID, NBEntryRecMgr::kPartsKind, NBVarLenFileMgr::kMaxGrowthStep};

// Changes a copy, so the caller's spec can go on serving as the base name of the other files.
CVFileSpec withExtension(const CVFileSpec& spec, const char* ext) {
    CVFileSpec s(spec);
    s.SetExtension(ext);
    return s;
}

// The codes of the heap and record layers that mean a reference does not
// lead to the part it names.
CVError asDamaged(CVError rc) {
    // Success and codes such as a lock failure or lack of memory pass unchanged, as they say
    // nothing about the stored reference.
    switch (rc) {
    case cverr::kIllegalArgument:
    case cverr::kReadError:
    case cverr::kDamaged212:
    case cverr::kDamaged214: return cverr::kDamaged208;
    default: return rc;
    }
}

// Any flag but kOldWords counts as the new list, so callers pass exactly one of the two word-list
// flags.
eEntryPartKind wordKind(eEntryReadFlags part) { return part == entryread::kOldWords ? ePartOldWords : ePartNewWords; }

} // namespace

// ---- the word-list scan ----

short NBWordListFunctor::AcceptHeader() {
    // Decides from the block header alone whether the scan stops at a block. A length of 1 is
    // enough here, although it is shorter than a list's own header; GetRecToIndex drops such short
    // lists itself.
    return enciphered && reservedSize == 16 && !compressible && owner >= 1 && owner <= 1048576 &&
           (kind == ePartNewWords || kind == ePartOldWords) && dataLength >= 1 &&
           dataLength <= entryform::kWordListBytes;
}

// ---- files ----

NBEntryRecMgr::NBEntryRecMgr(NBDatabase& db)
    : fixed_(db.GetErrorMgr()), bitStrs_(db.GetBitStrRecMgr()), pair_(fixed_, parts_, kShape),
      errors_(db.GetErrorMgr()) {
    keepReadRecords();
}

NBEntryRecMgr::NBEntryRecMgr(NBBitStrRecMgr& bitStrs, CVErrorMgr& errors)
    : fixed_(&errors), bitStrs_(bitStrs), pair_(fixed_, parts_, kShape), errors_(&errors) {
    keepReadRecords();
}

void NBEntryRecMgr::keepReadRecords() {
    // An entry's record is written only under its exclusive lock and freed
    // only under its update and exclusive locks: one read under a lock of
    // the record serves until the lock goes (the save's write and the
    // delete's free then read nothing of it again).
    fixed_.KeepReadRecords(true);
}

NBEntryRecMgr::~NBEntryRecMgr() { Close(); }

// Hands the code back unchanged, so a failure can be recorded and returned in one statement. The
// error manager may be null; the error info is set all the same.
CVError NBEntryRecMgr::trace(CVError code, int line) {
    CVDBErrorInfo().Set(code, kSource, line);
    if (errors_) errors_->Trace(code, kSource, line, 0);
    return code;
}

CVError NBEntryRecMgr::Create(const CVFileSpec& spec, unsigned short share) { return openAll(spec, share, true); }

CVError NBEntryRecMgr::Open(const CVFileSpec& spec, unsigned short share) { return openAll(spec, share, false); }

// Closes first, so a store that is already open can be opened on another spec. spec_ is set before
// the files are opened because Delete and Rename build the .ewl name from it. When the word-list
// file fails, the pair is closed again, so the store is not left half open.
CVError NBEntryRecMgr::openAll(const CVFileSpec& spec, unsigned short share, bool create) {
    Close();
    spec_ = spec;
    CVError rc = create ? pair_.Create(spec, share) : pair_.Open(spec, share);
    if (rc) return rc;
    CVFileSpec words = withExtension(spec, ".ewl");
    rc = create ? words_.Create(&words, kWordsKind, share) : words_.Open(&words, share);
    if (rc) Close();
    words_.SetGrowthStep(NBVarLenFileMgr::kMaxGrowthStep);
    return rc;
}

CVError NBEntryRecMgr::Close() {
    pair_.Close();
    words_.Close();
    return 0;
}

// The word-list file goes only after the pair has gone. An open file is deleted through its
// object, a closed one by the name built from spec_, so an earlier Create or Open must have set
// that.
CVError NBEntryRecMgr::Delete() {
    CVError rc = pair_.Delete(true);
    if (rc) return rc;
    CVFileSpec words = withExtension(spec_, ".ewl");
    return words_.IsOpen() ? words_.DeleteFile() : CVFile::DeleteFile(words);
}

// The three files must keep one base name, since Open derives all of them from a single spec. If
// the word-list file cannot be renamed, the pair gets its old name back, and spec_ changes only
// once all have moved.
CVError NBEntryRecMgr::Rename(const CVFileSpec& newSpec) {
    const CVFileSpec old = spec_;
    CVError rc = pair_.Rename(newSpec);
    if (rc) return rc;
    CVFileSpec from = withExtension(old, ".ewl"), to = withExtension(newSpec, ".ewl");
    rc = words_.IsOpen() ? words_.RenameFile(to) : CVFile::RenameFile(from, to);
    if (rc) {
        pair_.Rename(old);
        return rc;
    }
    spec_ = newSpec;
    return 0;
}

CVError NBEntryRecMgr::Flush() {
    // Every file is committed now, in one round, even while locks are held,
    // and only what it wrote.
    CVFile* files[] = {&fixed_, &parts_, &words_};
    return CVFile::CommitAll(files, 3);
}

CVError NBEntryRecMgr::SetFlushFlag(int defer) {
    fixed_.SetFlushFlag(defer, nullptr);
    parts_.SetFlushFlag(defer, nullptr);
    words_.SetFlushFlag(defer, nullptr);
    return 0;
}

bool NBEntryRecMgr::IsOpen() const { return fixed_.IsOpen() && parts_.IsOpen() && words_.IsOpen(); }

// Changes how readParts works: the references then come from the fixed part already in the image,
// and the stored record is read only when kFixed is asked. The mode is noted only when the fixed
// file has entered it.
CVError NBEntryRecMgr::EnterRebuildMode() {
    CVError rc = fixed_.EnterRebuildMode(kRecLen, kMaxRecs);
    if (!rc) rebuild_ = 1;
    return rc;
}

// ---- records ----

CVError NBEntryRecMgr::AllocRec(eEntryLockModes lock, int32_t* recNo) {
    if (recNo) *recNo = -1;
    if (!recNo || (lock != eEntryNoLock && lock != eEntryUpdate)) return trace(cverr::kIllegalArgument, __LINE__);
    int32_t rec = -1;
    CVError rc = fixed_.AllocRec(eLockUpdate, &rec);
    if (rc) return rc;
    // The record is written as zeros, which is how readParts and Unwritten recognise a record that
    // has no entry yet. On failure *recNo stays -1.
    unsigned char image[kRecLen] = {};
    rc = pair_.WriteNewRecord(rec, image, lock == eEntryUpdate);
    if (!rc) *recNo = rec;
    return rc;
}

void NBEntryRecMgr::freeBlock(NBVarLenFileMgr& heap, int32_t pos) {
    // Nobody names the block any more: a free that fails leaves only space
    // that the recovery scan finds.
    if (pos > 0) heap.FreeUnnamed(pos);
}

// Answers whether a reference leads to a block of this record, without tracing. A position names
// the block's data, and the header lies directly before it, so the smallest valid position is the
// file header plus one block header. A failed or short read also counts as not owned: callers then
// leave the block alone rather than free one that may be another entry's.
CVError NBEntryRecMgr::ownBlock(NBVarLenFileMgr& heap, const stPartRef& ref, eEntryPartKind kind, int32_t recNo) {
    const int64_t pos = int32_t(ref.position);
    if (pos < int64_t(NBVarLenFileMgr::kHeaderSize + stVLenBlockHeader::kSize)) return cverr::kDamaged208;
    unsigned char raw[stVLenBlockHeader::kSize];
    uint32_t got = 0;
    CVError rc = heap.ReadAt(pos - stVLenBlockHeader::kSize, raw, sizeof raw, &got);
    if (rc || got != sizeof raw) return cverr::kDamaged208;
    return ownedPart(stVLenBlockHeader::Decode(raw), ref, kind, recNo);
}

CVError NBEntryRecMgr::ownedPart(const stVLenBlockHeader& h, const stPartRef& ref, eEntryPartKind kind,
                                 int32_t recNo) {
    // All of these must agree, as the space may have been freed and taken again. A reference of
    // record 7 with stored length 300 matches only an uncoded block in use, of the asked kind,
    // with link 7 and length 300.
    if (h.IsFree() || h.Coded() || h.kind != kind || h.link != uint32_t(recNo) || h.length != ref.storedLength)
        return cverr::kDamaged208;
    return 0;
}

CVError NBEntryRecMgr::readPart(eEntryReadFlags part, const stPartRef& ref, eEntryPartKind kind, int32_t recNo,
                                unsigned char* buffer, uint16_t capacity) {
    // A length the buffer cannot hold is never read into it.
    if (ref.storedLength > capacity || ref.position == 0) return trace(cverr::kDamaged208, __LINE__);
    NBVarLenFileMgr& heap = heapOf(part);
    const int64_t pos = int32_t(ref.position);
    if (pos < int64_t(NBVarLenFileMgr::kHeaderSize + stVLenBlockHeader::kSize)) return trace(cverr::kDamaged208, __LINE__);
    // The block's header comes with the part, in one read: whose part it is
    // and how long it is are checked before the bytes are used.
    stVLenBlockHeader h;
    uint32_t got = 0;
    // The bytes reach the buffer before the ownership check, so after a failure the buffer may
    // hold another entry's data and must not be used.
    CVError rc = heap.ReadBlock(pos, &h, buffer, ref.storedLength, &got);
    // Lack of memory and a closed file are reported as they are, since they do not show damage.
    // Any other read failure means that the reference leads nowhere.
    if (rc != cverr::kNoMemory && rc != cverr::kNotOpen)
        rc = rc ? cverr::kDamaged208 : ownedPart(h, ref, kind, recNo);
    if (!rc && got != ref.storedLength) rc = cverr::kDamaged208;
    if (rc) return trace(rc, __LINE__);
    // The flags come from the same EntryPartStorage call that newBlock stores with, so reading and
    // writing agree on which parts are enciphered.
    if (EntryPartStorage(kind, recNo).flags & kVLenEnciphered) Decipher(buffer, ref.storedLength);
    // Clears what an earlier entry may have left in the buffer: with 100 bytes stored and a
    // capacity of 500, bytes 100 to 499 become zero.
    if (ref.storedLength < capacity) std::memset(buffer + ref.storedLength, 0, capacity - ref.storedLength);
    return 0;
}

// A record that cannot be read gives false, so true means that it was read and holds nothing after
// its first two bytes. No lock is taken here.
bool NBEntryRecMgr::Unwritten(int32_t recNo) {
    stEntryFixedInfo f;
    if (fixed_.ReadRec(recNo, f.Bytes(), kRecLen) != 0) return false;
    static const unsigned char kEmpty[kRecLen - 2] = {};
    return std::memcmp(f.Bytes() + 2, kEmpty, sizeof kEmpty) == 0;
}

// Takes no lock of the record: ReadRec and GetRecToIndex hold one around the call, and lock is
// passed on to the link set only. A part that is asked for but has no buffer in the image is
// skipped without an error. After a failure the image may be partly filled.
CVError NBEntryRecMgr::readParts(int32_t recNo, CVEntryInfoBase& info, eEntryReadFlags flags,
                                 eEntryLockModes lock) {
    using namespace entryread;
    // When the fixed part is not asked for, the record is read into scratch: its references are
    // needed, but the image's own fixed part must not change.
    stEntryFixedInfo scratch;
    stEntryFixedInfo* f = (flags & kFixed) && info.Fixed() ? info.Fixed() : &scratch;
    if (rebuild_) {
        if (!info.Fixed()) return trace(cverr::kWrongState, __LINE__);
        f = info.Fixed();
    }
    if (!rebuild_ || (flags & kFixed)) {
        CVError rc = fixed_.ReadRec(recNo, f->Bytes(), kRecLen);
        // Separates a bad record (211), which GetRecToIndex passes over, from a bad part reference
        // (208), which ends its search.
        if (rc == cverr::kDamaged208) rc = cverr::kDamaged211;
        if (rc) return rc;
        // A record allocated for a new entry whose save has not written it
        // yet (or never will) holds no entry: it reads as a deleted one.
        static const unsigned char kEmpty[kRecLen - 2] = {};
        if (!rebuild_ && std::memcmp(f->Bytes() + 2, kEmpty, sizeof kEmpty) == 0) return cverr::kDamaged211;
    }
    // A reference holds a length and a position together, or neither.
    for (eEntryReadFlags part : {kDisplay, kFullText, kAttachments, kOldWords, kNewWords}) {
        const stPartRef& ref = *f->Ref(part);
        // Stored length 0 with a position, or a length with position 0, is refused here; otherwise
        // the first would pass for a part that is not stored. Only the parts asked for are
        // checked.
        if ((flags & part) && (ref.storedLength == 0) != (ref.position == 0)) return trace(cverr::kDamaged208, __LINE__);
    }
    bool displayRead = false;
    if ((flags & kDisplay) && info.Display()) {
        const stPartRef& ref = f->displayRef;
        std::unique_ptr<unsigned char[]> stored;
        if (ref.storedLength) {
            stored.reset(new (std::nothrow) unsigned char[entryform::kDisplayBytes]);
            if (!stored) return trace(cverr::kNoMemory, __LINE__);
            CVError rc = readPart(kDisplay, ref, ePartDisplay, recNo, stored.get(), entryform::kDisplayBytes);
            if (rc) return rc;
        }
        CVError rc = ExpandDisplayInfo(stored.get(), ref.storedLength, *f, info.Display());
        if (rc) return trace(rc, __LINE__);
        // Lets the full text below be copied from this display instead of reading and expanding
        // the stored one a second time.
        displayRead = true;
    }
    if ((flags & kFullText) && info.FullText()) {
        stEntryFullTextInfo* text = info.FullText();
        const stPartRef& ref = f->textRef;
        if (ref.Stored()) {
            CVError rc = readPart(kFullText, ref, ePartFullText, recNo, reinterpret_cast<unsigned char*>(text),
                                  entryform::kFullTextBytes);
            if (rc) return rc;
        } else if ((displayRead || rebuild_) && info.Display()) {
            // In rebuild mode the display already in the image serves even if this call did not
            // read it.
            TextFromDisplay(*info.Display(), *f, text);
        } else {
            // The text is the display part's copy: the stored display is
            // expanded for it.
            std::unique_ptr<stEntryDisplayInfo> display(new (std::nothrow) stEntryDisplayInfo);
            std::unique_ptr<unsigned char[]> stored(new (std::nothrow) unsigned char[entryform::kDisplayBytes]);
            if (!display || !stored) return trace(cverr::kNoMemory, __LINE__);
            const stPartRef& dref = f->displayRef;
            // The loop above checks the display's reference only when the display is asked for;
            // here the text alone may have been, so the same check is made again.
            if ((dref.storedLength == 0) != (dref.position == 0)) return trace(cverr::kDamaged208, __LINE__);
            if (dref.storedLength) {
                CVError rc = readPart(kDisplay, dref, ePartDisplay, recNo, stored.get(), entryform::kDisplayBytes);
                if (rc) return rc;
            }
            CVError rc = ExpandDisplayInfo(stored.get(), dref.storedLength, *f, display.get());
            if (rc) return trace(rc, __LINE__);
            TextFromDisplay(*display, *f, text);
        }
    }
    if ((flags & kAttachments) && info.AttachmentPart()) {
        stEntryAttachmentInfo* part = info.AttachmentPart();
        const stPartRef& ref = f->attachRef;
        if (ref.Stored()) {
            CVError rc = readPart(kAttachments, ref, ePartAttachments, recNo, reinterpret_cast<unsigned char*>(part),
                                  entryform::kAttachmentBytes);
            if (rc) return rc;
            // The previous list goes first: a part that is no longer than its header has no
            // attachments and leaves the list null.
            info.AttachmentList().reset();
            if (ref.storedLength > entryform::kHeaderBytes) {
                rc = AttachmentsFromPart(*part, ref.storedLength, &info.AttachmentList());
                if (rc) return trace(rc, __LINE__);
            }
        } else {
            // No attachment stored: none read, whatever the info held from
            // an entry read into it before.
            std::memset(static_cast<void*>(part), 0, sizeof *part);
            part->header = f->PartHeader(ePartAttachments);
            info.AttachmentList().reset();
        }
    }
    for (eEntryReadFlags words : {kOldWords, kNewWords}) {
        if (!(flags & words)) continue;
        stEntryWordListInfo* list = words == kOldWords ? info.OldWords() : info.NewWords();
        if (!list) continue;
        const stPartRef& ref = *f->Ref(words);
        if (ref.Stored()) {
            CVError rc = readPart(words, ref, wordKind(words), recNo, reinterpret_cast<unsigned char*>(list),
                                  entryform::kWordListBytes);
            if (rc) return rc;
        } else {
            // Without a stored list the buffer is cleared and given a fresh header, so words of an
            // entry read before cannot pass for this one's.
            std::memset(static_cast<void*>(list), 0, sizeof *list);
            list->header = f->PartHeader(wordKind(words));
        }
    }
    if ((flags & kLinks) && info.Links()) {
        CVError rc = info.Links()->Read(f->linkSetRec, lock);
        if (rc) return rc;
    }
    return 0;
}

// eEntryNoLock still reads under a shared lock, which is given back before returning. An exclusive
// lock cannot be asked for here.
CVError NBEntryRecMgr::ReadRec(int32_t recNo, CVEntryInfoBase& info, eEntryReadFlags flags, eEntryLockModes lock) {
    if (lock < eEntryNoLock || lock > eEntryUpdate) return trace(cverr::kIllegalArgument, __LINE__);
    const eLockModes kind = lock == eEntryUpdate ? eLockUpdate : eLockShared;
    bool took = false;
    // An update or exclusive lock that is already held is used as it is and not counted as taken,
    // so it stays with the caller even when the read fails.
    if (kind == eLockShared || fixed_.HowLockedRec(recNo) < 2) {
        CVError rc = fixed_.LockRec(recNo, kind, 1);
        if (rc) return rc;
        took = true;
    }
    CVError rc = readParts(recNo, info, flags, lock);
    if (took && (lock == eEntryNoLock || rc)) fixed_.LockRec(recNo, kind, 0);
    return rc;
}

// Until a record names the new block, the caller answers for it: WriteRec keeps it in its fresh
// list and frees it if a later step fails. *pos is set only on success.
CVError NBEntryRecMgr::newBlock(NBVarLenFileMgr& heap, eEntryPartKind kind, int32_t recNo,
                                const unsigned char* data, uint16_t length, int32_t* pos) {
    // The block is written with its data in one step: its header never names
    // a part whose bytes are still those of the space's last owner (a scan of
    // the word lists would take them for this entry's words, or another's).
    int64_t at = -1;
    CVError rc = heap.AllocWriteRec(data, length, EntryPartStorage(kind, recNo), &at);
    if (rc) return rc;
    *pos = static_cast<int32_t>(at);
    return 0;
}

// Does nothing unless the update lock is exactly what is held. KeepReleasedLocks is a static
// switch and not tied to one file, so it is on for this single release only.
void NBEntryRecMgr::LetUpdateLockGo(int32_t recNo) {
    if (HowLockedRec(recNo) != eLockUpdate) return;
    CVFile::KeepReleasedLocks(true);
    LockRec(recNo, eLockUpdate, 0);
    CVFile::KeepReleasedLocks(false);
}

// The caller must hold at least the update lock. On success lock says what remains: nothing,
// update or exclusive. When storing fails, an exclusive lock taken here is given back and the
// caller's own lock stays, so the caller still has to release it.
CVError NBEntryRecMgr::WriteRec(int32_t recNo, CVEntryInfoBase& info, eEntryReadFlags flags, eEntryLockModes lock) {
    using namespace entryread;
    if (lock < eEntryNoLock || lock > eEntryExclusive) return trace(cverr::kIllegalArgument, __LINE__);
    if (!info.Fixed()) return trace(cverr::kWrongState, __LINE__);
    const int held = fixed_.HowLockedRec(recNo);
    if (held < 2) return trace(cverr::kWrongState, __LINE__);

    // All changes go into a copy, and the image's references follow only after the record has been
    // written. A failed store thus does not leave the image naming blocks that were freed again.
    stEntryFixedInfo f = *info.Fixed();
    f.recNum = recNo;
    // The attachments are streamed first: a list too long for its part
    // fails the write before anything is stored.
    uint16_t attachLength = entryform::kHeaderBytes;
    const bool writeAttach = (flags & kAttachments) && info.AttachmentPart();
    if (writeAttach) {
        CVError rc = StreamAttachmentsToPart(info.Attachments(), f, info.AttachmentPart(), &attachLength);
        if (rc) {
            info.Fixed()->attachRef.dataLength = entryform::kHeaderBytes;
            return trace(rc, __LINE__);
        }
    }
    // These lengths come with the image and decide how many bytes newBlock takes from the list's
    // buffer, so one that is too long must be refused before anything is stored.
    if ((flags & (kOldWords | kNewWords)) != 0)
        for (eEntryReadFlags words : {kOldWords, kNewWords})
            if ((flags & words) && f.Ref(words)->dataLength > entryform::kWordListBytes)
                return trace(cverr::kBufferTooSmall, __LINE__);

    bool tookExclusive = false;
    if (held == 2) {
        CVError rc = fixed_.LockRec(recNo, eLockExclusive, 1);
        if (rc) return rc;
        tookExclusive = true;
    }
    struct Block {
        NBVarLenFileMgr* heap;
        int32_t pos;
    };
    // fresh holds the blocks written by this call, freed if it fails; stale holds those they
    // replace, freed if it succeeds. One of the two is freed, not both.
    std::vector<Block> fresh, stale;
    // The old block of a part is freed once the record no longer names it,
    // and only when it is this entry's part of that kind: an image whose
    // references came from elsewhere must not free another entry's blocks.
    auto replace = [&](eEntryReadFlags part, eEntryPartKind kind, stPartRef newRef) {
        stPartRef* ref = f.Ref(part);
        if (ref->Stored() && ownBlock(heapOf(part), *ref, kind, recNo) == 0)
            stale.push_back({&heapOf(part), int32_t(ref->position)});
        *ref = newRef;
    };
    CVError rc = 0;
    bool changed = (flags & kFixed) != 0;

    if (!rc && (flags & kDisplay) && info.Display()) {
        std::unique_ptr<unsigned char[]> out(new (std::nothrow) unsigned char[entryform::kDisplayBytes]);
        uint16_t stored = 0;
        int32_t pos = 0;
        if (!out) rc = trace(cverr::kNoMemory, __LINE__);
        if (!rc) {
            CompressDisplayInfo(*info.Display(), f, (flags & kFullText) ? info.FullText() : nullptr, out.get(),
                                &stored);
            rc = newBlock(parts_, ePartDisplay, recNo, out.get(), stored, &pos);
        }
        if (!rc) {
            fresh.push_back({&parts_, pos});
            stPartRef r;
            // For the display the two lengths differ: dataLength is its expanded size,
            // storedLength what compression left. The other stored parts have both equal.
            r.dataLength = entryform::kDisplayBytes;
            r.storedLength = stored;
            r.position = pos;
            replace(kDisplay, ePartDisplay, r);
            changed = true;
        }
    }
    // Checked before the length is narrowed to 16 bits below. A display block written just before
    // is in fresh by now and goes again with the failure.
    if (!rc && (flags & kFullText) && info.FullText() && f.textLength > entryform::kMaxTextLength)
        rc = trace(cverr::kIllegalArgument, __LINE__);
    if (!rc && (flags & kFullText) && info.FullText()) {
        const uint16_t dataLength = static_cast<uint16_t>(f.textLength + entryform::kHeaderBytes);
        stPartRef r;
        r.Clear();
        // A text that fits in the display part gets no block of its own. Its cleared reference
        // makes readParts copy the text from the display; a length of exactly kTextInDisplayMax
        // still counts as fitting.
        if (dataLength > entryform::kTextInDisplayMax) {
            info.FullText()->header = f.PartHeader(ePartFullText);
            int32_t pos = 0;
            if (!rc)
                rc = newBlock(parts_, ePartFullText, recNo, reinterpret_cast<const unsigned char*>(info.FullText()),
                              dataLength, &pos);
            if (!rc) {
                fresh.push_back({&parts_, pos});
                r.dataLength = dataLength;
                r.storedLength = dataLength;
                r.position = pos;
            }
        }
        if (!rc) {
            // With a cleared reference this also retires the block of an earlier, longer text.
            replace(kFullText, ePartFullText, r);
            changed = true;
        }
    }
    if (!rc && writeAttach) {
        stPartRef r;
        r.Clear();
        r.dataLength = attachLength;
        // A part this short has no attachments: no block is written, and the reference ends as all
        // zero, which readParts takes as none stored.
        if (attachLength > entryform::kAttachmentEmptyMax) {
            int32_t pos = 0;
            rc = newBlock(parts_, ePartAttachments, recNo,
                          reinterpret_cast<const unsigned char*>(info.AttachmentPart()), attachLength, &pos);
            if (!rc) {
                fresh.push_back({&parts_, pos});
                r.storedLength = attachLength;
                r.position = pos;
            }
        } else {
            r.dataLength = 0;
        }
        if (!rc) {
            replace(kAttachments, ePartAttachments, r);
            changed = true;
        }
    }
    for (eEntryReadFlags words : {kOldWords, kNewWords}) {
        stEntryWordListInfo* list = words == kOldWords ? info.OldWords() : info.NewWords();
        if (rc || !(flags & words) || !list) continue;
        uint16_t dataLength = f.Ref(words)->dataLength;
        // An empty list is still stored as a block with its header: a dataLength of 0 becomes
        // kHeaderBytes.
        if (dataLength < entryform::kHeaderBytes) dataLength = entryform::kHeaderBytes;
        list->header = f.PartHeader(wordKind(words));
        int32_t pos = 0;
        rc = newBlock(words_, wordKind(words), recNo, reinterpret_cast<const unsigned char*>(list), dataLength, &pos);
        if (!rc) {
            fresh.push_back({&words_, pos});
            stPartRef r;
            r.dataLength = dataLength;
            r.storedLength = dataLength;
            r.position = pos;
            replace(words, wordKind(words), r);
            changed = true;
        }
    }
    int32_t newLinks = 0;
    if (!rc && (flags & kLinks) && info.Links()) {
        // The link set gets its record at the first write that includes links; later writes use
        // the same one. The new number has to reach the fixed record, hence changed.
        if (f.linkSetRec == 0) {
            rc = info.Links()->AllocRec(eBitStrEntryLinks, eLockUpdate, &newLinks, uint32_t(recNo));
            if (!rc) {
                f.linkSetRec = newLinks;
                changed = true;
            }
        }
        if (!rc) rc = info.Links()->Write();
    }
    // A write of links alone to an existing link set leaves the fixed record untouched.
    if (!rc && changed) {
        f.version = entryform::kVersion;
        // The turning point: until this write the stored record names the old blocks, afterwards
        // the new ones. It must therefore come after every new block is in place and before an old
        // one is freed.
        rc = fixed_.WriteRec(recNo, f.Bytes(), kRecLen);
    }
    if (rc) {
        // Nothing names the new blocks: they go again, and the stored entry
        // is as it was.
        for (const Block& b : fresh) freeBlock(*b.heap, b.pos);
        // Above 0 only when the link set was allocated by this call; one the entry had before is
        // kept.
        if (newLinks > 0) bitStrs_.FreeRec(newLinks);
        if (tookExclusive) fixed_.LockRec(recNo, eLockExclusive, 0);
        return rc;
    }
    *info.Fixed() = f;
    // Done while the exclusive lock is still held, so a reader cannot be following the old
    // references while their blocks are freed.
    for (const Block& b : stale) freeBlock(*b.heap, b.pos);
    // Unless asked to stay, the exclusive lock goes even when it was the caller's before the call.
    if (lock != eEntryExclusive && fixed_.HowLockedRec(recNo) == 3) rc = fixed_.LockRec(recNo, eLockExclusive, 0);
    if (!rc && lock == eEntryNoLock) rc = fixed_.LockRec(recNo, eLockUpdate, 0);
    return rc;
}

// Deletes the record, then the blocks it named. The caller comes with the update lock and has lost
// it on return, whether the call succeeds or not. With keptLinks the link set is not freed; its
// number is handed over and the caller must deal with it.
CVError NBEntryRecMgr::FreeRec(int32_t recNo, int32_t* keptLinks) {
    if (keptLinks) *keptLinks = 0;
    CVError rc = fixed_.LockRec(recNo, eLockExclusive, 1);
    if (rc) {
        if (fixed_.HowLockedRec(recNo) == 2) fixed_.LockRec(recNo, eLockUpdate, 0);
        return rc;
    }
    stEntryFixedInfo f;
    // Read before the record is freed, because its references are needed afterwards to find the
    // blocks.
    rc = fixed_.ReadRec(recNo, f.Bytes(), kRecLen);
    if (rc == cverr::kDamaged208) rc = cverr::kDamaged211;
    // The header lock is held from the record's free to the last block's,
    // so that no workstation empties the files between (which would let a
    // block of a new entry take the place of one freed here).
    if (!rc) rc = fixed_.lockHeader(1);
    if (!rc) {
        rc = fixed_.FreeRec(recNo);
        // When the free fails there are no blocks to release, so the header lock goes here and not
        // at the end.
        if (rc) fixed_.lockHeader(0);
    }
    fixed_.LockRec(recNo, eLockExclusive, 0);
    fixed_.LockRec(recNo, eLockUpdate, 0);
    if (rc) return rc;
    // The record is gone: its blocks are nobody's now, and only the entry's
    // own are freed.
    struct Part {
        NBVarLenFileMgr* heap;
        const stPartRef* ref;
        eEntryPartKind kind;
    } parts[] = {{&parts_, &f.displayRef, ePartDisplay},     {&parts_, &f.textRef, ePartFullText},
                 {&parts_, &f.attachRef, ePartAttachments},  {&words_, &f.oldWordsRef, ePartOldWords},
                 {&words_, &f.newWordsRef, ePartNewWords}};
    for (const Part& p : parts)
        if (p.ref->Stored() && ownBlock(*p.heap, *p.ref, p.kind, recNo) == 0) freeBlock(*p.heap, int32_t(p.ref->position));
    if (f.linkSetRec > 0 && keptLinks) {
        *keptLinks = f.linkSetRec;
    } else if (f.linkSetRec > 0) {
        // The entry is already gone, so a link set that cannot be freed is noted in the error info
        // but does not fail the delete.
        CVError l = bitStrs_.FreeRec(f.linkSetRec);
        if (l) CVDBErrorInfo().Set(l, kSource, __LINE__);
    }
    // The last entry gone, the three files are emptied (ResetIfEmpty lets
    // the header lock go).
    rc = pair_.ResetIfEmpty([this] { return words_.Reset(); });
    fixed_.lockHeader(0);
    return rc;
}

// Frees one list by the position that the scan reported. The block's owner and kind are checked,
// but not whether the entry's record still names it: the caller must know that it does not. The
// caller's update lock is needed and is kept.
CVError NBEntryRecMgr::FreeWordList(int32_t recNo, int32_t position) {
    const int held = fixed_.HowLockedRec(recNo);
    if (held < 2) return trace(cverr::kWrongState, __LINE__);
    if (held == 2) {
        CVError rc = fixed_.LockRec(recNo, eLockExclusive, 1);
        if (rc) return rc;
    }
    uint16_t kind = 0;
    uint32_t owner = 0;
    CVError rc = asDamaged(words_.BlockOwner(position, &kind, &owner));
    if (!rc && (owner != uint32_t(recNo) || (kind != ePartOldWords && kind != ePartNewWords))) rc = cverr::kDamaged208;
    if (!rc) rc = words_.FreeRec(position);
    if (held == 2) fixed_.LockRec(recNo, eLockExclusive, 0);
    return rc;
}

CVError NBEntryRecMgr::LockUniqueEntryID(const stUniqueEntryID& id, int lock) {
    // Locks a number from kMaxRecs up to twice kMaxRecs less one instead of the record itself.
    // firstRecNum 5 gives kMaxRecs + 5, and so does firstRecNum kMaxRecs + 5: such entries share a
    // lock and merely exclude each other. The unsigned cast keeps the remainder from being
    // negative.
    const int32_t token = kMaxRecs + int32_t(uint32_t(int32_t(id.firstRecNum)) % uint32_t(kMaxRecs));
    return fixed_.LockRec(token, eLockUpdate, lock);
}

// ---- the word lists ----

int32_t NBEntryRecMgr::NumWordLists() { return words_.NumRecs(); }

CVError NBEntryRecMgr::StartWordListSearch(CVTaskFeedbackProtocol* progress, bool holdSaves) {
    return words_.StartScan(progress, holdSaves);
}

CVError NBEntryRecMgr::StopWordListSearch() { return words_.StopScan(); }

// The buffer must have room for kWordListBytes. The other outputs may be null and are set only
// when a list is found; the position is the one FreeWordList takes.
CVError NBEntryRecMgr::NextWordList(unsigned char* buffer, uint16_t* dataLength, uint16_t* kind, int32_t* position) {
    if (!buffer) return cverr::kIllegalArgument;
    unsigned short got = 0;
    CVError rc = words_.NextRec(buffer, entryform::kWordListBytes, &got, &filter_);
    if (rc) return rc;
    if (dataLength) *dataLength = got;
    if (kind) *kind = filter_.kind;
    if (position) *position = int32_t(words_.ScanPosition());
    return 0;
}

// Finds the next entry with a stored word list, in a scan begun by StartWordListSearch. On success
// the image holds its fixed part and both lists, and the caller owns the record's update lock.
// Otherwise *recNo is -1, no lock is kept, and the code that ended the search is returned.
CVError NBEntryRecMgr::GetRecToIndex(int32_t* recNo, CVEntryInfoBase& info) {
    using namespace entryread;
    if (recNo) *recNo = -1;
    if (!recNo || !info.Fixed() || !info.OldWords() || !info.NewWords()) return trace(cverr::kWrongState, __LINE__);
    int32_t candidate = -1;
    for (;;) {
        // Every continue after the lock was taken relies on this: the record passed over in the
        // last round is released here, before the scan moves on.
        if (candidate > 0) fixed_.LockRec(candidate, eLockUpdate, 0);
        candidate = -1;
        uint16_t length = 0, kind = 0;
        // The new-words buffer serves as scan space. Its content only gives a record number and is
        // overwritten when readParts reads the entry.
        CVError rc = NextWordList(reinterpret_cast<unsigned char*>(info.NewWords()), &length, &kind);
        if (rc) return rc;
        if (length < 4) continue;
        const int32_t rec = info.NewWords()->header.recNum;
        if (rec < 1) continue;
        // A failure to lock ends the whole search; only the header lock below is tried without
        // waiting and passed over.
        rc = fixed_.LockRec(rec, eLockUpdate, 1);
        if (rc) return rc;
        candidate = rec;
        // The header lock keeps the candidate from being freed under the
        // look at it; a workstation holding it makes this one pass on.
        fixed_.SetLockMode(CVFile::kLockNoWait);
        rc = fixed_.lockHeader(1);
        fixed_.ClearLockMode();
        if (rc) continue;
        // The header is read again under its lock, as other workstations may have changed the
        // total. A list can carry a record number beyond it, and such a record is not read.
        rc = fixed_.readHeader();
        if (!rc && rec > fixed_.Header().Total()) {
            fixed_.lockHeader(0);
            continue;
        }
        if (!rc) rc = readParts(rec, info, kFixed | kOldWords | kNewWords, eEntryNoLock);
        fixed_.lockHeader(0);
        // The entry is busy, deleted or not yet written: the search goes on with the next list.
        // Other failures end it.
        if (rc == cverr::kInUse || rc == cverr::kDamaged211 || rc == cverr::kBadRecord) continue;
        if (rc) {
            fixed_.LockRec(rec, eLockUpdate, 0);
            return rc;
        }
        // The record decides, not the list that was found: an entry that names neither list any
        // more is passed over, even though an old block of it still turned up in the scan.
        if (info.Fixed()->oldWordsRef.position != 0 || info.Fixed()->newWordsRef.position != 0) {
            *recNo = rec;
            return 0;
        }
    }
}
