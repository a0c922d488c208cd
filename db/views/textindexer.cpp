#include "db/views/textindexer.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/entries/entryinf.h"
#include "db/entries/entrymgr.h"
#include "db/entries/entryparts.h"
#include "db/storage/entryset.h"
#include "db/storage/recmgr.h"
#include "db/views/wordindx.h"
#include "os/cvfeedback.h"

namespace {

constexpr const char* kSource = "dbspdtxt";
constexpr const char* kOperation = "Speedup Text Search";
// Room for the words of a list after its header.
constexpr unsigned kRoom = entryform::kWordListBytes - entryform::kHeaderBytes;

void show(NBDatabase* db, CVError rc, int line) { CVDBReport(db->GetErrorMgr(), rc, kSource, line, kOperation); }

// The words of a list: the bytes up to its first empty word. 107 when a
// word runs past the list (no NUL) or the list is longer than any list.
CVError wordsLength(const stPartRef& ref, const char* words, unsigned* length) {
    *length = 0;
    if (!ref.Stored()) return 0;
    if (ref.dataLength < entryform::kHeaderBytes || ref.dataLength > entryform::kWordListBytes)
        return cverr::kReadError;
    const unsigned n = ref.dataLength - entryform::kHeaderBytes;
    unsigned i = 0;
    while (i < n && words[i]) {
        const void* nul = std::memchr(words + i, 0, n - i);
        if (!nul) return cverr::kReadError;
        i = unsigned(static_cast<const char*>(nul) - words) + 1;
    }
    *length = i;
    return 0;
}

// One list walked word by word.
struct Cursor {
    const char* words;
    unsigned length;
    unsigned at = 0;
    bool done() const { return at >= length; }
    const char* word() const { return words + at; }
    unsigned size() const { return unsigned(std::strlen(word())) + 1; }
    void next() { at += size(); }
};

// The entry's lock, given back unless a write or a free passed it on.
struct HeldEntry {
    NBEntryRecMgr& store;
    int32_t record;
    bool held = true;
    ~HeldEntry() {
        if (held && store.HowLockedRec(record) >= 2) store.LockRec(record, eLockUpdate, 0);
    }
};

// The word's set with the entry's membership changed and written.
CVError changeMember(NBWordIndexMgr& index, NBEntrySet& set, const char* word, int32_t entry, int member,
                     bool* noRecord) {
    int32_t record = 0;
    CVError rc = index.GetWordBitStr(NBWordIndexMgr::kLookupAdd, word, &set, &record, eLockUpdate);
    if (rc) return rc;
    if (record <= 0) {
        *noRecord = true;
        return 0;
    }
    rc = set.SetMember(entry, member);
    if (!rc) rc = set.Write(record);
    if (rc && set.HowLockedRec(record) > 0) set.LockRec(record, eLockUpdate, 0);
    return rc;
}

} // namespace

int32_t CVTextIndexer::GetNumRecordsToIndex(NBDatabase* db) {
    if (!db) return -1;
    return db->GetEntryRecMgr().NumWordLists();
}

