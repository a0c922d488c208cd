// Keeping the text of an entry that could not be saved: the question, the
// file's content for a person and for other types, and what happens to the
// file of an attempt whose write fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/entries/phone.h"
#include "db/entries/salvage.h"
#include "platform/kernel/kalert.h"
#include "platform/kernel/kfault.h"
#include "tests/entries/entry_testutil.h"
#include "tests/support/testlistener.h"
#include "tests/support/testsupport.h"

namespace {

// Names the files of successive choices; an empty name (or running out)
// cancels the choice with `cancelAnswer`.
struct SalvageListener : cvtest::TestListener {
    // One path is used for each time the listener is asked, in order.
    std::vector<std::string> paths;
    // Counts cancelled choices too, because it goes up before the path is looked at.
    size_t asked = 0;
    short cancelAnswer = 1;
    SalvageListener() {
        // The callback keeps this object's address, so a listener must not be copied or moved once
        // it is built.
        onSalvageFileSpec = [this](CVFileSpec* spec) {
            const size_t i = asked++;
            // Running out of paths counts as a cancel, so a salvage that keeps asking after failed
            // writes comes to an end.
            if (i >= paths.size() || paths[i].empty()) return cancelAnswer;
            spec->SetFullPath(paths[i].c_str());
            // The cast keeps both returns of the lambda the same type, short, which its deduced
            // return type requires.
            return short(0);
        };
    }
};

std::string fileText(const std::string& path) {
    const auto b = entrytest::fileBytes(path);
    return std::string(b.begin(), b.end());
}

// True only if the file can be opened for reading.
bool exists(const std::string& path) { return std::ifstream(path).good(); }

// The stream is a temporary, so the file is flushed and closed at the end of the statement, before
// the salvage opens it. Binary mode keeps the bytes as given.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Sets up a database whose listener names the files and whose alerts are answered Yes. The order
// of the members matters: db takes the addresses of errors and listener, so they are declared
// before it and outlive it.
class SalvageTest : public ::testing::Test {
protected:
    void SetUp() override {
        fixed.Clear();
        display.Clear();
        sink.answer(kernel::kIdYes);
    }
    // Injected faults live outside the fixture; one left over, such as the lasting Delete fault
    // below, would otherwise reach the next test.
    ~SalvageTest() override { kernel::ClearFaults(); }

    CVError salvage(const char* text) {
        return NBSalvageEntryText(db, fixed, &display, text, 61377);
    }
    // A new person: both names hold the empty-name marker.
    void newPerson() {
        fixed.type = eEntryPeople;
        EntrySetText(display.perType.people.lastName, entryform::kEmptyName);
        EntrySetText(display.perType.people.firstName, entryform::kEmptyName);
    }
    std::vector<std::string> alertTexts() const {
        std::vector<std::string> out;
        for (const auto& a : sink.alerts) out.push_back(a.text);
        return out;
    }

