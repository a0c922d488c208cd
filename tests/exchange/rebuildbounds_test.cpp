// The bounds and holes of a recurring entry read back during a rebuild from
// the bounds index the first pass kept: a damaged header, page or place
// gives the widest pair and no holes, never bytes from outside the page.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "db/entries/entryform.h"
#include "db/exchange/rebuildentries.h"
#include "db/exchange/rebuildscan.h"
#include "db/scheduling/cycbndspage.h"
#include "db/scheduling/cycslot.h"

namespace {

constexpr uint32_t kPageRecord = 40;

un_date_time day(unsigned y, unsigned m, unsigned d) { return un_date_time::Make(y, m, d, 0); }

// A bounds index of one page: a weekly (Tuesday) schedule entry from
// 1995-03-14 to 1995-06-27 with one hole (the occurrence of 1995-04-11
// deleted: 04-04 to 04-18), and a second entry's item after it.
struct Index {
    stCycBndsHeader header;
    unsigned char page[NBCycBndsPage::kBytes] = {};
    diskInfo slot;
    stEntryFixedInfo fixed{};
    uint32_t mappedRecord = kPageRecord;
    int32_t position = 0; // added to the scratch position
    bool noHeader = false;

    Index() {
        header.pageCount = 1;
        header.pages[0] = {int32_t(kPageRecord), 3, 16, 24};
        NBCycBnds item;
        item.first = day(1995, 3, 14);
        item.second = day(1995, 6, 27);
        item.SetHoleOffset(0);
        item.SetHoleCount(1);
        item.Store(page);
        NBCycBnds other;
        other.first = day(1996, 1, 1);
        other.second = day(1996, 12, 31);
        other.Store(page + 8);
        NBCycBnds hole;
        hole.first = day(1995, 4, 4);
        hole.second = day(1995, 4, 18);
        hole.Store(page + 16);
        slot.SetRule(st_cyc_time::Make(0, 0, 0x04));
        slot.SetTypeAndPriority(0, diskInfo::kNoPriority);
        slot.SetRecordNumber(1);
        slot.SetOccurrence(un_date_time::Make(1995, 3, 14, 600));
        slot.SetBoundsLocation(0, 0);
        fixed.type = int16_t(eEntrySchedule);
        fixed.perType.sched.eventLen = stEventLen::Minutes(60);
    }
    NBCycBnds item() const { return NBCycBnds::Load(page); }
    void setItem(const NBCycBnds& b) { b.Store(page); }

