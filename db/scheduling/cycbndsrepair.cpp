// Repair of the bounds index: every page is built again from the table's
// used slots and whatever of the old pages still makes sense.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "db/cvdb.h"
#include "db/scheduling/cycbnds.h"
#include "db/scheduling/cycinfo.h"
#include "db/storage/recmgr.h"
#include "os/cvfeedback.h"

namespace {

// One used slot on its way into the new index. The low ten bits of both bounds stay clear until
// the page images are written, where the hole offset and count go in. A page still at -1 at the
// end means no page had room, and the slot's bounds location is then cleared.
struct Rebuilt {
    unsigned slot = 0;
    NBCycBnds item;
    std::vector<NBCycBnds> holes;
    int page = -1; // where it was placed
    int offset = -1;
};

struct WorkPage {
    std::vector<unsigned> entries; // indexes into the rebuilt list
    unsigned records = 0;
    unsigned holeBytes = 0;
};

// Sets a private copy of the slot to the date and takes an inclusive forward step by the rule: a
// date that is an occurrence comes back unchanged, any other moves. The table's slot is not
// touched, since direction 0 just reads from it.
bool isOccurrence(const diskInfo& slot, uint32_t date, eCalWeekStart ws, short qs) {
    CVCycInfoBase work;
    work.CopyDiskInfo(const_cast<diskInfo*>(&slot), 0);
    work.Info()->SetOccurrence(un_date_time(date));
    return work.CalcNextDate(eBumpForward, 0, 1, ws, qs).DatePart() == date;
}

// The step is inclusive, so a start date that is itself an occurrence is returned. Bounds and
// holes play no part, which matters here because they are what is being rebuilt.
un_date_time ruleFrom(const diskInfo& slot, un_date_time from, eCyclicalsBumped dir, eCalWeekStart ws,
                      short qs) {
    CVCycInfoBase work;
    work.CopyDiskInfo(const_cast<diskInfo*>(&slot), 0);
    work.Info()->SetOccurrence(from);
    return work.CalcNextDate(dir, 0, 1, ws, qs);
}

// The entry needs one record for its item and one per hole: with 500 records in the page, 11 holes
// fit (512) and 12 do not. An entry with holes also needs its first hole at an offset that ten
// bits can hold, so once the page has 1,024 hole bytes it takes just entries without holes.
bool fits(const WorkPage& p, unsigned holes) {
    return p.records + 1 + holes <= NBCycBndsPage::kMaxRecords &&
           (holes == 0 || p.holeBytes <= NBCycBndsPage::kMaxHoleOffset);
}

} // namespace

