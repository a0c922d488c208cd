// Integrity checks of an entry's parts: each rule broken alone gives its own
// number; members above 255, negative types and negative slots are judged
// as what they are.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include "db/entries/entrycheck.h"

namespace {

// The record number that valid entries carry and that the checks are asked about. The tests start
// from a record that passes, break one thing, and expect the number of the rule concerned, with 0
// for a pass; a neighbour such as kRec + 1 stands for a part found under the wrong record.
constexpr int32_t kRec = 7;
const un_date_time kDay = un_date_time::Make(1994, 6, 15, 600);
const st_cyc_time kWeekly = st_cyc_time::Make(0, 0, 0x2A);

// Builds an entry that passes without a table, so the number a case gets can come only from its
// own change. A new rule in the checker needs a passing value here too, or the cases would report
// that rule instead of theirs.
stEntryFixedInfo validEntry(int16_t type) {
    stEntryFixedInfo f;
    f.Clear();
    f.status = entryform::kStatusLive;
    f.recNum = kRec;
    f.version = entryform::kVersion;
    f.type = type;
    f.startDateTime = kDay;
    f.alarmDateTime = un_date_time(un_date_time::kNoTime);
    f.createdDateTime = kDay;
    f.modifiedDateTime = kDay;
    // For an entry that does not recur, -1 is the value that passes; both 0 and -2 are refused
    // with 324.
    f.cycSlot = -1;
    // The length counts the closing NUL, so 1 is an empty text and 0 is not a possible length.
    f.textLength = 1;
    f.reserved46 = entryform::kNewReserved46;
    f.reserved48 = entryform::kNewReserved48;
    f.access = entryaccess::kNewEntry;
    // The owner comes after the access word, because the assignment above writes the whole word
    // and would clear an owner set earlier.
    f.SetOwner(2);
    f.cycRule = st_cyc_time::Make(entryform::kOneTimeRule, 0, 0);
    f.displayRef.dataLength = entryform::kDisplayBytes;
    // A display part has to be stored, so this length may not be 0, and it may not exceed the
    // part's 3,747 bytes; 40 is simply a value in between.
    f.displayRef.storedLength = 40;
    f.displayRef.position = 1306;
    if (type == eEntryTask) {
        // 255 passes although the range otherwise ends at 100 and 101 is refused with 353, so the
        // rule is not a plain upper limit.
        f.perType.task.priority = 255;
        f.perType.task.workStart = un_date_time(un_date_time::kNoTime);
    }
    return f;
}

// A recurring-entry table of the given slots.
class Table : public CVEntryCheckTable {
public:
    // Gives a pointer into the map, or null for a slot that is not there. Assigning to the same
    // slot later changes the record in place, so the pointer stays good until that slot is erased
    // or the table ends.
    const diskInfo* CheckSlot(short slot) const override {
        auto it = slots.find(slot);
        return it == slots.end() ? nullptr : &it->second;
    }
    std::map<short, diskInfo> slots;
};

// Puts the matching slot into the table and returns the entry that points to it, since the two
// have to agree on slot 3, rule and record number. A second call with the same table overwrites
// slot 3, which is how the later checks get back to a good state.
stEntryFixedInfo recurringEntry(Table& table) {
    stEntryFixedInfo f = validEntry(eEntrySchedule);
    f.isRecurring = 1;
    f.cycSlot = 3;
    f.cycRule = kWeekly;
    f.lowerBound = un_date_time::Make(1994, 1, 1, 0);
    f.upperBound = un_date_time::Make(1995, 1, 1, 1440);
    diskInfo slot;
    slot.SetRule(kWeekly);
    slot.SetOccurrence(kDay);
    slot.SetRecordNumber(kRec);
    table.slots[3] = slot;
    return f;
}

// The change is applied to a fresh valid entry and expected is the checker's answer. The recurring
// test leaves type at 0, because recurringEntry makes a schedule entry whatever the row says.
struct Case {
    const char* what;
    int16_t type;
    std::function<void(stEntryFixedInfo&)> change;
    short expected;
};

TEST(EntryCheckTest, EachBrokenRuleOfTheFixedPartGivesItsNumber) {
    // The year just before the first accepted one, 1753, so the start case sits right at the edge
    // of the range.
    const un_date_time badDate = un_date_time::Make(1752, 12, 31);
    // Limits are tested from both sides: owner 719 passes and 720 fails, and text length 61,378
    // passes and 61,379 fails. The odd values aim at narrow reads: 513 is 2 times 256 plus 1, so a
    // look at the low byte alone would take isRecurring for a proper 1, and -32768 has no positive
    // counterpart in 16 bits.
    const Case cases[] = {
        {"valid schedule", eEntrySchedule, [](stEntryFixedInfo&) {}, 0},
        {"valid task", eEntryTask, [](stEntryFixedInfo&) {}, 0},
        {"valid multiple", eEntryMultiple, [](stEntryFixedInfo&) {}, 0},
        {"other record", eEntrySchedule, [](stEntryFixedInfo& f) { f.recNum = kRec + 1; }, 281},
        {"version", eEntrySchedule, [](stEntryFixedInfo& f) { f.version = 99; }, 281},
        {"type 9", eEntrySchedule, [](stEntryFixedInfo& f) { f.type = 9; }, 284},
        {"negative type", eEntrySchedule, [](stEntryFixedInfo& f) { f.type = -1; }, 284},
        {"most negative type", eEntrySchedule, [](stEntryFixedInfo& f) { f.type = -32768; }, 284},
        {"isRecurring 513", eEntrySchedule, [](stEntryFixedInfo& f) { f.isRecurring = 513; }, 287},
        {"slot but not recurring", eEntrySchedule, [](stEntryFixedInfo& f) { f.cycSlot = 0; }, 324},
        {"negative slot not recurring", eEntrySchedule, [](stEntryFixedInfo& f) { f.cycSlot = -2; }, 324},
        {"lower bound not recurring", eEntrySchedule, [](stEntryFixedInfo& f) { f.lowerBound = kDay; }, 327},
        {"done task undated", eEntryTask, [](stEntryFixedInfo& f) { f.flags |= entryflag::kDone; }, 344},
        {"undone task dated", eEntryTask, [](stEntryFixedInfo& f) { f.perType.task.completion = kDay; }, 348},
        {"priority 101", eEntryTask, [](stEntryFixedInfo& f) { f.perType.task.priority = 101; }, 353},
        {"priority 100", eEntryTask, [](stEntryFixedInfo& f) { f.perType.task.priority = 100; }, 0},
        {"task byte 59", eEntryTask, [](stEntryFixedInfo& f) { f.perType.task.zero = 1; }, 356},
        {"done variant", eEntryTaskVariant, [](stEntryFixedInfo& f) { f.flags |= entryflag::kDone; }, 362},
        {"elapsed note", eEntryNote, [](stEntryFixedInfo& f) { f.flags |= entryflag::kElapsed; }, 364},
        {"urgent task", eEntryTask, [](stEntryFixedInfo& f) { f.flags |= entryflag::kUrgent; }, 369},
        {"urgent message", eEntryMessage, [](stEntryFixedInfo& f) { f.flags |= entryflag::kUrgent; }, 0},
        {"byte 51", eEntrySchedule, [](stEntryFixedInfo& f) { f.reserved51 = 1; }, 373},
        // Members run to 719: their entries are readable.
        {"owner 256", eEntrySchedule, [](stEntryFixedInfo& f) { f.SetOwner(256); }, 0},
        {"owner 719", eEntrySchedule, [](stEntryFixedInfo& f) { f.SetOwner(719); }, 0},
        {"owner 720", eEntrySchedule, [](stEntryFixedInfo& f) { f.SetOwner(720); }, 376},
        {"owner 2047", eEntrySchedule, [](stEntryFixedInfo& f) { f.SetOwner(2047); }, 376},
        {"no text length", eEntrySchedule, [](stEntryFixedInfo& f) { f.textLength = 0; }, 379},
        {"text too long", eEntrySchedule, [](stEntryFixedInfo& f) { f.textLength = 61379; }, 379},
        {"longest text", eEntrySchedule, [](stEntryFixedInfo& f) { f.textLength = 61378; }, 0},
        {"reserved46", eEntrySchedule, [](stEntryFixedInfo& f) { f.reserved46 = 0; }, 382},
        {"reserved48", eEntrySchedule, [](stEntryFixedInfo& f) { f.reserved48 = 0; }, 382},
        {"display not stored", eEntrySchedule, [](stEntryFixedInfo& f) { f.displayRef.storedLength = 0; }, 386},
        {"display too long", eEntrySchedule, [](stEntryFixedInfo& f) { f.displayRef.storedLength = 3748; }, 386},
        {"text part too long", eEntrySchedule, [](stEntryFixedInfo& f) { f.textRef.storedLength = 61975; }, 389},
        {"attachments too long", eEntrySchedule, [](stEntryFixedInfo& f) { f.attachRef.storedLength = 8207; }, 392},
        {"start 1752", eEntrySchedule, [badDate](stEntryFixedInfo& f) { f.startDateTime = badDate; }, 401},
        {"alarm month 13", eEntrySchedule,
         [](stEntryFixedInfo& f) { f.alarmDateTime = un_date_time::Make(1994, 13, 1); }, 401},
        {"created 2100", eEntrySchedule,
         [](stEntryFixedInfo& f) { f.createdDateTime = un_date_time::Make(2100, 1, 1); }, 401},
        {"work start month 0", eEntryTask,
         [](stEntryFixedInfo& f) { f.perType.task.workStart = un_date_time::Make(1994, 0, 1); }, 401},
        {"done task bad completion", eEntryTask,
         [](stEntryFixedInfo& f) {
             // The flag is needed for the case to reach its point. With the flag and a date both
             // present, the rules on done and undone tasks (344 and 348) are satisfied, and what
             // remains wrong is month 15.
             f.flags |= entryflag::kDone;
             f.perType.task.completion = un_date_time::Make(1994, 15, 1);
         },
         401},
    };
    for (const Case& c : cases) {
        stEntryFixedInfo f = validEntry(c.type);
        c.change(f);
        EXPECT_EQ(CheckEntryFixedInfo(f, kRec, nullptr), c.expected) << c.what;
    }
}

TEST(EntryCheckTest, RecurringEntryIsCheckedAgainstItsSlotOnlyWithTheTable) {
    const Case cases[] = {
        {"valid", 0, [](stEntryFixedInfo&) {}, 0},
        {"slot 2519", 0, [](stEntryFixedInfo& f) { f.cycSlot = 2519; }, 298},
        {"slot -1", 0, [](stEntryFixedInfo& f) { f.cycSlot = -1; }, 298},
        {"slot -2", 0, [](stEntryFixedInfo& f) { f.cycSlot = -2; }, 298},
        {"slot not in the table", 0, [](stEntryFixedInfo& f) { f.cycSlot = 4; }, 298},
        {"rule differs", 0, [](stEntryFixedInfo& f) { f.cycRule = st_cyc_time::Make(2, 0, 5); }, 306},
        {"bounds crossed", 0,
         [](stEntryFixedInfo& f) {
             // The upper bound is a proper date, but it lies before the lower bound of 1 January
             // 1994, so the order is what gets refused.
             f.upperBound = un_date_time::Make(1993, 12, 31);
         },
         314},
        {"start not looked at", 0, [](stEntryFixedInfo& f) { f.startDateTime = un_date_time::Make(1700, 1, 1); }, 0},
        {"bad lower bound", 0,
         [](stEntryFixedInfo& f) {
             // The year 1700 still lies before the upper bound, so the bounds are in order and the
             // answer is 401 for the date, not 314.
             f.lowerBound = un_date_time::Make(1700, 1, 1);
         },
         401},
    };
    for (const Case& c : cases) {
        // A table for each row keeps one row's slot from reaching the next. The entry is changed
        // and the table is not, so the two disagree in just one respect.
        Table table;
        stEntryFixedInfo f = recurringEntry(table);
        c.change(f);
        EXPECT_EQ(CheckEntryFixedInfo(f, kRec, &table), c.expected) << c.what;
    }
    // Without the table the slot and its rule are not looked at.
    Table table;
    // Slot and rule are both wrong here, yet the entry passes: with no table there is nothing to
    // compare them with. A 0 from such a call therefore says nothing about the slot.
    stEntryFixedInfo f = recurringEntry(table);
    f.cycSlot = -5;
    f.cycRule = st_cyc_time::Make(3, 0, 1);
    EXPECT_EQ(CheckEntryFixedInfo(f, kRec, nullptr), 0);
    // A slot whose rule kind is no kind.
    f = recurringEntry(table);
    // The entry gets the same rule as the slot, so the comparison behind 306 finds no difference
    // and kind 6 itself is what gets refused.
    diskInfo odd = table.slots[3];
    odd.SetRule(st_cyc_time::Make(6, 0, 0));
    table.slots[3] = odd;
    f.cycRule = odd.Rule();
    EXPECT_EQ(CheckEntryFixedInfo(f, kRec, &table), 302);
    // The slot's occurrence is the date checked.
    f = recurringEntry(table);
    // Slot 3 was refilled by the call above, so the occurrence is the one thing wrong. The entry's
    // own start is still a good date, which shows that the 401 comes from the slot.
    odd = table.slots[3];
    odd.SetOccurrence(un_date_time::Make(2100, 1, 1));
    table.slots[3] = odd;
    EXPECT_EQ(CheckEntryFixedInfo(f, kRec, &table), 401);
}

TEST(EntryCheckTest, PartsMustBeTheEntrysAndHoldItsText) {
    stEntryFixedInfo f = validEntry(eEntryNote);
    auto display = std::make_unique<stEntryDisplayInfo>();
    display->Clear();
    // A part names its entry and its kind in the header. Taking the header from the fixed record
    // makes them agree; a different record number or another kind then gives the same 431.
    display->header = f.PartHeader(ePartDisplay);
    EntrySetText(display->text, "hello");
    // Five characters of "hello" and the NUL.
    f.textLength = 6;
    EXPECT_EQ(CheckEntryDisplayInfo(*display, f, kRec), 0);
    EXPECT_EQ(CheckEntryDisplayInfo(*display, f, kRec + 1), 431);
    display->header.kind = ePartFullText;
    EXPECT_EQ(CheckEntryDisplayInfo(*display, f, kRec), 431);
    display->header.kind = ePartDisplay;
    // A text of 1,000 characters whose copy was cut to 999.
    f.textLength = 1001;
    std::memset(display->text, 'a', 999);
    display->text[999] = 0;
    EXPECT_EQ(CheckEntryDisplayInfo(*display, f, kRec), 435);
    // A longer text is checked in its own part, not in the copy.
    f.textLength = 1025;
    EXPECT_EQ(CheckEntryDisplayInfo(*display, f, kRec), 0);

    auto text = std::make_unique<stEntryFullTextInfo>();
    std::memset(text.get(), 0, sizeof *text);
    text->header = f.PartHeader(ePartFullText);
    // The buffer was zeroed, so the NUL follows the 1,024 characters directly and the measured
    // length is 1,025, equal to the entry's. Raising the entry's length by one is then enough for
    // 468.
    std::memset(text->text, 'b', 1024);
    EXPECT_EQ(CheckEntryFullText(*text, f, kRec), 0);
    f.textLength = 1026;
    EXPECT_EQ(CheckEntryFullText(*text, f, kRec), 468);
    // A text without its NUL anywhere in the part is measured to the part's end.
    std::memset(text->text, 'c', sizeof text->text);
    EXPECT_EQ(CheckEntryFullText(*text, f, kRec), 468);
    text->header.kind = ePartDisplay;
    // The length is still wrong from the step before, yet the answer is 464: the header is judged
    // ahead of the text.
    EXPECT_EQ(CheckEntryFullText(*text, f, kRec), 464);

    auto attachments = std::make_unique<stEntryAttachmentInfo>();
    attachments->header = f.PartHeader(ePartAttachments);
    // This check takes no fixed record, so the header is compared with the record number alone.
    EXPECT_EQ(CheckEntryAttachments(*attachments, kRec), 0);
    EXPECT_EQ(CheckEntryAttachments(*attachments, kRec - 1), 497);
}

} // namespace
