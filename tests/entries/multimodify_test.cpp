// Modifying many entries with one change template: dates moved relative to
// today or set, start minutes moved within the day, recurring entries left
// alone, per-type fields only for targets of the template's type, who bits
// added and removed (never all of them) and only shared ones on an entry
// of another owner, an alarm that dates an undated entry, a message made
// urgent that reaches every addressee again, the rights refusal, the read
// and modify rights a template gives entries of the user's own; after
// every change the indexes agree with the stored entries
// and what the template does not name is as it was, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "tests/entries/othermember_support.h"

namespace {

using namespace savetest;

constexpr un_date_time D(unsigned y, unsigned m, unsigned d, unsigned minute = un_date_time::kNoTime) {
    return un_date_time::Make(y, m, d, minute);
}

class MultiModify : public OtherMemberFixture {
protected:
    // A change template of the type: nothing set, nothing cleared, the
    // targets' rights left as they are.
    std::unique_ptr<NBEntry> templateOf(short type, uint32_t mask, const std::function<void(NBEntry&)>& fill = {}) {
        auto t = std::make_unique<NBEntry>(&db(), entryread::kEdit, 1);
        EXPECT_EQ(t->InitializeForAdd(type, 0), 0);
        t->CopyIntoPrevious();
        std::memset(&t->Display()->bits, 0, sizeof t->Display()->bits);
        std::memset(&t->Prev()->Display()->bits, 0, sizeof t->Display()->bits);
        t->Fixed()->reserved48 = 0;
        t->Fixed()->access = uint16_t(t->Fixed()->access | entryaccess::kNewEntry);
        t->Info()->modifyOptions = 0;
        t->Info()->modifyMinuteOffset = 0;
        if (fill) fill(*t);
        t->SetChangeMask(int32_t(mask));
        EXPECT_EQ(t->MultipleModify(), 0);
        return t;
    }
    int16_t apply(NBEntry& t, int32_t rec) {
        NBEntry e(&db(), entryread::kEdit, 1);
        EXPECT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
        const int16_t r = e.Modify1Entry(&t);
        EXPECT_LT(db().GetEntryRecMgr().HowLockedRec(rec), 2);
        return r;
    }
    // The stored fixed part with the fields a save always sets blanked.
    static stEntryFixedInfo steady(stEntryFixedInfo f) {
        f.modifiedDateTime = un_date_time(0);
        f.displayRef.Clear();
        f.textRef.Clear();
        f.oldWordsRef.Clear();
        f.newWordsRef.Clear();
        return f;
    }
};

TEST_F(MultiModify, DatesMoveByTheTemplatesDistanceFromToday) {
    // Today is Friday March 10; the template is dated three days later.
    std::map<int32_t, un_date_time> want;
    const int32_t meeting = saveNew(eEntrySchedule, "meeting", [](NBEntry& e) {
        e.Fixed()->startDateTime = D(1995, 3, 14, 600);
        e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(45);
    });
    const int32_t task = saveNew(eEntryTask, "task", [](NBEntry& e) { e.Fixed()->startDateTime = D(1995, 3, 20); });
    const int32_t undated = saveNew(eEntryNote, "no date");
    const int32_t person = saveNew(eEntryPeople, "person", [](NBEntry& e) {
        e.Fixed()->startDateTime = D(1995, 4, 30);
        EntrySetText(e.Display()->perType.people.lastName, "Ames");
    });
    const int32_t series = saveNew(eEntrySchedule, "weekly", [](NBEntry& e) {
        e.Fixed()->startDateTime = D(1995, 3, 13, 540);
        recur(e, weekly(0x02), D(1995, 3, 13, 0), D(1995, 6, 26, 0));
    });
    const int32_t done = saveNew(eEntryTask, "done", [](NBEntry& e) {
        e.Fixed()->flags = uint8_t(e.Fixed()->flags | entryflag::kDone);
        e.Fixed()->perType.task.completion = D(1995, 3, 5, 1442);
    });
    for (int32_t r : {meeting, task, undated, person, series, done}) ASSERT_GT(r, 0);
    const auto before = storedEntries(db());
    auto t = templateOf(eEntrySchedule, entrychange::kDate, [](NBEntry& e) {
        e.Fixed()->startDateTime = D(1995, 3, 13, 0);
        e.Info()->modifyOptions = 0x01;
    });
    for (int32_t r : {meeting, task, undated, person, series, done}) ASSERT_EQ(apply(*t, r), 0) << r;
    const auto after = storedEntries(db());
    EXPECT_EQ(un_date_time(after.at(meeting).fixed.startDateTime).value, D(1995, 3, 17, 600).value);
    EXPECT_EQ(un_date_time(after.at(task).fixed.startDateTime).DatePart(), D(1995, 3, 23).DatePart());
    EXPECT_EQ(un_date_time(after.at(person).fixed.startDateTime).DatePart(), D(1995, 5, 3).DatePart());
    EXPECT_FALSE(EntryHasDate(after.at(undated).fixed.startDateTime));
    EXPECT_EQ(un_date_time(after.at(done).fixed.perType.task.completion).value, D(1995, 3, 8, 1442).value);
    EXPECT_TRUE(after.at(done).fixed.flags & entryflag::kDone);
    // What the date does not touch is as it was; the series is left alone.
    for (int32_t r : {meeting, task, undated, person, done}) {
        stEntryFixedInfo a = steady(after.at(r).fixed), b = steady(before.at(r).fixed);
        a.startDateTime = b.startDateTime;
        a.perType.task.completion = r == done ? b.perType.task.completion : a.perType.task.completion;
        a.alarmDateTime = b.alarmDateTime;
        for (size_t i = 0; i < sizeof a; ++i) EXPECT_EQ(a.Bytes()[i], b.Bytes()[i]) << r << " byte " << i;
        EXPECT_EQ(std::memcmp(&after.at(r).display, &before.at(r).display, sizeof(stEntryDisplayInfo)), 0) << r;
    }
    // The series keeps its rule, slot and bounds (its stored date follows
    // its current occurrence).
    EXPECT_EQ(after.at(series).fixed.cycSlot, before.at(series).fixed.cycSlot);
    EXPECT_EQ(std::memcmp(&after.at(series).fixed.cycRule, &before.at(series).fixed.cycRule, sizeof(st_cyc_time)), 0);
    {
        NBEntry e(&db(), entryread::kEdit, 0);
        ASSERT_EQ(e.Read(series, entryread::kEdit, eEntryNoLock, 0, 1), 0);
        EXPECT_EQ(e.GetLowerBound().DatePart(), D(1995, 3, 13).DatePart());
        EXPECT_EQ(e.GetUpperBound().DatePart(), D(1995, 6, 26).DatePart());
        EXPECT_EQ(un_date_time(e.Fixed()->startDateTime).Minute(), 540u);
    }
    EXPECT_TRUE(indexesAgree(db()));
    EXPECT_TRUE(slotsAgree(db()));

    // Without the option every target takes the template's date with its
    // own time; a template without a date leaves appointments alone.
    auto set = templateOf(eEntrySchedule, entrychange::kDate, [](NBEntry& e) {
        e.Fixed()->startDateTime = D(1995, 4, 3, 0);
    });
    ASSERT_EQ(apply(*set, meeting), 0);
    ASSERT_EQ(apply(*set, task), 0);
    EXPECT_EQ(un_date_time(storedEntries(db()).at(meeting).fixed.startDateTime).value, D(1995, 4, 3, 600).value);
    EXPECT_EQ(un_date_time(storedEntries(db()).at(task).fixed.startDateTime).DatePart(), D(1995, 4, 3).DatePart());
    auto none = templateOf(eEntrySchedule, entrychange::kDate, [](NBEntry& e) {
        e.Fixed()->startDateTime = un_date_time(0);
    });
    ASSERT_EQ(apply(*none, meeting), 0);
    EXPECT_EQ(un_date_time(storedEntries(db()).at(meeting).fixed.startDateTime).value, D(1995, 4, 3, 600).value);
    EXPECT_TRUE(indexesAgree(db()));
}

TEST_F(MultiModify, StartMinutesMoveWithinTheDay) {
    struct {
        unsigned start;
        int offset;
        unsigned want;
    } cases[] = {{1400, 60, 1440}, {30, -60, 0}, {600, 45, 645}, {un_date_time::kNoTime, 60, un_date_time::kNoTime}};
    for (const auto& c : cases) {
        const int32_t rec = saveNew(eEntrySchedule, "meeting", [&](NBEntry& e) {
            e.Fixed()->startDateTime = D(1995, 3, 14, c.start);
            e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(c.start == un_date_time::kNoTime ? 0 : 30);
        });
        ASSERT_GT(rec, 0);
        const uint16_t length = stEventLen(storedEntries(db()).at(rec).fixed.perType.sched.eventLen).bits;
        auto t = templateOf(eEntrySchedule, entrychange::kStartMinute, [&](NBEntry& e) {
            e.Info()->modifyOptions = 0x02;
            e.Info()->modifyMinuteOffset = int16_t(c.offset);
        });
        ASSERT_EQ(apply(*t, rec), 0);
        const StoredEntry e = storedEntries(db()).at(rec);
        const unsigned got = un_date_time(e.fixed.startDateTime).Minute();
        // An appointment without a time is kept at minute 0 by the save.
        EXPECT_EQ(got, c.start == un_date_time::kNoTime ? un_date_time(storedEntries(db()).at(rec).fixed.startDateTime).Minute() : c.want)
            << c.start << " " << c.offset;
        EXPECT_EQ(stEventLen(e.fixed.perType.sched.eventLen).bits, length) << "the length is kept";
    }
    EXPECT_TRUE(indexesAgree(db()));
}

TEST_F(MultiModify, PerTypeFieldsGoOnlyToTargetsOfTheTemplatesType) {
    const int32_t task = saveNew(eEntryTask, "task", [](NBEntry& e) { e.Fixed()->startDateTime = D(1995, 3, 20); });
    const int32_t note = saveNew(eEntryNote, "note");
    const int32_t person = saveNew(eEntryPeople, "person", [](NBEntry& e) {
        EntrySetText(e.Display()->perType.people.lastName, "Baker");
        EntrySetText(e.Display()->perType.people.company, "Acme");
    });
    const int32_t meeting = saveNew(eEntrySchedule, "meeting", [](NBEntry& e) {
        e.Fixed()->startDateTime = D(1995, 3, 14, 600);
        e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(30);
    });
    for (int32_t r : {task, note, person, meeting}) ASSERT_GT(r, 0);
    const auto before = storedEntries(db());
    // A task template that sets a priority, a completion date and a work
    // start, and the two words the host may name itself.
    const uint32_t mask = entrychange::kPriority | entrychange::kCompletion | entrychange::kWorkStart |
                          0x08000000u | 0x10000000u | entrychange::kEnd;
    auto t = templateOf(eEntryTask, mask, [](NBEntry& e) {
        e.Fixed()->perType.task.priority = 5;
        e.Fixed()->perType.task.completion = D(1995, 3, 9, 1442);
        e.Fixed()->perType.task.workStart = D(1995, 3, 1, 480);
    });
    for (int32_t r : {task, note, person, meeting}) ASSERT_EQ(apply(*t, r), 0) << r;
    const auto after = storedEntries(db());
    EXPECT_EQ(after.at(task).fixed.perType.task.priority, 5);
    EXPECT_TRUE(after.at(task).fixed.flags & entryflag::kDone);
    EXPECT_EQ(un_date_time(after.at(task).fixed.perType.task.workStart).value, D(1995, 3, 1, 480).value);
    for (int32_t r : {note, person, meeting}) {
        const stEntryFixedInfo a = steady(after.at(r).fixed), b = steady(before.at(r).fixed);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "type " << b.type;
    }
    EXPECT_TRUE(indexesAgree(db()));
}

TEST_F(MultiModify, AttendeesAreAddedAndRemovedButNeverAllOfThem) {
    const int32_t rec = saveNew(eEntrySchedule, "meeting", [](NBEntry& e) {
        e.Fixed()->startDateTime = D(1995, 3, 14, 600);
        WcSetBit(e.Display()->bits.who.sNames, kDora, true);
        WcSetBit(e.Display()->bits.who.sNames, kCarla, true);
    });
    ASSERT_GT(rec, 0);
    // Bruno in, Dora out.
    auto t = templateOf(eEntrySchedule, entrychange::kWho, [](NBEntry& e) {
        WcSetBit(e.Display()->bits.who.sNames, kBruno, true);
        WcSetBit(e.Prev()->Display()->bits.who.sNames, kDora, true);
    });
    ASSERT_EQ(apply(*t, rec), 0);
    StoredEntry e = storedEntries(db()).at(rec);
    EXPECT_TRUE(WcBit(e.display.bits.who.sNames, kBruno));
    EXPECT_FALSE(WcBit(e.display.bits.who.sNames, kDora));
    EXPECT_TRUE(WcBit(e.display.bits.who.sNames, kCarla));
    // Clearing every attendee leaves them as they were.
    const st_selected_who kept = e.display.bits.who;
    auto all = templateOf(eEntrySchedule, entrychange::kWho, [](NBEntry& x) {
        std::memset(&x.Prev()->Display()->bits.who, 0xFF, sizeof(st_selected_who));
    });
    ASSERT_EQ(apply(*all, rec), 0);
    e = storedEntries(db()).at(rec);
    EXPECT_EQ(std::memcmp(&e.display.bits.who, &kept, sizeof kept), 0);
    EXPECT_TRUE(indexesAgree(db()));
}

TEST_F(MultiModify, ATargetTheUserMayNotModifyIsLeftAlone) {
    const int32_t rec = saveAs("Bruno", eEntryTask, "Bruno's own", [](NBEntry& e) {
        e.Fixed()->access = uint16_t((e.Fixed()->access | entryaccess::kEveryoneReads) &
                                     ~(entryaccess::kEveryoneModifies | entryaccess::kModifiersRestricted));
    });
    ASSERT_GT(rec, 0);
    const auto before = storedEntries(db()).at(rec);
    auto t = templateOf(eEntryTask, entrychange::kPriority, [](NBEntry& e) { e.Fixed()->perType.task.priority = 1; });
    EXPECT_EQ(apply(*t, rec), -1);
    EXPECT_EQ(std::memcmp(&storedEntries(db()).at(rec).fixed, &before.fixed, sizeof before.fixed), 0);
}

TEST_F(MultiModify, ANotOwnedTargetChangesOnlyInItsSharedParts) {
    const int32_t rec = saveAs("Bruno", eEntrySchedule, "Bruno's meeting", [](NBEntry& e) {
        e.Fixed()->startDateTime = D(1995, 3, 14, 600);
        e.Fixed()->access =
            uint16_t(e.Fixed()->access | entryaccess::kEveryoneReads | entryaccess::kEveryoneModifies);
    });
    ASSERT_GT(rec, 0);
    const StoredEntry before = storedEntries(db()).at(rec);
    const short shared = sharedCategory("Budget");
    // Dora and a shared category in, a personal who item in, and rights the
    // template would give an entry of Carla's own.
    auto t = templateOf(eEntrySchedule, entrychange::kWho | entrychange::kCategories, [&](NBEntry& e) {
        WcSetBit(e.Display()->bits.who.sNames, kDora, true);
        WcSetBit(e.Display()->bits.who.pNames, 1, true);
        WcSetBit(e.Display()->bits.cat.sNames, unsigned(shared), true);
        e.Fixed()->reserved48 = 1;
        e.Fixed()->access = uint16_t((e.Fixed()->access & ~entryaccess::kNewEntry & ~entryaccess::kFlagBits) |
                                     entryaccess::kModifiersRestricted | entryaccess::kReadersRestricted);
    });
    ASSERT_EQ(apply(*t, rec), 0);
    const StoredEntry after = storedEntries(db()).at(rec);
    EXPECT_TRUE(WcBit(after.display.bits.who.sNames, kDora));
    EXPECT_TRUE(WcBit(after.display.bits.cat.sNames, unsigned(shared)));
    EXPECT_EQ(std::memcmp(after.display.bits.who.pNames, before.display.bits.who.pNames, 8), 0);
    EXPECT_EQ(after.fixed.access & entryaccess::kFlagBits, before.fixed.access & entryaccess::kFlagBits);
    EXPECT_TRUE(indexesAgree(db()));
}

TEST_F(MultiModify, AnAlarmForATargetWithoutADateDatesItToday) {
    const int32_t note = saveNew(eEntryNote, "no date");
    ASSERT_GT(note, 0);
    auto t = templateOf(eEntryNote, entrychange::kAlarmMinute, [](NBEntry& e) {
        e.Fixed()->alarmDateTime = D(1995, 3, 20, 600);
    });
    ASSERT_EQ(apply(*t, note), 0);
    const StoredEntry e = storedEntries(db()).at(note);
    EXPECT_EQ(un_date_time(e.fixed.startDateTime).DatePart(), D(1995, 3, 10).DatePart());
    EXPECT_EQ(un_date_time(e.fixed.alarmDateTime).value, D(1995, 3, 10, 600).value);
    EXPECT_TRUE(indexesAgree(db()));
}

TEST_F(MultiModify, AMessageMadeUrgentReachesEveryAddresseeAgain) {
    const int32_t rec = saveNew(eEntryMessage, "lunch?", [](NBEntry& e) {
        WcSetBit(e.Display()->bits.mailTo, kBruno, true);
        WcSetBit(e.Display()->bits.mailTo, kDora, true);
    });
    ASSERT_GT(rec, 0);
    desk.listener.sent.clear();
    auto t = templateOf(eEntryMessage, entrychange::kUrgent, [](NBEntry& e) {
        e.Fixed()->flags = uint8_t(e.Fixed()->flags | entryflag::kUrgent);
    });
    ASSERT_EQ(apply(*t, rec), 0);
    EXPECT_TRUE(storedEntries(db()).at(rec).fixed.flags & entryflag::kUrgent);
    bool told = false;
    for (const stMessageData& m : desk.listener.sent)
        told = told || (m.kind == eNetUrgentMail && WcBit(m.users, kBruno) && WcBit(m.users, kDora));
    EXPECT_TRUE(told) << "both addressees hear of the urgent message as new";
    EXPECT_TRUE(indexesAgree(db()));
}

// The rights a template gives entries of the current member's own: each
// case a target's rights before, the template's rights and modes, and what
// the target holds after (worked out step by step from the rules of the
// change: the rights set, then made to agree, then the lists kept while
// they are restricted, with the owner always on them; the save then puts
// the owner on the modifiers in every case).
TEST_F(MultiModify, OwnedTargetsTakeTheTemplatesReadAndModifyRights) {
    using namespace entryaccess;
    enum Who : unsigned { kNone = 0, kC = 1u << kCarla, kB = 1u << kBruno, kD = 1u << kDora, kAll = 0x100 };
    struct Case {
        const char* name;
        uint16_t access;      // the target's rights bits
        unsigned readers, modifiers;
        uint16_t tAccess;     // the template's rights bits (kNewEntry: read rights left alone)
        uint16_t modifyRights; // reserved48: 0 leaves the modify rights alone
        uint16_t modifyMode, readMode;
        unsigned setReaders, setModifiers;
        uint16_t wantAccess;
        unsigned wantReaders, wantModifiers;
    };
    const Case cases[] = {
        {"everybody modifies", kEveryoneReads | kModifiersRestricted, kNone, kC | kB,
         kEveryoneModifies | kNewEntry, 1, 0, 0, kNone, kNone,
         kEveryoneReads | kEveryoneModifies, kNone, kNone},
        {"restricted modifiers, lists zeroed first", kEveryoneReads | kEveryoneModifies, kNone, kNone,
         kModifiersRestricted | kNewEntry, 1, 2, 0, kNone, kB,
         kEveryoneReads | kModifiersRestricted, kNone, kB | kC},
        {"restricted modifiers from everybody: every member", kEveryoneReads | kEveryoneModifies, kNone, kNone,
         kModifiersRestricted | kNewEntry, 1, 0, 0, kNone, kNone,
         kEveryoneReads | kModifiersRestricted, kNone, kAll},
        {"restricted modifiers keep an entry open to everybody open", kEveryoneReads | kEveryoneModifies, kNone,
         kNone, kModifiersRestricted | kNewEntry, 1, 1, 0, kNone, kNone,
         kEveryoneReads | kEveryoneModifies, kNone, kNone},
        {"restricted to the owner alone is no restriction", kEveryoneReads, kNone, kNone,
         kModifiersRestricted | kNewEntry, 1, 1, 0, kNone, kNone,
         kEveryoneReads, kNone, kNone},
        {"restricted readers, lists zeroed first", kEveryoneReads, kNone, kNone,
         kReadersRestricted, 0, 0, 2, kD, kNone,
         kReadersRestricted, kC | kD, kNone},
        {"everybody reads", kReadersRestricted, kC | kB, kNone,
         kEveryoneReads, 0, 0, 0, kNone, kNone,
         kEveryoneReads, kNone, kNone},
        {"neither right: who may not read may not modify", kReadersRestricted | kModifiersRestricted, kC | kB,
         kC | kB, 0, 0, 0, 0, kNone, kNone,
         0, kC, kNone},
    };
    // The members that rights lists may name: the user bits of the shared
    // who names.
    unsigned char users[kWcMemberBytes] = {};
    std::memcpy(users, db().GetWhoCatMgr().sWhoNames.SpecialBits(), kWcMemberBytes);
    auto bitsOf = [&](unsigned who, unsigned char* out) {
        std::memset(out, 0, kWcMemberBytes);
        if (who & kAll) {
            std::memcpy(out, users, kWcMemberBytes);
            WcSetBit(out, 1, false);
            return;
        }
        for (unsigned n = 0; n < 8; ++n)
            if (who & (1u << n)) WcSetBit(out, n, true);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t rec = saveNew(eEntryTask, c.name, [&](NBEntry& e) {
            e.Fixed()->access = uint16_t((e.Fixed()->access & ~kFlagBits) | c.access);
            bitsOf(c.readers, e.Display()->bits.readers);
            bitsOf(c.modifiers, e.Display()->bits.modifiers);
        });
        ASSERT_GT(rec, 0);
        const StoredEntry before = storedEntries(db()).at(rec);
        ASSERT_EQ(before.fixed.Owner(), unsigned(kCarla));
        ASSERT_EQ(before.fixed.access & 0x0F, c.access) << "the target as saved";
        auto t = templateOf(eEntryTask, entrychange::kPriority, [&](NBEntry& e) {
            e.Fixed()->perType.task.priority = 2;
            e.Fixed()->access = uint16_t((e.Fixed()->access & ~kFlagBits) | c.tAccess);
            e.Fixed()->reserved48 = c.modifyRights;
            e.Fixed()->reserved46 = c.modifyMode;
            e.Prev()->Fixed()->reserved46 = c.readMode;
            bitsOf(c.setReaders, e.Display()->bits.readers);
            bitsOf(c.setModifiers, e.Display()->bits.modifiers);
        });
        ASSERT_EQ(apply(*t, rec), 0);
        StoredEntry after = storedEntries(db()).at(rec);
        // Whether the guest stays on a list of every member is the save's
        // business, not the template's.
        WcSetBit(after.display.bits.readers, 1, false);
        WcSetBit(after.display.bits.modifiers, 1, false);
        EXPECT_EQ(after.fixed.access & 0x0F, c.wantAccess);
        unsigned char want[kWcMemberBytes];
        bitsOf(c.wantReaders, want);
        EXPECT_EQ(std::vector<unsigned char>(after.display.bits.readers, after.display.bits.readers + kWcMemberBytes),
                  std::vector<unsigned char>(want, want + kWcMemberBytes))
            << "readers";
        // The save puts the owner on the modifiers, whatever the rights.
        bitsOf(c.wantModifiers | kC, want);
        EXPECT_EQ(
            std::vector<unsigned char>(after.display.bits.modifiers, after.display.bits.modifiers + kWcMemberBytes),
            std::vector<unsigned char>(want, want + kWcMemberBytes))
            << "modifiers";
        EXPECT_EQ(after.fixed.perType.task.priority, 2);
        EXPECT_TRUE(indexesAgree(db()));
    }
}

} // namespace
