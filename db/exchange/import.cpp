/*
 * Imports an export file into the database: the header, the lists, the address formats, then one
 * block for each entry, whose parts are found through a table of sections. CVOrgV10Import drives
 * the run; vexoImportEntry fills one NBEntry and leaves its cycle bounds and the place of its
 * links in members, which the driver uses once the entry is saved. An entry whose unique ID is
 * found in the database is not saved but listed for reconcileDialog at the end. RebuildImport does
 * the same run on a file opened exclusively, without that dialog.
 */
#include "db/exchange/import.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "db/database/db.h"
#include "db/database/dbinfo.h"
#include "db/database/user.h"
#include "db/database/whocatmgr.h"
#include "db/entries/addrfmt.h"
#include "db/entries/entry.h"
#include "db/entries/entrymgr.h"
#include "db/exchange/xport.h"
#include "db/scheduling/cyctable.h"
#include "db/storage/coder.h"
#include "db/storage/entryset.h"
#include "db/storage/lebytes.h"
#include "db/views/access.h"
#include "os/cvfeedback.h"
#include "os/cvfile.h"

namespace {
// A byte offset in the body of the user's record, used by setLastExportImportOp.
constexpr unsigned kLastExportImportOp = 578;
// The user field that gives a person's address format when the file's own format has no match in
// addressFormatMap.
constexpr unsigned kDefaultAddressFormat = 750;
} // namespace

CVImportEngine::CVImportEngine(NBDatabase* db, NBImportUIFunctor* ui, int16_t compareAlways)
    : compareAlways(compareAlways), db_(db), ui_(ui) {}

CVImportEngine::~CVImportEngine() {
    std::memset(nameStateA, 0, sizeof nameStateA);
    std::memset(nameStateB, 0, sizeof nameStateB);
}

// When this is true, vexoImportEntry skips message entries and sets kNoMemberCheck on the others
// instead of giving them the database's ID.
bool CVImportEngine::memberless() const {
    return !(db_->MasterInfo().Flags() & CVDBInfoRec::kMembershipChecked);
}

short CVImportEngine::currentUser() const { return db_->GetUser().Member(); }

// Reads exactly size bytes or fails. The range is tested against the file length first, so a
// damaged offset or size ends as a read error, as does a short read. Size 0 succeeds without a
// look at the offset.
CVError CVImportEngine::readAt(CVFile& file, int64_t offset, void* buffer, uint32_t size) {
    if (size == 0) return 0;
    if (offset < 0 || offset + int64_t(size) > file.FileLength()) return cverr::kReadError;
    uint32_t got = 0;
    CVError rc = file.ReadAt(offset, buffer, size, &got);
    if (rc) return rc;
    return got == size ? 0 : cverr::kReadError;
}

// ---- the table arithmetic ----

int64_t CVImportEngine::entryStartOffset(const stXportSectionInfo* global, unsigned count) {
    // The global table directly follows the header, so its place is kHeaderBytes.
    return xport::TableEnd(global, count, xport::kHeaderBytes);
}

int64_t CVImportEngine::entryNextOffset(const stXportSectionInfo* entry, unsigned count, int64_t offset) {
    return xport::TableEnd(entry, count, offset);
}

int64_t CVImportEngine::sectionOffset(const stXportSectionInfo* table, unsigned count, int64_t tableOffset,
                                      int16_t id) {
    return xport::SectionOffset(table, count, tableOffset, id);
}

int64_t CVImportEngine::sectionSize(const stXportSectionInfo* table, unsigned count, int16_t id) {
    return xport::SectionSize(table, count, id);
}

// ---- the run ----

short CVImportEngine::chooseFastestAddMethod(int32_t count) {
    // Weighs the number of entries against the list items that are not shown: total counts the
    // items of the loaded lists, shown the bits set in the user's who selection and in the flipped
    // hidden categories. With 300 items and 100 shown, half is 100, so up to 100 entries give
    // method 2 and 101 give method 1.
    CVWhoCatMgr& wc = db_->GetWhoCatMgr();
    unsigned total = 0;
    for (unsigned bit = 1; bit <= wct::kAll; bit <<= 1)
        if (CVWhoCatList* l = wc.List(uint16_t(bit)); l && l->HasBody()) total += l->Count();
    unsigned shown = 0;
    const st_selected_who* who = db_->GetUser().NormalWho();
    const unsigned char* w = reinterpret_cast<const unsigned char*>(who);
    for (unsigned i = 0; i < sizeof(st_selected_who) * 8; ++i) shown += WcBit(w, i);
    st_selected_cat cat{};
    wc.GetFlippedHiddenCatBits(&cat);
    const unsigned char* c = reinterpret_cast<const unsigned char*>(&cat);
    for (unsigned i = 0; i < sizeof cat * 8; ++i) shown += WcBit(c, i);
    const uint16_t half = uint16_t(uint16_t(total - shown) / 2);
    // The sign is tested first, as a negative count would turn into a huge unsigned number. It
    // gives method 1.
    return count >= 0 && half >= uint32_t(count) ? 2 : 1;
}

