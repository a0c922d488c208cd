// The entry object: every type made new with its defaults, stored, read and
// written back unchanged; the display line kept apart from the stored text;
// what a user who may not read an entry is given; locks, touching, the text
// export, hidden attendees and change detection through the object.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <typeinfo>

#include "db/database/proxy.h"
#include "db/entries/addrfmt.h"
#include "db/entries/entrychange.h"
#include "platform/kernel/kfault.h"
#include "platform/kernel/kmemory.h"
#include "tests/entries/entry_support.h"

namespace {

using namespace entryobj;

class EntryObject : public EntryFixture {};

// The part bytes of a stored entry that a write of an unchanged entry must
// leave as they were: the fixed record without the blocks' positions, the
// display, the text and the attachment part.
std::string storedImage(CVEntryInfoBase& info) {
    stEntryFixedInfo f = *info.Fixed();
    for (eEntryReadFlags part : {entryread::kDisplay, entryread::kFullText, entryread::kAttachments,
                                 entryread::kOldWords, entryread::kNewWords})
        f.Ref(part)->position = 0;
    std::string s(reinterpret_cast<const char*>(f.Bytes()), sizeof f);
    s.append(reinterpret_cast<const char*>(info.Display()), sizeof *info.Display());
    s.append(reinterpret_cast<const char*>(info.FullText()), sizeof *info.FullText());
    s.append(reinterpret_cast<const char*>(info.AttachmentPart()), sizeof *info.AttachmentPart());
    return s;
}

TEST_F(EntryObject, ConstructionWithoutDatabaseOrMemory) {
    NBEntry none(nullptr, entryread::kEdit, 1);
    EXPECT_EQ(none.Status(), cverr::kIllegalArgument);
    NBEntry fine(&db(), entryread::kEdit, 1);
    EXPECT_EQ(fine.Status(), 0);
    ASSERT_NE(fine.Prev(), nullptr);
    // The previous copy has every part but the text.
    EXPECT_EQ(fine.Prev()->ReadFlags(), entryread::kEdit & ~entryread::kFullText);
    EXPECT_EQ(fine.Prev()->FullText(), nullptr);
}

TEST_F(EntryObject, EveryTypeNewWithItsDefaults) {
    // Carla's settings: the standard assignment names Bruno and herself, and
    // a category; new entries are readable by everybody.
    unsigned char* u = user().Body();
    WcSetBit(user().StdWho()->sNames, kBruno, true);
    WcSetBit(user().StdWho()->sNames, kCarla, true);
    WcSetBit(user().StdWho()->sNames, 600, true); // no member
    WcSetBit(user().StdCat()->sNames, 5, true);
    user().SetFlags(uint8_t((1 << NBDbUserInfo::kDefaultAccessShift) | NBDbUserInfo::kFlagNotifyAppointments));
    std::strcpy(reinterpret_cast<char*>(u + addrfmt::kUserEmailLabels), "Home address");
    std::strcpy(reinterpret_cast<char*>(u + addrfmt::kUserPhoneLabels + 2 * addrfmt::kPhoneLabelBytes), "Cell");
    user().SetField32(addrfmt::kUserDefaultFormat, 7);
    desk.listener.selected = un_date_time::Make(1995, 4, 1, 0);

    const un_date_time now = un_date_time::Make(1995, 3, 10, 9 * 60 + 30);
    for (short type = 0; type <= 8; ++type) {
        NBEntry e(&db(), entryread::kEdit, 1);
        ASSERT_EQ(e.InitializeForAdd(type, 0), 0);
        const stEntryFixedInfo& f = *e.Fixed();
        const stEntryDisplayInfo& d = *e.Display();
        SCOPED_TRACE(type);
        EXPECT_EQ(f.type, type);
        EXPECT_EQ(e.Changed(), 1);
        EXPECT_EQ(e.RecNum(), 0);
        EXPECT_EQ(f.Owner(), kCarla);
        EXPECT_EQ(f.uniqueID.stamp >> 19, 9u); // the 10th, less one
        EXPECT_EQ(f.dbID, db().DatabaseId());
        EXPECT_EQ(f.cycSlot, -1);
        EXPECT_EQ(f.cycRule.word0, (5 << 11) | 0xFF);
        EXPECT_EQ(un_date_time(f.createdDateTime), now);
        EXPECT_EQ(un_date_time(f.alarmDateTime).value, un_date_time::kNoTime);
        EXPECT_EQ(f.reserved46, 32767);
        EXPECT_EQ(f.reserved48, 25);
        EXPECT_EQ(f.displayRef.dataLength, entryform::kDisplayBytes);
        EXPECT_EQ(f.flags & entryflag::kOpen, type == eEntryMessage ? 0 : entryflag::kOpen);
        EXPECT_EQ(f.access & 0x13, entryaccess::kNewEntry | entryaccess::kEveryoneReads);
        EXPECT_EQ(WcBit(d.bits.who.sNames, kBruno), type != eEntryMessage);
        EXPECT_TRUE(WcBit(d.bits.cat.sNames, 5));
        // Mail to the attendees: appointments (her setting), always for type 8.
        const bool mails = type == eEntrySchedule || type == eEntryMultiple;
        EXPECT_EQ(WcBit(d.bits.mailTo, kBruno), mails);
        EXPECT_FALSE(WcBit(d.bits.mailTo, kCarla));
        EXPECT_FALSE(WcBit(d.bits.mailTo, 600));
        const un_date_time start = f.startDateTime;
        switch (type) {
        case eEntrySchedule:
            EXPECT_EQ(start, un_date_time::Make(1995, 4, 1, un_date_time::kNoTime));
            EXPECT_EQ(f.perType.sched.eventLen.raw, 1);
            // Rights recomputed: the attendee Bruno reads and modifies.
            EXPECT_TRUE(WcBit(d.bits.modifiers, kBruno));
            break;
        case eEntryTask:
        case eEntryMultiple:
            EXPECT_EQ(start, type == eEntryTask ? un_date_time::Make(1995, 4, 1, 0) : un_date_time(0));
            EXPECT_EQ(f.perType.task.priority, 255);
            EXPECT_EQ(un_date_time(f.perType.task.workStart).value, un_date_time::kNoTime);
            break;
        case eEntryPeople:
            EXPECT_STREQ(d.perType.people.lastName, entryform::kEmptyName);
            EXPECT_STREQ(d.perType.people.firstName, entryform::kEmptyName);
            EXPECT_STREQ(d.perType.people.fields[0].label, "Home address");
            EXPECT_STREQ(reinterpret_cast<const char*>(d.perType.people.phones[2]) + 32, "Cell");
            EXPECT_EQ(f.perType.people.addressFormat, 7);
            break;
        case eEntryPhoneCall: EXPECT_EQ(start, now); break;
        case eEntryExpense: EXPECT_EQ(start, un_date_time::Make(1995, 4, 1, 0)); break;
        default: EXPECT_EQ(start.Minute(), 0u);
        }
    }
    // Created done.
    NBEntry task(&db(), entryread::kEdit, 0);
    ASSERT_EQ(task.InitializeForAdd(eEntryTask, 1), 0);
    EXPECT_TRUE(task.Fixed()->flags & entryflag::kDone);
    EXPECT_EQ(un_date_time(task.Fixed()->perType.task.completion), now);
}

TEST_F(EntryObject, DefaultAccessAndTheNotifySetting) {
    struct {
        int setting;
        short member;
        uint16_t access;
    } cases[] = {{0, kCarla, 0}, {0, 1, 3}, {1, kCarla, 1}, {2, kCarla, 3}, {3, kCarla, 3}};
    for (const auto& c : cases) {
        ASSERT_EQ(user().Read(userRecs[c.member], eLockNone, 1), 0);
        user().SetFlags(uint8_t(c.setting << NBDbUserInfo::kDefaultAccessShift));
        NBEntry e(&db(), entryread::kEdit, 0);
        ASSERT_EQ(e.InitializeForAdd(eEntryNote, 0), 0);
        EXPECT_EQ(e.Fixed()->access & 3, c.access) << c.setting << " " << c.member;
        // Without a text part nobody else gets rights (but an entry of the
        // guest is open to everybody all the same).
        NBEntry bare(&db(), entryread::kFixed | entryread::kDisplay, 0);
        ASSERT_EQ(bare.InitializeForAdd(eEntryNote, 0), 0);
        EXPECT_EQ(bare.Fixed()->access & 3, c.member == 1 ? 3 : 0);
    }
    // An appointment of a member whose notify setting is off: no mail-to list
    // and no rights bits.
    ASSERT_EQ(user().Read(userRecs[kCarla], eLockNone, 1), 0);
    WcSetBit(user().StdWho()->sNames, kBruno, true);
    user().SetFlags(0);
    NBEntry e(&db(), entryread::kEdit, 0);
    ASSERT_EQ(e.InitializeForAdd(eEntrySchedule, 0), 0);
    const stEntryBits& b = e.Display()->bits;
    for (unsigned i = 0; i < 90; ++i) EXPECT_EQ(b.mailTo[i] | b.readers[i] | b.modifiers[i], 0);
}

TEST_F(EntryObject, PerTypeObjects) {
    const struct {
        short type;
        const std::type_info& cls;
    } classes[] = {{0, typeid(NBSched)},  {1, typeid(NBTask)},    {2, typeid(NBEntryBase)},
                   {3, typeid(NBPeople)}, {4, typeid(NBNote)},    {5, typeid(NBEMail)},
                   {6, typeid(NBPhoneLog)}, {7, typeid(NBExpense)}, {8, typeid(NBEntryBase)},
                   {20, typeid(NBEntryBase)}};
    NBEntry e(&db(), entryread::kEdit, 0);
    ASSERT_EQ(e.InitializeForAdd(eEntryNote, 0), 0);
    for (const auto& c : classes) {
        ASSERT_EQ(e.ResetType(c.type), 0);
        NBEntryBase& base = *e.EntryBase();
        EXPECT_EQ(typeid(base), c.cls) << c.type;
        EXPECT_EQ(base.Entry(), &e);
    }
    // The base: finished at once, no text of its own.
    ASSERT_EQ(e.ResetType(eEntryMultiple), 0);
    EXPECT_EQ(e.EntryBase()->Finish(), 1);
    EXPECT_EQ(e.EntryBase()->FormatIntoBuffer(), 0u);
    // resetEntryBase with no flags keeps the object.
    NBEntryBase* before = e.EntryBase();
    e.Fixed()->type = eEntryTask;
    e.resetEntryBase(0);
    EXPECT_EQ(e.EntryBase(), before);
    // A phone call and an expense give their text as CR-LF lines.
    for (short type : {eEntryPhoneCall, eEntryExpense}) {
        ASSERT_EQ(e.ResetType(type), 0);
        setText(e, "one\ntwo");
        kernel::MemHandle h = e.FormatIntoBuffer();
        ASSERT_NE(h, 0u);
        EXPECT_STREQ(static_cast<char*>(kernel::GlobalLock(h)), "one\r\ntwo");
        kernel::GlobalUnlock(h);
        kernel::GlobalFree(h);
    }
}

TEST_F(EntryObject, EveryTypeReadsAndWritesBackByteForByte) {
    for (short type = 0; type <= 8; ++type) {
        SCOPED_TRACE(type);
        const int32_t rec = store(type, "Text of the entry\nsecond line\tand more", [&](NBEntry& e) {
            EntrySetText(e.Display()->custom[2].text, "custom");
            if (type == eEntryPeople) EntrySetText(e.Display()->perType.people.lastName, "Miller");
            if (type == eEntryMessage) EntrySetText(e.Display()->perType.message.subject, "Subject");
        });
        const std::string before = storedImage(*stored(rec));
        NBEntry e(&db(), entryread::kEdit, 1);
        ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
        EXPECT_EQ(e.RecNum(), rec);
        EXPECT_EQ(db().HowLockedEntry(rec), 2);
        ASSERT_EQ(e.Write(entryread::kEdit), 0);
        EXPECT_EQ(db().HowLockedEntry(rec), 0);
        EXPECT_EQ(storedImage(*stored(rec)), before);
    }
}

TEST_F(EntryObject, TheDisplayLineLeavesTheStoredTextAlone) {
    const std::string text = "First\tline\x7F here\nsecond line\nthird";
    const int32_t rec = store(eEntryNote, text);
    NBEntry e(&db(), entryread::kEdit, 1);
    ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
    EXPECT_STREQ(e.DisplayLine(), "First line here");
    EXPECT_STREQ(e.Display()->text, text.c_str());
    ASSERT_EQ(e.Write(entryread::kEdit), 0);
    // Read back with the display only (a text that lives in the display's
    // copy): every line is there.
    NBEntry again(&db(), entryread::kFixed | entryread::kDisplay, 0);
    ASSERT_EQ(again.Read(rec, entryread::kFixed | entryread::kDisplay, eEntryUpdate, 0, 1), 0);
    EXPECT_STREQ(again.Display()->text, text.c_str());
    // And written back through that copy alone, it still holds every line.
    ASSERT_EQ(again.Write(entryread::kFixed | entryread::kDisplay), 0);
    EXPECT_EQ(std::string(stored(rec)->FullText()->text), text);
}

TEST_F(EntryObject, LongTextsGetDotsOnTheirDisplayLine) {
    const struct {
        size_t firstLine, total;
        std::string line;
    } cases[] = {
        {1024, 1024, std::string(1023, 'a')},          // exactly 1,024: no dots
        {1025, 1025, std::string(1020, 'a') + "..."},  // a long line: dots at 1,020
        {10, 1025, std::string(10, 'a') + "..."},      // dots after a short first line
        {10, 1024, std::string(10, 'a')},
    };
    for (const auto& c : cases) {
        std::string text(c.firstLine, 'a');
        if (c.total > c.firstLine) text += '\n' + std::string(c.total - c.firstLine - 1, 'b');
        const int32_t rec = store(eEntryNote, text);
        NBEntry e(&db(), entryread::kEdit, 0);
        ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1), 0);
        EXPECT_EQ(std::string(e.DisplayLine()), c.line) << c.firstLine << " " << c.total;
        EXPECT_EQ(textOf(e), text);
    }
}

