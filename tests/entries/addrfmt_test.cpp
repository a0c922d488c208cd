// Address formats and the address customisation: the factory formats of a new
// database byte for byte, the stored record in and out, the member's defaults
// in its user record, and malformed records and arguments refused.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "db/entries/addrfmt.h"
#include "tests/database/member_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// An encoder of the stored form written from its description, to compare
// the engine's bytes with.
struct Enc {
    // The calls return the encoder itself, so a record is written as one chain in the order of its
    // bytes.
    Bytes b;
    // Two bytes, low byte first, keeping only the low 16 bits: 0x0102 is written as 02 01.
    Enc& u16(unsigned v) {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
        return *this;
    }
    // Four bytes, low byte first: 8 is written as 08 00 00 00.
    Enc& u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    // A text has no length in front of it. Its bytes are followed by one NUL, so an empty text
    // still takes one byte.
    Enc& text(const std::string& t) {
        b.insert(b.end(), t.begin(), t.end());
        b.push_back(0);
        return *this;
    }
};

// One factory format as the format table describes it: the 15 factory names given in
// table order (each to the front), its renames applied in place, the grid
// built row by row and cell by cell (each to the front).
void factoryFormat(Enc& e, const std::string& name, uint32_t id, const char* state, const char* zip,
                   const std::vector<int>& row4) {
    // The position in this table decides the byte order, not the number: field 7 stands last here,
    // so the reversed walk below writes it first.
    const std::vector<std::pair<int, std::string>> table = {
        {0, "Last"}, {1, "First"},  {2, "Initial"}, {3, "Mr/Mrs"},   {4, "Nickname"}, {5, "Title"},
        {6, "Company"}, {8, "Address"}, {9, "City"}, {10, "State"}, {11, "Zip"},  {12, "Country"},
        {13, ","},   {14, "."},     {7, "Follow up"}};
    // All 15 field names are stored with each factory format, including those that keep their
    // factory wording.
    e.text(name).u32(id).u16(15);
    // Putting each entry at the front reverses the table, so the bytes begin with 7 "Follow up",
    // then 14 ".", 13 "," and 12 "Country", and end with 0 "Last".
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
        std::string n = it->second;
        // A null pointer keeps the factory name, while an empty string replaces it with an empty
        // one. The formats without a state rely on that difference.
        if (it->first == 10 && state) n = state;
        if (it->first == 11 && zip) n = zip;
        e.u16(unsigned(it->first)).text(n);
    }
    // Only row 4 differs between the countries. The cells are field numbers from the table above,
    // so row 0 reads Mr/Mrs, First, Initial, Last.
    const std::vector<std::vector<int>> rows = {{3, 1, 2, 0}, {5}, {6}, {8}, row4, {12}};
    e.u16(unsigned(rows.size()));
    // The highest row comes first, again because each new row goes to the front: 5, 4, 3, 2, 1, 0.
    for (int r = int(rows.size()) - 1; r >= 0; --r) {
        // A row is its number, its count of cells and then column and field pairs from the last
        // column down. Row 4 as {11, 9} gives 4, 2, then 1, 9, then 0, 11.
        e.u16(unsigned(r)).u16(unsigned(rows[size_t(r)].size()));
        for (int c = int(rows[size_t(r)].size()) - 1; c >= 0; --c) e.u16(unsigned(c)).u16(unsigned(rows[size_t(r)][size_t(c)]));
    }
}

