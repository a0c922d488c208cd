// Call statuses, expense types and shared dialing codes over the
// general-record store: the stored bytes, the defaults of records never
// written or of an older size, formatting and parsing of labels.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/entries/dialcodes.h"
#include "db/entries/labellist.h"
#include "db/storage/recmgr.h"
#include "tests/database/whocat_support.h"
#include "tests/storage/storage_testutil.h"
#include "tests/support/testsupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

const char* const kCallDefaults[] = {"Talked",   "Left Message", "Left Voice-mail", "Busy Signal",
                                     "No Answer", "Sent Fax",    "Unused",          "Unused"};
const char* const kExpenseDefaults[] = {"Entertainment", "Mileage",   "Lodging",   "Travel",
                                        "Breakfast",     "Lunch",     "Dinner",    "Car Rental",
                                        "Taxi",          "Parking",   "Tolls",     "Tips & Misc.",
                                        "Telephone",     "Office Supplies", "Equipment", "Other"};

// Labels of 25 bytes each, as the record stores them.
Bytes labels(const std::vector<std::string>& texts, size_t count) {
    // The zero fill pads short texts and leaves the labels past the end of texts empty, so
    // comparing whole records also checks the bytes after each text.
    Bytes b(count * 25, 0);
    // Texts past count are dropped, and a text of 25 bytes or more fills its slot with no zero
    // after it: the 26 letters of the alphabet are stored as A to Y.
    for (size_t i = 0; i < texts.size() && i < count; ++i)
        std::memcpy(b.data() + 25 * i, texts[i].data(), std::min<size_t>(texts[i].size(), 25));
    return b;
}

// Each test gets its own store in a temporary directory. The database holds a pointer to errors,
// so it is declared after it and destroyed before it.
class LabelListTest : public ::testing::Test {
protected:
    void SetUp() override {
        CVFileSpec spec(dir.file("org").c_str());
        ASSERT_EQ(store().Create(&spec, CVFile::kShareDenyNone, 6), 0);
        // The lists use fixed record numbers, so each allocation must return the number asked for.
        // The records have no body yet, which is the never-written state.
        for (int32_t rec = 1; rec <= 30; ++rec)
            ASSERT_EQ(storagetest::allocRecord(store(), wctest::FixedRecordType(rec)), rec);
    }
    NBRecordMgr& store() { return db.GetRecordMgr(); }
    void put(int32_t rec, const Bytes& data) { storagetest::putBody(store(), rec, data); }
    Bytes body(int32_t rec) { return storagetest::storedBody(store(), rec); }

    cvtest::TempDir dir;
    cvtest::ScriptedAlertSink sink;
    CVErrorMgr errors;
    NBDatabase db{&errors, nullptr};
};

// The x fill makes a result without its terminator show up in the comparison. The length counts
// the terminator and must not exceed the 48 bytes of the buffer.
std::string format(NBLabelList& list, short index, short length = 40) {
    char buf[48];
    std::memset(buf, 'x', sizeof buf);
    list.Format(buf, length, index);
    return buf;
}

TEST_F(LabelListTest, CallStatusesNeverWrittenReadAsTheDefaultsAndStayUnwritten) {
    NBCallStatus calls(db);
    ASSERT_EQ(calls.Read(), 0);
    for (short i = 0; i < 8; ++i) EXPECT_EQ(format(calls, i), kCallDefaults[i]) << i;
    EXPECT_EQ(body(NBCallStatus::kRecNo), Bytes());
    // A later write stores them, 25 bytes a label.
    ASSERT_EQ(calls.Write(), 0);
    // The braces hold two pointers into the array, which select the vector's range constructor and
    // yield eight strings, not two.
    EXPECT_EQ(body(NBCallStatus::kRecNo), labels({kCallDefaults, kCallDefaults + 8}, 8));
    EXPECT_EQ(store().HowLockedRec(NBCallStatus::kRecNo), 0);
}

