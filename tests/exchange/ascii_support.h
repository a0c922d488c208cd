// What the ASCII export and import tests share: the database of the save
// tests (Carla, Bruno and Dora, three shared categories), a column map that
// carries every field an entry type has, files written and read whole, the
// export of a set of entries, the import of a file with a namer that names
// field n "F<n>", and the entries the database stores.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "db/exchange/asciiexport.h"
#include "db/exchange/asciiimport.h"
#include "db/views/access.h"
#include "os/cvfeedback.h"
#include "os/cvfile.h"
#include "tests/entries/save_support.h"

namespace asciitest {

using namespace savetest;

using Map = short[8][84];

// Field n named "F<n>".
class Namer : public CVFieldNamer {
public:
    void NameField(short, short code, char* buffer, short length) const override {
        std::snprintf(buffer, size_t(length), "F%d", int(code));
    }
};

inline std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void writeWhole(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}
inline bool exists(const std::string& path) { return std::ifstream(path).good(); }

// The rows of a map from lists of codes (the rest of each row 0).
inline void setRow(Map& map, int type, std::initializer_list<short> codes) {
    std::memset(map[type], 0, sizeof map[type]);
    int c = 0;
    for (short code : codes) map[type][c++] = code;
}

// Every field of every type, the type column first.
inline void fullMap(Map& map) {
    std::memset(map, 0, sizeof(Map));
    setRow(map, 0, {1, 2, 5, 6, 3, 4, 59, 61, 62, 63});
    setRow(map, 1, {1, 2, 7, 8, 10, 11, 9, 4, 59, 61, 62, 63});
    setRow(map, 2, {1, 2, 7, 8, 63});
    setRow(map, 3, {1,  12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 34, 35,
                    36, 37, 38, 39, 40, 41, 42, 43, 77, 78, 79, 80, 81, 82, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74,
                    75, 76, 2,  59, 62, 63});
    setRow(map, 4, {1, 2, 59, 62, 63});
    setRow(map, 5, {1, 2, 53, 59, 60, 62, 63});
    setRow(map, 6, {1, 2, 5, 45, 48, 9, 50, 51, 52, 59, 62, 63});
    setRow(map, 7, {1, 2, 54, 55, 56, 49, 52, 57, 58, 51, 59, 62, 63});
}

class AsciiFixture : public RandomEntriesFixture {
protected:
    AsciiFixture() : RandomEntriesFixture(19950310) {}
    void SetUp() override {
        RandomEntriesFixture::SetUp();
        fullMap(map);
    }

    // The export of the entries (in record order) into a new file; its bytes.
    std::string exportOf(const std::vector<int32_t>& records, const char* lineBreak = "\r\n", int globalOnly = 0,
                         CVError* rc = nullptr) {
        NBAccessMgr access(&db());
        // The normal view's filters, as the host sets them.
        access.WhoFilter().kind = 4;
        access.CatFilter().kind = 2;
        for (int32_t r : records) EXPECT_EQ(access.SetMember(r, 1), 0);
        const std::string path = dir.file("out" + std::to_string(++exports) + ".txt");
        CVFile file;
        EXPECT_EQ(file.CreateFile(path.c_str(), CVFile::kShareExclusive), 0);
        const CVError got = CVDBAsciiExport::AsciiExport(&file, &access, &db(), globalOnly, lineBreak, map, &quiet);
        if (rc)
            *rc = got;
        else
            EXPECT_EQ(got, 0);
        file.CloseFile();
        return readWhole(path);
    }

    // Imports the bytes from a file of that name; the result. The log (if
    // any) is then in log.
    CVError importOf(const std::string& bytes, short entryType = -1, const std::string& name = "in.csv") {
        const std::string path = dir.file(name);
        writeWhole(path, bytes);
        return importFile(path, entryType);
    }
    CVError importFile(const std::string& path, short entryType = -1) {
        CVFile file;
        EXPECT_EQ(file.OpenFile(path.c_str(), CVFile::kReadOnly, CVFile::kShareDenyWrite), 0);
        CVDBAsciiImport import;
        const CVError rc = import.AsciiImport(&file, &db(), map, entryType, &namer, &quiet);
        file.CloseFile();
        std::string logPath = path.substr(0, path.find_last_of('.')) + ".log";
        log = exists(logPath) ? readWhole(logPath) : std::string();
        hasLog = exists(logPath);
        return rc;
    }

    // The entries stored now, by record.
    std::map<int32_t, StoredEntry> stored() { return storedEntries(db()); }
    // The entries stored now that were not before.
    std::vector<StoredEntry> added(const std::map<int32_t, StoredEntry>& before) {
        std::vector<StoredEntry> out;
        for (auto& [r, e] : stored())
            if (!before.count(r)) out.push_back(e);
        return out;
    }

    // Makes the schedule entry run from its start day to the day `to`, as
    // the import makes such entries.
    static void multiDay(NBEntry& e, un_date_time to) {
        stEntryFixedInfo& f = *e.Fixed();
        const un_date_time start = f.startDateTime;
        const long days = CVDate::DayNumber(un_date_time(to.DatePart())) - CVDate::DayNumber(un_date_time(start.DatePart()));
        f.perType.sched.eventLen = stEventLen{uint16_t(days * 2)};
        f.cycRule = st_cyc_time{0x00FF, 0xFE00};
        f.lowerBound = un_date_time(start.DatePart());
        f.upperBound = un_date_time(to.DatePart());
        f.isRecurring = 1;
        f.cycSlot = -1;
    }

    int exports = 0;
    Map map{};
    Namer namer;
    CVTaskFeedbackProtocol quiet{0, 0};
    std::string log;
    bool hasLog = false;
};

} // namespace asciitest