TEST_F(EntryObject, NoViewingRights) {
    // Bruno's private note, read by Carla.
    ASSERT_EQ(user().Read(userRecs[kBruno], eLockNone, 1), 0);
    const std::string text(1500, 'x');
    const int32_t rec = store(eEntryNote, "Salary talk\n" + text);
    const int32_t empty = store(eEntryNote, "");
    ASSERT_EQ(user().Read(userRecs[kCarla], eLockNone, 1), 0);

    NBEntry e(&db(), entryread::kEdit, 1);
    ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
    EXPECT_FALSE(e.UserCanRead());
    EXPECT_TRUE(e.TextWithheld());
    EXPECT_STREQ(e.Display()->text, NBEntry::kNoViewingRights);
    EXPECT_STREQ(e.DisplayLine(), NBEntry::kNoViewingRights);
    EXPECT_EQ(textOf(e), NBEntry::kNoViewingRights);
    kernel::MemHandle h = e.CopyToBuffer(nullptr);
    EXPECT_STREQ(static_cast<char*>(kernel::GlobalLock(h)), NBEntry::kNoViewingRights);
    kernel::GlobalUnlock(h);
    kernel::GlobalFree(h);
    // A write stores the text as it was, and the object still withholds it.
    e.Display()->bits.cat.sNames[0] = 1;
    ASSERT_EQ(e.Write(entryread::kEdit), 0);
    EXPECT_EQ(std::string(stored(rec)->FullText()->text), "Salary talk\n" + text);
    EXPECT_EQ(stored(rec)->Display()->bits.cat.sNames[0], 1);
    EXPECT_EQ(textOf(e), NBEntry::kNoViewingRights);

    // A read of the fixed part alone leaves the text withheld.
    ASSERT_EQ(e.Read(rec, entryread::kFixed, eEntryNoLock, 0, 1), 0);
    EXPECT_TRUE(e.TextWithheld());
    EXPECT_STREQ(e.Display()->text, NBEntry::kNoViewingRights);
    EXPECT_EQ(textOf(e), NBEntry::kNoViewingRights);

    NBEntry blank(&db(), entryread::kEdit, 0);
    ASSERT_EQ(blank.Read(empty, entryread::kEdit, eEntryNoLock, 0, 1), 0);
    EXPECT_FALSE(blank.TextWithheld());
    EXPECT_STREQ(blank.Display()->text, "");
    EXPECT_STREQ(blank.DisplayLine(), "");

    // Made readable, the next read gives the text.
    {
        NBEntry owner(&db(), entryread::kEdit, 0);
        ASSERT_EQ(owner.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
        WcSetBit(owner.Display()->bits.readers, kCarla, true);
        ASSERT_EQ(owner.Write(entryread::kEdit), 0);
    }
    ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1), 0);
    EXPECT_FALSE(e.TextWithheld());
    EXPECT_STREQ(e.DisplayLine(), "Salary talk...");
}

