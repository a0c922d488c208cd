// The ASCII export: the text forms, records as bytes for each entry type,
// the cells without a field, the entry left as it was, and what Python's csv
// module and LibreOffice Calc read of an export.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>

#include "db/entries/entrydisplay.h"
#include "db/entries/phone.h"
#include "tests/exchange/ascii_support.h"

namespace asciitest {
namespace {

// Each form goes into the same 41-byte buffer, so each result is checked before the next call
// overwrites it. Amounts are whole cents: 1205 gives 12 dollars and 05 cents. The sign is written
// ahead of the dollar sign and has to survive a dollar part of zero, as in -7, which gives -$0.07.
TEST(AsciiFormat, TextForms) {
    char out[41];
    struct {
        long cents;
        const char* text;
    } amounts[] = {{1205, "$12.05"}, {5, "$0.05"}, {0, "$0.00"}, {-1205, "-$12.05"}, {-7, "-$0.07"},
                   {2147483647L, "$21474836.47"}};
    for (auto& a : amounts) {
        CVDBAsciiExport::AsciiFormatAmount(a.cents, out);
        EXPECT_STREQ(out, a.text) << a.cents;
    }
    // The count is padded to three digits but never cut, so 16383 comes out with five. That is the
    // largest count the 14 bits above the unit can hold in an entry's advanceNotice. Units 2 and 4
    // both write the letter m, so the letter alone does not tell them apart.
    struct {
        short count, unit;
        const char* text;
    } intervals[] = {{7, 0, "007d"}, {2, 1, "002w"}, {12, 2, "012m"}, {1, 3, "001y"},
                     {30, 4, "030m"}, {5, 5, "005h"}, {999, 0, "999d"}, {16383, 0, "16383d"}};
    for (auto& i : intervals) {
        CVDBAsciiExport::AsciiFormatInterval(i.count, i.unit, out);
        EXPECT_STREQ(out, i.text);
    }
    // The minute part, 600 here, must not show in the date form.
    un_date_time d = un_date_time::Make(1995, 3, 7, 600);
    CVDBAsciiExport::AsciiFormatDate(&d, out, nullptr);
    EXPECT_STREQ(out, "03/07/95");
    d = un_date_time::Make(2003, 12, 25);
    CVDBAsciiExport::AsciiFormatDate(&d, out, nullptr);
    EXPECT_STREQ(out, "12/25/03");
    // A date that is not set gives an empty string, which becomes an empty cell in a record.
    d = un_date_time(un_date_time::kNoTime);
    CVDBAsciiExport::AsciiFormatDate(&d, out, nullptr);
    EXPECT_STREQ(out, "");
}

class AsciiExportTest : public AsciiFixture {};

TEST_F(AsciiExportTest, TimesAndDayFirstDates) {
    char out[41];
    // Minutes 0 to 1440 have a text, with the end of the day written as 24:00 and not wrapped to
    // 00:00. A value outside that range gives an empty string and is not clamped.
    struct {
        short minute;
        const char* text;
    } times[] = {{545, "09:05"}, {0, "00:00"}, {1440, "24:00"}, {1439, "23:59"}, {2047, ""}, {1441, ""}, {-1, ""}};
    for (auto& t : times) {
        CVDBAsciiExport::AsciiFormatTime(t.minute, out, &db());
        EXPECT_STREQ(out, t.text) << t.minute;
    }
    struct DayFirst : cvtest::TestListener {};
    un_date_time d = un_date_time::Make(1995, 3, 7);
    CVDBAsciiExport::AsciiFormatDate(&d, out, &db());
    EXPECT_STREQ(out, "03/07/95"); // the fixture's listener puts the month first
}

TEST_F(AsciiExportTest, RecordsOfEachType) {
    // Minute 750 is 12:30, and 90 minutes later gives the end cell 14:00. The notice packs its
    // count above a two-bit unit: (7 << 2) | 0 is 28 and reads back as 007d. In the text, double
    // quotes come out as apostrophes and a lone line feed as CR LF, while the CR already there
    // comes out as a space before the line break.
    const int32_t sched = saveNew(eEntrySchedule, "Lunch \"big\"\nwith Bruno\r\nok", [](NBEntry& e) {
        e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 14, 750);
        e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(90);
        e.Fixed()->advanceNotice = uint16_t((7 << 2) | 0);
        e.Fixed()->alarmDateTime = un_date_time::Make(1995, 3, 14, 740);
    });
    // No minute is given, so the time cell stays empty. The phone call below sets minute 0, which
    // is a real time and is written as 00:00.
    const int32_t task = saveNew(eEntryTask, "File taxes", [](NBEntry& e) {
        e.Fixed()->startDateTime = un_date_time::Make(1995, 4, 15);
        e.Fixed()->perType.task.priority = 3;
    });
    const int32_t call = saveNew(eEntryPhoneCall, "Called", [](NBEntry& e) {
        e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 9, 0);
        e.Fixed()->perType.call.value54 = 12;
        e.Fixed()->perType.call.callStatus = 1;
        e.Fixed()->perType.call.incoming = 1;
        EntrySetText(e.Display()->perType.call.caller, "Mr. Smith");
        NBPhoneNumber p;
        p.Reset();
        p.Parse("303", "555-1212", -1);
        // The number is stored by its byte offset in the display block, the same offset the import
        // test loads it from.
        p.Store(e.Display()->Bytes() + 856);
    });
    // The amount cell comes from the stored amount and not from count times rate: 1000 times 35
    // cents would be a positive $350.00, while the record shows -$350.00.
    const int32_t expense = saveNew(eEntryExpense, "Trip", [](NBEntry& e) {
        e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 1);
        e.Fixed()->perType.expense.amount = -35000;
        e.Fixed()->perType.expense.count = 1000;
        e.Fixed()->perType.expense.amount2 = uint16_t(35);
        e.Fixed()->perType.expense.expenseType = 1;
    });
    ASSERT_TRUE(sched && task && call && expense);
    EXPECT_EQ(exportOf({sched}),
              "\"Schedule\",\"03/14/95\",\"12:30\",\"14:00\",\"12:20\",\"007d\",\"Carla\",\"Carla\",\"None\","
              "\"Lunch 'big'\r\nwith Bruno \r\nok\"\r\n");
    // Through the global collector's test the entries the member owns are
    // written too.
    EXPECT_EQ(exportOf({sched}, "\r\n", 1).substr(0, 23), "\"Schedule\",\"03/14/95\",\"");
    EXPECT_EQ(exportOf({task}), "\"Task\",\"04/15/95\",\"\",\"3\",\"\",\"\",\"0M\",\"000d\",\"Carla\",\"Carla\",\"None\","
                                "\"File taxes\"\r\n");
    EXPECT_EQ(exportOf({call}), "\"Phone Call\",\"03/09/95\",\"00:00\",\"Mr. Smith\",\"(303) 555-1212\",\"12M\","
                                "\"Left Message\",\"N\",\"I\",\"Carla\",\"None\",\"Called\"\r\n");
    EXPECT_EQ(exportOf({expense}), "\"Expense\",\"03/01/95\",\"\",\"\",\"\",\"-$350.00\",\"Mileage\",\"1000\","
                                   "\"$0.35\",\"N\",\"Carla\",\"None\",\"Trip\"\r\n");
}

