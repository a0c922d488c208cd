// Recurring entries whose bounds cannot be read: the entry is refused as
// damaged (208, shown to the user), and opening the database reports the
// damaged general-record file, instead of the series being taken to run from
// the beginning to the end of time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/entries/save_support.h"
#include "tests/scheduling/cyc_support.h"
#include "tests/storage/storage_testutil.h"

namespace {

using namespace savetest;

// Overwrites n bytes of the file at `at` with zero bytes.
void zeroBytes(const std::string& path, int64_t at, size_t n) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good()) << path;
    f.seekp(at);
    const std::string zeros(n, '\0');
    f.write(zeros.data(), std::streamsize(n));
    ASSERT_TRUE(f.good());
}

// Where a general record's 12-byte slot lies in the slot file.
int64_t slotAt(int32_t record) { return 20 + int64_t(record - 1) * 12; }

class DamagedBounds : public SaveFixture {
protected:
    void SetUp() override {
        SaveFixture::SetUp();
        rec = saveNew(eEntrySchedule, "team meeting", [&](NBEntry& e) {
            e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 14, 600);
            e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(60);
            WcSetBit(e.Display()->bits.who.sNames, kCarla, true);
            recur(e, weekly(0x04), un_date_time::Make(1995, 3, 14, 0), un_date_time::Make(1995, 5, 30, 0));
        });
        ASSERT_GT(rec, 0);
        single = saveNew(eEntryNote, "a note");
        ASSERT_GT(single, 0);
        const cyctest::StoredBounds b = cyctest::ReadStoredBounds(db().GetRecordMgr());
        ASSERT_EQ(b.rc, 0);
        ASSERT_EQ(b.header.pageCount, 1);
        page = b.header.pages[0].record;
        ASSERT_GT(page, 0);
    }

    // Reading the series on the workstation that had it loaded: 208, told
    // once, no lock left; an entry that does not recur still reads.
    void seriesIsRefused() {
        const size_t alerts = sink.alerts.size();
        NBEntry e(&db(), entryread::kEdit, 0);
        EXPECT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), cverr::kDamaged208);
        EXPECT_EQ(db().HowLockedEntry(rec), 0);
        ASSERT_EQ(sink.alerts.size(), alerts + 1);
        EXPECT_TRUE(isDamagedText(sink.alerts.back().text)) << sink.alerts.back().text;
        EXPECT_EQ(e.Read(single, entryread::kEdit, eEntryNoLock, 0, 1), 0);
    }
    // A workstation opening the database now is told of the damage.
    void openIsRefused(CVError want = cverr::kDamaged208) {
        db().Close();
        Workstation later;
        const size_t alerts = sink.alerts.size();
        EXPECT_EQ(later.Open(base, "Bruno"), want);
        ASSERT_GT(sink.alerts.size(), alerts);
        EXPECT_TRUE(isDamagedText(sink.alerts[alerts].text)) << sink.alerts[alerts].text;
    }
    // The message the user sees for damaged data, with the code.
    static bool isDamagedText(const std::string& text) {
        return text.rfind("This operation could not be completed because the data in a file has become corrupted.", 0) ==
                   0 &&
               text.find("Error Code: 208") != std::string::npos;
    }
    std::string gfl() const { return base + ".gfl"; }

    int32_t rec = 0, single = 0, page = 0;
};

// The slot of the bounds page zeroed: the page reads as a record without a
// body.
TEST_F(DamagedBounds, APageWhoseSlotIsZeroed) {
    ASSERT_NO_FATAL_FAILURE(zeroBytes(gfl(), slotAt(page), 12));
    seriesIsRefused();
    openIsRefused();
}

// The general-record file cut short: the page's body is no longer there.
TEST_F(DamagedBounds, AGeneralRecordFileCutShort) {
    // Cut inside the page's body, which the page's slot places.
    unsigned char raw[12] = {};
    {
        std::ifstream f(gfl(), std::ios::binary);
        f.seekg(slotAt(page));
        f.read(reinterpret_cast<char*>(raw), sizeof raw);
        ASSERT_TRUE(f.good());
    }
    const stGenRecSlot slot = stGenRecSlot::Decode(raw);
    ASSERT_TRUE(slot.HasBody());
    std::filesystem::resize_file(base + ".gvl", slot.dataPos + 16);
    const size_t alerts = sink.alerts.size();
    NBEntry e(&db(), entryread::kEdit, 0);
    const CVError rc = e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(db().HowLockedEntry(rec), 0);
    EXPECT_GT(sink.alerts.size(), alerts);
    db().Close();
    Workstation later;
    EXPECT_NE(later.Open(base, "Bruno"), 0);
    EXPECT_GT(sink.alerts.size(), alerts + 1);
}

// The slot names an offset past the page's items, or a page that is not
// there.
TEST_F(DamagedBounds, ASlotThatNamesNoItem) {
    for (const auto& [pageNo, offset] : {std::pair<uint8_t, int16_t>{0, 4000}, {7, 0}}) {
        SCOPED_TRACE(int(pageNo));
        NBRecordMgr& store = db().GetRecordMgr();
        storagetest::Bytes body = storagetest::storedBody(store, NBCycTable::kRecNo);
        ASSERT_GE(body.size(), 12u + 26u);
        diskInfo slot;
        std::memcpy(slot.bytes, body.data() + 12, 26);
        const diskInfo kept = slot;
        slot.SetBoundsLocation(pageNo, offset);
        std::memcpy(body.data() + 12, slot.bytes, 26);
        // A new counter: the workstation reads the table again.
        body[0] = uint8_t(body[0] + 1);
        storagetest::putBody(store, NBCycTable::kRecNo, body);
        seriesIsRefused();
        {
            Workstation later;
            const size_t alerts = sink.alerts.size();
            EXPECT_EQ(later.Open(base, "Bruno"), cverr::kDamaged208);
            EXPECT_GT(sink.alerts.size(), alerts);
        }
        std::memcpy(body.data() + 12, kept.bytes, 26);
        body[0] = uint8_t(body[0] + 1);
        storagetest::putBody(store, NBCycTable::kRecNo, body);
        NBEntry e(&db(), entryread::kEdit, 0);
        ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1), 0);
        EXPECT_EQ(un_date_time(e.Fixed()->lowerBound).DatePart(), un_date_time::Make(1995, 3, 14, 0).DatePart());
        EXPECT_EQ(un_date_time(e.Fixed()->upperBound).DatePart(), un_date_time::Make(1995, 5, 30, 0).DatePart());
    }
}

// A table without a body (its slot zeroed) is damaged too, not empty.
TEST_F(DamagedBounds, ATableWithoutABody) {
    ASSERT_NO_FATAL_FAILURE(zeroBytes(gfl(), slotAt(NBCycTable::kRecNo), 12));
    openIsRefused();
}

} // namespace