CVError NBCycBndsIndex::Repair(CVTaskFeedbackProtocol* feedback, eCalWeekStart ws, short qs, diskInfo* slots,
                               unsigned slotCount, NBCycEntrySource* entries) {
    if (updating_ || (slotCount && !slots)) return cverr::kWrongState;
    CVError rc = store_.LockRec(kHeaderRecNo, eLockUpdate, 1);
    if (rc) return rc;
    updating_ = 1;
    dropCache();
    // A header that cannot be read gives no old pages (their records, if
    // any, stay unreachable).
    if (readHeader(eLockNone)) header_ = stCycBndsHeader();

    // The old pages, as far as they can be read.
    const unsigned oldCount = header_.pageCount;
    // The old images are copied out because a slot may refer to any old page, while the new images
    // are later built in the page places. A page that cannot be read leaves a null here, and its
    // entries fall back to newly computed bounds.
    std::unique_ptr<unsigned char[]> old[kMaxPages];
    stCycBndsDescriptor oldDesc[kMaxPages];
    for (unsigned i = 0; i < oldCount; ++i) {
        unsigned char* bytes = nullptr;
        if (page(i, &bytes)) continue;
        old[i].reset(new (std::nothrow) unsigned char[NBCycBndsPage::kBytes]);
        if (!old[i]) return abandon(cverr::kNoMemory);
        std::memcpy(old[i].get(), bytes, NBCycBndsPage::kBytes);
        // The descriptor is saved with its image, since the one in the header is reset when the
        // new page is built.
        oldDesc[i] = header_.pages[i];
        dropPlace(i);
    }

    const un_date_time now = CVDate::CurDateTime();
    std::vector<Rebuilt> rebuilt;
    // Counted beforehand to give the feedback its total. A non-zero answer from the feedback ends
    // the repair with that answer as the result, before any new page is built.
    unsigned used = 0;
    for (unsigned s = 0; s < slotCount; ++s) used += slots[s].IsFree() ? 0 : 1;
    long done = 0;
    for (unsigned s = 0; s < slotCount; ++s) {
        const diskInfo& slot = slots[s];
        if (slot.IsFree()) continue;
        if (feedback) {
            if (short answer = feedback->Cycle(done, long(used))) return abandon(answer);
        }
        ++done;
        Rebuilt r;
        r.slot = s;

        // New bounds.
        const uint16_t lengthWord = slot.EventLengthWord();
        // The length word holds a day count in bits 1-15 when bit 0 is clear: 6 means 3 days,
        // while 7 does not count as a length in days.
        const bool multiDay = slot.EntryType() == 0 && !(lengthWord & 1) && (lengthWord >> 1) > 0;
        const long days = lengthWord >> 1;
        un_date_time lower, upper;
        // Such an entry is bounded by its stored start and the date that many days later. The
        // current time stands in when there is no entry source, the read fails or the year is
        // outside 1753-2099.
        if (multiDay) {
            un_date_time start;
            if (!(entries && entries->ReadStart(slot.RecordNumber(), &start) && start.Year() >= 1753 &&
                  start.Year() <= 2099))
                start = now;
            lower = start;
            upper = start;
            CVDate::DateFwrd(&upper, days, 'D');
        } else {
            // Otherwise the bounds are the first occurrence from now on and the last one up to the
            // end of time, so past occurrences stay inside the bounds only if the old item below
            // is kept.
            lower = ruleFrom(slot, now, eBumpForward, ws, qs);
            upper = ruleFrom(slot, CVDate::EndOfTime, eBumpBackward, ws, qs);
        }
        r.item.first = un_date_time(lower.value & ~NBCycBnds::kLowBits);
        r.item.second = un_date_time(upper.value & ~NBCycBnds::kLowBits);

        // The old bounds and holes, where they still make sense.
        const unsigned p = slot.BoundsPage();
        const int off = slot.BoundsOffset();
        // The slot's location is itself in doubt, so page number, page image, item offset and a
        // live item are checked in turn before anything is read through it.
        if (slot.HasBoundsItem() && p < oldCount && old[p]) {
            NBCycBndsPage pg(old[p].get(), oldDesc[p]);
            if (pg.IsItemOffset(off) && !pg.Item(off).IsDead()) {
                const NBCycBnds item = pg.Item(off);
                const std::vector<NBCycBnds> holes = pg.Holes(off);
                const uint32_t lo = item.FirstDate(), hi = item.SecondDate();
                // Both old bounds must be occurrences of the present rule, and the lower strictly
                // before the upper; otherwise the computed bounds stand and the old holes are
                // dropped with the old bounds.
                bool keep = lo < hi && isOccurrence(slot, lo, ws, qs) && isOccurrence(slot, hi, ws, qs);
                if (keep && multiDay) {
                    un_date_time end(lo);
                    CVDate::DateFwrd(&end, days, 'D');
                    keep = end.DatePart() == hi && holes.empty();
                }
                if (keep) {
                    r.item.first = un_date_time(item.first.value & ~NBCycBnds::kLowBits);
                    r.item.second = un_date_time(item.second.value & ~NBCycBnds::kLowBits);
                    // Holes in date order, each on occurrences, none reaching
                    // before the lower or past the upper bound (neighbours may
                    // share a date).
                    bool good = true;
                    // Starting from the lower bound lets the first hole begin on it. Holes 5-8 and
                    // 8-12 pass, 5-8 and 7-12 do not; one bad hole drops the whole list, but the
                    // old bounds are still kept.
                    uint32_t last = lo;
                    for (const NBCycBnds& h : holes) {
                        if (!(h.FirstDate() < h.SecondDate() && h.FirstDate() >= last &&
                              isOccurrence(slot, h.FirstDate(), ws, qs) &&
                              isOccurrence(slot, h.SecondDate(), ws, qs))) {
                            good = false;
                            break;
                        }
                        last = h.SecondDate();
                    }
                    if (good && last <= hi) r.holes = holes;
                }
            }
        }
        rebuilt.push_back(std::move(r));
    }

    // Placing: item after item in page order, each entry's holes behind the
    // holes placed before it.
    std::vector<WorkPage> pages(1);
    for (unsigned i = 0; i < rebuilt.size(); ++i) {
        Rebuilt& r = rebuilt[i];
        unsigned holes = static_cast<unsigned>(r.holes.size());
        // Even an empty page takes one item and 511 holes at most, so a longer list is given up
        // here; otherwise a new page would not help.
        if (holes + 1 > NBCycBndsPage::kMaxRecords) {
            r.holes.clear();
            holes = 0;
        }
        // Just the last page is tried before a new one is opened, which keeps entries in slot
        // order across the pages.
        if (!fits(pages.back(), holes)) {
            if (pages.size() < kMaxPages) {
                pages.emplace_back();
            } else {
                // No page left for the holes: the entry keeps its bounds.
                r.holes.clear();
                holes = 0;
            }
        }
        unsigned target = unsigned(pages.size() - 1);
        // Reached with no holes left, when all 64 pages exist and the last is full; the first page
        // with a free record then takes the bare item.
        if (!fits(pages[target], holes)) {
            bool placed = false;
            for (unsigned j = 0; j < pages.size() && !placed; ++j)
                if (fits(pages[j], 0)) {
                    target = j;
                    placed = true;
                }
            if (!placed) {
                trace(cverr::kWrongState, __LINE__);
                continue;
            }
        }
        WorkPage& w = pages[target];
        r.page = int(target);
        w.entries.push_back(i);
        w.records += 1 + holes;
        w.holeBytes += holes * NBCycBnds::kSize;
    }
    // The list began with one empty page, which must not be written when there are no used slots.
    if (rebuilt.empty()) pages.clear();

    // The new images, each into a record of its own.
    const unsigned newCount = static_cast<unsigned>(pages.size());
    for (unsigned i = 0; i < newCount; ++i) {
        const int32_t oldRecord = i < oldCount ? header_.pages[i].record : 0;
        header_.pages[i] = stCycBndsDescriptor();
        header_.pages[i].record = oldRecord;
        rc = allocPlace(i);
        if (rc) return abandon(rc);
        unsigned char* bytes = places_[i].data;
        std::memset(bytes, 0, NBCycBndsPage::kBytes);
        // The hole area starts behind all items, so the items' size must be known before the first
        // hole is stored. With two entries of 2 and 1 holes, the items take bytes 0-15 and the
        // holes 16-39; the second entry's hole offset is 16, counted from the hole area, and the
        // page has 5 records.
        const unsigned itemBytes = unsigned(pages[i].entries.size()) * NBCycBnds::kSize;
        unsigned holeAt = 0;
        for (unsigned k = 0; k < pages[i].entries.size(); ++k) {
            Rebuilt& r = rebuilt[pages[i].entries[k]];
            NBCycBnds item = r.item;
            item.SetHoleOffset(r.holes.empty() ? 0 : holeAt);
            item.SetHoleCount(unsigned(r.holes.size()));
            item.Store(bytes + k * NBCycBnds::kSize);
            for (const NBCycBnds& h : r.holes) {
                h.Store(bytes + itemBytes + holeAt);
                holeAt += NBCycBnds::kSize;
            }
            r.offset = int(k * NBCycBnds::kSize);
        }
        stCycBndsDescriptor& d = header_.pages[i];
        d.itemBytes = static_cast<uint16_t>(itemBytes);
        d.usedBytes = static_cast<uint16_t>(itemBytes + holeAt);
        d.records = static_cast<uint16_t>(d.usedBytes / NBCycBnds::kSize);
        rc = writePage(i);
        if (rc) return abandon(rc);
        dropPlace(i);
    }
    // Old pages beyond the new count lose their descriptors, and their record numbers are noted as
    // replaced.
    for (unsigned i = newCount; i < oldCount; ++i) {
        if (header_.pages[i].record) replaced_.push_back(header_.pages[i].record);
        header_.pages[i] = stCycBndsDescriptor();
    }
    // The count changes after all new pages are written, and the slots after the header, so a
    // failure while building pages leaves the slots as they were.
    header_.pageCount = static_cast<uint8_t>(newCount);
    rc = Write();
    // A header that reached the file all the same names the new pages: the
    // slots must name them too.
    if (rc && lastStored_ != eStored::kNew) return rc;
    for (const Rebuilt& r : rebuilt) {
        if (r.page < 0)
            slots[r.slot].ClearBoundsLocation();
        else
            slots[r.slot].SetBoundsLocation(static_cast<uint8_t>(r.page), static_cast<int16_t>(r.offset));
    }
    // May still be an error although the slots were updated, when the new header was stored
    // despite the failed write.
    return rc;
}