TEST_F(EntryObject, LocksOfAReadAndADamagedEntry) {
    const int32_t rec = store(eEntryTask, "Call the bank");
    NBEntry e(&db(), entryread::kEdit, 0);
    ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
    NBEntry second(&db(), entryread::kEdit, 0);
    EXPECT_EQ(second.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), cverr::kInUse);
    EXPECT_EQ(second.RecNum(), 0); // nothing was read
    EXPECT_EQ(second.Read(rec, entryread::kEdit, eEntryExclusive, 0, 1), cverr::kIllegalArgument);
    ASSERT_EQ(e.Unlock(eLockUpdate), 0);
    EXPECT_EQ(db().HowLockedEntry(rec), 0);
    ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryRead, 0, 1), 0);
    EXPECT_EQ(db().HowLockedEntry(rec), 1);
    ASSERT_EQ(e.Unlock(eLockShared), 0);

    // A task marked done without a completion date fails its check: 208,
    // shown to the user, and no lock is left.
    ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
    e.Fixed()->flags |= entryflag::kDone;
    ASSERT_EQ(e.Write(entryread::kFixed), 0);
    const size_t alerts = sink.alerts.size();
    EXPECT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), cverr::kDamaged208);
    EXPECT_EQ(db().HowLockedEntry(rec), 0);
    EXPECT_EQ(sink.alerts.size(), alerts + 1);
    // Unchecked, it reads.
    EXPECT_EQ(e.Read(rec, entryread::kEdit, eEntryNoLock, 1, 1), 0);
}