    cvtest::TempDir dir;
    cvtest::ScriptedAlertSink sink;
    CVErrorMgr errors;
    SalvageListener listener;
    NBDatabase db{&errors, &listener};
    stEntryFixedInfo fixed;
    stEntryDisplayInfo display;
};

TEST_F(SalvageTest, DecliningTouchesNoFile) {
    // This second sink takes over from the fixture's, which answers Yes; the alert is therefore
    // looked for in no.alerts and not in sink.
    cvtest::ScriptedAlertSink no; // answers No
    listener.paths = {dir.file("kept.txt")};
    EXPECT_EQ(salvage("text"), cverr::kCancelled);
    // The question comes before the choice of a file, so after a No the listener is not asked at
    // all.
    EXPECT_EQ(listener.asked, 0u);
    EXPECT_FALSE(exists(dir.file("kept.txt")));
    ASSERT_EQ(no.alerts.size(), 1u);
    EXPECT_EQ(no.alerts[0].text, "Failed to save entry.\nWould you like to save the entry's text to a file?");
    EXPECT_EQ(no.alerts[0].caption, "Corvane Organizer");
    EXPECT_EQ(no.alerts[0].style, 0x24u);
}

TEST_F(SalvageTest, CancelledChoiceGivesTheListenersAnswer) {
    // A value other than the default 1 shows that the listener's own answer is passed on
    // unchanged.
    listener.cancelAnswer = 7;
    EXPECT_EQ(salvage("text"), 7);
    EXPECT_EQ(listener.asked, 1u);
}

TEST_F(SalvageTest, FileThatCannotBeOpenedGives105) {
    // The directories in this path do not exist, so opening cannot create the file.
    listener.paths = {dir.file("no/such/dir/kept.txt")};
    EXPECT_EQ(salvage("text"), cverr::kNotOpen);
}

TEST_F(SalvageTest, OtherTypesKeepTheTextAlone) {
    fixed.type = eEntryNote;
    listener.paths = {dir.file("note.txt")};
    // The bare line feed must reach the file as it is; the text is not converted to the CR LF that
    // separates a person's fields.
    EXPECT_EQ(salvage("first line\nsecond line"), 0);
    EXPECT_EQ(fileText(dir.file("note.txt")), "first line\nsecond line");
}

// Empty fields still write their line ends, so a field's line does not depend on which others are
// filled: 2 for the names, 3 for salutation, company and title, 12 for the addresses, 1 for the
// labelled fields and 6 for the phones. That makes 24 line ends before the notes.
TEST_F(SalvageTest, PersonWithEmptyFieldsGetsEverySeparator) {
    newPerson();
    listener.paths = {dir.file("person.txt")};
    EXPECT_EQ(salvage("notes"), 0);
    const std::string m = entryform::kEmptyName;
    std::string want = m + "\r\n" + m + "\r\n" + "\r\n\r\n\r\n";
    for (int i = 0; i < 12; ++i) want += "\r\n"; // two addresses of six lines
    want += "\r\n";                               // the labelled fields
    for (int i = 0; i < 6; ++i) want += "\r\n";  // the phone numbers
    want += "notes";
    EXPECT_EQ(fileText(dir.file("person.txt")), want);
}

// First name, initial and nickname share a line with nothing between them, "AnnaBAnnie", and so do
// the labels and texts of the labelled fields, "BirthdayMay 1Pet". An address takes six lines: two
// address lines, city, state, postal code and country.
TEST_F(SalvageTest, PersonFieldsInTheirOrder) {
    fixed.type = eEntryPeople;
    stPeopleDisplay& p = display.perType.people;
    EntrySetText(p.lastName, "Miller");
    EntrySetText(p.firstName, "Anna");
    EntrySetText(p.initial, "B");
    EntrySetText(p.nickname, "Annie");
    EntrySetText(p.salutation, "Dr.");
    EntrySetText(p.company, "Acme");
    EntrySetText(p.title, "Chief");
    EntrySetText(p.addresses[0].line1, "1 Main St");
    EntrySetText(p.addresses[0].line2, "Suite 5");
    // The third address line and the address label are filled only to show that they are left out
    // of the file.
    EntrySetText(p.addresses[0].line3, "never written");
    EntrySetText(p.addresses[0].city, "Denver");
    EntrySetText(p.addresses[0].state, "CO");
    EntrySetText(p.addresses[0].postalCode, "80202");
    EntrySetText(p.addresses[0].country, "USA");
    EntrySetText(p.addresses[0].label, "never");
    EntrySetText(p.addresses[1].city, "Boulder");
    EntrySetText(p.fields[0].label, "Birthday");
    EntrySetText(p.fields[0].text, "May 1");
    EntrySetText(p.fields[2].label, "Pet");
    NBPhoneNumber phone;
    phone.Reset();
    std::strcpy(phone.number, "3035551212");
    std::strcpy(phone.extension, "12");
    std::strcpy(phone.label, "Work");
    // The second of the six phones is used, so the expected text has one empty line before the
    // formatted number and four after it.
    phone.Store(p.phones[1]);
    // A field filled to its width without a NUL is read within the width.
    std::memset(p.salutation, 'S', sizeof p.salutation);
    listener.paths = {dir.file("person.txt")};
    EXPECT_EQ(salvage("text"), 0);
    const std::string want = "Miller\r\nAnnaBAnnie\r\n" + std::string(20, 'S') +
                             "\r\nAcme\r\nChief\r\n"
                             "1 Main St\r\nSuite 5\r\nDenver\r\nCO\r\n80202\r\nUSA\r\n"
                             "\r\n\r\nBoulder\r\n\r\n\r\n\r\n"
                             "BirthdayMay 1Pet\r\n"
                             "\r\n(303) 555-1212x12 - Work\r\n\r\n\r\n\r\n\r\n"
                             "text";
    EXPECT_EQ(fileText(dir.file("person.txt")), want);
}

TEST_F(SalvageTest, ExistingLongerFileEndsWhereTheTextEnds) {
    // The old content is far longer than the new text, so writing over it without cutting the file
    // would leave Z after "short".
    writeFile(dir.file("old.txt"), std::string(5000, 'Z'));
    fixed.type = eEntryTask;
    listener.paths = {dir.file("old.txt")};
    EXPECT_EQ(salvage("short"), 0);
    EXPECT_EQ(fileText(dir.file("old.txt")), "short");
}

TEST_F(SalvageTest, FailedWriteDeletesTheNewFileAndAsksAgain) {
    fixed.type = eEntryNote;
    listener.paths = {dir.file("first.txt"), dir.file("second.txt")};
    // A single write fails. The first file was created by this attempt, so it is removed, and the
    // second choice then goes through.
    kernel::InjectFault(kernel::FaultOp::Write, ENOSPC, 1);
    EXPECT_EQ(salvage("the text"), 0);
    EXPECT_EQ(listener.asked, 2u);
    EXPECT_FALSE(exists(dir.file("first.txt")));
    EXPECT_EQ(fileText(dir.file("second.txt")), "the text");
}

// A file the user already had must not be deleted when the write fails. It is cut after the part
// that was written, so none of the 5000 old bytes remain, and an alert names it before the next
// file is asked for.
TEST_F(SalvageTest, FailedWriteKeepsAnExistingFileWithWhatWasWritten) {
    newPerson();
    const std::string chosen = dir.file("mine.txt");
    writeFile(chosen, std::string(5000, 'Z'));
    listener.paths = {chosen, dir.file("second.txt")};
    // The person's fields reach the file; the text does not.
    kernel::InjectFault(kernel::FaultOp::Write, EIO, 1, 1);
    EXPECT_EQ(salvage("the text"), 0);
    EXPECT_EQ(listener.asked, 2u);
    const std::string fields = NBSalvageFields(fixed, &display);
    EXPECT_EQ(fileText(chosen), fields);
    EXPECT_EQ(fileText(dir.file("second.txt")), fields + "the text");
    const auto texts = alertTexts();
    const std::string told = "The entry's text could not be written completely to " + chosen +
                             ".\nThe file holds the part that was written.";
    // The alerts also include the opening question, so the message is searched for instead of
    // being expected at a fixed place.
    EXPECT_NE(std::find(texts.begin(), texts.end(), told), texts.end());
}

TEST_F(SalvageTest, FileOfAFailedAttemptThatCannotBeDeletedGives108) {
    fixed.type = eEntryNote;
    listener.paths = {dir.file("first.txt"), dir.file("second.txt")};
    kernel::InjectFault(kernel::FaultOp::Write, ENOSPC, 1);
    // The count of -1 keeps the deletion failing. The half-written file then stays, and the
    // salvage gives up with an error instead of asking for another path.
    kernel::InjectFault(kernel::FaultOp::Delete, EACCES, -1);
    EXPECT_EQ(salvage("the text"), cverr::kWriteError);
    EXPECT_EQ(listener.asked, 1u);
}

TEST_F(SalvageTest, WithoutAListenerNothingIsWritten) {
    NBDatabase alone(&errors, nullptr);
    fixed.type = eEntryNote;
    // The fixture's sink answers Yes, so the cancel comes from the missing listener and not from
    // the question. The display may be null here because a note has no fields to write.
    EXPECT_EQ(NBSalvageEntryText(alone, fixed, nullptr, "x", 10), cverr::kCancelled);
}

} // namespace