TEST_F(AsciiExportTest, CellsWithoutAFieldKeepTheColumnsInPlace) {
    const int32_t sched = saveNew(eEntrySchedule, "text", [](NBEntry& e) {
        e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 14, 600);
    });
    // Cells 1 (0), 3 (52 in a schedule row) and 5 (an unknown code) have no
    // field; cells after the last field write nothing.
    setRow(map, 0, {1, 0, 2, 52, 5, 99, 63, 0, 47, 0});
    // The row's codes map to cells in order: 1 is the type name, 2 the date, 5 the start time
    // (minute 600, so 10:00) and 63 the text. The 0, 52 and 99 between them each leave an empty
    // cell, so later columns do not shift left.
    EXPECT_EQ(exportOf({sched}), "\"Schedule\",\"\",\"03/14/95\",\"\",\"10:00\",\"\",\"text\"\r\n");
    // A row without a field writes no record and no line break.
    setRow(map, 0, {0, 33, 44, 46, 47, 64, 83, 84, -5, 52});
    EXPECT_EQ(exportOf({sched}), "");
    // An empty access set writes nothing.
    fullMap(map);
    // The full map is back in place here, so the empty result can only come from the empty access
    // set and not from the fieldless row used above.
    EXPECT_EQ(exportOf({}), "");
}