CVError CVTextIndexer::indexWords(CVEntryInfoBase& info, int32_t record, NBDatabase* db,
                                  CVTextIndexerFunctor* functor) {
    NBEntryRecMgr& store = db->GetEntryRecMgr();
    HeldEntry held{store, record};
    stEntryFixedInfo& f = *info.Fixed();
    stEntryWordListInfo& oldList = *info.OldWords();
    const stEntryWordListInfo& newList = *info.NewWords();
    const bool hadOld = f.oldWordsRef.Stored(), hasNew = f.newWordsRef.Stored();
    unsigned oLength = 0, nLength = 0;
    CVError rc = wordsLength(f.oldWordsRef, oldList.words, &oLength);
    if (!rc) rc = wordsLength(f.newWordsRef, newList.words, &nLength);
    if (rc) {
        show(db, rc, __LINE__);
        return rc;
    }
    if (!hadOld) f.flags |= entryflag::kIndexing; // nothing to remove
    if (!hasNew && (f.flags & entryflag::kIndexing)) return cverr::kWrongState;

    std::unique_ptr<NBEntrySet> set(new (std::nothrow) NBEntrySet(&db->GetBitStrRecMgr()));
    std::unique_ptr<char[]> out(new (std::nothrow) char[kRoom]);
    if (!set || !set->Constructed() || !out) return cverr::kNoMemory;
    NBWordIndexMgr& index = db->GetWordIndexMgr();
    const stPartRef oldRef = f.oldWordsRef, newRef = f.newWordsRef;
    bool changed = false;

    // Writes what the entry's index sets already say: the buckets first, so
    // that the entry never claims words the index has not got; then the
    // record and its old list (the new block first, the record naming it,
    // then the old block freed).
    auto saveProgress = [&]() -> CVError {
        if (!changed) return 0;
        CVError r = index.Flush();
        if (r) return r;
        if (oLength > 0) {
            std::memcpy(oldList.words, out.get(), oLength);
            f.oldWordsRef.dataLength = static_cast<uint16_t>(oLength + entryform::kHeaderBytes);
            r = store.WriteRec(record, info, entryread::kFixed | entryread::kOldWords, eEntryNoLock);
            if (!r) held.held = false;
            return r;
        }
        f.oldWordsRef.Clear();
        r = store.WriteRec(record, info, entryread::kFixed, eEntryUpdate);
        if (!r && oldRef.Stored()) r = store.FreeWordList(record, oldRef.position);
        return r;
    };

    for (;;) {
        const bool adding = (f.flags & entryflag::kIndexing) != 0;
        Cursor o{oldList.words, oLength}, n{newList.words, nLength};
        unsigned put = 0;
        bool stopped = false;
        // O grows toward N in a buffer of the largest list's room: a list
        // that would outgrow it is no sound list.
        auto append = [&](const char* word, unsigned size) {
            if (put + size > kRoom) {
                rc = cverr::kReadError;
                return false;
            }
            std::memcpy(out.get() + put, word, size);
            put += size;
            return true;
        };
        while (!o.done() || !n.done()) {
            if (functor && functor->CheckStatus() != CVTextIndexerFunctor::kGoOn) {
                stopped = true;
                break;
            }
            const int c = o.done() ? 1 : n.done() ? -1 : std::strcmp(o.word(), n.word());
            if (c == 0) {
                if (!append(o.word(), o.size())) break;
                o.next();
                n.next();
                continue;
            }
            if (c > 0 && !adding) {
                n.next();
                continue;
            }
            if (c < 0 && adding) {
                rc = cverr::kWrongState; // a lost word met after the removal pass
                break;
            }
            const Cursor& from = c < 0 ? o : n;
            if (c > 0 && put + from.size() > kRoom) {
                rc = cverr::kReadError;
                break;
            }
            bool noRecord = false;
            rc = changeMember(index, *set, from.word(), record, c > 0 ? 1 : 0, &noRecord);
            if (rc) break;
            if (noRecord) {
                stopped = true;
                break;
            }
            changed = true;
            if (c < 0) {
                o.next(); // cut out of O
            } else {
                append(n.word(), n.size());
                n.next();
            }
        }
        // O is what was kept or added, then what the walk did not reach.
        if (!rc && !o.done()) append(o.word(), o.length - o.at);
        if (rc) {
            show(db, rc, __LINE__);
            return rc;
        }
        std::memcpy(oldList.words, out.get(), put);
        oLength = put;
        if (stopped) {
            if ((rc = saveProgress()) != 0) show(db, rc, __LINE__);
            return rc;
        }
        if (!adding) {
            if (!hasNew && (f.flags & entryflag::kDeleted)) {
                // A deleted entry goes for good once its words left the index.
                if ((rc = index.Flush()) == 0) rc = store.FreeRec(record);
                held.held = false;
                if (rc) show(db, rc, __LINE__);
                return rc;
            }
            f.flags |= entryflag::kIndexing;
            continue;
        }
        if (nLength == 0) {
            f.flags &= static_cast<uint8_t>(~entryflag::kIndexing);
            changed = true;
            if ((rc = saveProgress()) != 0) show(db, rc, __LINE__);
            return rc;
        }
        // Finished: the record forgets both lists, then they are freed.
        if ((rc = index.Flush()) == 0) {
            f.flags &= static_cast<uint8_t>(~entryflag::kIndexing);
            f.newWordsRef.Clear();
            f.oldWordsRef.Clear();
            rc = store.WriteRec(record, info, entryread::kFixed, eEntryUpdate);
        }
        if (!rc && newRef.Stored()) rc = store.FreeWordList(record, newRef.position);
        if (!rc && oldRef.Stored()) rc = store.FreeWordList(record, oldRef.position);
        if (rc) show(db, rc, __LINE__);
        return rc;
    }
}