TEST_F(EntryObject, TouchingMakesTheEntryTheLatestAndTellsAfterTheWrite) {
    const int32_t a = store(eEntryNote, "a"), b = store(eEntryNote, "b");
    // Both keys in the last-modified index, as saving would have put them.
    for (int32_t rec : {a, b}) putLastModKey(rec);
    auto order = [&] { return lastModItems(db()); };
    ASSERT_EQ(order(), (std::vector<int32_t>{a, b}));

    clock.set(1995, 3, 11, 8, 0);
    int stored = -1;
    desk.listener.onEntryWritten = [&](NBEntry*) {
        NBEntry check(&db(), entryread::kFixed, 0);
        EXPECT_EQ(check.Read(a, entryread::kFixed, eEntryNoLock, 1, 1), 0);
        stored = int(check.Fixed()->modifiedDateTime.raw == un_date_time::Make(1995, 3, 11, 480).value);
    };
    NBEntry t(&db(), entryread::kFixed, 0);
    ASSERT_EQ(t.TouchEntry(a), 0);
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(db().HowLockedEntry(a), 0);
    EXPECT_EQ(order(), (std::vector<int32_t>{b, a}));

    // The fixed record's write fails: nobody is told, and the key is the
    // stored date's again.
    stored = -1;
    const long writes = kernel::WritesMade();
    clock.set(1995, 3, 12, 8, 0);
    ASSERT_EQ(t.TouchEntry(b), 0);
    const long perTouch = kernel::WritesMade() - writes;
    ASSERT_GT(perTouch, 1);
    desk.listener.onEntryWritten = nullptr;
    const int told = desk.listener.entriesWritten;
    const size_t alerts = sink.alerts.size();
    clock.set(1995, 3, 13, 8, 0);
    kernel::InjectFault(kernel::FaultOp::Write, ENOSPC, 1, int(perTouch - 1));
    EXPECT_NE(t.TouchEntry(a), 0);
    kernel::ClearFaults();
    EXPECT_EQ(desk.listener.entriesWritten, told);
    // The file layer asked about the full disk; the write error that came
    // of it is not shown a second time.
    ASSERT_EQ(sink.alerts.size(), alerts + 1);
    EXPECT_NE(sink.alerts.back().text.find("Disk full"), std::string::npos);
    EXPECT_EQ(db().HowLockedEntry(a), 0);
    EXPECT_EQ(order(), (std::vector<int32_t>{a, b}));
    NBEntry check(&db(), entryread::kFixed, 0);
    ASSERT_EQ(check.Read(a, entryread::kFixed, eEntryNoLock, 0, 1), 0);
    EXPECT_EQ(un_date_time(check.Fixed()->modifiedDateTime), un_date_time::Make(1995, 3, 11, 480));
}