CVError CVImportEngine::updateAccess(short addMethod, const unsigned char* usedBits) {
    NBEntrySet work(*db_);
    NBAccessMgr access(db_);
    if (access.Status()) return cverr::kNoMemory;
    // Only method 1 leaves the counters to this place. usedBits holds a who selection directly
    // followed by a category selection, gathered over the whole run, so the counters are updated
    // once and not for each entry.
    if (addMethod == 1 && usedBits) {
        st_selected_who who;
        st_selected_cat cat;
        std::memcpy(&who, usedBits, sizeof who);
        std::memcpy(&cat, usedBits + sizeof who, sizeof cat);
        db_->GetWhoCatMgr().Counters().Update(&who, &cat, 1);
    }
    CVError rc = access.BuildCatAccess(2, &access, &work);
    // The second build runs even when the first failed; the first error is the one returned.
    CVError rc2 = access.BuildWhoAccess(4, &access, &work);
    return rc ? rc : rc2;
}

// The driver calls this when the header's count of blocks is done without an error, or when the
// feedback stops the run after an entry that was saved or listed.
CVError CVImportEngine::setLastExportImportOp() {
    NBDbUserInfo info(*db_);
    const int32_t record = db_->GetUser().OwnRecord();
    CVError rc = info.Read(record, eLockUpdate, 1);
    if (rc) return rc;
    nble::Put16(info.Body() + kLastExportImportOp, 1);
    return info.Write();
}

