// Real programs on both sides of the ASCII files: Python's csv module and
// LibreOffice Calc (headless) read what the export writes, cell for cell;
// files they write import as the entries they describe.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

#include "db/entries/entrydisplay.h"
#include "db/entries/phone.h"
#include "tests/exchange/ascii_support.h"

namespace asciitest {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Runs a command; its standard output, and its exit status in *status.
std::string run(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int rc = pclose(p);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) out += digits[c >> 4], out += digits[c & 15];
    return out;
}
std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// The records and cells Python's csv module reads from the file (in the
// encoding given), each cell as cp1252 bytes.
Records pythonReads(const std::string& path, const char* encoding = "cp1252") {
    const std::string script = "import csv,sys\n"
                               "with open(sys.argv[1], newline='', encoding=sys.argv[2]) as f:\n"
                               "    for row in csv.reader(f):\n"
                               "        print(' '.join('x' + c.encode('cp1252').hex() for c in row))\n";
    int status = -1;
    const std::string out =
        run("/usr/bin/python3 -c \"" + script + "\" '" + path + "' " + encoding, &status);
    EXPECT_EQ(status, 0) << out;
    Records records;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> cells;
        std::istringstream words(line);
        for (std::string w; words >> w;) cells.push_back(unhex(w.substr(1)));
        records.push_back(cells);
    }
    return records;
}