TEST_F(EntryObject, TextAsCrLfLines) {
    NBEntry e(&db(), entryread::kEdit, 0);
    ASSERT_EQ(e.InitializeForAdd(eEntryNote, 0), 0);
    auto copy = [&](const char* prefix) {
        kernel::MemHandle h = e.CopyToBuffer(prefix);
        EXPECT_NE(h, 0u);
        std::string s = static_cast<char*>(kernel::GlobalLock(h));
        kernel::GlobalUnlock(h);
        kernel::GlobalFree(h);
        return s;
    };
    setText(e, "one\ntwo\n\nfour");
    EXPECT_EQ(copy(nullptr), "one\r\ntwo\r\n\r\nfour");
    EXPECT_EQ(copy("Note:"), "Note:\r\none\r\ntwo\r\n\r\nfour");
    setText(e, "");
    EXPECT_EQ(copy(nullptr), "");
    EXPECT_EQ(copy("P"), "P\r\n");
    EXPECT_EQ(std::string(e.Info()->FullText()->text), ""); // the feeds are back
    setText(e, "a\n");
    EXPECT_EQ(copy(nullptr), "a\r\n");
    EXPECT_STREQ(e.Info()->FullText()->text, "a\n");
    kernel::FailAllocationsForTest(1);
    EXPECT_EQ(e.CopyToBuffer(nullptr), 0u);
    kernel::FailAllocationsForTest(0);
}