// The expected record is built without calling the code under test, so a mistake in the engine's
// writer cannot hide in the expectation.
Bytes factoryRecord() {
    Enc e;
    // The record opens with the last id given out, in four bytes, and the count of formats, in
    // two. Both are 8 here, but they are separate numbers and can differ once formats are deleted.
    e.u32(8).u16(8);
    const std::vector<int> cityStateZip = {9, 13, 10, 11}, zipCity = {11, 9}, cityZip = {9, 11};
    // The newest format stands first, so the ids run down from 8 to 1.
    factoryFormat(e, "United States", 8, nullptr, nullptr, cityStateZip);
    factoryFormat(e, "United Kingdom", 7, "", "Postcode", cityZip);
    factoryFormat(e, "New Zealand", 6, "", "Postcode", cityZip);
    factoryFormat(e, "Germany", 5, "", "Postal Code", zipCity);
    factoryFormat(e, "France", 4, "", "Postal Code", zipCity);
    factoryFormat(e, "Canada", 3, "Province", "Postal Code", cityStateZip);
    factoryFormat(e, "Australia", 2, nullptr, "Postcode", cityStateZip);
    factoryFormat(e, "Generic", 1, nullptr, nullptr, cityStateZip);
    return e.b;
}

// The buffer starts at the largest stored size and is then cut to the count the call reports, so
// two results compare equal only if their lengths match too.
Bytes streamed(const CVAddressCustomization& c) {
    Bytes out(addrfmt::kMaxStored);
    unsigned short used = 0;
    EXPECT_EQ(c.streamIntoBuffer(out.data(), uint16_t(out.size()), &used), 0);
    out.resize(used);
    return out;
}

// The next call takes no position, so the walk belongs to the customisation itself. That is why it
// is passed by a reference that is not const.
std::vector<std::string> names(CVAddressCustomization& c) {
    std::vector<std::string> out;
    for (CVAddressFormat* f = c.GetFirstFormat(); f; f = c.GetNextFormat()) out.push_back(f->Name());
    return out;
}

class AddressFormatTest : public mbtest::MemberFixture {
protected:
    // Reads the stored bytes through the desk, not through a customisation, so a test sees what
    // was really written.
    Bytes record23() { return desk.body(addrfmt::kRecord); }
};

TEST_F(AddressFormatTest, NewDatabaseGetsTheEightFactoryFormats) {
    // The record must be empty at this point, otherwise the comparison below would not prove that
    // building the customisation wrote the formats.
    ASSERT_TRUE(record23().empty());
    CVAddressCustomization c(db());
    ASSERT_EQ(c.Status(), 0);
    // The order is part of the check: the list runs from id 8 down to id 1.
    EXPECT_EQ(names(c), (std::vector<std::string>{"United States", "United Kingdom", "New Zealand", "Germany",
                                                  "France", "Canada", "Australia", "Generic"}));
    EXPECT_EQ(c.LastID(), 8);
    EXPECT_EQ(c.DefaultID(), 8);
    // The record holds them exactly as the stored form describes, and so does
    // the member's user record the default.
    EXPECT_EQ(record23(), factoryRecord());
    EXPECT_EQ(streamed(c), factoryRecord());
    EXPECT_EQ(nble::U32(desk.body(userRecs[2]).data() + addrfmt::kUserDefaultFormat), 8u);

    CVAddressFormat* france = nullptr;
    // Names are looked up without regard to case, as the stored name is "France".
    ASSERT_EQ(c.FindFormatByName("FRANCE", &france), 0);
    char name[32];
    // A field renamed to an empty text is found and gives status 0. Only a field without any
    // rename gives kNotFound.
    ASSERT_EQ(france->GetNonFactoryName(eAddrState, name, sizeof name), 0);
    EXPECT_STREQ(name, "");
    ASSERT_EQ(france->GetNonFactoryName(eAddrZip, name, sizeof name), 0);
    EXPECT_STREQ(name, "Postal Code");
    eAddressFieldID f = eAddrNone;
    // Row 4 of this format is {11, 9}, so the zip stands in column 0 and the city in column 1.
    // Column 2 is past the end of the row, and row 6 is past the last row, 5.
    ASSERT_EQ(france->LabelLayoutGetFieldID(4, 0, &f), 0);
    EXPECT_EQ(f, eAddrZip);
    ASSERT_EQ(france->LabelLayoutGetFieldID(4, 1, &f), 0);
    EXPECT_EQ(f, eAddrCity);
    EXPECT_EQ(france->LabelLayoutGetFieldID(4, 2, &f), cverr::kNotFound);
    EXPECT_EQ(france->LabelLayoutGetFieldID(6, 0, &f), cverr::kNotFound);

    // A second workstation's customisation reads the same formats back and
    // streams the same bytes; nothing is written again.
    mbtest::Desk other;
    ASSERT_EQ(other.Open(base, false), 0);
    CVAddressCustomization again(other.db);
    ASSERT_EQ(again.Status(), 0);
    EXPECT_EQ(streamed(again), factoryRecord());
    EXPECT_EQ(again.FormatCount(), 8u);
}

