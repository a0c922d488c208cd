// Whole translations of a version 1 database whose general records are a
// real database's in their old form: the run succeeds, the new database
// opens through the engine as "Supervisor", its entries read, every general
// record has its new form, the alarm ahead is filed and the entry sets 43
// and 44 hold their entries; the holiday file of the system directory,
// whole and short.
#include <gtest/gtest.h>

#include "db/entries/entryinf.h"
#include "db/entries/entrymgr.h"
#include "db/scheduling/alrmfile.h"
#include "db/storage/entryset.h"
#include "db/storage/recmgr.h"
#include "tests/translator/v1database.h"
#include "translator/xlengine.h"

namespace xltest {
namespace {

class WholeTranslation : public ::testing::Test {
protected:
    void SetUp() override { clock.set(kClockYear, kClockMonth, kClockDay, 9, 30); }
    CVError translate() {
        xlate::CVTranslateV10 engine(v1.oldBase, place.base("new"), nullptr);
        engine.SetPasswordAsker([&](int, const char*, unsigned char*) {
            ++asked;
            return short(0); // the empty password the database keeps
        });
        return engine.translate();
    }

    dbtest::Place place;
    cvtest::ScriptedAlertSink sink;
    cvtest::ManualClock clock;
    V1Database v1;
    int asked = 0;
};

TEST_F(WholeTranslation, TheNewDatabaseOpensWithEntriesRecordsAlarmsAndSets) {
    v1.write(place);
    ASSERT_EQ(translate(), 0) << (sink.alerts.empty() ? "" : sink.alerts[0].text);
    EXPECT_TRUE(sink.alerts.empty()) << sink.alerts[0].text;
    EXPECT_GT(asked, 0) << "the Supervisor's password was asked";
    for (auto& e : std::filesystem::directory_iterator(place.dir.path()))
        EXPECT_EQ(e.path().filename().string().find('~'), std::string::npos) << "a working file left: " << e.path();

    const std::vector<GeneralRecord> got = ReadGeneral(place.base("new"));
    ASSERT_GE(got.size(), v1.model.size());
    for (uint32_t n = 1; n <= v1.model.size(); ++n) {
        const GeneralRecord& want = v1.model[n - 1];
        const GeneralRecord& have = got[n - 1];
        const uint16_t type = nble::U16(want.slot.data() + 10);
        const std::string what = "record " + std::to_string(n) + " type " + std::to_string(type);
        EXPECT_EQ(nble::U16(have.slot.data() + 10), type) << what;
        EXPECT_EQ(nble::U16(have.slot.data()), nble::U16(want.slot.data())) << what;
        if (n == 25 || n == 26) {
            ASSERT_EQ(have.body.size(), n == 25 ? 200u : 400u) << what;
            EXPECT_STREQ(reinterpret_cast<const char*>(have.body.data()), n == 25 ? "Talked" : "Entertainment");
        } else if (n == 15 || n == 23 || n == 29 || n == 30 || n == 31 || n == 32) {
            // Without settings files, schedule-for rights, holidays and
            // dialing codes have no body, nor has a version 1 database's
            // record 23; the index headers are rebuilt.
            if (n != 31 && n != 32) {
                EXPECT_TRUE(have.body.empty()) << what;
            }
        } else if (n == 42 || n == 43 || n == 48) {
            // The headers of indexes 11, 12 and 17, which the final
            // conversion makes again.
        } else if (type != 2038 && type != 2023 && type != 2035) {
            // Change counters, user records and the shared names are
            // rewritten by the conversion that follows; checked below.
            ExpectConverted(type, want.body, have.body, what);
        }
    }

    dbtest::Desk desk;
    ASSERT_EQ(dbtest::open(desk.db, place.base("new"), "Supervisor"), 0);
    ExpectTranslatedEntries(desk.db);
    // The records the final conversion keeps as the translation left them.
    for (uint32_t n : {3u, 14u}) {
        const uint16_t type = nble::U16(v1.model[n - 1].slot.data() + 10);
        unsigned char body[17642] = {};
        unsigned short len = 0;
        ASSERT_EQ(desk.db.GetRecordMgr().ReadRec(int32_t(n), body, 0, 0, eLockNone, &len, sizeof body), 0);
        ExpectConverted(type, v1.model[n - 1].body, Bytes(body, body + len), "record " + std::to_string(n));
    }
    // The members' user records are where the shared names say.
    NBSWhoNames& names = desk.db.GetWhoCatMgr().sWhoNames;
    ASSERT_EQ(names.Read(eLockNone), 0);
    const Bytes& modelNames = v1.model[2].body;
    for (short m : {0, 1}) EXPECT_EQ(names.UserRecord(m), int32_t(nble::U32(modelNames.data() + 14762 + 4 * m)));

    // The alarm ahead of the clock is filed for the Supervisor.
    CVAlarmFile alarms(desk.db.GetFileSpec());
    stAlarmFileEntry a;
    EXPECT_EQ(alarms.FetchAlarm(0, 1, &a), 0);
    EXPECT_NE(alarms.FetchAlarm(0, 2, &a), 0);
    desk.db.Close();
}

// The holiday file of the system directory: its body from byte 20 becomes
// general record 29, a first count of zero shifted behind a count of one;
// a file too short for the body fails the record phase.
TEST_F(WholeTranslation, TheHolidayFilePresentAndShort) {
    const std::string sys = place.dir.file("sys");
    std::filesystem::create_directory(sys);
    v1.write(place, sys);
    Bytes hol(20 + 65486, 0);
    for (unsigned i = 20 + 6; i < hol.size(); ++i) hol[i] = Pattern(i, 3);
    nble::Put16(hol.data() + 20, 7); // the body's first word
    nble::Put16(hol.data() + 24, 0); // its third: zero
    WriteFile(sys + "/cvorg.hol", hol);
    ASSERT_EQ(translate(), 0);
    const std::vector<GeneralRecord> got = ReadGeneral(place.base("new"));
    ASSERT_GE(got.size(), 29u);
    const Bytes& body = got[28].body;
    ASSERT_EQ(body.size(), 65486u);
    EXPECT_EQ(nble::U16(body.data()), 7);
    EXPECT_EQ(nble::U16(body.data() + 2), 1);
    EXPECT_EQ(nble::U16(body.data() + 4), 1);
    for (unsigned i = 6; i < 65486; ++i)
        if (body[i] != hol[20 + i - 2]) {
            ADD_FAILURE() << "byte " << i;
            break;
        }
    for (const char* ext : xlate::kCVABExtensions) std::filesystem::remove(place.base("new") + ext);
    std::filesystem::remove(place.base("new") + ".alr");

    // Short: a body of fewer than 65,484 bytes.
    hol.resize(20 + 65000);
    WriteFile(sys + "/cvorg.hol", hol);
    sink.alerts.clear();
    EXPECT_EQ(translate(), 107);
    ASSERT_EQ(sink.alerts.size(), 1u);
    EXPECT_EQ(sink.alerts[0].text,
              "Error 3-107 encountered, please report to Corvane Technologies Quality Assurance staff.");
    for (const char* ext : xlate::kCVABExtensions) EXPECT_FALSE(std::filesystem::exists(place.base("new") + ext)) << ext;
}

} // namespace
} // namespace xltest
