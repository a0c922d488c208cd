// What the index tests share: a database with the general-record and
// page-map stores open, an index of any number, key length and tie-breaker
// setting, keys from byte strings, and a check of an index as it is stored.
#pragma once
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/database/db.h"
#include "db/storage/indexmgr.h"
#include "db/storage/keys.h"
#include "db/storage/lebytes.h"
#include "db/storage/pagemap.h"
#include "db/storage/recmgr.h"
#include "tests/support/testsupport.h"

namespace indextest {

using Bytes = std::vector<unsigned char>;

// An index of the database with the number, key length, tie-breaker and
// page-map setting asked for; its header is general record number + 31.
class TestIndex : public NBIndexMgrBase {
public:
    TestIndex(NBDatabase& db, int16_t number, uint16_t keyLength, bool tieBreakers, bool pageMap = true,
              int flags = -1)
        : NBIndexMgrBase(db, keyLength, tieBreakers, nullptr, pageMap),
          number_(number),
          keyLength_(keyLength),
          tb_(tieBreakers),
          flags_(static_cast<uint8_t>(flags < 0 ? (tieBreakers ? 1 : 0) : flags)) {
        initCurrentKey();
    }
    ~TestIndex() override = default;
    using NBIndexMgrBase::createIndex;
    CVError createIndex() override { return createIndex(keyLength_, flags_); }
    int16_t IndexNumber() const override { return number_; }
    uint16_t KeyLength() const override { return keyLength_; }
    std::unique_ptr<NBKey> NewIndexKey() const override { return std::make_unique<NBKey>(keyLength_, tb_); }

private:
    int16_t number_;
    uint16_t keyLength_;
    bool tb_;
    uint8_t flags_;
};

// A database whose general-record and page-map stores are open on files in
// dir, with general records 1 .. 48 in place (the index headers are 31 ..
// 48). Commits are deferred unless asked for.
struct IndexDb {
    explicit IndexDb(const cvtest::TempDir& dir, bool create = true, bool defer = true)
        : db(&errors, nullptr), defer_(defer) {
        spec.SetFullPath(dir.file("db").c_str());
        if (create) {
            EXPECT_EQ(db.GetRecordMgr().Create(&spec, CVFile::kShareDenyNone, 6), 0);
            EXPECT_EQ(db.GetPageMapRecMgr().Create(spec, CVFile::kShareDenyNone), 0);
            for (int i = 1; i <= 48; ++i) {
                int32_t r = -1;
                EXPECT_EQ(db.GetRecordMgr().AllocRec(nbindex::kHeaderRecType, eLockNone, &r), 0);
                EXPECT_EQ(r, i);
            }
        } else {
            open();
        }
        db.SetFlushFlag(defer_ ? 1 : 0);
    }
    ~IndexDb() { close(); }
    void open() {
        EXPECT_EQ(db.GetRecordMgr().Open(&spec, CVFile::kShareDenyNone), 0);
        EXPECT_EQ(db.GetPageMapRecMgr().Open(spec, CVFile::kShareDenyNone), 0);
        db.SetFlushFlag(defer_ ? 1 : 0);
    }
    void close() {
        db.SetFlushFlag(0);
        db.Flush();
        db.GetRecordMgr().Close();
        db.GetPageMapRecMgr().Close();
    }

