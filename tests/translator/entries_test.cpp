// The entry phase over a version 1 and an address-book entry file built by
// hand: the new records field by field, the display parts by the mapping
// tables, text lengths, the three entry sets, the heap header copy, and
// damaged records that mark their entry instead of ending the phase.
#include <gtest/gtest.h>

#include "tests/support/testsupport.h"
#include "tests/translator/oldwriter.h"
#include "translator/xlengine.h"

namespace xltest {
namespace {

using nble::U16;
using nble::U32;

struct Map {
    unsigned to, from, n;
};
// The display mapping shared by both layouts.
const Map kCommon[] = {{0, 0, 14},     {14, 14, 8},    {22, 22, 2},    {24, 24, 32},   {114, 56, 6},
                       {120, 62, 128}, {248, 190, 32}, {338, 222, 6},  {344, 228, 32}, {434, 260, 32},
                       {524, 292, 32}, {614, 324, 32}, {704, 356, 6},  {710, 362, 32}, {800, 394, 6}};

std::vector<Map> Mapping(bool v10, bool people) {
    std::vector<Map> m(std::begin(kCommon), std::end(kCommon));
    if (v10 && !people) m.push_back({806, 400, 1001});
    if (v10 && people) {
        for (Map x : {Map{806, 400, 213}, Map{1044, 613, 100}, Map{1519, 713, 161}, Map{1680, 874, 11},
                      Map{1691, 885, 198}, Map{1889, 1083, 11}, Map{1900, 1094, 37}})
            m.push_back(x);
        for (unsigned i = 0; i < 6; ++i) m.push_back({1937 + 47 * i, 1131 + 45 * i, 45});
    }
    if (!v10 && !people) m.push_back({806, 400, 1401});
    if (!v10 && people) {
        m.push_back({806, 400, 1131});
        for (unsigned i = 0; i < 6; ++i) m.push_back({1937 + 47 * i, 1531 + 45 * i, 45});
    }
    m.push_back({2219, v10 ? 1401u : 1801u, 1528});
    return m;
}

class EntryPhase : public ::testing::Test {
protected:
    std::string oldBase() const { return dir.file("old"); }
    std::string newBase() const { return dir.file("new"); }

    // Writes the old entry files of the records and runs the entry phase.
    CVError run(bool v10, std::vector<OldEntry>& entries) {
        HeapWriter heap;
        std::vector<Bytes> recs;
        for (OldEntry& e : entries) recs.push_back(EntryRecord(e, v10 ? kV10Entry : 128, heap));
        WriteFile(oldBase() + ".efl", FixedFile(3, uint16_t(v10 ? kV10Entry : 128), recs));
        WriteFile(oldBase() + ".evl", heap.bytes());
        if (v10)
            engine = std::make_unique<xlate::CVTranslateV10>(oldBase(), newBase(), nullptr);
        else
            engine = std::make_unique<xlate::CVTranslateCVAB>(oldBase(), newBase(), nullptr);
        EXPECT_EQ(engine->allocateBuffer(), 0);
        const CVError rc = engine->translateEntries();
        efl = ReadFile(newBase() + ".efl");
        evl = ReadFile(newBase() + ".evl");
        return rc;
    }
    Bytes record(uint32_t n) const {
        if (efl.size() < 20 + n * 128) return {};
        return Bytes(efl.begin() + 20 + (n - 1) * 128, efl.begin() + 20 + n * 128);
    }
    Bytes display(const Bytes& rec) const {
        Bytes stored = HeapRecord(evl, U32(rec.data() + 92), U16(rec.data() + 90));
        if (stored.size() == 3747) return stored;
        Bytes out(3747);
        uint16_t n = 0;
        if (Decompress_buffer(stored.data(), out.data(), uint16_t(stored.size()), 3747, &n) || n != 3747) return {};
        return out;
    }