TEST_F(AddressFormatTest, SaveKeepsTheMembersDefaultsInItsUserRecord) {
    CVAddressCustomization c(db());
    ASSERT_EQ(c.SetDefaultByName("canada"), 0);
    EXPECT_EQ(c.DefaultID(), 3);
    // Labels that are too long are cut without an error: an email label to 25 characters, a phone
    // label to 10, which leaves "Car phone " with its trailing space.
    ASSERT_EQ(c.SetDefaultEmailLabel(0, "Work mail, a label longer than twenty-five"), 0);
    ASSERT_EQ(c.SetDefaultPhoneNumLabel(5, "Car phone number"), 0);
    char label[32];
    ASSERT_EQ(c.GetDefaultEmailLabel(0, label, sizeof label), 0);
    EXPECT_EQ(std::string(label), std::string("Work mail, a label longer than twenty-five").substr(0, 25));
    ASSERT_EQ(c.GetDefaultPhoneNumLabel(5, label, sizeof label), 0);
    EXPECT_STREQ(label, "Car phone ");
    // Ten characters need eleven bytes with the NUL, so a buffer of 10 is refused and the label is
    // not cut a second time.
    EXPECT_EQ(c.GetDefaultPhoneNumLabel(5, label, 10), cverr::kBufferTooSmall);
    // The second argument, 1, has the member's default format and labels written to the user
    // record along with the formats.
    ASSERT_EQ(c.Save(db(), 1), 0);

    const Bytes user = desk.body(userRecs[2]);
    EXPECT_EQ(nble::U32(user.data() + addrfmt::kUserDefaultFormat), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(user.data()) + addrfmt::kUserEmailLabels),
              "Work mail, a label longer");
    // Phone labels lie in slots of 11 bytes, ten characters and a NUL, so label 5 starts at 5 * 11
    // = 55 and its NUL is at 65.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(user.data()) + addrfmt::kUserPhoneLabels + 55), "Car phone ");
    EXPECT_EQ(user[addrfmt::kUserPhoneLabels + 65], 0);
    // Another workstation of the same member takes them at its refresh.
    mbtest::Desk other;
    ASSERT_EQ(other.Open(base, false), 0);
    // The user record is read here before the customisation is built, which then shows the saved
    // default and the cut label.
    ASSERT_EQ(other.user().Read(userRecs[2], eLockNone, 1), 0);
    CVAddressCustomization seen(other.db);
    ASSERT_EQ(seen.Status(), 0);
    EXPECT_EQ(seen.DefaultID(), 3);
    ASSERT_EQ(seen.GetDefaultEmailLabel(0, label, sizeof label), 0);
    EXPECT_STREQ(label, "Work mail, a label longer");
    // Without the flag only the formats are written.
    ASSERT_EQ(c.SetDefaultByName("Germany"), 0);
    ASSERT_EQ(c.Save(db(), 0), 0);
    EXPECT_EQ(nble::U32(desk.body(userRecs[2]).data() + addrfmt::kUserDefaultFormat), 3u);
}