CVError CVImportEngine::CVOrgV10Import(CVFile& file, CVTaskFeedbackProtocol* feedback) {
    // An engine can run more than once, so what an earlier run left is cleared first.
    reconcileResult = 0;
    bounds.reset();
    unsigned char raw[xport::kHeaderBytes];
    CVError rc = readAt(file, 0, raw, sizeof raw);
    if (rc) return cverr::kReadError;
    header_ = stXportHeader::Decode(raw);
    if (header_.version != xport::kVersion) return cverr::kBadVersion;
    const long total = header_.entries;
    long done = 0;
    // The lists must be loaded before chooseFastestAddMethod, which counts their items.
    if (CVError read = db_->GetWhoCatMgr().read_wc_data(wct::kAll, eLockNone)) return read;
    const short addMethod = chooseFastestAddMethod(header_.entries);

    std::unique_ptr<NBEntry> entry(new (std::nothrow) NBEntry(db_, entryread::kEdit, 0));
    if (!entry) return cverr::kNoMemory;
    if (entry->Status()) return entry->Status();
    std::unique_ptr<stXportWhoCat> wc(new (std::nothrow) stXportWhoCat);
    if (!wc) return cverr::kNoMemory;
    unsigned char used[xport::kEntryBitsBytes] = {};
    if (feedback) {
        // Nothing is stored yet at this point, so a nonzero code from Start can end the run
        // without any cleanup.
        if (short stop = feedback->Start()) return stop;
    }

    int64_t offset = 0;
    // A rebuild's new database is open to this process alone: the lists'
    // import, item by item, keeps the record locks it lets go until it ends.
    if (inRebuild) CVFile::KeepReleasedLocks(true);
    // Must come before the first entry: it moves offset on to the entry blocks and fills wc, which
    // translateEntryBits needs for every entry.
    rc = vexoImportWhoCat(file, &offset, header_, *wc);
    // Switched off before rc is looked at, so a failed list import does not leave it on.
    if (inRebuild) CVFile::KeepReleasedLocks(false);
    // Also before the first entry, since vexoImportEntry looks up each person's address format in
    // the map made here.
    if (rc == 0) rc = vexoImportAddressCustomizationDa(file, header_.globalSlots);
    NBEntryRecMgr& store = db_->GetEntryRecMgr();
    bool idLocked = false;
    stUniqueEntryID id{};
    int32_t blocks = 0;
    while (rc == 0) {
        int16_t action = eImportIt;
        int64_t next = offset;
        // Tested before a block is read, so a header that counts no entries reads none. Skipped
        // and listed entries count as blocks too.
        if (blocks >= header_.entries) break;
        rc = vexoImportEntry(file, &action, offset, *entry, *wc, &next);
        if (rc) break;
        if (action == eImportStop) {
            // The file ends before the entries its header counts.
            rc = cverr::kReadError;
            break;
        }
        // The start of the block is kept for the reconcile list, because offset moves on before
        // the entry is dealt with. That way a skipped entry also leads on to the next block.
        const int64_t block = offset;
        offset = next;
        ++blocks;
        if (action == eImportSkip) {
            // A nonzero code from Cycle becomes rc here, which ends the loop and is returned to
            // the caller.
            if (feedback) rc = feedback->Cycle(++done, total);
            continue;
        }
        id = entry->Fixed()->uniqueID;
        // The ID stays locked from the lookup until after the save, so another process that takes
        // the same lock cannot add the entry in between. idLocked tells the code after the loop
        // that a break left the lock held.
        rc = store.LockUniqueEntryID(id, 1);
        if (rc) break;
        idLocked = true;
        int32_t existing = 0;
        rc = reconcileLocate(reinterpret_cast<const unsigned char*>(&id), &existing);
        if (rc) break;
        if (existing) {
            // The entry found is left as it is. The list keeps its record and the place of the
            // block in the file, and the bounds are dropped because no save will use them.
            updateReconcileList(existing, block);
            bounds.reset();
        } else {
            // From byte 14 the display part holds the who and category bits, already translated to
            // this database. They are ORed together over the new entries for updateAccess.
            const unsigned char* bits = entry->Display()->Bytes() + 14;
            for (unsigned i = 0; i < xport::kEntryBitsBytes; ++i) used[i] |= bits[i];
            entry->SetRecNum(0);
            entry->CheckForChanges();
            CVError err = 0;
            const int32_t record = entry->SaveEntry(&err, addMethod, eLockNone);
            // A record number of 0 or less counts as a failed save even without an error code, and
            // is then reported as kWriteError.
            if (err || record <= 0) {
                rc = err ? err : cverr::kWriteError;
                break;
            }
            if (bounds) {
                // The bounds wait until after the save because the entry came with cycSlot -1;
                // only now is there a slot to file them under.
                rc = db_->GetCycTable()->ImportBounds(uint16_t(entry->Fixed()->cycSlot), bounds.get(), boundsLength);
                bounds.reset();
                if (rc) break;
            }
            // Links need the new record's number. The result is not looked at, so a link that
            // fails costs the entry's remaining links but not the import.
            if (linksOffset != -1 && linksSize > 0) vexoImportLinks(file, record);
        }
        store.LockUniqueEntryID(id, 0);
        idLocked = false;
        // A stop here leaves rc at 0. The entry is complete and its ID already unlocked, so the
        // entries imported so far stay as they are.
        if (feedback && feedback->Cycle(++done, total)) {
            setLastExportImportOp();
            break;
        }
    }
    if (rc == 0 && blocks >= header_.entries) setLastExportImportOp();
    if (idLocked) store.LockUniqueEntryID(id, 0);
    entry.reset();
    bounds.reset();
    // Runs after an error too, since entries saved before it are in the database and the access
    // data must take them in.
    updateAccess(addMethod, used);
    if (feedback) feedback->Finish();
    if (!inRebuild) {
        // The dialog gets the file and wc, so both must still be there. Its result becomes the
        // result of the run only when nothing failed before.
        reconcileResult = reconcileDialog(file, *wc);
        if (rc == 0) rc = reconcileResult;
    }
    reconcileList.clear();
    return rc;
}