TEST_F(LabelListTest, CallStatusesOfAnOlderSizeTakeTheDefaults) {
    // Four labels make 100 bytes where eight need 200. The short record is passed over as a whole,
    // so even its usable "Spoke" gives way to "Talked".
    put(NBCallStatus::kRecNo, labels({"Spoke", "Message"}, 4)); // 100 bytes
    NBCallStatus calls(db);
    ASSERT_EQ(calls.Read(), 0);
    EXPECT_EQ(format(calls, 0), "Talked");
    EXPECT_EQ(format(calls, 7), "Unused");
    EXPECT_EQ(body(NBCallStatus::kRecNo).size(), 100u); // not rewritten
}

TEST_F(LabelListTest, StoredCallStatusesAreReadAsStored) {
    // Label 2 fills its 25 bytes without a terminator: it is read as 24.
    put(NBCallStatus::kRecNo, labels({"Spoke", "", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "Busy"}, 8));
    NBCallStatus calls(db);
    // The first operation reads the record.
    EXPECT_TRUE(calls.NeedsRead());
    EXPECT_EQ(format(calls, 0), "Spoke");
    EXPECT_FALSE(calls.NeedsRead());
    EXPECT_EQ(format(calls, 1), ""); // an empty status stays empty
    // The helper has cut the 26 letters to 25, A to Y, and the list gives up the last byte to a
    // terminator, which leaves A to X.
    EXPECT_EQ(format(calls, 2), "ABCDEFGHIJKLMNOPQRSTUVWX");
    EXPECT_EQ(format(calls, 3), "Busy");
    EXPECT_EQ(format(calls, 3, 3), "Bu");
    // Indexes outside the list (from a damaged entry) read as empty.
    EXPECT_EQ(format(calls, 8), "");
    EXPECT_EQ(format(calls, -1), "");
    EXPECT_EQ(format(calls, 32767), "");
    char buf[4] = "abc";
    calls.Format(buf, 0, 0);
    EXPECT_STREQ(buf, "abc");
}

TEST_F(LabelListTest, ExpenseTypesKeepTheirFixedFirstTwo) {
    std::vector<std::string> stored(16, "");
    stored[0] = "Meals";
    stored[1] = "Kilometres";
    stored[2] = "Hotel";
    put(NBExpenseType::kRecNo, labels(stored, 16));
    NBExpenseType types(db);
    ASSERT_EQ(types.Read(), 0);
    // "Meals" and "Kilometres" are replaced only in memory; the comparison of the stored body at
    // the end shows that the record still holds them.
    EXPECT_EQ(format(types, 0), "Entertainment");
    EXPECT_EQ(format(types, 1), "Mileage");
    EXPECT_EQ(format(types, 2), "Hotel");
    EXPECT_EQ(format(types, 3), "Unspecified."); // an empty type
    EXPECT_EQ(format(types, 16), "Unspecified.");
    EXPECT_EQ(format(types, 3, 6), "Unspe");
    EXPECT_EQ(body(NBExpenseType::kRecNo), labels(stored, 16)); // a full record is not rewritten
}

TEST_F(LabelListTest, ExpenseTypesOfAnOlderSizeAreCompletedAndWrittenBack) {
    put(NBExpenseType::kRecNo, labels({"Meals", "Km", "Hotel"}, 8)); // 200 bytes
    NBExpenseType types(db);
    ASSERT_EQ(types.Read(), 0);
    for (short i = 0; i < 16; ++i) EXPECT_EQ(format(types, i), kExpenseDefaults[i]) << i;
    EXPECT_EQ(body(NBExpenseType::kRecNo), labels({kExpenseDefaults, kExpenseDefaults + 16}, 16));
    EXPECT_EQ(store().HowLockedRec(NBExpenseType::kRecNo), 0);
    // Never written at all: the same.
    NBExpenseType again(db);
    // The list is constructed before the record is emptied, which works because it reads only when
    // first used. Format then fills in the defaults and also stores them, 16 times 25 bytes.
    put(NBExpenseType::kRecNo, Bytes());
    EXPECT_EQ(format(again, 15), "Other");
    EXPECT_EQ(body(NBExpenseType::kRecNo).size(), 400u);
}

TEST_F(LabelListTest, AReadThatFailsKeepsTheLabels) {
    put(NBCallStatus::kRecNo, Bytes(300, 'A')); // longer than the list
    NBCallStatus calls(db);
    calls.SetToDefaults();
    EXPECT_NE(calls.Read(), 0);
    EXPECT_EQ(format(calls, 0), "Talked");
}