TEST_F(AddressFormatTest, FormatsAreFoundAddedAndDeletedByName) {
    CVAddressCustomization c(db());
    CVAddressFormat* f = nullptr;
    // The existing "Canada" counts as the same name, so the add is refused with -1 and not with
    // one of the named errors.
    EXPECT_EQ(c.AddFormat("canada", &f), -1);
    ASSERT_EQ(c.AddFormat("Chile", &f), 0);
    // The new id is the last id plus one, 8 + 1 = 9, and the new format goes to the front of the
    // list.
    EXPECT_EQ(f->Id(), 9);
    EXPECT_EQ(c.GetFirstFormat(), f);
    // "Generic" (id 1) keeps its name and stays.
    CVAddressFormat* generic = nullptr;
    ASSERT_EQ(c.FindFormatByName("generic", &generic), 0);
    // Both calls on format 1 return 0 although they change nothing, so a caller cannot learn from
    // the status whether the rename or the delete took place.
    EXPECT_EQ(generic->SetFormatName("Plain"), 0);
    EXPECT_STREQ(generic->Name(), "Generic");
    EXPECT_EQ(c.DeleteFormat("Generic"), 0);
    EXPECT_EQ(c.FindFormatByName("Generic", nullptr), 0);
    EXPECT_EQ(c.DeleteFormat("Atlantis"), cverr::kNotFound);
    ASSERT_EQ(f->SetFormatName("Chile (Santiago)"), 0);
    // "Chile (Santiago)" has 16 characters, so 17 bytes is the smallest buffer that holds it with
    // its NUL.
    char name[17];
    EXPECT_EQ(f->GetFormatName(name, 16), cverr::kBufferTooSmall);
    ASSERT_EQ(f->GetFormatName(name, 17), 0);
    EXPECT_STREQ(name, "Chile (Santiago)");

    // A deleted format's id finds the default, then format 1.
    ASSERT_EQ(c.DeleteFormat("Canada"), 0);
    // Id 3 is gone, and the default is still 8, so the search gives "United States".
    ASSERT_EQ(c.FindFormatByID(3, &f), 0);
    EXPECT_STREQ(f->Name(), "United States");
    ASSERT_EQ(c.SetDefaultByID(3), 0); // falls back, and so is accepted
    EXPECT_EQ(c.DefaultID(), 3);
    // The default is now the missing id 3 itself, so the first fallback fails as well and format 1
    // is returned.
    ASSERT_EQ(c.FindFormatByID(3, &f), 0);
    EXPECT_STREQ(f->Name(), "Generic");
    // Names have no such fallback: a deleted name is simply not found.
    EXPECT_EQ(c.SetDefaultByName("Canada"), cverr::kNotFound);

    // The field names of the factory table.
    const struct {
        // These names must match exactly, unlike format names: "zip" gives no field. "Postcode" is
        // a rename used by some formats and not a factory name, so it gives none either.
        const char* name;
        eAddressFieldID id;
    } cases[] = {{"Zip", eAddrZip},         {"Postcode", eAddrNone}, {"zip", eAddrNone},
                 {"Follow up", eAddrFollowUp}, {",", eAddrComma},    {"Last", eAddrLast}};
    for (const auto& k : cases) EXPECT_EQ(CVAddressCustomization::GetFieldIDFromDefaultName(k.name), k.id) << k.name;
    EXPECT_STREQ(CVAddressCustomization::GetDefaultNameFromFieldID(eAddrFollowUp), "Follow up");
    EXPECT_EQ(CVAddressCustomization::GetDefaultNameFromFieldID(eAddrNone), nullptr);
    // A number below the table must give null and must not be used as an index.
    EXPECT_EQ(CVAddressCustomization::GetDefaultNameFromFieldID(eAddressFieldID(-3)), nullptr);
}

