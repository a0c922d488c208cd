#include "db/exchange/rebuildentries.h"

#include <cstring>

#include "db/cvdb.h"
#include "db/entries/entrydisplay.h"
#include "db/entries/entryinf.h"
#include "db/entries/entrymgr.h"
#include "db/scheduling/cyctable.h"
#include "db/storage/entryset.h"
#include "os/cvdate.h"
#include "os/cvfilespec.h"
#include "platform/kernel/kfile.h"

using namespace rebuild;

namespace {

// A failure of the file itself, not of one record's bytes: it ends the walk.
bool fileFailure(CVError rc) {
    return rc == cverr::kSeekError || rc == cverr::kNotOpen || rc == cverr::kNoMemory ||
           rc == cverr::kUnknownSystemError || rc == cverr::kTooManyOpenFiles;
}

// The rule kind of the slot in the table (5 when the slot is not there: a
// rule that cannot be trusted).
unsigned slotKind(const CVLookupCycTable& table, int16_t slot) {
    if (slot < 0 || unsigned(slot) >= table.SlotCount()) return 5;
    return Get16(table.Slot(unsigned(slot))->bytes + diskInfo::kOffRule) >> 11;
}

// Makes a recurring entry a one-time entry on today's date (its start
// minute kept); a schedule entry then lasts no time.
void makeOneTime(stEntryFixedInfo& f, const stEntryFixedInfo& oneTime) {
    un_date_time start = f.startDateTime;
    start.SetDateOf(CVDate::CurDateTime());
    f.startDateTime = start;
    f.isRecurring = 0;
    f.cycSlot = -1;
    // The rule and bounds of a one-time entry, as a new entry has them.
    f.cycRule = oneTime.cycRule;
    f.lowerBound = oneTime.lowerBound;
    f.upperBound = oneTime.upperBound;
    if (f.type == 0) f.perType.sched.eventLen = stEventLen::Minutes(0);
}

} // namespace

CVError RebuildExtractEntries(const std::string& backupName, CVErrorMgr* errors, CVTaskFeedbackProtocol* feedback,
                              const CVLookupCycTable* cycTable, NBRebuildWorkFiles& files,
                              stRebuildEntryCounts* counts) {
    stRebuildEntryCounts local;
    stRebuildEntryCounts& n = counts ? *counts : local;
    n = stRebuildEntryCounts{};
    CVErrorMgr quiet;
    CVErrorMgr& report = errors ? *errors : quiet;
    const CVFileSpec spec(backupName.c_str());

    // The entry sets hold the link sets: without them the entries are
    // recovered without their links.
    NBBitStrRecMgr bits(errors);
    bool haveBits = bits.EnterRebuildMode() == 0 && bits.Open(spec, CVFile::kShareExclusive) == 0;
    NBEntryRecMgr store(bits, report);
    if (!kernel::FileExists((backupName + ".efl").c_str())) return 0; // no entries to recover
    CVError rc = store.EnterRebuildMode();
    if (rc == 0) rc = store.Open(spec, CVFile::kShareExclusive);
    if (rc) {
        if (haveBits) bits.Close();
        return rc;
    }

    CVEntryInfoBase info(cycTable, eEntryReadFlags(0x67), &bits);
    const CVEntryInfoBase oneTime(nullptr, entryread::kFixed, nullptr);
    if (info.Status() || oneTime.Status()) rc = cverr::kNoMemory;
    const int64_t total = store.FixedFile().Header().Total();
    for (int32_t r = 1; rc == 0 && r <= total; ++r) {
        ++n.records;
        if (feedback && (rc = feedback->Cycle(r, long(total)))) break;
        stEntryFixedInfo& f = *info.Fixed();
        // 1. The fixed part: a deleted entry is not recovered.
        CVError read = store.ReadRec(r, info, entryread::kFixed, eEntryNoLock);
        if (read == cverr::kDamaged211) {
            ++n.deleted;
            continue;
        }
        // A record the file's length says is there and that cannot be read
        // whole is the file failing, not a record.
        if (read == cverr::kReadError || fileFailure(read)) {
            rc = read;
            break;
        }
        static const unsigned char kEmpty[NBEntryRecMgr::kRecLen - 2] = {};
        if (read == 0 && ((f.flags & entryflag::kDeleted) || std::memcmp(f.Bytes() + 2, kEmpty, sizeof kEmpty) == 0)) {
            ++n.deleted;
            continue;
        }
        if (read || info.IntegrityCheck(r, entryread::kFixed, false)) {
            ++n.passedOver;
            continue;
        }
        // One part read and checked: 1 sound, 0 not, -1 the file failed (rc).
        auto part = [&](eEntryReadFlags which) {
            const CVError got = store.ReadRec(r, info, which, eEntryNoLock);
            if (fileFailure(got)) {
                rc = got;
                return -1;
            }
            return got == 0 && info.IntegrityCheck(r, which, false) == 0 ? 1 : 0;
        };
        // 2. The display part.
        int sound = part(entryread::kDisplay);
        if (sound < 0) break;
        if (sound == 0) {
            ++n.passedOver;
            continue;
        }
        // 3. The text, else the display's copy of its beginning; the
        // attachments, else none.
        if ((sound = part(entryread::kFullText)) < 0) break;
        if (sound == 0) {
            TextFromDisplay(*info.Display(), f, info.FullText());
            char* text = info.FullText()->text;
            text[entryform::kTextInDisplayMax - 1] = 0;
            f.textRef.Clear();
            // The store keeps the text's length + 1.
            f.textLength = uint16_t(std::strlen(text) + 1);
            ++n.textsFromDisplay;
        }
        if ((sound = part(entryread::kAttachments)) < 0) break;
        if (sound == 0) {
            std::memset(static_cast<void*>(info.AttachmentPart()), 0, sizeof *info.AttachmentPart());
            info.AttachmentPart()->header = f.PartHeader(ePartAttachments);
            info.AttachmentList().reset();
            f.attachRef.Clear();
            ++n.attachmentsCleared;
        }
        // 4. The link set.
        bool linked = false;
        if (f.linkSetRec != 0) {
            if (haveBits && info.Links()->ReadAll(f.linkSetRec, 0) == 0) {
                linked = true;
            } else {
                f.linkSetRec = 0;
                ++n.linksDropped;
            }
        }
        if (!linked) info.Links()->Read(0, 0);
        // 5. The owner's work file; an owner whose user record was lost has
        // none, and the Supervisor's file carries the entry (the import maps
        // its owner by name as any other).
        short slot = short(f.Owner());
        if (!files.Active(slot)) {
            slot = 0;
            ++n.ownerless;
        }
        // 6. Recurrence: a rule that cannot be trusted makes the entry a
        // one-time entry today. The import makes the rule's slot anew from
        // the fixed part.
        if (f.isRecurring != 0 && (!cycTable || slotKind(*cycTable, f.cycSlot) == 5)) {
            makeOneTime(f, *oneTime.Fixed());
            ++n.madeOnce;
        }
        // 7. Into the file.
        stOutputDataInfo what;
        what.info = &info;
        what.store = &store;
        CVError put = files.outputData(eOutputEntry, &what, slot);
        if (put) {
            CVDBReport(errors, put, "dbrebld", 671, "Recovering an entry");
            rc = put;
            break;
        }
        ++n.recovered;
    }
    store.Close();
    if (haveBits) bits.Close();
    return rc;
}