    stRebuildBounds read() {
        NBTempFile scratch;
        int32_t at = -1;
        // Something before the page, so that its position is not 0.
        const unsigned char lead[16] = {};
        EXPECT_EQ(scratch.writeTempRec(lead, sizeof lead, &at), 0);
        EXPECT_EQ(scratch.writeTempRec(page, sizeof page, &at), 0);
        std::vector<unsigned char> head(stCycBndsHeader::kSize);
        header.Encode(head.data());
        if (noHeader) head.clear();
        const std::vector<std::pair<uint32_t, int32_t>> map{{mappedRecord, at + position}};
        stRebuildBoundsSource source;
        source.header = &head;
        source.pageMap = &map;
        source.scratch = &scratch;
        source.weekStart = eWeekStartSunday;
        source.quarterStart = 101;
        return getBndsForRebuild(source, slot, fixed);
    }
};

struct Case {
    const char* name;
    std::function<void(Index&)> damage;
    bool stored;
    un_date_time lower, upper; // lower 0: today
    unsigned holes;
};

TEST(RebuildBounds, TheStoredItemOrTheWidestPair) {
    const un_date_time lastDay = day(2099, 12, 31);
    const Case cases[] = {
        {"sound", [](Index&) {}, true, day(1995, 3, 14), day(1995, 6, 27), 1},
        {"no header found", [](Index& x) { x.noHeader = true; }, false, {}, lastDay, 0},
        {"page beyond the header's count", [](Index& x) { x.slot.SetBoundsLocation(1, 0); }, false, {}, lastDay, 0},
        {"no page", [](Index& x) { x.slot.ClearBoundsLocation(); }, false, {}, lastDay, 0},
        {"page not kept by the scan", [](Index& x) { x.mappedRecord = kPageRecord + 1; }, false, {}, lastDay, 0},
        {"page unreadable", [](Index& x) { x.position = 1 << 20; }, false, {}, lastDay, 0},
        // The place of the pair must lie on an item inside the page.
        {"offset past the page", [](Index& x) { x.slot.SetBoundsLocation(0, 4096); }, false, {}, lastDay, 0},
        {"pair across the page's end", [](Index& x) { x.slot.SetBoundsLocation(0, 4092); }, false, {}, lastDay, 0},
        {"far past the page", [](Index& x) { x.slot.SetBoundsLocation(0, 32000); }, false, {}, lastDay, 0},
        {"negative offset", [](Index& x) { x.slot.SetBoundsLocation(0, -8); }, false, {}, lastDay, 0},
        {"offset among the holes", [](Index& x) { x.slot.SetBoundsLocation(0, 16); }, false, {}, lastDay, 0},
        {"offset inside an item", [](Index& x) { x.slot.SetBoundsLocation(0, 4); }, false, {}, lastDay, 0},
        {"descriptor past the page",
         [](Index& x) { x.header.pages[0].usedBytes = 5000; x.header.pages[0].itemBytes = 4100; }, false, {},
         lastDay, 0},
        // Holes that cannot be trusted are dropped; the bounds stay.
        {"hole count past the page's holes",
         [](Index& x) { NBCycBnds b = x.item(); b.SetHoleCount(5); x.setItem(b); }, true, day(1995, 3, 14),
         day(1995, 6, 27), 0},
        {"hole offset past the page",
         [](Index& x) { NBCycBnds b = x.item(); b.SetHoleOffset(1016); x.setItem(b); }, true, day(1995, 3, 14),
         day(1995, 6, 27), 0},
        {"hole before the lower bound",
         [](Index& x) {
             NBCycBnds h;
             h.first = day(1995, 3, 7);
             h.second = day(1995, 3, 21);
             h.Store(x.page + 16);
         },
         true, day(1995, 3, 14), day(1995, 6, 27), 0},
        {"upper bound past the calendar",
         [](Index& x) { NBCycBnds b = x.item(); b.SetUpper(un_date_time(kNoLaterDate)); x.setItem(b); }, true,
         day(1995, 3, 14), lastDay, 0},
        // A lower bound off the rule starts the entry at its next occurrence.
        {"lower bound not on an occurrence",
         [](Index& x) { NBCycBnds b = x.item(); b.SetLower(day(1995, 3, 15)); x.setItem(b); }, true,
         day(1995, 3, 21), lastDay, 0},
        {"upper bound before the first occurrence",
         [](Index& x) { NBCycBnds b = x.item(); b.SetUpper(day(1995, 3, 10)); x.setItem(b); }, true,
         day(1995, 3, 14), lastDay, 1},
        // A multi-day schedule entry ends its day count after it begins.
        {"multi-day schedule entry",
         [](Index& x) {
             stEventLen days;
             days.bits = uint16_t(3 << 1);
             x.fixed.perType.sched.eventLen = days;
         },
         true, day(1995, 3, 14), day(1995, 3, 17), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Index x;
        c.damage(x);
        const stRebuildBounds got = x.read();
        EXPECT_EQ(got.stored, c.stored);
        ASSERT_EQ(got.bytes.size(), NBCycBnds::kSize * (1 + c.holes));
        const NBCycBnds pair = NBCycBnds::Load(got.bytes.data());
        const uint32_t lower = c.lower.value ? c.lower.DatePart() : CVDate::CurDateTime().DatePart();
        EXPECT_EQ(pair.first.value, lower);
        EXPECT_EQ(pair.second.value, c.upper.DatePart());
        if (c.holes) {
            const NBCycBnds hole = NBCycBnds::Load(got.bytes.data() + 8);
            EXPECT_EQ(hole.first.value, day(1995, 4, 4).value);
            EXPECT_EQ(hole.second.value, day(1995, 4, 18).value);
        }
    }
}

} // namespace