TEST_F(AddressFormatTest, NoFormatAtAllIsNotFound) {
    // A record that exists with a count of 0 is a valid empty list. The factory formats are not
    // put back, and the last id 4 is taken from the record.
    desk.put(addrfmt::kRecord, Enc().u32(4).u16(0).b);
    CVAddressCustomization c(db());
    ASSERT_EQ(c.Status(), 0);
    EXPECT_EQ(c.FormatCount(), 0u);
    EXPECT_EQ(c.LastID(), 4);
    CVAddressFormat* f = nullptr;
    // Neither the id, nor the default, nor format 1 exists, so the fallback ends in kNotFound.
    EXPECT_EQ(c.FindFormatByID(1, &f), cverr::kNotFound);
    EXPECT_EQ(c.SetDefaultByID(1), cverr::kNotFound);
}

TEST_F(AddressFormatTest, CallersNumbersOutsideTheirRangesAreRefused) {
    // This format belongs to no customisation, so these checks need no database.
    CVAddressFormat f("Test", 20);
    const struct {
        short row, column;
        // Each entry has exactly one number out of range, either just below zero or too high, so a
        // refusal can be traced to that number.
        int field;
    } bad[] = {{31, 0, 1}, {-1, 0, 1}, {0, 31, 1}, {0, -2, 1}, {0, 0, 16}, {0, 0, -1}};
    for (const auto& b : bad)
        EXPECT_EQ(f.LabelLayoutSetFieldID(b.row, b.column, eAddressFieldID(b.field)), cverr::kIllegalArgument)
            << b.row << "," << b.column << "," << b.field;
    // A refused call must not leave behind an empty row that it had already made for the cell.
    EXPECT_TRUE(f.Rows().IsEmpty());
    EXPECT_EQ(f.SetNonFactoryName(eAddressFieldID(16), "x"), cverr::kIllegalArgument);
    EXPECT_EQ(f.SetNonFactoryName(eAddressFieldID(-1), "x"), cverr::kIllegalArgument);
    char out[8];
    EXPECT_EQ(f.GetNonFactoryName(eAddressFieldID(99), out, sizeof out), cverr::kIllegalArgument);
    EXPECT_EQ(f.DeleteNonFactoryName(eAddressFieldID(16)), cverr::kIllegalArgument);
    // A 31st row, or a 31st cell of a row, would not read back: refused.
    for (short r = 0; r < 30; ++r) ASSERT_EQ(f.LabelLayoutSetFieldID(r, 0, eAddrCity), 0);
    EXPECT_EQ(f.LabelLayoutSetFieldID(30, 0, eAddrCity), cverr::kIllegalArgument);
    // Row 7 already has column 0 from the loop above, so columns 1 to 29 bring it to 30 cells.
    for (short c = 1; c < 30; ++c) ASSERT_EQ(f.LabelLayoutSetFieldID(7, c, eAddrZip), 0);
    EXPECT_EQ(f.LabelLayoutSetFieldID(7, 30, eAddrZip), cverr::kIllegalArgument);
    // The limit counts new cells only. A full row can still be changed, and eAddrNone is accepted
    // as the content of a cell.
    EXPECT_EQ(f.LabelLayoutSetFieldID(7, 29, eAddrNone), 0); // an existing cell changes
    Bytes buf(f.StreamedSize());
    unsigned short used = 0;
    ASSERT_EQ(f.streamIntoBuffer(buf.data(), uint16_t(buf.size()), &used), 0);
    CVAddressFormat back;
    // The same variable is the length going in, passed by value, and the count of bytes read
    // coming out.
    ASSERT_EQ(back.streamFromBuffer(buf.data(), used, &used), 0);
    EXPECT_EQ(back.Rows().Count(), 30u);

    CVAddressCustomization c(db());
    EXPECT_EQ(c.GetDefaultEmailLabel(4, out, sizeof out), cverr::kIllegalArgument);
    EXPECT_EQ(c.GetDefaultPhoneNumLabel(-1, out, sizeof out), cverr::kIllegalArgument);
    EXPECT_EQ(c.SetDefaultEmailLabel(-1, "x"), cverr::kIllegalArgument);
    // Phone label 5 is accepted in an earlier test, so 6 is the first number past the end.
    EXPECT_EQ(c.SetDefaultPhoneNumLabel(6, "x"), cverr::kIllegalArgument);
}