CVError CVImportEngine::RebuildImport(stRebuildImportInfo* info) {
    if (!info || !info->fileName) return cverr::kIllegalArgument;
    CVFile file;
    CVError rc = file.OpenFile(info->fileName, CVFile::kBinary | CVFile::kReadWrite, CVFile::kShareExclusive);
    if (rc) return rc;
    inRebuild = 1;
    // nameStates is two halves of 90 bytes, the first for nameStateA and the second, from byte 90,
    // for nameStateB. Both are copied back whether or not the import succeeded.
    std::memcpy(nameStateA, info->nameStates, 90);
    std::memcpy(nameStateB, info->nameStates + 90, 90);
    rc = CVOrgV10Import(file, info->feedback);
    std::memcpy(info->nameStates, nameStateA, 90);
    std::memcpy(info->nameStates + 90, nameStateB, 90);
    file.CloseFile();
    // Set back so that a later CVOrgV10Import on this engine shows the reconcile dialog again.
    inRebuild = 0;
    return rc;
}

// ---- one entry block ----

CVError CVImportEngine::vexoImportEntry(CVFile& file, int16_t* action, int64_t offset, NBEntry& entry,
                                        stXportWhoCat& wc, int64_t* nextOffset) {
    *action = eImportIt;
    *nextOffset = offset;
    // The driver reads these after the save, so the values of the previous block must be gone
    // before anything here can return. -1 stands for no links section.
    linksOffset = linksSize = -1;
    boundsLength = 0;
    bounds.reset();
    const unsigned slots = header_.entrySlots;
    std::vector<stXportSectionInfo> table;
    std::vector<unsigned char> raw;
    try {
        table.resize(slots);
        raw.resize(size_t(slots) * xport::kSlotBytes);
    } catch (const std::bad_alloc&) {
        return cverr::kNoMemory;
    }
    // A table that does not fit in the rest of the file is told through the action, with 0
    // returned; the driver turns it into a read error.
    if (offset < 0 || offset + int64_t(raw.size()) > file.FileLength()) {
        *action = eImportStop;
        return 0;
    }
    uint32_t got = 0;
    CVError rc = raw.empty() ? 0 : file.ReadAt(offset, raw.data(), uint32_t(raw.size()), &got);
    if (rc) return rc;
    if (got != raw.size()) {
        *action = eImportStop;
        return 0;
    }
    xport::DecodeTable(raw.data(), slots, table.data());
    // The end is worked out from the table alone and handed out before the parts are read, so an
    // entry skipped further down does not stop the driver from finding the next block.
    const int64_t end = entryNextOffset(table.data(), slots, offset);
    // A block that ends past the file is damage, not an entry.
    if (end < 0 || end > file.FileLength()) return cverr::kReadError;
    *nextOffset = end;
    auto section = [&](int16_t id, int64_t* size) {
        *size = sectionSize(table.data(), slots, id);
        return sectionOffset(table.data(), slots, offset, id);
    };

    stEntryFixedInfo* f = entry.Fixed();
    stEntryDisplayInfo* d = entry.Display();
    NBEntryInfo* info = entry.Info();
    int64_t size = 0;
    int64_t at = section(eXportFixed, &size);
    if (at < 0 || size != entryform::kFixedBytes) return cverr::kDamaged208;
    if ((rc = readAt(file, at, f->Bytes(), entryform::kFixedBytes))) return rc;
    // Link set and part references name records of the source database, which mean nothing in this
    // one.
    f->linkSetRec = 0;
    f->ClearPartRefs();
    // What the source's stores kept about the entry is not the target's.
    f->status = entryform::kStatusLive;
    f->flags = uint8_t(f->flags & ~(entryflag::kDeleted | entryflag::kIndexing));
    entry.SetRecNum(0);
    if (f->type == eEntryPeople) {
        // The user's default stands unless the map has a pair whose source is the format stored in
        // the entry.
        int32_t format = db_->GetUser().Field32(kDefaultAddressFormat);
        if (haveAddressFormatMap)
            for (const auto& [target, source] : addressFormatMap)
                if (source == f->perType.people.addressFormat) {
                    format = target;
                    break;
                }
        f->perType.people.addressFormat = format;
    }

    at = section(eXportDisplay, &size);
    if (at < 0 || size > xport::kSegmentBytes) return cverr::kDamaged212;
    {
        std::vector<unsigned char> coded(static_cast<size_t>(size));
        if ((rc = readAt(file, at, coded.data(), uint32_t(size)))) return rc;
        uint16_t decoded = 0;
        // The display part is compressed in the file. It must decode to exactly kDisplayBytes;
        // fewer bytes would leave part of the previous entry in the reused object.
        if (Decompress_buffer(coded.data(), d->Bytes(), uint16_t(size), entryform::kDisplayBytes, &decoded) ||
            decoded != entryform::kDisplayBytes)
            return cverr::kDamaged212;
    }

    stEntryFullTextInfo* text = info->FullText();
    std::memset(text, 0, sizeof *text);
    text->header = f->PartHeader(ePartFullText);
    at = section(eXportFullText, &size);
    if (at >= 0 && size > 0) {
        if (size > entryform::kMaxTextLength) return cverr::kDamaged208;
        if ((rc = readAt(file, at, text->text, uint32_t(size)))) return rc;
        // The last byte is overwritten with the terminator, so a section of 6 bytes gives at most
        // 5 characters.
        text->text[size - 1] = 0;
    } else {
        // Without a full text the copy in the display part is used, which is why that part is
        // decoded first.
        std::memcpy(text->text, d->text, entryform::kTextCopyBytes);
        text->text[entryform::kTextCopyBytes] = 0;
    }

    stEntryAttachmentInfo* attach = info->AttachmentPart();
    std::memset(attach, 0, sizeof *attach);
    info->AttachmentList().reset();
    at = section(eXportAttachments, &size);
    if (at >= 0 && size > 0) {
        if (size > entryform::kAttachmentBytes) return cverr::kDamaged208;
        if ((rc = readAt(file, at, attach, uint32_t(size)))) return rc;
        std::unique_ptr<NBAttachmentList> list;
        if (size > entryform::kHeaderBytes &&
            AttachmentsFromPart(*attach, uint16_t(size), &list) == 0 && list && list->Count() > 0)
            info->AttachmentList() = std::move(list);
    }
    // Reached without a section, but also when the part could not be parsed or lists nothing. The
    // bytes read are then wiped, so the part and the missing list agree.
    if (!info->Attachments()) {
        std::memset(attach, 0, sizeof *attach);
        attach->header = f->PartHeader(ePartAttachments);
    }

    // What SaveEntry refuses, or a later read would, is never stored.
    const int16_t type = f->type;
    if (type < 0 || type > eEntryExpense || type == eEntryTaskVariant) {
        *action = eImportSkip;
        return 0;
    }
    if (type == eEntryMessage && memberless()) {
        *action = eImportSkip;
        return 0;
    }
    CVError translated = translateEntryBits(entry, wc);
    // Only a lack of memory ends the import; any other failed translation costs just this entry.
    if (translated == cverr::kNoMemory) return translated;
    if (translated) {
        *action = eImportSkip;
        return 0;
    }
    if (!memberless()) f->dbID = db_->DatabaseId();
    if (memberless())
        f->flags = uint8_t(f->flags | entryflag::kNoMemberCheck);
    else
        f->flags = uint8_t(f->flags & ~entryflag::kNoMemberCheck);
    if (type == eEntryNote) std::memset(f->perType.note.position, 0, sizeof f->perType.note.position);
    if (f->isRecurring != 0) {
        // The source's slot number does not hold for this database's table, so the entry starts
        // without one.
        f->cycSlot = -1;
        at = section(eXportCycBounds, &size);
        if (at >= 0 && size > 0) {
            // boundsLength has 16 bits with a sign, so 32,767 is the largest size it can hold.
            if (size > 0x7FFF) return cverr::kDamaged208;
            bounds.reset(new (std::nothrow) unsigned char[size_t(size)]);
            if (!bounds) return cverr::kNoMemory;
            if ((rc = readAt(file, at, bounds.get(), uint32_t(size)))) {
                bounds.reset();
                return rc;
            }
            boundsLength = int16_t(size);
        }
    }
    // The checks every read runs: an entry that fails them is skipped. The
    // display part counts as stored, as it will be.
    f->displayRef.storedLength = entryform::kDisplayBytes;
    short bad = info->IntegrityCheck(f->recNum, entryread::kEdit, false);
    // A read checks a series' rule and bounds against its slot in the table,
    // where the entry has no slot yet.
    if (!bad) bad = CheckEntrySeries(*f);
    // The length was set for the check alone. It goes back to 0 whatever the result, as the
    // display part is not stored yet.
    f->displayRef.storedLength = 0;
    if (bad) {
        bounds.reset();
        *action = eImportSkip;
        return 0;
    }
    // Only the place of the links is noted, because linking needs a record number the entry does
    // not have yet.
    at = section(eXportLinks, &size);
    linksOffset = at;
    linksSize = at >= 0 ? size : -1;
    return 0;
}