    cvtest::ScriptedAlertSink sink;
    CVErrorMgr errors;
    NBDatabase db;
    CVFileSpec spec;

private:
    bool defer_;
};

// A key of the index's shape holding the bytes (its current length theirs).
inline NBKey key(const Bytes& bytes, uint16_t keyLength, bool tieBreakers) {
    NBKey k(keyLength, tieBreakers);
    k.BuildFromBytes(bytes.data(), static_cast<int>(bytes.size()));
    return k;
}

// n as a big-endian number of width bytes, padded with pad bytes to length.
inline Bytes be(uint64_t n, int width, size_t length = 0, unsigned char pad = 0) {
    Bytes b(width);
    for (int i = width - 1; i >= 0; --i, n >>= 8) b[i] = static_cast<unsigned char>(n);
    if (length > b.size()) b.resize(length, pad);
    return b;
}

// The small index several tests share: number 9, 8-byte keys with
// tie-breakers, its header the general record kHeader; k(n) holds n
// big-endian.
namespace numbered {
constexpr uint16_t kLen = 8;
constexpr int16_t kNumber = 9;
constexpr int32_t kHeader = kNumber + 31;
inline NBKey k(uint64_t n) { return key(be(n, 8), kLen, true); }
} // namespace numbered

inline Bytes keyBytes(const NBKey& k) {
    Bytes b(k.CurLength());
    k.GetBytes(b.data(), static_cast<int>(b.size()));
    return b;
}

// One stored item as found on its page.
struct StoredItem {
    Bytes key;
    int32_t record;
    uint16_t pageID;
};

// The stored index: header, page table and pages, read straight through the
// general-record store.
struct StoredIndex {
    uint32_t serial = 0;
    uint16_t number = 0, pages = 0, keyLength = 0;
    uint32_t items = 0, nextTB = 0;
    uint8_t flags = 0;
    int32_t pageMap = 0;
    struct Page {
        uint16_t id;
        int32_t record;
        uint16_t count;
        Bytes largest;
        std::vector<StoredItem> items;
    };
    std::vector<Page> table;
};

inline Bytes recordBody(NBDatabase& db, int32_t rec) {
    Bytes out(65535);
    unsigned short got = 0;
    CVError rc = db.GetRecordMgr().ReadRec(rec, out.data(), 0, 0, eLockNone, &got,
                                           static_cast<unsigned short>(out.size()));
    if (rc) return {};
    out.resize(got);
    return out;
}

inline StoredIndex readStored(NBDatabase& db, int32_t headerRec, uint16_t keySize) {
    StoredIndex s;
    const Bytes h = recordBody(db, headerRec);
    if (h.size() < 24) return s;
    s.serial = nble::U32(&h[0]);
    s.number = nble::U16(&h[4]);
    s.pages = nble::U16(&h[6]);
    s.items = nble::U32(&h[8]);
    s.flags = h[12];
    s.nextTB = nble::U32(&h[14]);
    s.keyLength = nble::U16(&h[18]);
    s.pageMap = static_cast<int32_t>(nble::U32(&h[20]));
    const size_t itemSize = keySize + 8u;
    for (size_t i = 0; i < s.pages && 24 + (i + 1) * itemSize <= h.size(); ++i) {
        const unsigned char* p = &h[24 + i * itemSize];
        StoredIndex::Page pg{nble::U16(p), static_cast<int32_t>(nble::U32(p + 2)), nble::U16(p + 6),
                             Bytes(p + 8, p + 8 + keySize), {}};
        const Bytes body = recordBody(db, pg.record);
        const uint16_t n = body.size() >= 2 ? nble::U16(&body[0]) : 0;
        for (size_t k = 0; k < n && 2 + (k + 1) * (keySize + 4u) <= body.size(); ++k) {
            const unsigned char* it = &body[2 + k * (keySize + 4u)];
            pg.items.push_back({Bytes(it + 4, it + 4 + keySize), static_cast<int32_t>(nble::U32(it)), pg.id});
        }
        s.table.push_back(pg);
    }
    return s;
}

// Checks the stored index: every page holds 1 .. m items (at least m / 2 - 1
// when there are several pages), keys ascend strictly over the whole index,
// each page's table item gives its count and its last key (the maximum key
// for the last page), page IDs are distinct, the header's item count is the
// sum, and the page map gives every entry the ID of its page. The items come
// out in index order.
inline ::testing::AssertionResult checkStored(NBDatabase& db, const NBIndexMgrBase& idx, int32_t headerRec,
                                              std::vector<StoredItem>* out = nullptr, bool checkMap = true,
                                              bool checkCounts = true) {
    const uint16_t ks = idx.KeySize();
    const int m = NBIndexPage::MaxItemsFor(ks);
    StoredIndex s = readStored(db, headerRec, ks);
    if (s.table.size() != s.pages) return ::testing::AssertionFailure() << "table cut short";
    std::vector<StoredItem> all;
    std::vector<bool> ids(70000, false);
    for (size_t i = 0; i < s.table.size(); ++i) {
        const auto& pg = s.table[i];
        if (checkCounts && pg.items.size() != pg.count)
            return ::testing::AssertionFailure() << "page " << i << " holds " << pg.items.size() << ", table says "
                                                 << pg.count;
        const int count = static_cast<int>(pg.items.size());
        if (count < 1 || count > m) return ::testing::AssertionFailure() << "page " << i << " count " << count;
        if (s.pages > 1 && count < m / 2 - 1)
            return ::testing::AssertionFailure() << "page " << i << " below half: " << count;
        if (pg.id == 0 || ids[pg.id]) return ::testing::AssertionFailure() << "page ID " << pg.id;
        ids[pg.id] = true;
        const Bytes want = i + 1 == s.table.size() ? Bytes(ks, 0xFF) : pg.items.back().key;
        if (pg.largest != want) return ::testing::AssertionFailure() << "largest key of page " << i;
        for (const auto& it : pg.items) {
            if (!all.empty() && !(all.back().key < it.key))
                return ::testing::AssertionFailure() << "keys out of order at page " << i;
            all.push_back(it);
        }
    }
    if (checkCounts && all.size() != s.items)
        return ::testing::AssertionFailure() << "header counts " << s.items << " items, pages hold " << all.size();
    if (checkMap && s.pageMap > 0) {
        NBIndexPageMap map(db);
        if (map.BeginSession(s.pageMap, 0)) return ::testing::AssertionFailure() << "no page-map session";
        for (const auto& it : all) {
            uint16_t id = 0xFFFF;
            map.GetPageID(it.record, &id);
            if (id != it.pageID) {
                map.EndSession();
                return ::testing::AssertionFailure() << "page map gives entry " << it.record << " page " << id
                                                     << ", it is on " << it.pageID;
            }
        }
        map.EndSession();
    }
    if (out) *out = all;
    return ::testing::AssertionSuccess();
}

// The index as a model holds it: the stored key bytes (tie-breaker
// included) of every item and its record. Inserting gives an equal key the
// next tie-breaker, as the index does.
struct Model {
    Model(uint16_t keyLength, bool tieBreakers)
        : keyLength(keyLength), keySize(static_cast<uint16_t>(keyLength + (tieBreakers ? 4 : 0))), tb(tieBreakers) {}
    // The key without tie-breaker (zeros in its place) of a prefix number.
    Bytes full(const Bytes& prefix) const {
        Bytes b = prefix;
        b.resize(keySize, 0);
        return b;
    }
    // False when an index without tie-breakers leaves the item out.
    bool insert(const Bytes& prefix, int32_t record) {
        Bytes k = full(prefix);
        while (items.count(k)) {
            if (!tb) return false;
            for (int i = 0; i < 4; ++i) k[keyLength + i] = static_cast<unsigned char>(nextTB >> (24 - 8 * i));
            ++nextTB;
        }
        items[k] = record;
        return true;
    }
    // Removes the item of the record whose key begins with the prefix.
    bool erase(const Bytes& prefix, int32_t record) {
        for (auto it = items.lower_bound(full(prefix)); it != items.end(); ++it) {
            if (!std::equal(prefix.begin(), prefix.end(), it->first.begin())) break;
            if (it->second == record) {
                items.erase(it);
                return true;
            }
        }
        return false;
    }

    uint16_t keyLength, keySize;
    bool tb;
    uint32_t nextTB = 1;
    std::map<Bytes, int32_t> items;
};

} // namespace indextest
