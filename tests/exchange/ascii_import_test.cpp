// The ASCII import: records read by the state machine, the entries they
// give, the rules and checks of the fields, the error log to the byte, and
// the round trip of random entries through the export.
#include <gtest/gtest.h>

#include "db/entries/entrydisplay.h"
#include "db/entries/phone.h"
#include "tests/exchange/ascii_support.h"

namespace asciitest {
namespace {

class AsciiImportTest : public AsciiFixture {
protected:
    // The one entry the import of the bytes added.
    StoredEntry one(const std::string& bytes, short entryType = -1) {
        const auto before = stored();
        EXPECT_EQ(importOf(bytes, entryType), 0);
        auto got = added(before);
        EXPECT_EQ(got.size(), 1u) << log;
        return got.empty() ? StoredEntry{} : got.front();
    }
    static std::string text(const char* field, unsigned width) {
        return std::string(field, EntryTextLength(field, width));
    }
};

TEST_F(AsciiImportTest, ReadsRecordsByTheStateMachine) {
    setRow(map, 4, {1, 0, 63});
    setRow(map, 1, {1, 0, 63});
    struct Case {
        std::string bytes;
        std::vector<std::string> texts;
    } cases[] = {
        // Quoted and unquoted fields, blanks before a field passed over.
        {"\"Note\",\"x\",\"hello\"\r\n", {"hello"}},
        {"Note,x,hello\n", {"hello"}},
        {"  Note, x,\thello\r\n", {"hello"}},
        // An unquoted last field stops at the line break.
        {"Note,,last\r\nNote,,next", {"last", "next"}},
        // Empty lines between records belong to the record before.
        {"Note,,a\r\n\r\n\n\r\nNote,,b\r\n", {"a", "b"}},
        // Commas and line breaks inside quotes belong to the field.
        {"\"Note\",\"\",\"a, b\r\nc\"\r\n", {"a, b\nc"}},
        // Two quoted fields back to back are two fields.
        {"\"Note\"\"\"\"z\"\r\n", {"z"}},
        // An empty type column gives a task.
        {"\"\",\"\",\"t\"\r\n", {"t"}},
    };
    for (const Case& c : cases) {
        const auto before = stored();
        EXPECT_EQ(importOf(c.bytes), 0) << c.bytes;
        std::vector<std::string> got;
        for (const StoredEntry& e : added(before)) got.push_back(e.text);
        EXPECT_EQ(got, c.texts) << c.bytes << log;
        EXPECT_FALSE(hasLog) << c.bytes;
    }
}

TEST_F(AsciiImportTest, TypeNames) {
    setRow(map, 0, {1, 2, 63});
    setRow(map, 1, {1, 2, 63});
    setRow(map, 3, {1, 2, 63});
    setRow(map, 5, {1, 2, 63, 59, 60});
    struct {
        const char* name;
        short type;
    } cases[] = {{"Sched", 0}, {"SCHEDULED", 0}, {"schedule", 0}, {"Task", 1}, {"", 1}, {"People", 3}, {"address", 3}};
    for (auto& c : cases) {
        const StoredEntry e = one(std::string("\"") + c.name + "\",\"03/01/95\",\"x\"\r\n");
        EXPECT_EQ(e.fixed.type, c.type) << c.name;
    }
    // A type name of a row without a type column is a missing type.
    setRow(map, 4, {0, 2, 63});
    EXPECT_EQ(importOf("\"Note\",\"03/01/95\",\"x\"\r\n"), 0);
    EXPECT_EQ(log, "\r\nLine 1: Entry type missing.\r\n\"Note\",\"03/01/95\",\"x\"");
}

TEST_F(AsciiImportTest, FieldsOfEachType) {
    {
        const StoredEntry e = one("\"Schedule\",\"03/14/95\",\"12:30\",\"14:00\",\"12:20\",\"007d\",\"Carla\","
                                  "\"Carla\",\"Sales\",\"Lunch\"\r\n");
        EXPECT_EQ(e.fixed.type, eEntrySchedule);
        EXPECT_EQ(un_date_time(e.fixed.startDateTime), un_date_time::Make(1995, 3, 14, 750));
        EXPECT_EQ(stEventLen(e.fixed.perType.sched.eventLen).bits, (90 << 1) | 1);
        EXPECT_EQ(un_date_time(e.fixed.alarmDateTime), un_date_time::Make(1995, 3, 14, 740));
        EXPECT_EQ(uint16_t(e.fixed.advanceNotice), (7 << 2) | 0);
        EXPECT_EQ(e.fixed.Owner(), kCarla);
        EXPECT_TRUE(WcBit(e.display.bits.cat.sNames, unsigned(categories[0])));
        EXPECT_EQ(e.text, "Lunch");
    }
    {
        // A mileage expense: 1,000 units at 35 cents.
        const StoredEntry e = one("\"Expense\",\"03/01/95\",\"Trip\",\"\",\"\",\"\",\"Mileage\",\"1000\",\"$0.35\","
                                  "\"Y\",\"Carla\",\"\",\"t\"\r\n");
        EXPECT_EQ(int32_t(e.fixed.perType.expense.amount), 35000);
        EXPECT_EQ(e.fixed.perType.expense.expenseType, 1);
        EXPECT_EQ(e.fixed.perType.expense.done, 1);
        EXPECT_EQ(text(e.display.perType.expense.text1, 40), "Trip");
    }
    {
        // A phone call at midnight, incoming, its duration in minutes.
        const StoredEntry e = one("\"Phone Call\",\"03/09/95\",\"00:00\",\"Mr. Smith\",\"555-1212\",\"12M\","
                                  "\"left message\",\"N\",\"I\",\"Carla\",\"\",\"Called\"\r\n");
        EXPECT_EQ(un_date_time(e.fixed.startDateTime), un_date_time::Make(1995, 3, 9, 0));
        EXPECT_EQ(int32_t(e.fixed.perType.call.value54), 12);
        EXPECT_EQ(uint16_t(e.fixed.perType.call.callStatus), 1);
        EXPECT_EQ(e.fixed.perType.call.incoming, 1);
        NBPhoneNumber p;
        p.Load(e.display.Bytes() + 856);
        char buf[NBPhoneNumber::kFormatBuffer];
        p.Format(buf, 0, NBPhoneNumber::kFormatNumber);
        EXPECT_STREQ(buf, "(212) 555-1212"); // the listener's area code
        EXPECT_EQ(p.LabelIndex(), -1);
    }
}

TEST_F(AsciiImportTest, AddressSplit) {
    // The people row holds line 1 and the city of the first address only.
    setRow(map, 3, {1, 12, 19, 24, 63});
    const StoredEntry e =
        one("\"Address\",\"Doe\",\"1 Main St\r\nSuite 4\r\nSpringfield, IL\",\"\",\"x\"\r\n");
    const unsigned char* d = e.display.Bytes();
    auto at = [&](unsigned off, unsigned width) { return text(reinterpret_cast<const char*>(d + off), width); };
    EXPECT_EQ(at(1519, 40), "1 Main St");
    EXPECT_EQ(at(1559, 40), "Suite 4");
    EXPECT_EQ(at(1599, 40), "");
    EXPECT_EQ(at(1639, 25), "Springfield");
    EXPECT_EQ(at(1664, 16), " IL");
    // With another line field in the row, line 1 is one line.
    setRow(map, 3, {1, 12, 19, 20, 22, 63});
    const StoredEntry f = one("\"Address\",\"Doe\",\"1 Main St, Apt 4\",\"\",\"Boston\",\"x\"\r\n");
    EXPECT_EQ(text(reinterpret_cast<const char*>(f.display.Bytes() + 1519), 40), "1 Main St, Apt 4");
    EXPECT_EQ(text(reinterpret_cast<const char*>(f.display.Bytes() + 1639), 25), "Boston");
}

// Each kind of bad record, logged with its message, the field's name and
// the record as it is; the import goes on with the next record.
TEST_F(AsciiImportTest, ErrorLogToTheByte) {
    setRow(map, 1, {1, 7, 63});
    setRow(map, 6, {1, 2, 5, 63});
    setRow(map, 7, {1, 2, 52, 49, 63});
    struct Case {
        std::string record;
        std::string message;
    } cases[] = {
        {"\"Fax\",\"x\",\"y\"", "Entry type missing."},
        {"\"Phone Call\",\"03/01/95\",\"\",\"call\"", "Required value missing or empty in field F5"},
        {"\"Task\",\"03/11/95\",\"done tomorrow\"", "Value out of range in field F7"},
        {"\"Task\",\"31/31/95\",\"bad date\"", "Syntax error in field F7"},
        {"\"Expense\",\"03/01/95\",\"Caviar\",\"$1.00\",\"e\"", "Value out of range in field F52"},
        {"\"Task\",\"x\",y\"z\"", "Invalid file format or garbage in file."},
    };
    std::string file, want;
    int line = 1;
    for (const Case& c : cases) {
        file += c.record + "\r\n\"Task\",\"\",\"good\"\r\n";
        want += "\r\nLine " + std::to_string(line) + ": " + c.message + "\r\n" + c.record;
        line += 2;
    }
    const auto before = stored();
    EXPECT_EQ(importOf(file), 0);
    EXPECT_EQ(log, want);
    EXPECT_EQ(added(before).size(), 6u);
    ASSERT_FALSE(sink.alerts.empty());
    EXPECT_EQ(sink.alerts.back().text, "Errors were encountered in your ascii file.  A listing of the errors may be "
                                       "found in:\n\n" + dir.file("in.log"));
}

TEST_F(AsciiImportTest, GarbageInUnquotedFilesGoesOnAtTheNextLine) {
    setRow(map, 1, {1, 0, 63});
    const auto before = stored();
    EXPECT_EQ(importOf("Task,,one\nTask,x,y\"z\nTask,,two\nTask,,three\n"), 0);
    EXPECT_EQ(log, "\r\nLine 2: Invalid file format or garbage in file.\r\nTask,x,y\"z");
    std::vector<std::string> texts;
    for (const StoredEntry& e : added(before)) texts.push_back(e.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(AsciiImportTest, NoLogWithoutErrorsAndNeverTheImportedFile) {
    setRow(map, 1, {1, 0, 63});
    writeWhole(dir.file("in.log"), "old log");
    EXPECT_EQ(importOf("Task,,one\n"), 0);
    EXPECT_FALSE(hasLog);
    // A file whose own name ends in .log is imported, not truncated.
    // Without a log the first bad record ends the import.
    const std::string bytes = "Task,,one\r\nFax,,two\r\nTask,,three\r\n";
    const auto before = stored();
    EXPECT_EQ(importOf(bytes, -1, "data.log"), -1);
    EXPECT_EQ(readWhole(dir.file("data.log")), bytes);
    EXPECT_EQ(added(before).size(), 1u);
    ASSERT_EQ(sink.alerts.size(), 2u);
    EXPECT_EQ(sink.alerts[0].text, "Unable to open log file, logging of errors disabled.");
    EXPECT_EQ(sink.alerts[0].style, kernel::kMbIconInformation);
    EXPECT_EQ(sink.alerts[1].text, "Line 2: Entry type missing.\n\nASCII Import will be terminated.");
    EXPECT_EQ(sink.alerts[1].caption, "Corvane Organizer");
}

TEST_F(AsciiImportTest, ValuesTooLargeForTheirFieldAreRefused) {
    setRow(map, 7, {1, 2, 52, 57, 58, 63});
    setRow(map, 1, {1, 2, 4, 63});
    struct {
        std::string record;
        std::string message;
    } cases[] = {
        {"\"Expense\",\"03/01/95\",\"Mileage\",\"65536\",\"$0.35\",\"e\"", "Value out of range in field F57"},
        {"\"Expense\",\"03/01/95\",\"Mileage\",\"10\",\"$327.68\",\"e\"", "Value out of range in field F58"},
        {"\"Task\",\"03/01/95\",\"16384d\",\"t\"", "Value out of range in field F4"},
        {"\"Task\",\"03/01/95\",\"1000w\",\"t\"", "Value out of range in field F4"},
    };
    for (auto& c : cases) {
        const auto before = stored();
        EXPECT_EQ(importOf(c.record + "\r\n"), 0);
        EXPECT_EQ(log, "\r\nLine 1: " + c.message + "\r\n" + c.record);
        EXPECT_TRUE(added(before).empty());
    }
    // The largest values that fit are taken.
    const StoredEntry e = one("\"Expense\",\"03/01/95\",\"Mileage\",\"65535\",\"$327.67\",\"e\"\r\n");
    EXPECT_EQ(uint16_t(e.fixed.perType.expense.count), 65535);
    EXPECT_EQ(int16_t(uint16_t(e.fixed.perType.expense.amount2)), 32767);
}

TEST_F(AsciiImportTest, RecordsPastTheLineBufferAndPastEightyFourFields) {
    setRow(map, 4, {1, 0, 63});
    // 100 fields: the fields after the 84th are not kept.
    std::string many = "Note,,kept";
    for (int i = 0; i < 97; ++i) many += ",extra" + std::to_string(i);
    // A record longer than the line buffer keeps its first 65,533 bytes.
    const std::string longText(70000, 'w');
    const auto before = stored();
    EXPECT_EQ(importOf(many + "\r\nNote,,\"" + longText + "\"\r\nNote,,after\r\n"), 0) << log;
    std::vector<std::string> texts;
    for (const StoredEntry& e : added(before)) texts.push_back(e.text);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "kept");
    EXPECT_EQ(texts[1], std::string(61377, 'w'));
    EXPECT_EQ(texts[2], "after");
}

// The round trip: random entries of every type exported and read back with
// the same map give back every field the map carries. Two-digit years are
// read back within the parser's window, so the dates lie in 1995.
TEST_F(AsciiImportTest, RoundTrip) {
    std::vector<int32_t> recs;
    for (int i = 0; i < 40; ++i) {
        const short types[] = {0, 1, 3, 4, 5, 6, 7};
        const short type = types[i % 7];
        const std::string body = "entry " + std::to_string(i) + (chance(30) ? "\nsecond line" : "");
        const int32_t rec = saveNew(type, body, [&](NBEntry& e) {
            stEntryFixedInfo& f = *e.Fixed();
            stEntryDisplayInfo& d = *e.Display();
            const un_date_time day = un_date_time::Make(1995, unsigned(1 + pick(2)), unsigned(1 + pick(28)));
            un_date_time start = day;
            if (type == eEntrySchedule || type == eEntryPhoneCall) start.SetMinute(unsigned(pick(1440)));
            f.startDateTime = start;
            if (type == eEntrySchedule) {
                if (chance(30))
                    multiDay(e, un_date_time::Make(1995, 3, 1 + unsigned(pick(5))));
                else
                    f.perType.sched.eventLen = stEventLen::Minutes(unsigned(pick(int(1440 - start.Minute()))));
                if (chance(50)) f.alarmDateTime = un_date_time(start.DatePart() | unsigned(pick(1440)));
                f.advanceNotice = uint16_t((pick(999) << 2) | pick(4));
            }
            if (type == eEntryTask) {
                f.perType.task.priority = uint8_t(chance(30) ? 255 : pick(10));
                if (chance(40)) {
                    f.flags = uint8_t(f.flags | entryflag::kDone | entryflag::kElapsed);
                    f.perType.task.completion = un_date_time::Make(1995, 3, unsigned(1 + pick(9)));
                    f.perType.task.workStart = un_date_time::Make(1995, 2, 1, unsigned(pick(1440)));
                    f.perType.task.elapsed = int32_t(10 * pick(500));
                }
            }
            if (type == eEntryPeople) {
                EntrySetText(d.perType.people.lastName, ("Last" + std::to_string(i)).c_str());
                EntrySetText(d.perType.people.company, "Acme, Inc.");
                EntrySetText(d.perType.people.addresses[0].line1, "1 Main St");
                EntrySetText(d.perType.people.addresses[0].city, "Springfield");
                EntrySetText(d.custom[3].text, "custom");
                NBPhoneNumber p;
                p.Load(d.perType.people.phones[2]);
                p.Parse("303", "555-0100", -1);
                EntrySetText(p.extension, "12");
                p.Store(d.perType.people.phones[2]);
            }
            if (type == eEntryMessage) {
                EntrySetText(d.perType.message.subject, "Subject");
                WcSetBit(d.bits.mailTo, kBruno, true);
            }
            if (type == eEntryPhoneCall) {
                f.perType.call.value54 = pick(300);
                f.perType.call.callStatus = uint16_t(pick(6));
                f.perType.call.incoming = uint8_t(chance(50));
                f.perType.call.value65 = 0;
                EntrySetText(d.perType.call.caller, "Caller");
            }
            if (type == eEntryExpense) {
                f.perType.expense.expenseType = uint8_t(pick(2));
                if (f.perType.expense.expenseType == 1) {
                    f.perType.expense.count = uint16_t(1 + pick(100));
                    f.perType.expense.amount2 = uint16_t(1 + pick(100));
                    f.perType.expense.amount = int32_t(f.perType.expense.count) * f.perType.expense.amount2;
                } else {
                    f.perType.expense.amount = int32_t(pick(100000)) - 50000;
                    if (f.perType.expense.amount == 0) f.perType.expense.amount = 1;
                }
                f.perType.expense.done = uint8_t(chance(50));
                EntrySetText(d.perType.expense.text1, "Lunch");
            }
            for (short c : categories) WcSetBit(d.bits.cat.sNames, unsigned(c), false);
            WcSetBit(d.bits.cat.sNames, unsigned(categories[size_t(pick(3))]), true);
        });
        ASSERT_NE(rec, 0) << "type " << type;
        recs.push_back(rec);
    }
    const std::string first = exportOf(recs);
    const auto before = stored();
    ASSERT_EQ(importOf(first), 0) << log;
    EXPECT_FALSE(hasLog) << log;
    std::vector<int32_t> again;
    for (auto& [r, e] : stored())
        if (!before.count(r)) again.push_back(r);
    ASSERT_EQ(again.size(), recs.size());
    // The second export of the entries read back is the first, byte for
    // byte: every cell the map carries came back.
    EXPECT_EQ(exportOf(again), first);
}

} // namespace
} // namespace asciitest