TEST_F(LabelListTest, ParseNamesAWholeLabel) {
    NBCallStatus calls(db);
    struct {
        const char* text;
        short length;
        CVError result;
        short index;
    } cases[] = {
        {"talked", 6, 0, 0},
        {"TALKED", 30, 0, 0},
        {"Talked", 10, 0, 0},
        {"Talked to Jo", 6, 0, 0},      // begins with the whole label
        {"Talked to Jo", 12, 104, -5},
        {"Left", 4, 104, -5},           // only the beginning of "Left Message"
        {"left message", 12, 0, 1},
        {"Left Message!", 12, 0, 1},
        {"left voice-mail", 40, 0, 2},
        {"Sent Fax", 8, 0, 5},
        {"unused", 6, 0, 6},            // the first of two equal labels
        {"Tal", 6, 104, -5},
        {"", 0, 104, -5},
        {nullptr, 3, 104, -5},
    };
    // index starts at -5, which is no valid index, so the failing cases also show that Parse
    // leaves it alone. The length limits the text, but a terminator ends it earlier: "TALKED" with
    // 30 matches, while "Talked to Jo" matches with 6 and not with 12.
    for (auto& c : cases) {
        short index = -5;
        EXPECT_EQ(calls.Parse(c.text, c.length, &index), c.result) << (c.text ? c.text : "null");
        EXPECT_EQ(index, c.index) << (c.text ? c.text : "null");
    }
    // An empty label is named by an empty text.
    NBExpenseType types(db);
    // This empties "Parking". The call statuses above have no empty label, which is why the same
    // empty text gave 104 there.
    ASSERT_EQ(types.SetLabel("", 0, 9), 0);
    short index = -5;
    EXPECT_EQ(types.Parse("", 0, &index), 0);
    EXPECT_EQ(index, 9);
    EXPECT_EQ(types.Parse("tips & misc.", 12, &index), 0);
    EXPECT_EQ(index, 11);
}

TEST_F(LabelListTest, SetLabelCutsAndDoesNotWrite) {
    NBCallStatus calls(db);
    ASSERT_EQ(calls.SetLabel("A status of thirty chars long!", 30, 6), 0);
    EXPECT_EQ(format(calls, 6), "A status of thirty chars");
    ASSERT_EQ(calls.SetLabel("Voice mail box", 5, 7), 0);
    EXPECT_EQ(format(calls, 7), "Voice");
    // Eight labels allow the indexes 0 to 7; on either side of them SetLabel returns 215.
    EXPECT_EQ(calls.SetLabel("x", 1, 8), 215);
    EXPECT_EQ(calls.SetLabel("x", 1, -1), 215);
    EXPECT_EQ(body(NBCallStatus::kRecNo), Bytes());
    ASSERT_EQ(calls.Write(), 0);
    NBCallStatus reread(db);
    EXPECT_EQ(format(reread, 6), "A status of thirty chars");
    EXPECT_EQ(format(reread, 0), "Talked");
}

TEST_F(LabelListTest, SharedDialCodesAreStoredWhole) {
    CVSharedDialCodes codes(db);
    // The product is cut to a byte, so 37 * 7 = 259 becomes 3. As 7 is odd, the values repeat only
    // after 256 bytes, and shifted or missing bytes show.
    for (unsigned i = 0; i < CVSharedDialCodes::kBytes; ++i) codes.Codes()[i] = static_cast<unsigned char>(i * 7);
    // The test takes the update lock itself before Write, whereas the label lists above are
    // written without a lock taken by the caller.
    ASSERT_EQ(codes.Lock(eLockUpdate, 1), 0);
    ASSERT_EQ(codes.Write(), 0);
    const Bytes stored = body(CVSharedDialCodes::kRecNo);
    EXPECT_EQ(stored, Bytes(codes.Codes(), codes.Codes() + CVSharedDialCodes::kBytes));
    CVSharedDialCodes back(db);
    unsigned short got = 0;
    ASSERT_EQ(back.Read(eLockNone, &got), 0);
    EXPECT_EQ(got, CVSharedDialCodes::kBytes);
    EXPECT_EQ(Bytes(back.Codes(), back.Codes() + got), stored);
}

} // namespace