TEST_F(AddressFormatTest, LabelGridAndRenamedFieldsKeepTheirListOrder) {
    CVAddressFormat f("Grid", 30);
    // The cells are set out of order on purpose. Row 0 is added last and so streams first, and
    // within row 2 column 1 comes before column 5 for the same reason.
    ASSERT_EQ(f.LabelLayoutSetFieldID(2, 5, eAddrCity), 0);
    ASSERT_EQ(f.LabelLayoutSetFieldID(2, 1, eAddrZip), 0);
    ASSERT_EQ(f.LabelLayoutSetFieldID(0, 0, eAddrLast), 0);
    ASSERT_EQ(f.SetNonFactoryName(eAddrZip, "PLZ"), 0);
    ASSERT_EQ(f.SetNonFactoryName(eAddrCity, "Ort"), 0);
    // Renaming a field a second time must not move it to the front: field 9 stays ahead of field
    // 11 in the bytes.
    ASSERT_EQ(f.SetNonFactoryName(eAddrZip, "Postleitzahl"), 0); // in place
    Enc want;
    want.text("Grid").u32(30).u16(2).u16(9).text("Ort").u16(11).text("Postleitzahl");
    // Two rows follow: row 0 with one cell, column 0 holding field 0, then row 2 with two cells,
    // column 1 holding field 11 and column 5 holding field 9.
    want.u16(2).u16(0).u16(1).u16(0).u16(0).u16(2).u16(2).u16(1).u16(11).u16(5).u16(9);
    Bytes buf(f.StreamedSize());
    EXPECT_EQ(buf.size(), want.b.size());
    unsigned short used = 0;
    // One byte less than the streamed size must already be refused.
    EXPECT_EQ(f.streamIntoBuffer(buf.data(), uint16_t(buf.size() - 1), &used), cverr::kBufferTooSmall);
    ASSERT_EQ(f.streamIntoBuffer(buf.data(), uint16_t(buf.size()), &used), 0);
    EXPECT_EQ(buf, want.b);
    CVAddressFormat back;
    ASSERT_EQ(back.streamFromBuffer(buf.data(), used, &used), 0);
    EXPECT_EQ(used, buf.size());
    // Reading has to keep the stored order. If it put each entry at the front as the setters do,
    // the second stream would come out reversed.
    Bytes again(back.StreamedSize());
    ASSERT_EQ(back.streamIntoBuffer(again.data(), uint16_t(again.size()), &used), 0);
    EXPECT_EQ(again, buf);

    ASSERT_EQ(f.LabelLayoutDeleteColumn(2, 5), 0);
    EXPECT_EQ(f.LabelLayoutDeleteColumn(2, 5), cverr::kNotFound);
    // A missing row and a missing column give the same error.
    EXPECT_EQ(f.LabelLayoutDeleteColumn(9, 0), cverr::kNotFound);
    eAddressFieldID id = eAddrNone;
    // Deleting column 5 leaves its neighbour in the row at its own column number; the cells are
    // not shifted.
    ASSERT_EQ(f.LabelLayoutGetFieldID(2, 1, &id), 0);
    EXPECT_EQ(id, eAddrZip);
    ASSERT_EQ(f.DeleteNonFactoryName(eAddrCity), 0);
    EXPECT_EQ(f.DeleteNonFactoryName(eAddrCity), cverr::kNotFound);
    // Eight bytes are too few for the 12 characters of "Postleitzahl", so a rename that exists but
    // does not fit is told apart from one that does not exist.
    char out[8];
    EXPECT_EQ(f.GetNonFactoryName(eAddrCity, out, sizeof out), cverr::kNotFound);
    EXPECT_EQ(f.GetNonFactoryName(eAddrZip, out, sizeof out), cverr::kBufferTooSmall);
    f.LabelLayoutDeleteLayout();
    EXPECT_EQ(f.LabelLayoutGetFieldID(2, 1, &id), cverr::kNotFound);
}