    cvtest::TempDir dir;
    std::unique_ptr<xlate::CVTranslateEngine> engine;
    Bytes efl, evl;
};

TEST_F(EntryPhase, RecordsAndDisplayPartsByTheMappingTables) {
    for (bool v10 : {true, false}) {
        SCOPED_TRACE(v10 ? "version 1" : "address book");
        const unsigned size = v10 ? kV10Display : kCVABDisplay;
        std::vector<OldEntry> es(5);
        es[0].display = DisplayPart(size, 1, 1); // a schedule entry, with an alarm
        es[0].alarm = (3u << 11) | 600;
        es[1].type = 3; // people, display part coded at the part level, heap-coded and scrambled
        es[1].display = DisplayPart(size, 999, 2); // a damaged header's record number
        es[1].displayCoded = true;
        es[1].heapEnciphered = true;
        es[1].owner = uint16_t(2046 * 32 + 3);
        es[2].status = 2;                            // deleted, written as read
        es[3].createdHigh = 15;                      // no creation year
        es[4].type = 3;
        es[4].display = DisplayPart(size, 5, 3);
        es[4].heapCoded = true;
        es[4].text = TextPart("0123456789");
        es[4].textLen = 5; // shorter than the text: raised to 11
        // People entry 2 is marked and keeps a phone number as text; entry 5 neither.
        const unsigned marked = v10 ? 1083 : 1483, phones = v10 ? 1131 : 1531;
        es[1].display[marked] = 1;
        for (unsigned i = 0; i < 6; ++i) es[1].display[phones + 45 * i + 44] = i == 2;
        for (unsigned i = 0; i < 6; ++i) es[4].display[phones + 45 * i + 44] = 0;
        es[4].display[marked] = 0;
        ASSERT_EQ(run(v10, es), 0);

        ASSERT_EQ(efl.size(), 20u + 5 * 128);
        EXPECT_EQ(U16(efl.data() + 2), 128) << "record length";
        EXPECT_EQ(U32(efl.data() + 8), 4u) << "live count carried over";
        for (uint32_t n = 1; n <= 5; ++n) {
            SCOPED_TRACE(n);
            const Bytes r = record(n);
            if (n == 3) {
                EXPECT_EQ(U16(r.data()), 2);
                continue;
            }
            if (n == 4) {
                EXPECT_EQ(U16(r.data()), 0x0820);
                continue;
            }
            EXPECT_EQ(U16(r.data()), 261);
            // Word lists at 112 and 120; the attachments reference zero.
            const unsigned w = 112;
            EXPECT_EQ(U32(r.data() + w), 0x33334444u);
            EXPECT_EQ(U32(r.data() + w + 8), 0x77778888u);
            if (v10) {
                for (unsigned i = 104; i < 112; ++i) EXPECT_EQ(r[i], 0) << i;
            }
            const bool people = es[n - 1].type == 3;
            EXPECT_EQ(U32(r.data() + 68), people && v10 ? 8u : 77u);
            const Bytes d = display(r);
            ASSERT_EQ(d.size(), 3747u);
            const Bytes& o = es[n - 1].display;
            Bytes expect(3747, 0);
            for (const Map& m : Mapping(v10, people)) std::memcpy(expect.data() + m.to, o.data() + m.from, m.n);
            for (unsigned i = 0; i < 3747; ++i) ASSERT_EQ(d[i], expect[i]) << "display offset " << i;
        }
        EXPECT_EQ(U16(record(2).data() + 52), 35) << "owner 2046 becomes 1, flags kept";
        EXPECT_EQ(U16(record(5).data() + 44), 11) << "text length + 1 raised";
        const Bytes t = HeapRecord(evl, U32(record(5).data() + 100), U16(record(5).data() + 98));
        EXPECT_EQ(t, es[4].text);
        // The sets: alarm on 1; entry 2 (its own number, not the part's 999).
        EXPECT_TRUE(engine->AlarmSet().GetSectionPtr(0)[0] & 0x02);
        EXPECT_FALSE(engine->AlarmSet().GetSectionPtr(0)[0] & 0x20);
        EXPECT_TRUE(engine->TextPhoneSet().GetSectionPtr(0)[0] & 0x04);
        EXPECT_FALSE(engine->TextPhoneSet().GetSectionPtr(0)[0] & 0x20);
        EXPECT_FALSE(engine->TextPhoneSet().GetSectionPtr(0)[999 / 8] & (1 << (999 % 8)));
        EXPECT_TRUE(engine->MarkedPeopleSet().GetSectionPtr(0)[0] & 0x04);
        EXPECT_FALSE(engine->MarkedPeopleSet().GetSectionPtr(0)[0] & 0x20);
        // The heap header: kind and used bytes kept, free lists emptied.
        ASSERT_GE(evl.size(), 1296u);
        EXPECT_EQ(U16(evl.data()), 7);
        EXPECT_EQ(U32(evl.data() + 2), 0u);
        for (unsigned i = 10; i < 1290; ++i) ASSERT_EQ(evl[i], 0) << i;
    }
}

TEST_F(EntryPhase, DamagedPartsMarkTheirEntryAndThePhaseGoesOn) {
    struct Case {
        const char* what;
        std::function<void(OldEntry&)> damage;
    } cases[] = {
        {"text longer than its length field", [](OldEntry& e) { e.text = TextPart("0123456789"); e.textLen = 20; }},
        {"text without its zero", [](OldEntry& e) { e.text = Bytes(40, 'x'); e.textLen = 3; }},
        {"display part that does not expand", [](OldEntry& e) { e.display.resize(100); }},
        {"display part stored longer than the buffer holds", [](OldEntry& e) { e.display.resize(3000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<OldEntry> es(2);
        for (OldEntry& e : es) e.display = DisplayPart(kV10Display, 1, 4);
        c.damage(es[0]);
        ASSERT_EQ(run(true, es), 0);
        EXPECT_EQ(U16(record(1).data()), 0x0820);
        EXPECT_EQ(U16(record(2).data()), 261);
    }
}

// Block headers whose stored length or position runs off the file or past the
// buffer: the entry is marked, never a read past the buffer.
TEST_F(EntryPhase, BrokenBlockHeaders) {
    for (uint32_t bad : {0u, 5u, 0x7FFFFFF0u}) {
        std::vector<OldEntry> es(1);
        es[0].display = DisplayPart(kV10Display, 1, 5);
        HeapWriter heap;
        Bytes r = EntryRecord(es[0], kV10Entry, heap);
        nble::Put32(r.data() + 92, bad);
        WriteFile(oldBase() + ".efl", FixedFile(3, kV10Entry, {r}));
        Bytes h = heap.bytes();
        nble::Put16(h.data() + kOldHeapHeader, 0xFFFF); // the stored length too
        WriteFile(oldBase() + ".evl", h);
        xlate::CVTranslateV10 e(oldBase(), newBase(), nullptr);
        ASSERT_EQ(e.allocateBuffer(), 0);
        ASSERT_EQ(e.translateEntries(), 0);
        EXPECT_EQ(U16(ReadFile(newBase() + ".efl").data() + 20), 0x0820) << bad;
    }
}

TEST_F(EntryPhase, ShortFiles) {
    std::vector<OldEntry> es(2);
    HeapWriter heap;
    Bytes f = FixedFile(3, kV10Entry, {EntryRecord(es[0], kV10Entry, heap), EntryRecord(es[1], kV10Entry, heap)});
    struct {
        size_t keep;
        CVError rc;
    } cases[] = {{10, 107}, {20 + 120 + 50, 107}, {20 + 120, 0}};
    for (auto c : cases) {
        WriteFile(oldBase() + ".efl", Bytes(f.begin(), f.begin() + long(c.keep)));
        WriteFile(oldBase() + ".evl", heap.bytes());
        xlate::CVTranslateV10 e(oldBase(), newBase(), nullptr);
        ASSERT_EQ(e.allocateBuffer(), 0);
        EXPECT_EQ(e.translateEntries(), c.rc) << c.keep;
    }
    // A heap file shorter than its header.
    WriteFile(oldBase() + ".efl", f);
    WriteFile(oldBase() + ".evl", Bytes(100, 0));
    xlate::CVTranslateV10 e(oldBase(), newBase(), nullptr);
    ASSERT_EQ(e.allocateBuffer(), 0);
    EXPECT_EQ(e.translateEntries(), 107);
}

} // namespace
} // namespace xltest
