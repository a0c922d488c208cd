// What the tests of the native export and import share: a source database
// (the save tests' fixture: Carla, Bruno and Dora) and a target database
// made by Carla with Eve and Bruno as members (Bruno at another member
// number), the export of a set of entries into a file, the import of a file
// with a scripted host, and the entries of a database by unique ID with
// their names as texts.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/exchange/import.h"
#include "db/exchange/xport.h"
#include "db/views/access.h"
#include "os/cvfeedback.h"
#include "tests/entries/save_support.h"

namespace exchtest {

constexpr short kTargetEve = 3, kTargetBruno = 4;

// A host whose answers a test scripts; it records what it was asked.
class ScriptedUI : public NBImportUIFunctor {
public:
    CVError ChooseReconcileAction(NBEntry* existing, NBEntry* imported, uint32_t mask, int16_t* action,
                                  NBDatabase*) override {
        reconcileAsked.push_back({existing->RecNum(), mask});
        *action = reconcileAnswer ? reconcileAnswer(*existing, *imported, mask) : int16_t(eImportKeep);
        return 0;
    }
    short ChooseUserAction(const stXportWhoCat* wc, const unsigned char*, short source, NBDatabase*) override {
        usersAsked.push_back(std::string(reinterpret_cast<const char*>(wc->sWhoNames[source]),
                                         strnlen(reinterpret_cast<const char*>(wc->sWhoNames[source]), 12)));
        return userAnswer;
    }
    std::function<int16_t(NBEntry&, NBEntry&, uint32_t)> reconcileAnswer;
    short userAnswer = 1;
    std::vector<std::pair<int32_t, uint32_t>> reconcileAsked;
    std::vector<std::string> usersAsked;
};

// A progress protocol that stops the task at the nth cycle of a phase.
class StopAt : public CVTaskFeedbackProtocol {
public:
    StopAt(int phase, long cycle) : CVTaskFeedbackProtocol(0, 0), phase_(phase), cycle_(cycle) {}
    int cycles = 0;

protected:
    short TrackCycle(long current, long) override {
        ++cycles;
        return PhaseNumber() == phase_ && current == cycle_ ? cverr::kCancelled : 0;
    }

private:
    int phase_;
    long cycle_;
};

// Every live entry of the database: record number by unique ID.
inline std::map<std::pair<uint32_t, int32_t>, int32_t> byUniqueID(NBDatabase& db) {
    std::map<std::pair<uint32_t, int32_t>, int32_t> out;
    for (const auto& [rec, e] : savetest::storedEntries(db))
        out[{uint32_t(e.fixed.uniqueID.stamp), int32_t(e.fixed.uniqueID.firstRecNum)}] = rec;
    return out;
}

// The names of the items whose bits are set, by list.
inline std::set<std::string> namesOf(NBDatabase& db, eWhoCatType list, const unsigned char* bits, unsigned count) {
    std::set<std::string> out;
    CVWhoCatList* l = db.GetWhoCatMgr().List(list);
    l->Read(eLockNone);
    for (unsigned i = 0; i < count; ++i)
        if (WcBit(bits, i)) {
            char name[13] = {};
            l->GetName(short(i), name, sizeof name);
            out.insert(name);
        }
    return out;
}

// The member's name.
inline std::string memberName(NBDatabase& db, unsigned member) {
    char name[13] = {};
    db.GetWhoCatMgr().sWhoNames.Read(eLockNone);
    db.GetWhoCatMgr().sWhoNames.GetName(short(member), name, sizeof name);
    return name;
}

// Exports the entries (every entry of the database when none are given)
// into a new file at path.
inline CVError exportTo(NBDatabase& db, const std::string& path, int allNames,
                        const std::vector<int32_t>* records = nullptr, CVTaskFeedbackProtocol* feedback = nullptr,
                        int useCollector = 0) {
    NBAccessMgr access(&db);
    if (records) {
        for (int32_t r : *records) access.SetMember(r, 1);
    } else {
        for (const auto& [rec, e] : savetest::storedEntries(db)) access.SetMember(rec, 1);
    }
    CVDBNativeExport file(db);
    std::remove(path.c_str());
    CVError rc = file.CreateFile(path.c_str(), CVFile::kShareExclusive);
    if (rc) return rc;
    rc = file.Export(&access, &db, allNames, useCollector, feedback);
    const CVError closed = file.CloseFile();
    return rc ? rc : closed;
}

inline CVError importFrom(NBDatabase& db, const std::string& path, NBImportUIFunctor* ui, int compareAlways = 0,
                          CVTaskFeedbackProtocol* feedback = nullptr) {
    CVFile file;
    CVError rc = file.OpenFile(path.c_str(), CVFile::kBinary | CVFile::kReadWrite, CVFile::kShareDenyNone);
    if (rc) return rc;
    CVImportEngine engine(&db, ui, int16_t(compareAlways));
    rc = engine.CVOrgV10Import(file, feedback);
    file.CloseFile();
    return rc;
}

// The save tests' source database and a target database beside it.
class ExchangeFixture : public savetest::SaveFixture {
protected:
    void SetUp() override {
        SaveFixture::SetUp();
        if (HasFatalFailure()) return;
        file = dir.file("out.xpt");
        targetBase = dir.file("target");
        makeTarget(targetBase, true);
        ASSERT_EQ(dbtest::open(target.db, targetBase, "Carla"), 0);
    }
    void makeTarget(const std::string& at, bool membership) {
        dbtest::Desk maker;
        ASSERT_EQ(dbtest::create(maker.db, at, membership, "Carla"), 0);
        short member = 0;
        ASSERT_EQ(maker.db.AddUserToDB("Eve", "", &member, nullptr), 0);
        if (membership) {
            ASSERT_EQ(member, kTargetEve);
        }
        ASSERT_EQ(maker.db.AddUserToDB("Bruno", "", &member, nullptr), 0);
        if (membership) {
            ASSERT_EQ(member, kTargetBruno);
        }
        maker.db.Close();
    }
    NBDatabase& tdb() { return target.db; }

    dbtest::Desk target;
    std::string file, targetBase;
    ScriptedUI ui;
};

} // namespace exchtest