// Python's csv module writes the records (cp1252) with the quoting and line
// terminator given.
void pythonWrites(const std::string& path, const Records& records, const char* quoting, const char* terminator) {
    std::string rows;
    for (const auto& r : records) {
        rows += "[";
        for (const auto& c : r) rows += "bytes.fromhex('" + hex(c) + "').decode('cp1252'),";
        rows += "],";
    }
    const std::string script = std::string("import csv\n") + "rows = [" + rows + "]\n" +
                               "with open('" + path + "', 'w', newline='', encoding='cp1252') as f:\n" +
                               "    csv.writer(f, quoting=csv." + quoting + ", lineterminator='" + terminator +
                               "').writerows(rows)\n";
    const std::string scriptPath = path + ".py";
    writeWhole(scriptPath, script);
    int status = -1;
    const std::string out = run("/usr/bin/python3 '" + scriptPath + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
}

bool haveOffice() {
    int status = -1;
    run("command -v soffice >/dev/null 2>&1", &status);
    return status == 0;
}

// LibreOffice Calc converts `from` (a .csv read as comma, double quote,
// Windows-1252, every column text; or a sheet) to `format`, into outDir.
void officeConverts(const std::string& from, const std::string& format, const std::string& outDir,
                    const std::string& profile) {
    std::string columns;
    for (int c = 1; c <= 84; ++c) columns += (c > 1 ? "/" : "") + std::to_string(c) + "/2";
    const std::string command = "soffice -env:UserInstallation=file://" + profile +
                                " --headless --infilter='CSV:44,34,1,1," + columns + "' --convert-to '" + format +
                                "' --outdir '" + outDir + "' '" + from + "' 2>&1";
    int status = -1;
    const std::string out = run(command, &status);
    EXPECT_EQ(status, 0) << out;
}

class AsciiClientsTest : public AsciiFixture {
protected:
    // One entry of each type the store keeps, with texts that need quoting:
    // commas, an apostrophe for a quote, several lines, a character above
    // 127.
    std::vector<int32_t> entries() {
        std::vector<int32_t> recs;
        recs.push_back(saveNew(eEntrySchedule, "Lunch, \"big\"\nwith Ren\xe9", [](NBEntry& e) {
            e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 14, 750);
            e.Fixed()->perType.sched.eventLen = stEventLen::Minutes(90);
            e.Fixed()->advanceNotice = uint16_t(7 << 2);
            e.Fixed()->alarmDateTime = un_date_time::Make(1995, 3, 14, 740);
        }));
        recs.push_back(saveNew(eEntryTask, "File taxes", [](NBEntry& e) {
            e.Fixed()->startDateTime = un_date_time::Make(1995, 4, 15);
            e.Fixed()->perType.task.priority = 3;
        }));
        recs.push_back(saveNew(eEntryPeople, "Met at the fair", [](NBEntry& e) {
            stPeopleDisplay& p = e.Display()->perType.people;
            EntrySetText(p.lastName, "O'Hara");
            EntrySetText(p.firstName, "Ann");
            EntrySetText(p.company, "Acme, Inc.");
            EntrySetText(p.addresses[0].line1, "1 Main St");
            EntrySetText(p.addresses[0].city, "Springfield");
            EntrySetText(p.addresses[0].state, "IL");
            NBPhoneNumber n;
            n.Load(p.phones[0]);
            n.Parse("303", "555-1212", -1);
            EntrySetText(n.extension, "12");
            n.Store(p.phones[0]);
            EntrySetText(e.Display()->custom[0].text, "first custom");
        }));
        recs.push_back(saveNew(eEntryNote, "A note\nof two lines", [](NBEntry& e) {
            e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 2);
        }));
        recs.push_back(saveNew(eEntryMessage, "Hello Bruno", [](NBEntry& e) {
            EntrySetText(e.Display()->perType.message.subject, "Greetings");
            WcSetBit(e.Display()->bits.mailTo, kBruno, true);
        }));
        recs.push_back(saveNew(eEntryPhoneCall, "Called", [](NBEntry& e) {
            e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 9, 0);
            e.Fixed()->perType.call.value54 = 90;
            e.Fixed()->perType.call.callStatus = 1;
            EntrySetText(e.Display()->perType.call.caller, "Mr. Smith");
        }));
        recs.push_back(saveNew(eEntryExpense, "Trip", [](NBEntry& e) {
            e.Fixed()->startDateTime = un_date_time::Make(1995, 3, 1);
            e.Fixed()->perType.expense.count = 1000;
            e.Fixed()->perType.expense.amount2 = uint16_t(35);
            e.Fixed()->perType.expense.amount = 35000;
            e.Fixed()->perType.expense.expenseType = 1;
        }));
        for (int32_t r : recs) EXPECT_NE(r, 0);
        return recs;
    }

    // The cells the export writes for those entries, as the field forms
    // make them (every multi-line text with CR LF between its lines).
    Records expected() {
        const std::string none = "None";
        // The people row: type, 7 name fields, 2 x 7 address fields, 4
        // texts, 6 numbers, 6 extensions, 12 custom fields, date, owner,
        // categories, text.
        std::vector<std::string> person(54);
        person[0] = "Address";
        person[1] = "O'Hara";
        person[2] = "Ann";
        person[7] = "Acme, Inc.";
        person[8] = "1 Main St";
        person[11] = "Springfield";
        person[12] = "IL";
        person[26] = "(303) 555-1212";
        person[32] = "12";
        person[38] = "first custom";
        person[51] = "Carla";
        person[52] = none;
        person[53] = "Met at the fair";
        return {
            {"Schedule", "03/14/95", "12:30", "14:00", "12:20", "007d", "Carla", "Carla", none,
             "Lunch, 'big'\r\nwith Ren\xe9"},
            {"Task", "04/15/95", "", "3", "", "", "0M", "000d", "Carla", "Carla", none, "File taxes"},
            person,
            {"Note", "03/02/95", "Carla", none, "A note\r\nof two lines"},
            {"Message", "03/10/95", "Greetings", "Carla", "Bruno", none, "Hello Bruno"},
            {"Phone Call", "03/09/95", "00:00", "Mr. Smith", "", "1.50H", "Left Message", "N", "O", "Carla", none,
             "Called"},
            {"Expense", "03/01/95", "", "", "", "$350.00", "Mileage", "1000", "$0.35", "N", "Carla", none, "Trip"},
            {"Task", "03/10/95", "", "Hi", "Second task type"},
        };
    }

    // The export of the entries, with a second task type's entry (which the
    // store does not keep) written after them.
    std::string exportAll(const std::string& path) {
        const std::string bytes = exportOf(entries());
        writeWhole(path, bytes);
        NBEntry second(&db(), entryread::kEdit, 0);
        EXPECT_EQ(second.InitializeForAdd(eEntryTaskVariant, 0), 0);
        std::strcpy(second.Info()->FullText()->text, "Second task type");
        second.Fixed()->startDateTime = un_date_time::Make(1995, 3, 10);
        CVFile file;
        EXPECT_EQ(file.OpenFile(path.c_str(), CVFile::kReadWrite, CVFile::kShareExclusive), 0);
        EXPECT_EQ(file.Seek(0, 2, nullptr), 0);
        EXPECT_EQ(CVDBAsciiExport::AsciiExportEntry(&file, nullptr, &db(), &second, 0, "\r\n", map), 0);
        file.CloseFile();
        return readWhole(path);
    }
};