TEST_F(EntryObject, AttendeesTheUserMayNotScheduleAreHidden) {
    // Carla may not schedule for Dora.
    CVWhoCanScheduleUser row(db(), kDora);
    row.SetCanSchedule(kCarla, 0);
    ASSERT_EQ(row.Write(), 0);
    const int32_t rec = store(eEntrySchedule, "Meeting", [](NBEntry& e) {
        WcSetBit(e.Display()->bits.who.sNames, kBruno, true);
        WcSetBit(e.Display()->bits.who.sNames, kDora, true);
    });
    NBEntry e(&db(), entryread::kEdit, 1);
    ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryUpdate, 0, 1), 0);
    EXPECT_TRUE(e.AttendeesHidden());
    EXPECT_TRUE(WcBit(e.Display()->bits.who.sNames, kBruno));
    EXPECT_FALSE(WcBit(e.Display()->bits.who.sNames, kDora));
    EXPECT_TRUE(WcBit(e.HiddenAttendees(), kDora));
    // Written back, Dora is still an attendee.
    ASSERT_EQ(e.Write(entryread::kEdit), 0);
    EXPECT_FALSE(e.AttendeesHidden());
    EXPECT_TRUE(WcBit(stored(rec)->Display()->bits.who.sNames, kDora));
    // Not for other types.
    const int32_t task = store(eEntryTask, "T", [](NBEntry& x) { WcSetBit(x.Display()->bits.who.sNames, kDora, true); });
    ASSERT_EQ(e.Read(task, entryread::kEdit, eEntryNoLock, 0, 1), 0);
    EXPECT_FALSE(e.AttendeesHidden());
}

