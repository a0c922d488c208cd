// Note positions: the 8-byte arithmetic against 64-bit numbers, where a
// wanted position lands among the keys of the notes-position index, and
// notes placed after chosen notes in random order against a model list,
// with crowded places spread and every moved note's key and fixed part in
// step.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
#include <vector>

#include "db/entries/notepos.h"
#include "tests/entries/tiebreak_support.h"

namespace {

using namespace notepos;

std::vector<unsigned char> bytesOf(uint64_t v) {
    std::vector<unsigned char> b(8);
    NBSetNotePosition(b.data(), v);
    return b;
}

TEST(NotePositionArithmetic, AgreesWithSixtyFourBitNumbers) {
    std::mt19937_64 rng(117);
    const uint64_t edges[] = {0, 1, 2, 0xFF, 0x100, kMax, kMax + 1, 0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull};
    std::vector<uint64_t> values(std::begin(edges), std::end(edges));
    for (int i = 0; i < 200; ++i) values.push_back(rng());
    for (uint64_t a : values) {
        for (uint64_t b : {values[rng() % values.size()], a, uint64_t(2)}) {
            auto x = bytesOf(a), y = bytesOf(b), out = bytesOf(0);
            EXPECT_EQ(Tb_add(x.data(), y.data(), out.data()), a + b < a ? 1 : 0);
            EXPECT_EQ(NBNotePosition(out.data()), a + b);
            EXPECT_EQ(Tb_subtr(x.data(), y.data(), out.data()), a < b ? -1 : 0);
            EXPECT_EQ(NBNotePosition(out.data()), a - b);
            EXPECT_EQ(Tb_cmp(x.data(), y.data()), a < b ? -1 : a > b ? 1 : 0);
        }
        auto v = bytesOf(a);
        EXPECT_EQ(Tb_shr(v.data()), short(a & 1));
        EXPECT_EQ(NBNotePosition(v.data()), a >> 1);
        v = bytesOf(a);
        EXPECT_EQ(Tb_inc(v.data()), a > ~uint64_t(0) - 2 ? 1 : 0);
        EXPECT_EQ(NBNotePosition(v.data()), a + 2);
        v = bytesOf(a);
        EXPECT_EQ(Tb_dec(v.data()), a < 2 ? 1 : 0);
        EXPECT_EQ(NBNotePosition(v.data()), a - 2);
    }
    for (short n = -1; n <= 64; ++n) {
        auto v = bytesOf(99);
        TbSet(v.data(), n);
        EXPECT_EQ(NBNotePosition(v.data()), n >= 1 && n <= 63 ? uint64_t(1) << n : 0) << n;
    }
}

class NotePositions : public tbtest::PeopleFixture {
protected:
    uint64_t positionOf(int32_t rec) { return NBNotePosition(fixedOf(rec).perType.note.position); }
    // Every key of index 5 names its note once with the position the note
    // keeps; the records in key order.
    std::vector<int32_t> checkedNotes() {
        std::vector<int32_t> recs;
        const auto all = tbtest::items(db(), 5);
        for (size_t i = 0; i < all.size(); ++i) {
            EXPECT_EQ(NBNotePosition(all[i].key.data()), positionOf(all[i].record));
            if (i) {
                EXPECT_LT(NBNotePosition(all[i - 1].key.data()) | kFlag, NBNotePosition(all[i].key.data()));
            }
            recs.push_back(all[i].record);
        }
        return recs;
    }
    // Where a note wanted at `wanted` would go now.
    uint64_t placed(uint64_t wanted) {
        auto idx = NBMakeIndex(db(), 5);
        EXPECT_EQ(idx->LockAndLoadIndex(eIndexWrite), 0);
        auto b = bytesOf(wanted);
        NBNotePlacer placer(db(), *idx);
        EXPECT_EQ(placer.getActualTB8(b.data()), 0);
        idx->LockIndex(eIndexWrite, 0);
        return NBNotePosition(b.data());
    }
};

TEST_F(NotePositions, WhereAWantedPositionLands) {
    const uint64_t far = uint64_t(1) << 43;
    // An empty index: ZERO becomes MAX - 2^43, any other wanted place stays.
    EXPECT_EQ(placed(0), kMax - far);
    EXPECT_EQ(placed(1000), 1000u);
    EXPECT_EQ(placed(1001), 1000u); // the flag bit is no part of a position
    const uint64_t f = uint64_t(1) << 50;
    const int32_t note = addNote(f);
    ASSERT_EQ(positionOf(note), f);
    struct Case {
        uint64_t wanted, lands;
    } cases[] = {
        {0, f - far},                                      // far below: 2^43 below it
        {f - (uint64_t(1) << 30), f - (uint64_t(1) << 23)}, // 2^24 < T <= 2^44
        {f - (uint64_t(1) << 20), f - (uint64_t(1) << 11)}, // 2^12 < T <= 2^24
        {f - 1000, f - 500},                               // near: halfway
        {f - 6, f - 2},                                    // T' = 3 with its flag cleared: 2
        {f - 2, f - 2},                                    // T' = 0: stays
        {f + 100, f + 100},                                // nothing at or after it
        {f, f + 16},                                       // taken, the last note
        {f + 1, f + 16},
    };
    for (const Case& c : cases) EXPECT_EQ(placed(c.wanted), c.lands) << c.wanted;
    // Taken with a next note: halfway between them.
    addNote(f + 1000);
    EXPECT_EQ(placed(f), f + 500);
    // The last note at MAX - 8 goes to MAX at the most.
    addNote(kMax - 8);
    EXPECT_EQ(placed(kMax - 8), kMax);
}

TEST_F(NotePositions, CrowdedPlacesAreSpread) {
    // Notes 2 apart after one note, and one at MAX.
    const uint64_t base = uint64_t(1) << 40;
    std::vector<int32_t> want;
    for (int i = 0; i < 6; ++i) want.push_back(addNote(base + 2 * i));
    for (int i = 0; i < 6; ++i) ASSERT_EQ(positionOf(want[i]), base + 2 * i);
    // Placed on the first: the five after it move up, the new note goes
    // right after the first.
    want.insert(want.begin() + 1, addNote(base));
    EXPECT_EQ(checkedNotes(), want);
    EXPECT_EQ(positionOf(want[0]), base);

    // At the top: notes at MAX - 4, MAX - 2 and MAX; one placed on MAX goes
    // after it, the three moving down.
    std::vector<int32_t> top;
    for (uint64_t p : {kMax - 4, kMax - 2, kMax}) top.push_back(addNote(p));
    top.push_back(addNote(kMax));
    const auto all = checkedNotes();
    EXPECT_EQ(std::vector<int32_t>(all.end() - 4, all.end()), top);
    // Placed on the one before MAX: the run up to MAX cannot move up, so it
    // and the run below it move down.
    const int32_t before = top[1];
    const int32_t inserted = addNote(positionOf(before));
    const auto again = checkedNotes();
    const auto at = std::find(again.begin(), again.end(), before);
    ASSERT_NE(at, again.end());
    EXPECT_EQ(*(at + 1), inserted);
}

TEST_F(NotePositions, NotesPlacedAfterChosenNotesKeepTheirOrder) {
    // Runs of notes, each placed right after the one before it, from a
    // random note (or the top of the list): each halves the room left after
    // it, so long runs crowd and are spread.
    std::mt19937 rng(138);
    std::list<int32_t> model;
    while (model.size() < 600) {
        int32_t chosen = 0;
        if (!model.empty() && rng() % 6) {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            chosen = *it;
        }
        for (unsigned n = 1 + rng() % 80; n > 0 && model.size() < 600; --n) {
            if (!chosen) {
                chosen = addNote(0);
                model.push_front(chosen);
                continue;
            }
            const int32_t rec = addNote(positionOf(chosen));
            model.insert(std::next(std::find(model.begin(), model.end(), chosen)), rec);
            chosen = rec;
        }
    }
    EXPECT_EQ(checkedNotes(), std::vector<int32_t>(model.begin(), model.end()));
}

} // namespace