// Damage to one stored format, and what it must give.
struct Damage {
    // Printed when a check fails, to show which case of the table it was.
    const char* what;
    std::function<void(Enc&)> format; // writes the one format of the record
};

TEST_F(AddressFormatTest, MalformedStoredRecordsAreRefusedAndChangeNothing) {
    // One sound format: id 5, field 11 renamed "Zip", and one row 0 whose column 0 holds field 9.
    // The damaged cases keep this layout and break one thing each.
    const auto good = [](Enc& e) { e.text("Good").u32(5).u16(1).u16(11).text("Zip").u16(1).u16(0).u16(1).u16(0).u16(9); };
    const Damage cases[] = {
        {"101 renamed fields",
         [](Enc& e) {
             e.text("Many").u32(5).u16(101);
             // All 101 fields are well formed and present, so only their number can be the reason
             // for the refusal.
             for (int i = 0; i < 101; ++i) e.u16(1).text("x");
             e.u16(0);
         }},
        {"field id 16", [](Enc& e) { e.text("F").u32(5).u16(1).u16(16).text("x").u16(0); }},
        {"31 rows",
         [](Enc& e) {
             e.text("R").u32(5).u16(0).u16(31);
             // The rows are empty and their numbers run from 0 to 30 without repeating, so it is
             // the count of 31 that is tested here.
             for (int i = 0; i < 31; ++i) e.u16(unsigned(i % 31)).u16(0);
         }},
        {"row number 31", [](Enc& e) { e.text("R").u32(5).u16(0).u16(1).u16(31).u16(0); }},
        {"31 cells",
         [](Enc& e) {
             e.text("C").u32(5).u16(0).u16(1).u16(0).u16(31);
             for (int i = 0; i < 31; ++i) e.u16(unsigned(i % 31)).u16(1);
         }},
        {"column 31", [](Enc& e) { e.text("C").u32(5).u16(0).u16(1).u16(0).u16(1).u16(31).u16(1); }},
        {"cell field 16", [](Enc& e) { e.text("C").u32(5).u16(0).u16(1).u16(0).u16(1).u16(0).u16(16); }},
        {"cut inside the grid", [](Enc& e) { e.text("C").u32(5).u16(0).u16(1).u16(0).u16(2).u16(0).u16(1); }},
        {"cut inside a renamed field", [](Enc& e) { e.text("C").u32(5).u16(1).u16(3); }},
        {"name without its NUL", [](Enc& e) { e.b.insert(e.b.end(), {'A', 'B', 'C'}); }},
        {"bytes after the last format", [good](Enc& e) { good(e), e.b.push_back(0); }},
    };
    // The good one reads.
    {
        Enc e;
        e.u32(9).u16(1);
        good(e);
        CVAddressCustomization c(db());
        ASSERT_EQ(c.Status(), 0);
        ASSERT_EQ(c.streamFromBuffer(e.b.data(), uint16_t(e.b.size())), 0);
        // The eight factory formats and "Good" make nine, as reading adds to the list and does not
        // replace it.
        EXPECT_EQ(c.FormatCount(), 9u);
        EXPECT_EQ(c.LastID(), 9);
    }
    for (const Damage& d : cases) {
        Enc e;
        e.u32(9).u16(1);
        d.format(e);
        // A new customisation for each case, so that one case cannot affect the next.
        CVAddressCustomization c(db()); // the factory formats
        ASSERT_EQ(c.Status(), 0);
        const Bytes before = streamed(c);
        // A refused stream must leave no part of itself in the list, which is why the whole list
        // is compared before and after.
        EXPECT_EQ(c.streamFromBuffer(e.b.data(), uint16_t(e.b.size())), cverr::kDamaged208) << d.what;
        EXPECT_EQ(streamed(c), before) << d.what;
        // Read from the record: the refresh fails and the list stays.
        const Bytes stored = record23();
        desk.put(addrfmt::kRecord, e.b);
        EXPECT_EQ(c.Refresh(db()), cverr::kDamaged208) << d.what;
        EXPECT_EQ(streamed(c), before) << d.what;
        // The sound record has to be put back, because the customisation of the next round is
        // built from it.
        desk.put(addrfmt::kRecord, stored);
    }
    // A count of formats above what the record holds.
    Enc e;
    // The header promises two formats but only one follows.
    e.u32(9).u16(2);
    good(e);
    CVAddressCustomization c(db());
    EXPECT_EQ(c.streamFromBuffer(e.b.data(), uint16_t(e.b.size())), cverr::kDamaged208);
    // Five bytes cannot hold even the header, which takes 4 + 2.
    EXPECT_EQ(c.streamFromBuffer(e.b.data(), 5), cverr::kDamaged208);
}

