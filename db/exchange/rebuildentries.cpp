#include "db/exchange/rebuildentries.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "db/cvdb.h"
#include "db/entries/entrydisplay.h"
#include "db/entries/entryinf.h"
#include "db/entries/entrymgr.h"
#include "db/exchange/rebuildscan.h"
#include "db/scheduling/cycbndspage.h"
#include "db/scheduling/cycinfo.h"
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

// The day at minute 0.
un_date_time dayOf(un_date_time when) {
    when.SetMinute(0);
    return when;
}

bool inCalendar(const un_date_time& when) {
    return CVDate::DateCompare(&when, &CVDate::BegOfTime) >= 0 && CVDate::DateCompare(&when, &CVDate::EndOfTime) <= 0;
}

// Holes in date order from the lower bound on: each pair's dates never
// go back.
bool holesInOrder(uint32_t lower, const std::vector<NBCycBnds>& holes) {
    uint32_t last = lower;
    for (const NBCycBnds& h : holes) {
        if (h.FirstDate() < last || h.SecondDate() < h.FirstDate()) return false;
        last = h.SecondDate();
    }
    return true;
}

} // namespace

stRebuildBounds getBndsForRebuild(const stRebuildBoundsSource& source, const diskInfo& slot,
                                  const stEntryFixedInfo& fixed) {
    const un_date_time lastDay = dayOf(CVDate::EndOfTime);
    stRebuildBounds out;
    auto setPair = [&](un_date_time lower, un_date_time upper) {
        NBCycBnds pair;
        pair.first = lower;
        pair.second = upper;
        out.bytes.assign(NBCycBnds::kSize, 0);
        pair.Store(out.bytes.data());
    };
    setPair(dayOf(CVDate::CurDateTime()), lastDay);

    // The entry's item: its page must be one the header counts and the first
    // pass kept, and its place a whole item inside the page's items.
    if (!source.header || source.header->size() != stCycBndsHeader::kSize || !source.pageMap || !source.scratch)
        return out;
    const stCycBndsHeader header = stCycBndsHeader::Decode(source.header->data());
    const unsigned pageNo = slot.BoundsPage();
    if (pageNo >= header.pageCount || pageNo >= stCycBndsHeader::kMaxPages) return out;
    stCycBndsDescriptor d = header.pages[pageNo];
    const auto kept = std::find_if(source.pageMap->begin(), source.pageMap->end(),
                                   [&](const auto& p) { return p.first == uint32_t(d.record); });
    if (d.record == 0 || kept == source.pageMap->end()) return out;
    std::array<unsigned char, NBCycBndsPage::kBytes> bytes{};
    if (source.scratch->readTempRec(kept->second, bytes.data(), uint32_t(bytes.size()))) return out;
    if (d.usedBytes > NBCycBndsPage::kBytes || d.itemBytes > d.usedBytes) return out;
    NBCycBndsPage page(bytes.data(), d);
    const int offset = slot.BoundsOffset();
    if (!page.IsItemOffset(offset)) return out;
    const NBCycBnds item = page.Item(offset);

    // The lower bound, held within the calendar.
    bool clamped = false;
    un_date_time lower(item.FirstDate());
    if (CVDate::DateCompare(&lower, &CVDate::BegOfTime) < 0) {
        lower = CVDate::BegOfTime;
        clamped = true;
    } else if (CVDate::DateCompare(&lower, &CVDate::EndOfTime) > 0) {
        lower = CVDate::CurDateTime();
        clamped = true;
    }
    lower = dayOf(lower);

    // A lower bound lies on an occurrence; one that does not (a changed rule,
    // damage) starts the entry at its next occurrence, with no upper bound.
    const bool multiDay = fixed.type == eEntrySchedule && !stEventLen(fixed.perType.sched.eventLen).HasLength();
    CVCycInfoBase current;
    diskInfo copy = slot;
    current.CopyDiskInfo(&copy, 0);
    current.SetDateKeepTime(&lower);
    if (!multiDay)
        current.CalcNextDate(eBumpForward, CVDate::DayOfWeek(&lower, nullptr, source.weekStart, 1), 1,
                             source.weekStart, source.quarterStart);
    const un_date_time occurrence = current.Info()->Occurrence();
    out.stored = true;
    if (occurrence.DatePart() != lower.DatePart()) {
        setPair(dayOf(occurrence), lastDay);
        return out;
    }
    un_date_time upper(item.SecondDate());
    if (!inCalendar(upper)) {
        upper = lastDay;
        clamped = true;
    }
    upper = dayOf(upper);
    if (CVDate::DateCompare(&occurrence, &upper) > 0) upper = lastDay;
    if (multiDay) {
        // A multi-day schedule entry ends its day count after it begins.
        upper = lower;
        CVDate::DateFwrd(&upper, long(stEventLen(fixed.perType.sched.eventLen).Length()), 'D');
    }
    setPair(lower, upper);

    // The holes, only when they are whole, inside the page and in order.
    std::vector<NBCycBnds> holes;
    if (!clamped && page.ExactHoles(offset, &holes) == 0 && holesInOrder(item.FirstDate(), holes)) {
        out.bytes.resize(NBCycBnds::kSize * (1 + holes.size()));
        for (size_t i = 0; i < holes.size(); ++i) {
            NBCycBnds hole;
            hole.first = un_date_time(holes[i].FirstDate());
            hole.second = un_date_time(holes[i].SecondDate());
            hole.Store(out.bytes.data() + NBCycBnds::kSize * (i + 1));
        }
    }
    return out;
}

CVError RebuildExtractEntries(const std::string& backupName, CVErrorMgr* errors, CVTaskFeedbackProtocol* feedback,
                              const CVLookupCycTable* cycTable, NBRebuildWorkFiles& files,
                              stRebuildEntryCounts* counts, const stRebuildBoundsSource* bounds) {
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
        // A still recurring entry takes its stored bounds and holes (the
        // import makes its slot from the fixed part's bounds, then puts the
        // holes in); without its item it keeps the fixed part's bounds.
        stRebuildBounds kept;
        if (f.isRecurring != 0 && cycTable && bounds) {
            kept = getBndsForRebuild(*bounds, *cycTable->Slot(unsigned(f.cycSlot)), f);
            if (kept.stored) {
                NBCycBnds pair = NBCycBnds::Load(kept.bytes.data());
                un_date_time lower = f.lowerBound, upper = f.upperBound;
                lower.SetDateOf(pair.first);
                upper.SetDateOf(pair.second);
                f.lowerBound = lower;
                f.upperBound = upper;
                ++n.boundsKept;
            }
        }
        // 7. Into the file.
        stOutputDataInfo what;
        what.info = &info;
        what.store = &store;
        what.bounds = kept.bytes.empty() ? nullptr : kept.bytes.data();
        what.boundsLength = int16_t(kept.bytes.size());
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
