// What the word-index tests share: a new database on the memory file system,
// words added as the indexer adds them (each word's set given one more entry),
// and the index read back word by word.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/storage/entryset.h"
#include "db/storage/recmgr.h"
#include "db/views/wordindx.h"
#include "tests/database/db_support.h"
#include "tests/storage/storage_testutil.h"

namespace wordtest {

using Model = std::map<std::string, std::set<int32_t>>;

// Adds entry `member` to the set of each word, as the indexer does: the
// word looked up with kind 4 and the update lock, the member set, the set
// written (member 0: the word only, its set left empty). The manager must be started as indexer.
inline CVError addWords(NBDatabase& db, const std::vector<std::pair<std::string, int32_t>>& words) {
    NBWordIndexMgr& index = db.GetWordIndexMgr();
    NBEntrySet set(db);
    for (const auto& [w, member] : words) {
        int32_t rec = 0;
        CVError rc = index.GetWordBitStr(NBWordIndexMgr::kLookupAdd, w.c_str(), &set, &rec, eLockUpdate);
        if (rc) return rc;
        if (rec <= 0) return -1;
        if (member == 0) {
            set.LockRec(rec, eLockUpdate, 0);
            continue;
        }
        if ((rc = set.SetMember(member, 1)) || (rc = set.Write(rec))) return rc;
    }
    return 0;
}

// One indexer run over the words.
inline CVError indexRun(NBDatabase& db, const std::vector<std::pair<std::string, int32_t>>& words) {
    NBWordIndexMgr& index = db.GetWordIndexMgr();
    CVError rc = index.Start(NBWordIndexMgr::kIndexer);
    if (rc) return rc;
    rc = addWords(db, words);
    CVError stop = index.Stop();
    if (!rc) rc = db.Flush();
    return rc ? rc : stop;
}

inline std::set<int32_t> members(NBEntrySet& set) {
    std::set<int32_t> out;
    for (int32_t r = set.GetNext(1); r != -1; r = set.GetNext(0)) out.insert(r);
    return out;
}

// Every word of the model found with its members, words beside them not
// found, and prefix lookups giving the union of the words with that prefix of
// whole (the model when null); the manager is started as searcher for the
// look.
inline ::testing::AssertionResult indexAgrees(NBDatabase& db, const Model& model,
                                              const std::vector<std::string>& prefixes,
                                              const Model* whole = nullptr) {
    if (!whole) whole = &model;
    NBWordIndexMgr& index = db.GetWordIndexMgr();
    CVError rc = index.Start(NBWordIndexMgr::kSearcher);
    if (rc == cverr::kNotFound && model.empty()) return ::testing::AssertionSuccess();
    if (rc) return ::testing::AssertionFailure() << "searcher start " << rc;
    NBEntrySet set(db);
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    std::set<int32_t> records;
    for (const auto& [w, want] : model) {
        int32_t rec = 0;
        set.SetMember(1, 1);
        rc = index.GetWordBitStr(NBWordIndexMgr::kLookupExact, w.c_str(), &set, &rec, eLockNone);
        if (rc || rec <= 0) {
            result = ::testing::AssertionFailure() << "word '" << w << "' not found: " << rc << " record " << rec;
            break;
        }
        if (!records.insert(rec).second) {
            result = ::testing::AssertionFailure() << "word '" << w << "' shares set " << rec;
            break;
        }
        if (members(set) != want) {
            result = ::testing::AssertionFailure() << "word '" << w << "' has other members";
            break;
        }
        // A word just past it is not there unless the model has it.
        const std::string beside = w + "q";
        if (!model.count(beside) && beside.size() <= NBWordIndexMgr::kMaxWord) {
            rc = index.GetWordBitStr(NBWordIndexMgr::kLookupExact, beside.c_str(), &set, &rec, eLockNone);
            if (rc || rec != 0 || !set.IsEmpty()) {
                result = ::testing::AssertionFailure() << "'" << beside << "' found: " << rc << " record " << rec;
                break;
            }
        }
    }
    for (const std::string& p : result ? prefixes : std::vector<std::string>{}) {
        std::set<int32_t> want;
        for (auto it = whole->lower_bound(p); it != whole->end() && it->first.compare(0, p.size(), p) == 0; ++it)
            want.insert(it->second.begin(), it->second.end());
        int32_t rec = 0;
        set.Clear();
        rc = index.GetWordBitStr(NBWordIndexMgr::kLookupPrefix, p.c_str(), &set, &rec, eLockNone);
        if (rc || members(set) != want) {
            result = ::testing::AssertionFailure() << "prefix '" << p << "': " << rc << ", " << members(set).size()
                                                   << " members, the model " << want.size();
            break;
        }
    }
    rc = index.Stop();
    if (result && rc) return ::testing::AssertionFailure() << "searcher stop " << rc;
    return result;
}

// The body of record 27.
inline std::vector<unsigned char> tableBytes(NBDatabase& db) {
    std::vector<unsigned char> out(NBWordIndexMgr::kTableBytes + 16);
    unsigned short got = 0;
    EXPECT_EQ(db.GetRecordMgr().ReadRec(NBWordIndexMgr::kTableRecNo, out.data(), 0, 0, eLockNone, &got,
                                        static_cast<unsigned short>(out.size())),
              0);
    out.resize(got);
    return out;
}

// Replaces the body of record 27.
inline CVError putTable(NBDatabase& db, const std::vector<unsigned char>& body) {
    NBRecordMgr& store = db.GetRecordMgr();
    CVError rc = store.LockRec(NBWordIndexMgr::kTableRecNo, eLockUpdate, 1);
    if (rc) return rc;
    unsigned short written = 0;
    return store.WriteRec(NBWordIndexMgr::kTableRecNo, body.data(), 0, static_cast<unsigned short>(body.size()), 1,
                          eLockNone, &written);
}

// A bucket image holding the items (record, word) in the order given.
inline std::vector<unsigned char> bucketImage(const std::vector<std::pair<int32_t, std::string>>& items) {
    std::vector<unsigned char> b(NBWordIndexMgr::kBucketBytes, 0);
    unsigned off = 4, last = 4, lastLen = 0;
    for (const auto& [rec, w] : items) {
        for (int i = 0; i < 4; ++i) b[off + i] = static_cast<unsigned char>(uint32_t(rec) >> (8 * i));
        std::memcpy(&b[off + 4], w.c_str(), w.size() + 1);
        last = off;
        lastLen = unsigned(w.size()) + 5;
        off += lastLen;
    }
    b[0] = static_cast<unsigned char>(last);
    b[1] = static_cast<unsigned char>(last >> 8);
    b[2] = static_cast<unsigned char>(lastLen);
    b[3] = static_cast<unsigned char>(items.size());
    return b;
}

// A table entry: block, used bits from the used end, prefix of the first word.
inline void putEntry(std::vector<unsigned char>& t, unsigned block, unsigned usedEnd, const std::string& first) {
    const unsigned v = block | (((usedEnd / 512) % 4) << 14);
    t.push_back(static_cast<unsigned char>(v));
    t.push_back(static_cast<unsigned char>(v >> 8));
    for (unsigned i = 0; i < 3; ++i) t.push_back(i < first.size() ? static_cast<unsigned char>(first[i]) : 0);
}

// Words of four characters "m000", "m002", ... "m452" with entries 1 .. 227:
// items of 9 bytes that fill one bucket exactly to 2,047 bytes.
inline std::vector<std::pair<std::string, int32_t>> fullBucketWords() {
    std::vector<std::pair<std::string, int32_t>> words;
    char w[8];
    for (int i = 0; i < 227; ++i) {
        std::snprintf(w, sizeof w, "m%03d", i * 2);
        words.push_back({w, i + 1});
    }
    return words;
}

inline std::string bucketFile(const std::string& base) { return base + ".BKT"; }

} // namespace wordtest