CVError CVTextIndexer::IndexText(NBDatabase* db, CVTextIndexerFunctor* functor, CVTaskFeedbackProtocol* feedback) {
    if (!db || !functor) return cverr::kIllegalArgument;
    functor->flag = 0;
    std::unique_ptr<CVEntryInfoBase> info(new (std::nothrow) CVEntryInfoBase(
        nullptr, entryread::kFixed | entryread::kOldWords | entryread::kNewWords, &db->GetBitStrRecMgr()));
    if (!info) return cverr::kNoMemory;
    if (info->Status()) return info->Status();
    NBEntryRecMgr& store = db->GetEntryRecMgr();
    NBWordIndexMgr& index = db->GetWordIndexMgr();
    CVFile& tableFile = db->GetRecordMgr().SlotFile();

    bool waiting = false, told = false, paused = false, stop = false;
    int32_t last = -1, done = 0;
    CVError rc = 0;
    // Entries are indexed in batches: the word index started once and the
    // stores committed once at the batch's end. Each entry's writes keep
    // their order (its sets and buckets, then its record, then the frees,
    // which wait for the commit), and the commit's rounds put every store on
    // the disk before the entries' records: an entry never reads as indexed
    // with its words missing from the index. A batch ends after kBatch
    // entries or kBatchMs, and before a wait, a pause, a stop or an entry
    // whose record is freed (that free commits the entries' file at once).
    constexpr int kBatch = 64;
    constexpr auto kBatchMs = std::chrono::milliseconds(50);
    bool started = false;
    int batched = 0;
    std::chrono::steady_clock::time_point batchStart;
    auto endBatch = [&]() -> CVError {
        if (!started) return 0;
        started = false;
        batched = 0;
        db->SetFlushFlag(0);
        const CVError flushed = db->Flush();
        const CVError stopped = index.Stop();
        return flushed ? flushed : stopped;
    };
    for (bool again = true; again && !rc && !stop;) {
        again = false;
        const int32_t total = store.NumWordLists();
        if (total <= 0 || store.StartWordListSearch(nullptr) != 0) break;
        bool finished = false; // an entry of this walk
        for (;;) {
            const short status = functor->CheckStatus();
            if (status == CVTextIndexerFunctor::kStop) {
                stop = true;
                break;
            }
            if (status == CVTextIndexerFunctor::kPause) {
                // Nothing is taken (or held) while the host pauses the run.
                if ((rc = endBatch()) != 0) break;
                if (!told) {
                    functor->ReportState(CVTextIndexerFunctor::kPaused);
                    functor->flag = 0;
                    told = paused = true;
                }
                continue;
            }
            if (paused) {
                functor->ReportState(CVTextIndexerFunctor::kGoingOn);
                paused = told = false;
            }
            int32_t record = -1;
            const CVError taken = store.GetRecToIndex(&record, *info);
            if (taken) {
                // A walk that finished an entry, or met the index held, is
                // worth another; otherwise what is left cannot be taken.
                if (finished || (waiting && taken == cverr::kNotFound)) {
                    again = true;
                } else if (taken != cverr::kNotFound) {
                    show(db, taken, __LINE__);
                    rc = taken;
                }
                break;
            }
            if (record != last) {
                done += (info->Fixed()->oldWordsRef.Stored() ? 1 : 0) + (info->Fixed()->newWordsRef.Stored() ? 1 : 0);
                last = record;
            }
            if (feedback && (rc = feedback->Cycle(done, total)) != 0) {
                store.LockRec(record, eLockUpdate, 0);
                break;
            }
            // An entry whose record goes once its words left the index.
            const stEntryFixedInfo& got = *info->Fixed();
            if (started && (got.flags & entryflag::kDeleted) && !got.newWordsRef.Stored())
                if ((rc = endBatch()) != 0) {
                    store.LockRec(record, eLockUpdate, 0);
                    break;
                }
            if (!started) {
                // A search holding the index is waited for in the kernel, a
                // bounded while per attempt; the entry is let go first.
                tableFile.SetLockMode(CVFile::kLockNoWait | CVFile::kLockRetry);
                const CVError opened = index.Start(NBWordIndexMgr::kIndexer);
                tableFile.ClearLockMode();
                if (opened == cverr::kInUse || opened == cverr::kNoRights) {
                    store.LockRec(record, eLockUpdate, 0);
                    waiting = true;
                    if (!told) {
                        functor->ReportState(CVTextIndexerFunctor::kWaiting);
                        functor->flag = 0;
                        told = true;
                    }
                    continue;
                }
                if (opened) {
                    store.LockRec(record, eLockUpdate, 0);
                    show(db, opened, __LINE__);
                    rc = opened;
                    break;
                }
                if (waiting) functor->ReportState(CVTextIndexerFunctor::kGoingOn);
                waiting = told = false;
                functor->flag = 0;
                started = true;
                batchStart = std::chrono::steady_clock::now();
                db->SetFlushFlag(1);
            }
            rc = indexWords(*info, record, db, functor);
            if (rc || ++batched >= kBatch || std::chrono::steady_clock::now() - batchStart >= kBatchMs) {
                const CVError ended = endBatch();
                if (!rc) rc = ended;
            }
            if (rc) break;
            finished = true;
        }
        const CVError ended = endBatch();
        if (!rc) rc = ended;
        store.StopWordListSearch();
    }
    return rc;
}
