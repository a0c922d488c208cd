/*
 * Runs an index on a header record of its own, allocated at creation and remembered in header_,
 * and makes random or ascending byte keys to fill it.
 */
#include "db/storage/testindex.h"

#include <cstdlib>
#include <new>

#include "db/database/db.h"
#include "db/storage/recmgr.h"
#include "platform/kernel/kclock.h"

NBTestingIndex::NBTestingIndex(NBDatabase& db, uint16_t keyLength, bool tieBreakers, NBIndexPageMap* pageMap)
    : NBIndexMgrBase(db, keyLength, tieBreakers, pageMap, true), keyLength_(keyLength), tieBreakers_(tieBreakers) {
    initCurrentKey();
}

int32_t NBTestingIndex::getHdrPageTableRecNum(int16_t indexNumber) const {
    return indexNumber == kNumber && header_ > 0 ? header_ : NBIndexMgrBase::getHdrPageTableRecNum(indexNumber);
}

CVError NBTestingIndex::CreateIndex() {
    int32_t rec = -1;
    CVError rc = Database().GetRecordMgr().AllocRec(nbindex::kHeaderRecType, eLockNone, &rec);
    if (rc) return rc;
    // Stored before createIndex() runs, so that getHdrPageTableRecNum already answers with the new
    // record.
    header_ = rec;
    return createIndex();
}

CVError NBTestingIndex::createIndex() {
    return createIndex(keyLength_, tieBreakers_ ? nbindex::kFlagTieBreakers : 0);
}

std::unique_ptr<NBKey> NBTestingIndex::NewIndexKey() const {
    // Null when memory runs out, so the caller has to check.
    return std::unique_ptr<NBKey>(new (std::nothrow) NBKey(static_cast<short>(keyLength_), tieBreakers_));
}

// Seeds the process-wide std::rand, so a second generator reseeds the sequence the first one draws
// from.
NBRandomKeyGenerator::NBRandomKeyGenerator() { std::srand(kernel::GetClock().TickCount()); }

void NBRandomKeyGenerator::Build(NBKey& key, int n) {
    if (n > NBKey::kMaxBytes) n = NBKey::kMaxBytes;
    unsigned char b[NBKey::kMaxBytes];
    for (int i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(std::rand() % 256);
    key.BuildFromBytes(b, n < 0 ? 0 : n);
}

NBSequentialKeyGenerator::NBSequentialKeyGenerator() {
    for (unsigned char& b : bytes_) b = 127;
}

void NBSequentialKeyGenerator::Build(NBKey& key, int n) {
    if (n > NBKey::kMaxBytes) n = NBKey::kMaxBytes;
    if (n < 0) n = 0;
    // Counts up with the last byte lowest: from 127,127 the first two-byte key is 127,128, and
    // 127,255 carries to 128,0. When all n bytes are 255 they wrap to zeros.
    for (int i = n - 1; i >= 0; --i)
        if (++bytes_[i] != 0) break;
    key.BuildFromBytes(bytes_, n);
}