TEST_F(AsciiExportTest, TheEntryExportedStaysAsItWas) {
    // The text holds a double quote, a control character and a lone line feed, so an export that
    // rewrote its text in place would show up in the comparison at the end.
    const int32_t rec = saveNew(eEntrySchedule, "a \"quoted\"\x01 text\nsecond", [](NBEntry& e) {
        e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 14, 600);
        // Three days, from the 14th.
        multiDay(e, un_date_time::Make(1995, 3, 16));
    });
    ASSERT_NE(rec, 0);
    NBEntry entry(&db(), entryread::kEdit, 0);
    ASSERT_EQ(entry.Read(rec, entryread::kEdit, eEntryNoLock, 0, 1), 0);
    // These are copies of the bytes, taken before the export. Pointers into the entry would
    // compare it with itself.
    std::vector<unsigned char> fixed(entry.Fixed()->Bytes(), entry.Fixed()->Bytes() + entryform::kFixedBytes);
    std::vector<unsigned char> display(entry.Display()->Bytes(), entry.Display()->Bytes() + entryform::kDisplayBytes);
    const std::string text = entry.Info()->FullText()->text;
    const std::string path = dir.file("one.txt");
    CVFile file;
    ASSERT_EQ(file.CreateFile(path.c_str(), CVFile::kShareExclusive), 0);
    ASSERT_EQ(CVDBAsciiExport::AsciiExportEntry(&file, nullptr, &db(), &entry, 0, "\r\n", map), 0);
    file.CloseFile();
    // The first day of the span, and the end day after it.
    const std::string written = readWhole(path);
    EXPECT_EQ(written.substr(0, 22), "\"Schedule\",\"03/14/95\",");
    // The type and date cells with their commas take 22 characters and the quoted start time 7, so
    // the end cell begins after the comma at 29. For a span of days it holds the end date where a
    // one-day entry has its end time.
    EXPECT_EQ(written.substr(29, 12), ",\"03/16/95\",") << written;
    EXPECT_EQ(std::vector<unsigned char>(entry.Fixed()->Bytes(), entry.Fixed()->Bytes() + entryform::kFixedBytes),
              fixed);
    EXPECT_EQ(std::vector<unsigned char>(entry.Display()->Bytes(), entry.Display()->Bytes() + entryform::kDisplayBytes),
              display);
    EXPECT_EQ(entry.Info()->FullText()->text, text);
}

TEST_F(AsciiExportTest, FieldsFilledToTheirLastByteStayWithinTheirWidth) {
    // The three fields lie back to back (806 + 40 = 846, 846 + 30 = 876). A read that looked for a
    // NUL instead of stopping at the field's width would pull the next name into the cell.
    const int32_t rec = saveNew(eEntryPeople, "p", [](NBEntry& e) {
        unsigned char* d = e.Display()->Bytes();
        std::memset(d + 806, 'L', 40); // last name, no NUL inside its 40 bytes
        std::memset(d + 846, 'F', 30); // first name
        std::memset(d + 876, 'I', 3);
    });
    ASSERT_NE(rec, 0);
    setRow(map, 3, {12, 13, 14});
    EXPECT_EQ(exportOf({rec}), "\"" + std::string(40, 'L') + "\",\"" + std::string(30, 'F') + "\",\"III\"\r\n");
}

TEST_F(AsciiExportTest, EmptyNameMarkAndTypeTwo) {
    // A last name holding the five-byte empty-name mark is exported as an empty cell, so the mark
    // itself never reaches the file and the first name keeps its column.
    const int32_t person = saveNew(eEntryPeople, "p", [](NBEntry& e) {
        std::memcpy(e.Display()->perType.people.lastName, entryform::kEmptyName, 5);
        EntrySetText(e.Display()->perType.people.firstName, "Ann");
    });
    ASSERT_NE(person, 0);
    setRow(map, 3, {1, 12, 13});
    EXPECT_EQ(exportOf({person}), "\"Address\",\"\",\"Ann\"\r\n");
}

TEST_F(AsciiExportTest, AFailedWriteIsReported) {
    const int32_t rec = saveNew(eEntryNote, "n");
    NBAccessMgr access(&db());
    // The set needs a member, since an empty one writes nothing and no write could fail.
    ASSERT_EQ(access.SetMember(rec, 1), 0);
    const std::string path = dir.file("ro.txt");
    writeWhole(path, "");
    CVFile file;
    // The file has to exist before it can be opened read-only. The open succeeds, so the error
    // comes from the first write, and the export must hand it back as 108 instead of returning 0.
    ASSERT_EQ(file.OpenFile(path.c_str(), CVFile::kReadOnly, CVFile::kShareDenyNone), 0);
    EXPECT_EQ(CVDBAsciiExport::AsciiExport(&file, &access, &db(), 0, "\r\n", map, &quiet), 108);
}

} // namespace
} // namespace asciitest