TEST_F(AsciiClientsTest, PythonReadsTheExport) {
    const std::string path = dir.file("export.csv");
    exportAll(path);
    EXPECT_EQ(pythonReads(path), expected());
}

TEST_F(AsciiClientsTest, LibreOfficeReadsTheExport) {
    if (!haveOffice()) GTEST_SKIP() << "soffice (libreoffice-calc-nogui) is not installed";
    const std::string path = dir.file("export.csv");
    exportAll(path);
    const std::string out = dir.file("office");
    officeConverts(path, "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,true,true", out, dir.file("profile"));
    // Calc keeps a line feed for each line break inside a cell.
    Records want = expected();
    for (auto& r : want)
        for (auto& c : r)
            for (size_t at; (at = c.find("\r\n")) != std::string::npos;) c.erase(at, 1);
    // A sheet is a rectangle: shorter records come back with empty cells
    // after their last.
    Records got = pythonReads(out + "/export.csv", "utf-8");
    for (auto& r : got)
        while (!r.empty() && r.back().empty()) r.pop_back();
    EXPECT_EQ(got, want);
}

// Files other programs write import as the entries they describe: the
// records Python reads of an export, written again by Python's csv module
// (all fields quoted or only where needed, CR LF or LF) or saved as CSV by
// LibreOffice from a sheet, give entries whose export is the first one.
TEST_F(AsciiClientsTest, FilesOfOtherProgramsImport) {
    const std::string path = dir.file("export.csv");
    std::string first = exportOf(entries());
    writeWhole(path, first);
    const Records records = pythonReads(path);
    struct Form {
        const char* quoting;
        const char* terminator;
    } forms[] = {{"QUOTE_ALL", "\\r\\n"}, {"QUOTE_MINIMAL", "\\r\\n"}, {"QUOTE_ALL", "\\n"}, {"QUOTE_MINIMAL", "\\n"}};
    std::vector<std::string> files;
    for (const Form& f : forms) {
        files.push_back(dir.file(std::string("py_") + f.quoting + (f.terminator[1] == 'r' ? "_crlf" : "_lf") + ".csv"));
        pythonWrites(files.back(), records, f.quoting, f.terminator);
    }
    if (haveOffice()) {
        // A sheet made from the file, saved as CSV in Windows-1252.
        const std::string sheets = dir.file("sheets");
        officeConverts(files[0], "ods", sheets, dir.file("profile"));
        officeConverts(sheets + "/py_QUOTE_ALL_crlf.ods", "csv:Text - txt - csv (StarCalc):44,34,1,1", dir.file("saved"),
                       dir.file("profile"));
        files.push_back(dir.file("saved") + "/py_QUOTE_ALL_crlf.csv");
    }
    for (const std::string& file : files) {
        const auto before = stored();
        ASSERT_EQ(importFile(file), 0) << file;
        EXPECT_FALSE(hasLog) << file << log;
        std::vector<int32_t> got;
        for (auto& [r, e] : stored())
            if (!before.count(r)) got.push_back(r);
        EXPECT_EQ(exportOf(got), first) << file << "\n" << readWhole(file);
    }
}

} // namespace
} // namespace asciitest
