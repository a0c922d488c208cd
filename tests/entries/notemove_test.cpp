// Moving a note in the notes list: to the top, below the last note the view
// shows, next to another note; a record that is not a note, as the note or
// as the target, is refused and nothing moves.
#include <gtest/gtest.h>

#include <vector>

#include "db/views/access.h"
#include "tests/entries/save_support.h"

namespace {

using namespace savetest;

class MovingNotes : public SaveFixture {
protected:
    void SetUp() override {
        SaveFixture::SetUp();
        for (const char* text : {"a", "b", "c", "d"}) notes.push_back(saveNew(eEntryNote, text));
        for (int32_t r : notes) ASSERT_GT(r, 0);
        // A new note goes to the top: the list is in the order of its notes.
        notes = order();
        ASSERT_EQ(notes.size(), 4u);
    }
    // The notes in the order of the notes-position index.
    std::vector<int32_t> order() {
        std::vector<int32_t> out;
        for (const auto& item : indexItems(db(), 5)) out.push_back(item.second);
        return out;
    }
    std::vector<int32_t> notes;
};

TEST_F(MovingNotes, ToTheTopTheBottomAndNextToAnother) {
    const int32_t a = notes[0], b = notes[1], c = notes[2], d = notes[3];
    ASSERT_EQ(db().PositionNote(c, 0, nullptr), 0);
    EXPECT_EQ(order(), (std::vector<int32_t>{c, a, b, d}));
    // The bottom is below the last note the view shows.
    NBAccessMgr view(&db());
    ASSERT_EQ(view.Status(), 0);
    for (int32_t r : {a, b, c}) ASSERT_EQ(view.SetMember(r, 1), 0);
    ASSERT_EQ(db().PositionNote(c, -1, &view), 0);
    const std::vector<int32_t> now = order();
    EXPECT_LT(std::find(now.begin(), now.end(), b), std::find(now.begin(), now.end(), c));
    // Next to another note: its place is taken, so the note lands between
    // it and the next one.
    ASSERT_EQ(db().PositionNote(d, a, nullptr), 0);
    const std::vector<int32_t> after = order();
    const auto at = std::find(after.begin(), after.end(), a);
    ASSERT_NE(at + 1, after.end());
    EXPECT_EQ(*(at + 1), d);
    // A view that shows no note: the top.
    NBAccessMgr empty(&db());
    ASSERT_EQ(db().PositionNote(b, -1, &empty), 0);
    EXPECT_EQ(order().front(), b);
    EXPECT_TRUE(indexesAgree(db()));
}

TEST_F(MovingNotes, OnlyNotesMoveAndOnlyNextToNotes) {
    const int32_t task = saveNew(eEntryTask, "task", [](NBEntry& e) {
        e.Fixed()->flags = uint8_t(e.Fixed()->flags | entryflag::kDone);
        e.Fixed()->perType.task.completion = un_date_time::Make(1995, 3, 9, 1442);
    });
    const int32_t person = saveNew(eEntryPeople, "person", [](NBEntry& e) {
        EntrySetText(e.Display()->perType.people.lastName, "Cole");
    });
    ASSERT_GT(task, 0);
    ASSERT_GT(person, 0);
    const auto before = storedEntries(db());
    // A completion date or a tie-breaker is no position.
    EXPECT_EQ(db().PositionNote(notes[0], task, nullptr), cverr::kWrongState);
    EXPECT_EQ(db().PositionNote(notes[0], person, nullptr), cverr::kWrongState);
    EXPECT_EQ(db().PositionNote(task, notes[1], nullptr), cverr::kWrongState);
    EXPECT_NE(db().PositionNote(notes[0], 999, nullptr), 0);
    EXPECT_NE(db().PositionNote(999, 0, nullptr), 0);
    EXPECT_EQ(order(), notes);
    const auto after = storedEntries(db());
    for (const auto& [rec, e] : before)
        EXPECT_EQ(std::memcmp(&after.at(rec).fixed, &e.fixed, sizeof e.fixed), 0) << rec;
    for (int32_t r : notes) EXPECT_LT(db().GetEntryRecMgr().HowLockedRec(r), 2);
    EXPECT_TRUE(indexesAgree(db()));
}

} // namespace