TEST_F(AddressFormatTest, ReadingAddsOnlyFormatsOfNewNamesAndRefreshTakesTheRecord) {
    CVAddressCustomization c(db());
    // Taken before "Chile" is added, so these bytes hold eight formats and the last id 8.
    const Bytes own = streamed(c);
    ASSERT_EQ(c.AddFormat("Chile", nullptr), 0);
    // The stored formats are all present by name: none is added, and the
    // counter comes from the record.
    ASSERT_EQ(c.streamFromBuffer(own.data(), uint16_t(own.size())), 0);
    EXPECT_EQ(c.FormatCount(), 9u);
    // The last id goes back from 9 to 8 although "Chile" keeps id 9 in the list, as the number in
    // the record wins.
    EXPECT_EQ(c.LastID(), 8);
    // Another workstation renames a format and saves; a refresh here shows
    // the record as it is now, not the old name beside the new.
    mbtest::Desk other;
    ASSERT_EQ(other.Open(base, false), 0);
    CVAddressCustomization theirs(other.db);
    CVAddressFormat* f = nullptr;
    ASSERT_EQ(theirs.FindFormatByName("Canada", &f), 0);
    ASSERT_EQ(f->SetFormatName("Canada (fr)"), 0);
    ASSERT_EQ(theirs.Save(other.db, 0), 0);
    // A refresh replaces the list, while reading from a buffer merges into it. The unsaved "Chile"
    // is therefore lost here.
    ASSERT_EQ(c.Refresh(db()), 0);
    EXPECT_EQ(c.FindFormatByName("Canada", nullptr), cverr::kNotFound);
    EXPECT_EQ(c.FindFormatByName("Canada (fr)", nullptr), 0);
    EXPECT_EQ(c.FindFormatByName("Chile", nullptr), cverr::kNotFound);
    EXPECT_EQ(streamed(c), streamed(theirs));
}

TEST_F(AddressFormatTest, ListTooLongForTheRecordIsNotSaved) {
    CVAddressCustomization c(db());
    const Bytes before = record23();
    // The two names alone take 70,000 bytes, more than 16 bits can count, so a wrapped size would
    // look small enough to save.
    ASSERT_EQ(c.AddFormat(std::string(40000, 'a').c_str(), nullptr), 0);
    ASSERT_EQ(c.AddFormat(std::string(30000, 'b').c_str(), nullptr), 0);
    EXPECT_GT(c.StreamedSize(), addrfmt::kMaxStored);
    // The size has to be refused before anything is written, so that the stored record keeps its
    // old bytes.
    EXPECT_EQ(c.Save(db(), 1), cverr::kBufferTooSmall);
    EXPECT_EQ(record23(), before);
}

} // namespace