TEST_F(EntryObject, ChangeDetectionThroughTheObject) {
    const int32_t rec = store(eEntryNote, "Original text");
    NBEntry fresh(&db(), entryread::kEdit, 0);
    ASSERT_EQ(fresh.InitializeForAdd(eEntryNote, 0), 0);
    EXPECT_EQ(fresh.CheckForChanges(), 0); // not recurring
    EXPECT_EQ(fresh.ChangeMask(), entrychange::kNewEntry);
    fresh.Fixed()->cycSlot = 4;
    EXPECT_EQ(fresh.CheckForChanges(), 1);
    EXPECT_EQ(fresh.Fixed()->isRecurring, 1);

    NBEntry e(&db(), entryread::kEdit, 1);
    ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1), 0);
    e.CopyIntoPrevious();
    EXPECT_EQ(e.CheckForChanges(), 0);
    setText(e, "Original text, longer now");
    EXPECT_EQ(e.CheckForChanges(), int32_t(entrychange::kText));
    // A change past the display's copy of the text counts as well.
    const std::string longText(3000, 'q');
    setText(e, longText);
    e.CopyIntoPrevious();
    std::string changed = longText;
    changed[2500] = 'r';
    setText(e, changed);
    EXPECT_EQ(e.CheckForChanges(), int32_t(entrychange::kText));
    e.FreePrev();
    EXPECT_EQ(e.CheckForChanges(), 0);
    EXPECT_EQ(e.ChangeMask(), -1);
}

TEST_F(EntryObject, RightsThroughTheLists) {
    // Bruno's note, readable by the shared who group 2, which Carla joins.
    ASSERT_EQ(user().Read(userRecs[kBruno], eLockNone, 1), 0);
    const int32_t rec = store(eEntryNote, "Group note", [](NBEntry& e) { e.Display()->bits.readerGroups[0] = 0x04; });
    ASSERT_EQ(user().Read(userRecs[kCarla], eLockNone, 1), 0);
    NBEntry e(&db(), entryread::kEdit, 0);
    ASSERT_EQ(e.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1), 0);
    EXPECT_FALSE(e.UserCanRead());
    const unsigned char groups[6] = {0x04}; // Carla in group 2
    unsigned short found = 0;
    CVError err = 0;
    for (const char* g : {"G0", "G1", "Readers"})
        ASSERT_GE(mgr().AddWhoCat(wct::kSWhoGroups, g, "", 1, 0, &found, 0, 1, 0, 1, &err), 0);
    ASSERT_EQ(mgr().SetNameGroupBits(wct::kSWhoNames, kCarla, groups), 0);
    EXPECT_TRUE(e.UserCanRead());
    EXPECT_FALSE(e.UserCanModify());
    // The guest modifies only where the database lets guests modify.
    ASSERT_EQ(user().Read(userRecs[1], eLockNone, 1), 0);
    e.Fixed()->access = uint16_t(e.Fixed()->access | entryaccess::kEveryoneModifies);
    EXPECT_FALSE(e.UserCanModify());
    db().MasterInfo().SetFlags(uint8_t(db().MasterInfo().Flags() | CVDBInfoRec::kGuestsMayModify));
    EXPECT_TRUE(e.UserCanModify());
}

} // namespace
