// Paper-handling settings: reading and storing the "Paper Handling" values,
// the turn table, the landscape form's turn, the loading sentences and the
// record's bytes.
#include "report/paper.h"
#include "tests/support/testlistener.h"
#include "tests/support/testsupport.h"
#include "ui/cvui.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace reporttest {
namespace {

using cvreport::paper_handling;

// Flattens a record into nine numbers so that one comparison covers all of it and a failure prints
// all of it. The first seven follow the order of the letters in the stored value: "tftfttt" gives
// 1, 0, 1, 0, 1, 1, 1. Shade level and low memory come last.
std::vector<int> Words(const paper_handling& ph) {
    return {ph.firstSheetOnTop, ph.pass2OnPrintedSide, ph.pass2SideInverted, ph.printerDuplexes, ph.pass2UpsideDown,
            ph.noticeVisible,   ph.holesMatchNotice,   ph.shadeLevel,        ph.lowMemory};
}

// Points the application's settings at an INI file in a temporary directory through the listener.
// Members are destroyed in reverse order, so app goes before the listener whose address it was
// given.
class PaperSettings : public ::testing::Test {
protected:
    void SetUp() override {
        listener.iniFile = dir.file("system.ini");
        app.SetListener(&listener);
        // Device and port form the key "Virtual Laser, LPT1:" that the INI texts below spell out
        // by hand, so a change here has to be made there too.
        cvreport::SetPrinterNames(&printer, "Virtual Laser", "VLASER", "LPT1:");
    }
    // Opening the stream truncates the file, so each call replaces all earlier content. The
    // temporary stream is closed at the end of the statement, before the next read.
    void WriteIni(const std::string& text) { std::ofstream(listener.iniFile) << text; }
    // A file that cannot be opened gives an empty string, so the searches for stored text then
    // fail instead of passing unnoticed.
    std::string ReadIni() {
        std::ifstream f(listener.iniFile);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    paper_handling Read() {
        paper_handling ph;
        ph.firstSheetOnTop = 77; // overwritten by the defaults at least
        cvreport::READPAPERHANDLINGSETTINGS(&app, &printer, &ph);
        return ph;
    }
    cvtest::TempDir dir;
    cvtest::TestListener listener;
    NBApp app{"ORGANIZER", 0};
    cvreport::printer_names printer;
};

TEST_F(PaperSettings, StoredValuesRead) {
    // A stored "TF" reads exactly like these defaults. The checks for a missing section or key
    // therefore use FFFFFFF, whose first flag of 0 would show that the value had been picked up
    // after all.
    const std::vector<int> defaults = {1, 0, 0, 0, 0, 0, 0, 240, 0};
    // T in either case sets a flag and any other character clears it. The number counts only after
    // a comma and is held to 0 to 255: 300 gives 255, -5 gives 0, and ";90" leaves 240. In
    // "LOWMEMORY" the first seven letters are also taken as flags, all clear, while the word
    // itself is still found.
    struct {
        const char* value;
        std::vector<int> words;
    } cases[] = {
        {"tftfttt,300 lowmemory", {1, 0, 1, 0, 1, 1, 1, 255, 1}},
        {"TTTTTTT,-5", {1, 1, 1, 1, 1, 1, 1, 0, 0}},
        {"TTTTTTT;90", {1, 1, 1, 1, 1, 1, 1, 240, 0}},
        {"FFFFFFF,128LOWMEMORY", {0, 0, 0, 0, 0, 0, 0, 128, 1}},
        {"TF", {1, 0, 0, 0, 0, 0, 0, 240, 0}},                  // short: the rest false
        {"F", {0, 0, 0, 0, 0, 0, 0, 240, 0}},
        {"TTTTTTT,", {1, 1, 1, 1, 1, 1, 1, 240, 0}},            // no number
        {"TTTTTTT,abc", {1, 1, 1, 1, 1, 1, 1, 240, 0}},
        {"TTTTTTT, 17", {1, 1, 1, 1, 1, 1, 1, 17, 0}},
        {"TTTTTTT,99999999999999999999", {1, 1, 1, 1, 1, 1, 1, 255, 0}},
        {"XTYT?TT,12", {0, 1, 0, 1, 0, 1, 1, 12, 0}},
        {"LOWMEMORY", {0, 0, 0, 0, 0, 0, 0, 240, 1}},
        // Only 29 characters are read: a LOWMEMORY past them does not count.
        {"TTTTTTT,10                    LOWMEMORY", {1, 1, 1, 1, 1, 1, 1, 10, 0}},
    };
    for (const auto& c : cases) {
        WriteIni("[Paper Handling]\nVirtual Laser, LPT1:=" + std::string(c.value) + "\n");
        EXPECT_EQ(Words(Read()), c.words) << c.value;
        // The parser gets the whole text here, not what the INI read returned, so it has to stop
        // at 29 characters by itself for the last case to agree.
        EXPECT_EQ(Words(cvreport::ParsePaperHandling(c.value)), c.words) << c.value;
    }
    // Missing file, section or key: the defaults.
    EXPECT_EQ(Words(Read()), (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 10, 0}));
    // The read just before shows that the last case's value is still on disk, so the defaults that
    // follow come from the removal.
    std::remove(listener.iniFile.c_str());
    EXPECT_EQ(Words(Read()), defaults);
    WriteIni("[Other]\nVirtual Laser, LPT1:=FFFFFFF\n");
    EXPECT_EQ(Words(Read()), defaults);
    // Same port but another device: matching on the port alone would read this value.
    WriteIni("[Paper Handling]\nOther Printer, LPT1:=FFFFFFF\n");
    EXPECT_EQ(Words(Read()), defaults);
    // Without a listener nothing is read.
    NBApp bare{"ORGANIZER", 0};
    paper_handling ph;
    // 3 differs from the default 240, so the comparison shows that the record is filled in even
    // when there is nothing to read from.
    ph.shadeLevel = 3;
    cvreport::READPAPERHANDLINGSETTINGS(&bare, &printer, &ph);
    EXPECT_EQ(Words(ph), defaults);
}

// Storing replaces the first seven characters of the old value and keeps what follows them. The
// flags below, 1, 0, 1, 0, 1, 1, 0, are written as TFTFTTF.
TEST_F(PaperSettings, StoringChangesOnlyTheSevenFlags) {
    paper_handling ph;
    ph.firstSheetOnTop = 1;
    ph.pass2OnPrintedSide = 0;
    ph.pass2SideInverted = 1;
    ph.printerDuplexes = 0;
    ph.pass2UpsideDown = 1;
    ph.noticeVisible = 1;
    ph.holesMatchNotice = 0;
    ph.shadeLevel = 7;  // never stored by the flags
    ph.lowMemory = 0;
    // The old value disagrees with the record on both shade (128 against 7) and low memory
    // (present against 0), so a store that wrote either one would be noticed. The second printer's
    // line shows that its neighbours are left alone.
    WriteIni("[Paper Handling]\nVirtual Laser, LPT1:=FFFFFFF,128LOWMEMORY\nOther, LPT2:=TTTTTTT\n");
    cvreport::StorePaperHandlingSettings(&app, &printer, ph);
    std::string ini = ReadIni();
    EXPECT_NE(ini.find("Virtual Laser, LPT1:=TFTFTTF,128LOWMEMORY"), std::string::npos) << ini;
    EXPECT_NE(ini.find("Other, LPT2:=TTTTTTT"), std::string::npos) << ini;
    // A value longer than the 29 characters read keeps all of its tail.
    const std::string tail = ",200 LOWMEMORY and a note that runs on well past the first twenty-nine";
    // Writing back the value as read would lose everything after its 29th character, so the tail
    // has to come from the full old value.
    WriteIni("[Paper Handling]\nVirtual Laser, LPT1:=FFFFFFF" + tail + "\n");
    cvreport::StorePaperHandlingSettings(&app, &printer, ph);
    EXPECT_NE(ReadIni().find("Virtual Laser, LPT1:=TFTFTTF" + tail), std::string::npos) << ReadIni();
    // No file, no section: both are made.
    std::remove(listener.iniFile.c_str());
    cvreport::StorePaperHandlingSettings(&app, &printer, ph);
    EXPECT_NE(ReadIni().find("[Paper Handling]"), std::string::npos);
    // The shade is 240 and not the record's 7: it does not reach the file even when the key is
    // new.
    EXPECT_EQ(Words(Read()), (std::vector<int>{1, 0, 1, 0, 1, 1, 0, 240, 0}));
    // A short old value gets its seven flags.
    WriteIni("[Paper Handling]\nVirtual Laser, LPT1:=T\n");
    cvreport::StorePaperHandlingSettings(&app, &printer, ph);
    // The newline in the searched text matters: it proves that nothing was added after the seventh
    // flag.
    EXPECT_NE(ReadIni().find("Virtual Laser, LPT1:=TFTFTTF\n"), std::string::npos) << ReadIni();
}

TEST(PaperTables, TurnTableEveryRowAndColumn) {
    // Rows as the table lists them: row, single, first, second.
    const int table[16][3] = {{2, 2, 1}, {3, 3, 0}, {1, 3, 2}, {0, 2, 3}, {2, 0, 1}, {3, 1, 0}, {1, 1, 2}, {0, 0, 3},
                              {2, 1, 2}, {3, 0, 3}, {1, 2, 3}, {0, 3, 2}, {2, 1, 0}, {3, 0, 1}, {1, 2, 1}, {0, 3, 0}};
    // Runs through all combinations of five flags, one bit each. The two remaining flags take no
    // part in choosing a row.
    for (int row = 0; row < 32; ++row) {
        paper_handling ph;
        ph.firstSheetOnTop = (row >> 4) & 1;
        ph.pass2OnPrintedSide = (row >> 3) & 1;
        ph.pass2UpsideDown = (row >> 2) & 1;
        ph.noticeVisible = (row >> 1) & 1;
        ph.holesMatchNotice = row & 1;
        // Drops bit 2, so pass2UpsideDown must not change the result. Rows 18 and 22 both give 2 *
        // 4 + 2 = 10, the entry {1, 2, 3}.
        const int listed = (row >> 3) * 4 + (row & 3);
        for (int col = 0; col < 3; ++col) {
            EXPECT_EQ(cvreport::TurnTableEntry(ph, col), table[listed][col]) << "row " << row << " column " << col;
            // Flags other than 0 and 1 count as set, never as a row past the table.
            paper_handling odd = ph;
            // Only flags that are already set are changed. The lowest bit of -300 is clear, so
            // masking with 1 would read the flag as off, and using the value in an index would
            // leave the table.
            for (int16_t* f : {&odd.firstSheetOnTop, &odd.pass2OnPrintedSide, &odd.pass2UpsideDown,
                               &odd.noticeVisible, &odd.holesMatchNotice})
                if (*f) *f = static_cast<int16_t>(-300);
            // These two are not part of the row, so even odd values in them must leave the entry
            // unchanged.
            odd.pass2SideInverted = 9;
            odd.printerDuplexes = -1;
            EXPECT_EQ(cvreport::TurnTableEntry(odd, col), table[listed][col]) << "row " << row;
        }
    }
    paper_handling none{};
    // A new record starts with this flag set. Clearing it selects the first row, {2, 2, 1}, and
    // form code 0 passes the entry through unturned.
    none.firstSheetOnTop = 0;
    EXPECT_EQ(cvreport::PictureCode(none, cvreport::kSingleSided, 0, 90), 2);
    EXPECT_EQ(cvreport::PictureCode(none, cvreport::kFirstPass, 0, 90), 2);
}

TEST(PaperTables, LandscapeFormTurnsByTheAngle) {
    // Both rows move codes 0 to 3 into 4 to 7; rowA also swaps the members of each pair. With a
    // third argument of 0, code 2 becomes 7 at 90 degrees and 6 at 270; a third argument of 1
    // exchanges the two angles. Angle 0 follows rowB.
    const int rowA[4] = {5, 4, 7, 6}, rowB[4] = {4, 5, 6, 7};
    for (int v = 0; v < 4; ++v) {
        EXPECT_EQ(cvreport::ROTATEORIENTATION(v, 1, 0, 90), rowA[v]);
        EXPECT_EQ(cvreport::ROTATEORIENTATION(v, 1, 1, 270), rowA[v]);
        EXPECT_EQ(cvreport::ROTATEORIENTATION(v, 1, 1, 90), rowB[v]);
        EXPECT_EQ(cvreport::ROTATEORIENTATION(v, 1, 0, 270), rowB[v]);
        EXPECT_EQ(cvreport::ROTATEORIENTATION(v, 1, 0, 0), rowB[v]);
        // Form code 1 is the only one tried that turns; the others, even the negative one, return
        // the code as given.
        for (int form : {0, 2, 3, 4, 5, 6, 7, 11, -1})
            for (int angle : {90, 270}) EXPECT_EQ(cvreport::ROTATEORIENTATION(v, form, 0, angle), v);
    }
    // A code already turned, or out of range, is left as it is.
    for (int v : {4, 7, 8, -1}) EXPECT_EQ(cvreport::ROTATEORIENTATION(v, 1, 0, 90), v);
    // Through the record: form code 1 always gives a turned code.
    paper_handling ph;
    // The table holds only 0 to 3 and the turn maps those to 4 to 7, which gives the bounds
    // checked here.
    for (int col = 0; col < 3; ++col) {
        int c = cvreport::PictureCode(ph, col, 1, 90);
        EXPECT_GE(c, 4);
        EXPECT_LE(c, 7);
    }
}

TEST(PaperTables, LoadingSentences) {
    // Codes 4 to 7 repeat the sentences of 0 to 3: without holes to mention, the turn does not
    // alter the wording.
    const char* plain[8] = {
        "When inserting paper, place the printed side face up, with the top of the paper toward the printer.",
        "When inserting paper, place the printed side face up, with the bottom of the paper toward the printer.",
        "When inserting paper, place the printed side face down, with the bottom of the paper toward the printer.",
        "When inserting paper, place the printed side face down, with the top of the paper toward the printer.",
        "When inserting paper, place the printed side face up, with the top of the paper toward the printer.",
        "When inserting paper, place the printed side face up, with the bottom of the paper toward the printer.",
        "When inserting paper, place the printed side face down, with the bottom of the paper toward the printer.",
        "When inserting paper, place the printed side face down, with the top of the paper toward the printer.",
    };
    // Even codes put the holes left or away from the printer, odd ones right or toward it. Codes
    // from 4 on name the edge relative to the printer instead of left or right.
    const char* holes[8] = {
        "When inserting paper, place the copyright information facing up with the loose-leaf holes on the left.",
        "When inserting paper, place the copyright information facing up with the loose-leaf holes on the right.",
        "When inserting paper, place the copyright information facing down with the loose-leaf holes on the left.",
        "When inserting paper, place the copyright information facing down with the loose-leaf holes on the right.",
        "When inserting paper, place the copyright information facing up with the loose-leaf holes away from the "
        "printer.",
        "When inserting paper, place the copyright information facing up with the loose-leaf holes toward the "
        "printer.",
        "When inserting paper, place the copyright information facing down with the loose-leaf holes away from the "
        "printer.",
        "When inserting paper, place the copyright information facing down with the loose-leaf holes toward the "
        "printer.",
    };
    for (int c = 0; c < 8; ++c) {
        for (int f : {6, 7, 11}) EXPECT_EQ(cvreport::LoadingInstruction(c, f), plain[c]) << c;
        // These forms name only the facing side. It is down where bit 1 of the code is set: 2, 3,
        // 6 and 7.
        for (int f : {4, 5})
            EXPECT_EQ(cvreport::LoadingInstruction(c, f),
                      std::string("When inserting paper, place the copyright information facing ") +
                          (c == 2 || c == 3 || c == 6 || c == 7 ? "down." : "up."))
                << c;
        for (int f : {0, 1, 2, 3}) EXPECT_EQ(cvreport::LoadingInstruction(c, f), holes[c]) << c << " " << f;
    }
    // Into a caller's buffer: cut to its size.
    char small[20];
    // The result counts characters without the terminator: a buffer of 20 holds 19 and the closing
    // zero.
    EXPECT_EQ(cvreport::LoadingInstruction(0, 0, small, sizeof small), 19);
    EXPECT_STREQ(small, "When inserting pape");
    char big[500];
    EXPECT_EQ(cvreport::LoadingInstruction(1, 11, big, sizeof big), static_cast<int>(std::strlen(plain[1])));
    EXPECT_STREQ(big, plain[1]);
}

TEST(PaperTables, RecordBytesAndNames) {
    paper_handling ph;
    ph.shadeLevel = -2;
    // Nine 16-bit words, low byte first. Seven flags take bytes 0 to 13, so the shade starts at
    // 14, and -2 is stored as FE FF.
    uint8_t b[18];
    cvreport::PackPaperHandling(ph, b);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[14], 0xFE);
    EXPECT_EQ(b[15], 0xFF);
    b[2] = 5; // a flag word of 5 reads as set
    // The word becomes 256, with only its high byte set, so a reader looking at the low byte alone
    // would miss the flag.
    b[16] = 0;
    b[17] = 1;
    paper_handling back = cvreport::UnpackPaperHandling(b);
    // The shade comes back as -2: unlike the number in a stored text, it is not held to 0 to 255
    // here.
    EXPECT_EQ(Words(back), (std::vector<int>{1, 1, 0, 0, 0, 0, 0, -2, 1}));
    // Names longer than the block are cut, the pointers stay inside it.
    cvreport::printer_names n;
    std::string longName(150, 'D');
    cvreport::SetPrinterNames(&n, longName.c_str(), "DRV", "LPT1:");
    EXPECT_EQ(std::strlen(n.device), 99u);
    // The cut device name and its terminator fill the 100 bytes, leaving the port no room of its
    // own, yet its pointer must not run past the block.
    EXPECT_GE(n.port, n.names);
    EXPECT_LT(n.port, n.names + 100);
    // Uses the same record again, so the pointers left by the overlong name have to be set anew.
    cvreport::SetPrinterNames(&n, "Virtual Laser", "VLASER", "LPT1:");
    EXPECT_STREQ(n.driver, "VLASER");
    EXPECT_EQ(cvreport::PaperHandlingKey(n), "Virtual Laser, LPT1:");
}

} // namespace
} // namespace reporttest