CVError CVImportEngine::vexoImportLinks(CVFile& file, int32_t record) {
    if (linksOffset < 0 || linksSize <= 0) return 0;
    std::vector<unsigned char> buffer;
    try {
        buffer.resize(std::min<int64_t>(linksSize, xport::kSegmentBytes));
    } catch (const std::bad_alloc&) {
        return cverr::kNoMemory;
    }
    // Each link is an 8-byte unique ID, and a rest of fewer than 8 bytes is passed over: a section
    // of 20 bytes gives two links.
    for (int64_t done = 0; done + 8 <= linksSize;) {
        const uint32_t n = uint32_t(std::min<int64_t>(linksSize - done, xport::kSegmentBytes));
        CVError rc = readAt(file, linksOffset + done, buffer.data(), n);
        if (rc) return rc;
        for (uint32_t at = 0; at + 8 <= n; at += 8) {
            int32_t linked = 0;
            rc = reconcileLocate(buffer.data() + at, &linked);
            if (rc) return rc;
            // An ID with no record here is passed over, so an entry further on in the file is not
            // linked at this point. The same goes for an entry that names itself.
            if (linked > 0 && linked != record) {
                rc = NBEntry::LinkEntries(db_, record, linked, eLink);
                if (rc) return rc;
            }
        }
        done += n;
    }
    return 0;
}

CVError CVImportEngine::vexoImportAddressCustomizationDa(CVFile& file, unsigned globalSlots) {
    addressFormatMap.clear();
    haveAddressFormatMap = false;
    std::vector<unsigned char> raw(size_t(globalSlots) * xport::kSlotBytes);
    std::vector<stXportSectionInfo> table(globalSlots);
    CVError rc = readAt(file, xport::kHeaderBytes, raw.data(), uint32_t(raw.size()));
    if (rc) return rc;
    xport::DecodeTable(raw.data(), globalSlots, table.data());
    const int64_t at = sectionOffset(table.data(), globalSlots, xport::kHeaderBytes, eXportAddressFormats);
    const int64_t size = sectionSize(table.data(), globalSlots, eXportAddressFormats);
    // A missing or oversized section is no error: haveAddressFormatMap stays false and each person
    // gets the user's default format.
    if (at < 0 || size > int64_t(xport::kMaxGlobalSection)) return 0;
    std::vector<unsigned char> stream(static_cast<size_t>(size));
    if ((rc = readAt(file, at, stream.data(), uint32_t(size)))) return rc;
    // Both lists read the same stream: merged adds it to the database's formats, while own is
    // stripped first to show which formats came from the file. Matching the two by name gives the
    // map.
    CVAddressCustomization merged(*db_);
    CVAddressCustomization own(*db_);
    if (merged.Status() || own.Status()) return cverr::kNoMemory;
    // own holds the file's formats only (beside the one format a list
    // always keeps, which is left out of the map).
    std::vector<std::string> names;
    // The names are collected first and deleted afterwards, so the list does not change during the
    // walk.
    for (CVAddressFormat* f = own.GetFirstFormat(); f; f = own.GetNextFormat()) {
        char name[101] = {};
        f->GetFormatName(name, sizeof name);
        names.emplace_back(name);
    }
    for (const std::string& name : names) own.DeleteFormat(name.c_str());
    std::vector<int32_t> kept;
    for (CVAddressFormat* f = own.GetFirstFormat(); f; f = own.GetNextFormat()) kept.push_back(f->Id());
    if ((rc = merged.streamFromBuffer(stream.data(), uint16_t(size)))) return rc;
    if ((rc = own.streamFromBuffer(stream.data(), uint16_t(size)))) return rc;
    for (CVAddressFormat* f = own.GetFirstFormat(); f; f = own.GetNextFormat()) {
        if (std::find(kept.begin(), kept.end(), f->Id()) != kept.end()) continue;
        char name[101] = {};
        if ((rc = f->GetFormatName(name, sizeof name))) return rc;
        CVAddressFormat* found = nullptr;
        if ((rc = merged.FindFormatByName(name, &found))) return rc;
        // A pair is target, then source: a file format with ID 3 whose name merged holds under ID
        // 7 gives (7, 3). When the name is not found the format keeps its own ID.
        addressFormatMap.emplace_back(found ? found->Id() : f->Id(), f->Id());
    }
    haveAddressFormatMap = true;
    return 0;
}
