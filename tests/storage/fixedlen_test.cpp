// Record files: header bytes, the deleted chain, record images, the lock table,
// damaged files, and two workstations on one file.
#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "db/cvdb.h"
#include "db/storage/fixedlen.h"
#include "platform/kernel/kfault.h"
#include "tests/storage/storage_testutil.h"
#include "tests/support/testsupport.h"

namespace {

using storagetest::Bytes;
using storagetest::fileBytes;
using storagetest::le32;
using storagetest::patch;

// Two mark bytes, four bytes for a tag or a chain link, and six more. Record n starts at 20 + (n -
// 1) * 12, after the 20-byte header, so record 3 starts at byte 44.
constexpr unsigned short kLen = 12;

// Bytes written over a closed file to damage it.
struct Damage {
    const char* what;
    // Counted from the start of the file: below 20 it falls in the header, from 20 on in the
    // records.
    long offset;
    Bytes bytes;
};

class FixedLenTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("recs.gfl");
        spec.SetFullPath(path.c_str());
        // The helper workstation in holdLock takes slot 100, so the two programs read under
        // different slots.
        file.SetReaderSlot(200);
    }
    // Runs after a failed ASSERT too, so a fault still armed cannot strike the next test.
    void TearDown() override { kernel::ClearFaults(); }

    // A file of `count` live records, each holding its own number in bytes 2..5.
    void makeFile(int count, int32_t max = 100) {
        // A failed ASSERT in here ends only this helper; the calling test carries on.
        ASSERT_EQ(file.Create(&spec, kLen, max, 7, CVFile::kShareDenyNone), 0);
        for (int i = 1; i <= count; ++i) {
            int32_t n = 0;
            ASSERT_EQ(file.AllocRec(eLockNone, &n), 0);
            // With an empty chain, allocation appends, so the numbers run 1, 2, 3 without gaps.
            ASSERT_EQ(n, i);
            ASSERT_EQ(writeTagged(n, n), 0);
        }
    }
    // The mark bytes are left zero because WriteRec stamps them; the tag goes in behind them, low
    // byte first.
    CVError writeTagged(int32_t recNo, int32_t tag) {
        unsigned char img[kLen] = {};
        Bytes t = le32(tag);
        std::memcpy(img + 2, t.data(), 4);
        return file.WriteRec(recNo, img, sizeof img);
    }
    // The returned number means something only when *rc is 0, so callers check it as well.
    int32_t readTag(int32_t recNo, CVError* rc) {
        unsigned char img[kLen] = {};
        *rc = file.ReadRec(recNo, img, sizeof img);
        // The top byte is shifted as unsigned, since a value of 128 or more shifted by 24 does not
        // fit a signed int.
        return int32_t(img[2] | (img[3] << 8) | (img[4] << 16) | (uint32_t(img[5]) << 24));
    }
    // Drops what the manager holds in memory, so the checks that follow see the header as it is on
    // disk.
    void reopen() {
        file.Close();
        ASSERT_EQ(file.Open(&spec, CVFile::kShareDenyNone), 0);
    }

    cvtest::TempDir dir;
    cvtest::ScriptedAlertSink sink;
    std::string path;
    CVFileSpec spec;
    CVErrorMgr errors;
    NBFixedLenFileMgr file{&errors};
};

TEST_F(FixedLenTest, CreateWritesTheHeaderAndAFullFileRefusesWithItsMessage) {
    ASSERT_EQ(file.Create(&spec, 12, 3, 7, CVFile::kShareDenyNone), 0);
    // Low byte first: file ID 7, record length 12, maximum 3, then live count, chain head and
    // deleted count, four zero bytes each. No record space is set aside at creation.
    EXPECT_EQ(fileBytes(path),
              (Bytes{0x07, 0x00, 0x0C, 0x00, 0x03, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                     0, 0}));
    for (int i = 1; i <= 3; ++i) {
        int32_t n = 0;
        ASSERT_EQ(file.AllocRec(eLockNone, &n), 0);
        EXPECT_EQ(n, i);
    }
    Bytes before = fileBytes(path);
    int32_t n = 0;
    // Three records fill the maximum of 3 and none is on the chain, so the fourth request has
    // nowhere to go. The caller's number becomes -1, never a stale record number.
    EXPECT_EQ(file.AllocRec(eLockNone, &n), 207);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(fileBytes(path), before);
    ASSERT_EQ(sink.alerts.size(), 1u);
    EXPECT_EQ(sink.alerts[0].text, "Maximum number of entries reached.");
    EXPECT_EQ(sink.alerts[0].style & kernel::kMbIconMask, kernel::kMbIconStop);
    EXPECT_EQ(file.Header().liveRecs, 3);
}

TEST_F(FixedLenTest, AllocationStampsTheRecordLiveAndCreateRefusesBadShapes) {
    // A record must hold at least six bytes, the two-byte mark and the four-byte link it carries
    // once deleted; five is one too few.
    EXPECT_EQ(file.Create(&spec, 5, 3, 1, CVFile::kShareDenyNone), 215);
    EXPECT_FALSE(file.IsOpen());
    ASSERT_EQ(file.Create(&spec, kLen, 3, 1, CVFile::kShareExclusive), 0);
    EXPECT_EQ(file.GetShareMode(), CVFile::kShareExclusive);
    int32_t n = 0;
    ASSERT_EQ(file.AllocRec(eLockNone, &n), 0);
    Bytes b = fileBytes(path);
    // The header and the whole record, marked live: never part of a record
    // at the end of the file.
    ASSERT_EQ(b.size(), 20u + kLen);
    // The live mark is the byte pair 05 01; the remaining ten bytes of a new record are zero.
    EXPECT_EQ(b[20], 0x05);
    EXPECT_EQ(b[21], 0x01);
    EXPECT_TRUE(std::all_of(b.begin() + 22, b.end(), [](unsigned char c) { return c == 0; }));
    // Two records are still available, so the refusal is about the lock kind: an exclusive lock is
    // taken only on top of an update lock.
    EXPECT_EQ(file.AllocRec(eLockExclusive, &n), 215);
    EXPECT_EQ(n, -1);
}

TEST_F(FixedLenTest, FreedRecordsAreReusedNewestFirst) {
    makeFile(10);
    ASSERT_EQ(file.FreeRec(5), 0);
    ASSERT_EQ(file.FreeRec(9), 0);
    // The chain works as a stack: freeing 5 and then 9 leaves 9 at the head, linked to 5.
    EXPECT_EQ(file.Header().delHead, 9);
    EXPECT_EQ(file.Header().delRecs, 2);
    EXPECT_EQ(file.Header().liveRecs, 8);
    Bytes b = fileBytes(path);
    // Record 9 follows eight others: 20 + 8 * 12 = 116.
    const size_t r9 = 20 + 8 * kLen;
    // The deleted mark 02 00, then the number of the next free record in four bytes.
    EXPECT_EQ(Bytes(b.begin() + r9, b.begin() + r9 + 6), (Bytes{2, 0, 5, 0, 0, 0}));
    int32_t n = 0;
    ASSERT_EQ(file.AllocRec(eLockNone, &n), 0);
    EXPECT_EQ(n, 9);
    ASSERT_EQ(file.AllocRec(eLockNone, &n), 0);
    EXPECT_EQ(n, 5);
    // The chain is used up by now, so the file grows past its ten records.
    ASSERT_EQ(file.AllocRec(eLockNone, &n), 0);
    EXPECT_EQ(n, 11);
    EXPECT_EQ(file.Header().delHead, 0);
    EXPECT_EQ(file.Header().delRecs, 0);
}

TEST_F(FixedLenTest, FreeingAFreeRecordAnywhereInTheChainIsRefused) {
    makeFile(10);
    ASSERT_EQ(file.FreeRec(3), 0);
    ASSERT_EQ(file.FreeRec(5), 0);
    ASSERT_EQ(file.FreeRec(9), 0);
    Bytes before = fileBytes(path);
    // 9 is the head, 5 the middle and 3 the end of the chain. Comparing with the head alone would
    // miss the last two, and chaining a record twice would let it be handed out twice.
    for (int32_t again : {9, 5, 3}) {
        sink.alerts.clear();
        EXPECT_EQ(file.FreeRec(again), 208) << again;
        EXPECT_EQ(fileBytes(path), before) << again;
        EXPECT_EQ(sink.alerts.size(), 1u);
    }
    // No record is handed out twice.
    std::set<int32_t> handed;
    for (int i = 0; i < 5; ++i) {
        int32_t n = 0;
        ASSERT_EQ(file.AllocRec(eLockNone, &n), 0);
        EXPECT_TRUE(handed.insert(n).second) << n;
    }
    // Three come from the chain, then two are appended after record 10.
    EXPECT_EQ(handed, (std::set<int32_t>{3, 5, 9, 11, 12}));
    EXPECT_EQ(file.FreeRec(0), 213);
    // The two appended records brought the total to 12, so 13 is the first number out of range.
    EXPECT_EQ(file.FreeRec(13), 213);
}

TEST_F(FixedLenTest, ARecordMarkedDeletedButNotChainedMayBeFreed) {
    makeFile(4);
    file.Close();
    patch(path, 20 + 2 * kLen, {2, 0}); // record 3 marked deleted, chain empty
    ASSERT_EQ(file.Open(&spec, CVFile::kShareDenyNone), 0);
    // A deleted mark alone is no ground for refusal: the chain is searched, record 3 is not on it,
    // and so it can be chained now. The second call finds it there and gets 208.
    ASSERT_EQ(file.FreeRec(3), 0);
    EXPECT_EQ(file.Header().delHead, 3);
    EXPECT_EQ(file.FreeRec(3), 208);
}

TEST_F(FixedLenTest, WriteStampsLiveAndNeverRevivesAChainedRecord) {
    makeFile(3);
    unsigned char img[kLen];
    std::memset(img, 0xAB, sizeof img);
    ASSERT_EQ(file.WriteRec(2, img, sizeof img), 0);
    // WriteRec puts the live mark into the caller's buffer, not just into the file, so the buffer
    // must be writable. That is why the whole image compares equal below.
    EXPECT_EQ(img[0], 0x05);
    EXPECT_EQ(img[1], 0x01);
    unsigned char back[kLen] = {};
    ASSERT_EQ(file.ReadRec(2, back, sizeof back), 0);
    EXPECT_EQ(0, std::memcmp(img, back, kLen));

    ASSERT_EQ(file.FreeRec(2), 0);
    Bytes before = fileBytes(path);
    // Bytes 2 to 5 of a freed record hold the chain link. Writing an image over them would break
    // the chain and bring back a record that is still due to be handed out.
    EXPECT_EQ(file.WriteRec(2, img, sizeof img), 213);
    EXPECT_EQ(fileBytes(path), before);
    int32_t n = 0;
    ASSERT_EQ(file.AllocRec(eLockNone, &n), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(file.WriteRec(2, img, sizeof img), 0);
    EXPECT_EQ(file.WriteRec(4, img, sizeof img), 213);
    EXPECT_EQ(file.WriteRec(0, img, sizeof img), 213);
    // The image must have the exact record length; one byte less is refused with 216.
    EXPECT_EQ(file.WriteRec(1, img, kLen - 1), 216);
}

TEST_F(FixedLenTest, ReadResults) {
    makeFile(4);
    ASSERT_EQ(file.FreeRec(2), 0);
    unsigned char marked[kLen] = {};
    file.Close();
    // This mark is neither the live nor the deleted one, so reading gives 208 for damage instead
    // of 211 for a record that is not there.
    patch(path, 20 + 2 * kLen, {0x20, 0x08}); // record 3 unusable
    ASSERT_EQ(file.Open(&spec, CVFile::kShareDenyNone), 0);
    struct Case {
        int32_t rec;
        // Deleted, beyond the end, zero and negative numbers all answer 211, while a wrong buffer
        // size gives 216 even for a good record.
        unsigned short size;
        CVError want;
    } cases[] = {{1, kLen, 0},   {2, kLen, 211},     {3, kLen, 208}, {4, kLen, 0},
                 {5, kLen, 211}, {0, kLen, 211},     {-7, kLen, 211}, {1, kLen - 1, 216}};
    for (const Case& c : cases) {
        EXPECT_EQ(file.ReadRec(c.rec, marked, c.size), c.want) << c.rec;
    }
    CVError rc = 0;
    EXPECT_EQ(readTag(4, &rc), 4);
    // A file cut inside its last record: a short read.
    file.Close();
    Bytes b = fileBytes(path);
    // The file shrinks from 68 to 65 bytes, leaving nine of record 4's twelve. The open still
    // accepts it, and the loss shows only when that record is read.
    b.resize(b.size() - 3);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    ASSERT_EQ(file.Open(&spec, CVFile::kShareDenyNone), 0);
    EXPECT_EQ(file.ReadRec(4, marked, kLen), 107);
    EXPECT_EQ(readTag(1, &rc), 1);
    EXPECT_EQ(rc, 0);
}

// A damaged chain fails allocation with 208 and changes nothing on disk.
TEST_F(FixedLenTest, DamagedChainsFailAllocationAndChangeNothing) {
    // One broken value per case. Offset 12 is the chain head in the header, 44 the mark of record
    // 3 and 46 its link; the file holds five records, so 6 and 9 point past the end.
    const Damage cases[] = {
        {"head beyond the records", 12, le32(9)},
        {"head negative", 12, le32(-3)},
        {"member not marked deleted", 20 + 2 * kLen, {0x05, 0x01}},
        {"link beyond the records", 20 + 2 * kLen + 2, le32(6)},
        {"link negative", 20 + 2 * kLen + 2, le32(-1)},
        {"link to itself", 20 + 2 * kLen + 2, le32(3)},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.what);
        file.Close();
        // Each case starts from a new file, so no damage carries over from the one before.
        std::remove(path.c_str());
        makeFile(5);
        ASSERT_EQ(file.FreeRec(1), 0);
        // Freed last, record 3 is the head and the one the allocation would hand out, which is why
        // the damage is done to it.
        ASSERT_EQ(file.FreeRec(3), 0); // chain 3 -> 1
        file.Close();
        patch(path, c.offset, c.bytes);
        ASSERT_EQ(file.Open(&spec, CVFile::kShareDenyNone), 0);
        // Taken after the patch: the damaged file itself must stay as it is, with no partial
        // repair.
        Bytes before = fileBytes(path);
        int32_t n = 0;
        // An update lock is asked for so that the failure path has a lock to account for; the slot
        // count below shows that none is left behind.
        EXPECT_EQ(file.AllocRec(eLockUpdate, &n), 208);
        EXPECT_EQ(n, -1);
        EXPECT_EQ(fileBytes(path), before);
        EXPECT_EQ(file.LockSlotsInUse(), 0);
        // The live records stay readable.
        CVError rc = 0;
        EXPECT_EQ(readTag(5, &rc), 5);
        EXPECT_EQ(rc, 0);
    }
}

TEST_F(FixedLenTest, FreeingIntoACyclingChainEnds) {
    makeFile(6);
    ASSERT_EQ(file.FreeRec(2), 0);
    ASSERT_EQ(file.FreeRec(4), 0); // chain 4 -> 2
    file.Close();
    // Record 2 starts at byte 32 and its link at 34. The chain now runs 4, 2, 4 and has no zero to
    // end it.
    patch(path, 20 + 1 * kLen + 2, le32(4)); // 2 -> 4: a cycle
    patch(path, 20 + 5 * kLen, {2, 0});      // 6 marked deleted, not reached
    ASSERT_EQ(file.Open(&spec, CVFile::kShareDenyNone), 0);
    Bytes before = fileBytes(path);
    // Record 6 carries the deleted mark, so the chain is searched for it, and it is never met. The
    // walk has to be bounded, or this call would not return.
    EXPECT_EQ(file.FreeRec(6), 208);
    EXPECT_EQ(fileBytes(path), before);
}

TEST_F(FixedLenTest, DamagedHeadersAreRefused) {
    // One header field is spoiled per case; the others keep what makeFile left, a maximum of 100
    // and two live records. So 101 exceeds the maximum, and 4 claims two records more than the
    // file has room for.
    const Damage cases[] = {
        {"record length below six", 2, {5, 0}},
        {"negative maximum", 4, le32(-1)},
        {"negative live count", 8, le32(-1)},
        {"negative deleted count", 16, le32(-2)},
        {"more records than the maximum", 8, le32(101)},
        {"more records than the file holds", 8, le32(4)},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.what);
        file.Close();
        std::remove(path.c_str());
        makeFile(2);
        file.Close();
        patch(path, c.offset, c.bytes);
        EXPECT_EQ(file.Open(&spec, CVFile::kShareDenyNone), 209);
        EXPECT_FALSE(file.IsOpen());
    }
    // A file shorter than its header.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write("\x07\x00\x0c", 3);
    // Three of the twenty header bytes are there, so this is a short read, 107, and not the 209 of
    // a complete header with bad values.
    EXPECT_EQ(file.Open(&spec, CVFile::kShareDenyNone), 107);
    EXPECT_FALSE(file.IsOpen());
}

TEST_F(FixedLenTest, ResetSetFileIdAndRebuildMode) {
    makeFile(5);
    ASSERT_EQ(file.SetFileID(9), 0);
    // The new ID goes to disk at once, without a close or a flush.
    EXPECT_EQ(fileBytes(path)[0], 9);
    ASSERT_EQ(file.FreeRec(2), 0);
    // The file is cut back to its header. ID 9, the length and the maximum survive; the counts and
    // the chain head return to zero.
    ASSERT_EQ(file.Reset(), 0);
    EXPECT_EQ(fileBytes(path),
              (Bytes{9, 0, kLen, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(file.HeaderLocked());

    for (int i = 1; i <= 4; ++i) {
        int32_t n = 0;
        ASSERT_EQ(file.AllocRec(eLockNone, &n), 0);
        ASSERT_EQ(writeTagged(n, n), 0);
    }
    file.Close();
    // An ordinary open would refuse this header, as its counts and its maximum read as -1.
    patch(path, 0, Bytes(20, 0xFF)); // header destroyed
    {
        std::ofstream f(path, std::ios::binary | std::ios::app);
        f.write("\x05\x01\x00", 3); // a partial fifth record
    }
    NBFixedLenFileMgr rebuild(&errors);
    // Length and maximum now come from the caller. This has to precede Open; on an open file the
    // same call gives 206.
    ASSERT_EQ(rebuild.EnterRebuildMode(kLen, 3), 0);
    ASSERT_EQ(rebuild.Open(&spec, CVFile::kShareDenyNone), 0);
    EXPECT_EQ(rebuild.EnterRebuildMode(kLen, 3), 206);
    // The file has 20 + 4 * 12 + 3 = 71 bytes: four whole records and a fragment. The maximum of 3
    // caps the count.
    EXPECT_EQ(rebuild.Header().liveRecs, 3); // whole records, at most the maximum
    EXPECT_EQ(rebuild.Header().delRecs, 0);
    unsigned char img[kLen];
    EXPECT_EQ(rebuild.ReadRec(3, img, sizeof img), 0);
    EXPECT_EQ(img[2], 3);
    // Record 4 is still in the file, but it lies beyond the counted records and so is treated as
    // missing.
    EXPECT_EQ(rebuild.ReadRec(4, img, sizeof img), 211);
    // The rebuilt header supports a working chain: the freed record comes back first.
    ASSERT_EQ(rebuild.FreeRec(2), 0);
    int32_t n = 0;
    ASSERT_EQ(rebuild.AllocRec(eLockNone, &n), 0);
    EXPECT_EQ(n, 2);
}

TEST_F(FixedLenTest, AFailedRecordWritePutsTheHeaderBack) {
    makeFile(2);
    Bytes before = fileBytes(path);
    // The header goes out before the record, so a failed record write would leave a count for a
    // record that does not exist. The fault strikes once, and the write that restores the header
    // gets through.
    kernel::InjectFault(kernel::FaultOp::Write, EIO, 1, 1); // the header passes, the record fails
    int32_t n = 0;
    EXPECT_EQ(file.AllocRec(eLockNone, &n), 108);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(fileBytes(path), before);
    // The copy in memory is put back along with the one on disk.
    EXPECT_EQ(file.Header().liveRecs, 2);
    // One alert for one failure: the file layer's own, never the standard
    // failure message after it; the failure is noted all the same.
    ASSERT_EQ(sink.alerts.size(), 1u);
    EXPECT_EQ(sink.alerts[0].text.find("Error Code"), std::string::npos);
    EXPECT_EQ(sink.alerts[0].style, unsigned(kernel::kMbIconExclamation | kernel::kMbRetryCancel));
    EXPECT_EQ(CVDBErrorInfo().code, 108);
    EXPECT_STREQ(CVDBErrorInfo().sourceFile, "fixedlen");

    // Freeing: the deleted mark cannot be written.
    sink.alerts.clear();
    // Clears the 108 noted for the allocation, so the check at the end can only see the one from
    // the free.
    CVDBErrorInfo().Set(0, "", 0);
    // No write is let through this time: the very first write of the free fails, and the counts
    // must not have moved.
    kernel::InjectFault(kernel::FaultOp::Write, EIO, 1);
    EXPECT_EQ(file.FreeRec(2), 108);
    EXPECT_EQ(fileBytes(path), before);
    EXPECT_EQ(file.Header().liveRecs, 2);
    ASSERT_EQ(sink.alerts.size(), 1u);
    EXPECT_EQ(sink.alerts[0].text.find("Error Code"), std::string::npos);
    EXPECT_EQ(CVDBErrorInfo().code, 108);
}

TEST_F(FixedLenTest, WhatIsWrittenIsOnTheDiskBeforeItsLocksGo) {
    makeFile(2);
    // The log adds a c for each commit and a u for each lock released, so the string shows their
    // order.
    cvtest::CommitLog log;
    std::string& seen = log.seen;
    // A read lock on another record, held throughout, delays nothing.
    ASSERT_EQ(file.LockRec(1, eLockShared, 1), 0);
    // Locking for write takes two locks on the record, update and exclusive; the release therefore
    // shows as uu.
    ASSERT_EQ(file.LockRecForWrite(2, 1), 0);
    ASSERT_EQ(writeTagged(2, 22), 0);
    // If the commit came after the release, another workstation could lock the record and read it
    // before it was on disk.
    EXPECT_EQ(seen, "c"); // before the write returns, with its locks still held
    ASSERT_EQ(file.LockRecForWrite(2, 0), 0);
    EXPECT_EQ(seen, "cuu"); // one commit for the write, none at the releases
    int32_t n = 0;
    seen.clear();
    ASSERT_EQ(file.AllocRec(eLockNone, &n), 0);
    EXPECT_EQ(seen, "cu"); // committed, then the header lock goes
    seen.clear();
    ASSERT_EQ(file.FreeRec(n), 0);
    EXPECT_EQ(seen, "cu");
    // Deferred: nothing until the flush, which commits once.
    file.SetFlushFlag(1, nullptr);
    seen.clear();
    ASSERT_EQ(file.LockRecForWrite(2, 1), 0);
    ASSERT_EQ(writeTagged(2, 23), 0);
    ASSERT_EQ(file.LockRecForWrite(2, 0), 0);
    EXPECT_EQ(seen, "uu");
    ASSERT_EQ(file.LockRec(1, eLockShared, 0), 0);
    EXPECT_EQ(seen, "uuu");
    // Clearing the flag ends the deferral; FlushFile then makes the single commit for the writes
    // held back.
    file.SetFlushFlag(0, nullptr);
    ASSERT_EQ(file.FlushFile(), 0);
    EXPECT_EQ(seen, "uuuc");
}

TEST_F(FixedLenTest, ACommitTheDiskRefusesIsNoWrite) {
    makeFile(2);
    ASSERT_EQ(file.LockRecForWrite(2, 1), 0);
    kernel::InjectFault(kernel::FaultOp::Commit, EIO);
    // The failed commit is the result of the write itself, so a caller never takes uncommitted
    // data for stored.
    EXPECT_EQ(writeTagged(2, 22), 108);
    EXPECT_EQ(file.LockRecForWrite(2, 0), 0); // the locks still go
    ASSERT_EQ(sink.alerts.size(), 1u);        // the file layer's, and only that
    EXPECT_EQ(sink.alerts[0].text, "Disk full.  Delete unnecessary files, then press retry.");

    // An allocation whose commit fails hands out nothing: the record goes
    // back to the chain, and is the next one handed out.
    kernel::InjectFault(kernel::FaultOp::Commit, EIO);
    int32_t n = 0;
    // An update lock is asked for, so the failure has to undo three things: the new record, its
    // lock and the header lock.
    EXPECT_EQ(file.AllocRec(eLockUpdate, &n), 108);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(file.LockSlotsInUse(), 0);
    EXPECT_FALSE(file.HeaderLocked());
    reopen();
    // Read back from disk: record 3 had been appended and was then freed, so two records are live
    // and 3 heads the chain.
    EXPECT_EQ(file.Header().liveRecs, 2);
    EXPECT_EQ(file.Header().delHead, 3);
    ASSERT_EQ(file.AllocRec(eLockNone, &n), 0);
    EXPECT_EQ(n, 3);
    // A free whose commit fails says so.
    kernel::InjectFault(kernel::FaultOp::Commit, EIO);
    EXPECT_EQ(file.FreeRec(3), 108);
    EXPECT_FALSE(file.HeaderLocked());
}

TEST_F(FixedLenTest, LockTableCountsThisProgramsLocks) {
    makeFile(3);
    // Two read locks share one byte; the last release lets it go.
    ASSERT_EQ(file.LockRec(1, eLockShared, 1), 0);
    ASSERT_EQ(file.LockRec(1, eLockShared, 1), 0);
    // LocksHeld counts locks taken on the file, not calls: two reads of record 1 come to one.
    // HowLockedRec answers 0 for none, 1 for read, 2 for update and 3 for exclusive.
    EXPECT_EQ(file.LocksHeld(), 1);
    EXPECT_EQ(file.HowLockedRec(1), 1);
    // A read lock cannot be raised to update; the caller releases its reads first.
    EXPECT_EQ(file.LockRec(1, eLockUpdate, 1), 206); // update while reading
    EXPECT_EQ(file.LockRec(1, eLockShared, 0), 0);
    EXPECT_EQ(file.LocksHeld(), 1);
    EXPECT_EQ(file.LockRec(1, eLockShared, 0), 0);
    EXPECT_EQ(file.LocksHeld(), 0);
    EXPECT_EQ(file.LockSlotsInUse(), 0);

    // Update, then exclusive; a read under exclusive only counts.
    EXPECT_EQ(file.LockRec(2, eLockExclusive, 1), 215); // update comes first
    ASSERT_EQ(file.LockRec(2, eLockUpdate, 1), 0);
    EXPECT_EQ(file.LockRec(2, eLockUpdate, 1), 206);
    ASSERT_EQ(file.LockRec(2, eLockExclusive, 1), 0);
    EXPECT_EQ(file.HowLockedRec(2), 3);
    EXPECT_EQ(file.LockRec(2, eLockExclusive, 1), 206);
    EXPECT_EQ(file.LockRec(2, eLockUpdate, 0), 215); // exclusive still held
    ASSERT_EQ(file.LockRec(2, eLockShared, 1), 0);
    // Update and exclusive make two. The read taken under them is counted in the table but adds no
    // lock on the file.
    EXPECT_EQ(file.LocksHeld(), 2);
    EXPECT_EQ(file.LockRec(2, eLockExclusive, 0), 215); // a read is counted
    ASSERT_EQ(file.LockRec(2, eLockShared, 0), 0);
    // Release runs in the reverse order of locking: reads, then exclusive, then update. Exclusive
    // drops back to update and does not free the record.
    ASSERT_EQ(file.LockRec(2, eLockExclusive, 0), 0);
    EXPECT_EQ(file.HowLockedRec(2), 2);
    ASSERT_EQ(file.LockRec(2, eLockUpdate, 0), 0);
    EXPECT_EQ(file.HowLockedRec(2), 0);
    EXPECT_EQ(file.LocksHeld(), 0);

    // Releasing what is not held: the 204 message, and success.
    sink.alerts.clear();
    // The caller gets 0, so the alert is the only sign of an unmatched release.
    EXPECT_EQ(file.LockRec(3, eLockUpdate, 0), 0);
    ASSERT_EQ(sink.alerts.size(), 1u);
    EXPECT_NE(sink.alerts[0].text.find("Error Code: 204"), std::string::npos);
    EXPECT_NE(sink.alerts[0].text.find("File: fixedlen"), std::string::npos);

    // Lock tokens above the maximum; nothing beyond the last window.
    EXPECT_EQ(file.LockRec(0x1FFE0E, eLockUpdate, 1), 0);
    EXPECT_EQ(file.LockRec(0x1FFE0E, eLockUpdate, 0), 0);
    EXPECT_EQ(file.LockRec(0x200001, eLockUpdate, 1), 215);
    EXPECT_EQ(file.LockRec(-1, eLockShared, 1), 215);
    // A probe reports whether the lock could be had and leaves nothing held, so it needs no
    // release.
    EXPECT_EQ(file.LockRec(5, eLockProbe, 1), 0);
    EXPECT_EQ(file.LocksHeld(), 0);
}

TEST_F(FixedLenTest, SixtyFirstLockedRecordIsRefused) {
    ASSERT_EQ(file.Create(&spec, kLen, 100, 7, CVFile::kShareDenyNone), 0);
    // No record has been allocated: a number can be locked before its record exists.
    for (int32_t n = 1; n <= 60; ++n) ASSERT_EQ(file.LockRec(n, eLockUpdate, 1), 0);
    sink.alerts.clear();
    // The table has room for sixty locked records. This refusal raises an alert, unlike a 203 for
    // a lock another workstation holds.
    EXPECT_EQ(file.LockRec(61, eLockUpdate, 1), 203);
    EXPECT_EQ(sink.alerts.size(), 1u);
    // Giving up record 60 empties its table entry, which record 61 then takes.
    EXPECT_EQ(file.LockRec(60, eLockUpdate, 0), 0);
    EXPECT_EQ(file.LockRec(61, eLockShared, 1), 0);
}

TEST_F(FixedLenTest, CloseForgetsEveryLock) {
    makeFile(3);
    ASSERT_EQ(file.LockRec(1, eLockShared, 1), 0);
    ASSERT_EQ(file.LockRec(2, eLockUpdate, 1), 0);
    ASSERT_EQ(file.LockRec(2, eLockExclusive, 1), 0);
    // Closing drops the table together with the locks; entries that survived would claim locks the
    // file no longer has.
    reopen();
    EXPECT_EQ(file.LockSlotsInUse(), 0);
    EXPECT_EQ(file.HowLockedRec(1), 0);
    EXPECT_EQ(file.HowLockedRec(2), 0);
    sink.alerts.clear();
    // Nothing is believed held: a release is the 204 case, a lock is new.
    EXPECT_EQ(file.LockRec(2, eLockExclusive, 0), 0);
    EXPECT_EQ(sink.alerts.size(), 1u);
    EXPECT_EQ(file.LockRec(2, eLockUpdate, 1), 0);
    EXPECT_EQ(file.LocksHeld(), 1);
}

// ---- two workstations ----

class FixedLenProcessTest : public FixedLenTest {};

// The other workstation holds record n's update lock until told to let go.
cvtest::Workstation holdLock(const std::string& path, int32_t n, eLockModes kind) {
    // Signals l once the lock is held, waits, releases, signals u and waits again, so the test
    // calls release twice before join. A return of 1, 2 or 3 names the step that failed: open,
    // lock or unlock.
    return cvtest::Workstation([path, n, kind](cvtest::Workstation& ws) {
        CVErrorMgr errors;
        NBFixedLenFileMgr f(&errors);
        CVFileSpec spec(path.c_str());
        if (f.Open(&spec, CVFile::kShareDenyNone)) return 1;
        f.SetReaderSlot(100);
        if (f.LockRec(n, kind, 1)) return 2;
        ws.signal('l');
        ws.waitParent();
        if (f.LockRec(n, kind, 0)) return 3;
        ws.signal('u');
        // Keeps this workstation's file open until the test has made its checks after the unlock.
        ws.waitParent();
        return 0;
    });
}

TEST_F(FixedLenProcessTest, ARecordWhoseLockFailsIsFreedAgain) {
    makeFile(0);
    auto other = holdLock(path, 1, eLockUpdate); // record 1 does not exist yet
    ASSERT_EQ(other.waitChild(), 'l');
    // A refused lock now comes back at once instead of being waited for; the other side lets go
    // only when this test tells it to.
    file.SetLockMode(CVFile::kLockNoWait);
    int32_t n = 0;
    EXPECT_EQ(file.AllocRec(eLockUpdate, &n), 203);
    EXPECT_EQ(n, -1);
    // Record 1 was appended before its lock was refused. It is put on the chain, so the file keeps
    // one record with none live.
    EXPECT_EQ(file.Header().delHead, 1);
    EXPECT_EQ(file.Header().liveRecs, 0);
    EXPECT_EQ(file.LockSlotsInUse(), 0);
    EXPECT_FALSE(file.HeaderLocked());
    EXPECT_TRUE(sink.alerts.empty()); // a refused lock is not shown
    other.release();
    ASSERT_EQ(other.waitChild(), 'u');
    ASSERT_EQ(file.AllocRec(eLockUpdate, &n), 0);
    // The number comes off the chain this time, and the update lock is granted with it.
    EXPECT_EQ(n, 1);
    EXPECT_EQ(file.HowLockedRec(1), 2);
    other.release();
    EXPECT_EQ(other.join(), 0);
}

TEST_F(FixedLenProcessTest, ReadersShareUpdateExcludesUpdate) {
    makeFile(2);
    auto reader = holdLock(path, 1, eLockShared);
    ASSERT_EQ(reader.waitChild(), 'l');
    file.SetLockMode(CVFile::kLockNoWait);
    EXPECT_EQ(file.LockRec(1, eLockShared, 1), 0);
    EXPECT_EQ(file.LockRec(1, eLockShared, 0), 0);
    EXPECT_EQ(file.LockRec(1, eLockUpdate, 1), 0); // a writer prepares beside the reader
    EXPECT_EQ(file.LockRec(1, eLockExclusive, 1), 203);
    // A refused raise to exclusive leaves the update lock in place, so the writer can try again
    // without starting over.
    EXPECT_EQ(file.HowLockedRec(1), 2);
    EXPECT_EQ(file.LockRec(1, eLockUpdate, 0), 0);
    reader.release();
    ASSERT_EQ(reader.waitChild(), 'u');
    reader.release();
    EXPECT_EQ(reader.join(), 0);

    auto writer = holdLock(path, 2, eLockUpdate);
    ASSERT_EQ(writer.waitChild(), 'l');
    EXPECT_EQ(file.LockRec(2, eLockUpdate, 1), 203);
    // A lock the file refuses must leave no table entry, or a later request would look like a
    // second lock by this program.
    EXPECT_EQ(file.LockSlotsInUse(), 0);
    EXPECT_EQ(file.LockRec(2, eLockShared, 1), 0); // readers still read
    EXPECT_EQ(file.LockRec(2, eLockShared, 0), 0);
    writer.release();
    ASSERT_EQ(writer.waitChild(), 'u');
    EXPECT_EQ(file.LockRec(2, eLockUpdate, 1), 0);
    EXPECT_EQ(file.LockRec(2, eLockUpdate, 0), 0);
    writer.release();
    EXPECT_EQ(writer.join(), 0);
}

TEST_F(FixedLenProcessTest, ARecordAddedElsewhereIsNotTakenForMissingWhileTheHeaderIsLocked) {
    makeFile(2);
    // The other workstation adds record 3 and then holds the header lock.
    const std::string p = path;
    cvtest::Workstation other([p](cvtest::Workstation& ws) {
        CVErrorMgr errors;
        NBFixedLenFileMgr f(&errors);
        CVFileSpec spec(p.c_str());
        if (f.Open(&spec, CVFile::kShareDenyNone)) return 1;
        int32_t n = 0;
        // Byte 2 is the low byte of the tag, so readTag finds 3 in this record.
        unsigned char img[kLen] = {0, 0, 3};
        if (f.AllocRec(eLockNone, &n) || n != 3 || f.WriteRec(n, img, sizeof img)) return 2;
        if (f.lockHeader(1)) return 3;
        ws.signal('l');
        ws.waitParent();
        if (f.lockHeader(0)) return 4;
        ws.signal('u');
        ws.waitParent();
        return 0;
    });
    ASSERT_EQ(other.waitChild(), 'l');
    ASSERT_EQ(file.Header().Total(), 2); // this program has not seen record 3 yet
    file.SetLockMode(CVFile::kLockNoWait);
    CVError rc = 0;
    readTag(3, &rc);
    // Record 3 lies past the total this program knows. Only a fresh look at the header can tell
    // whether it exists, and that needs the header lock; refused, the answer is 203, not the 211
    // or 213 of a missing record.
    EXPECT_EQ(rc, 203);
    EXPECT_EQ(writeTagged(3, 33), 203);
    EXPECT_EQ(file.FreeRec(3), 203);
    EXPECT_TRUE(sink.alerts.empty()); // a refused lock is not shown
    EXPECT_FALSE(file.HeaderLocked());
    other.release();
    ASSERT_EQ(other.waitChild(), 'u');
    // With the header lock free again, the same call rereads the header, finds a total of 3 and
    // reads the record.
    EXPECT_EQ(readTag(3, &rc), 3);
    EXPECT_EQ(rc, 0);
    readTag(4, &rc);
    EXPECT_EQ(rc, 211); // what is missing is still told so
    EXPECT_EQ(writeTagged(4, 4), 213);
    EXPECT_EQ(file.FreeRec(4), 213);
    file.ClearLockMode();
    other.release();
    EXPECT_EQ(other.join(), 0);
}

TEST_F(FixedLenProcessTest, RecordsAddedElsewhereAreFoundWhileThisOneHoldsALock) {
    makeFile(2);
    ASSERT_EQ(file.LockRec(1, eLockShared, 1), 0);
    CVError rc = 0;
    EXPECT_EQ(readTag(2, &rc), 2); // the length seen under the lock held
    const std::string p = path;
    cvtest::Workstation other([p](cvtest::Workstation&) {
        CVErrorMgr errors;
        NBFixedLenFileMgr f(&errors);
        CVFileSpec spec(p.c_str());
        if (f.Open(&spec, CVFile::kShareDenyNone)) return 1;
        for (int32_t want = 3; want <= 5; ++want) {
            int32_t n = 0;
            unsigned char img[kLen] = {0, 0, static_cast<unsigned char>(want)};
            if (f.AllocRec(eLockNone, &n) || n != want || f.WriteRec(n, img, sizeof img)) return 2;
        }
        return 0;
    });
    // Joined before the read, so records 3 to 5 are written and the other program has closed its
    // part.
    ASSERT_EQ(other.join(), 0);
    // The file grew while this program held its lock: the header lock taken
    // to look for the new records sees the file as it now is.
    EXPECT_EQ(readTag(5, &rc), 5);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(file.LockRec(1, eLockShared, 0), 0);
}

// Lets the reader go at the first refusal; the exclusive lock then waits for it.
class ReleaseOnRefusal : public CVLockFailureCallbacks {
public:
    explicit ReleaseOnRefusal(cvtest::Workstation* ws) : ws_(ws) {}
    // Attempts count from 1, so the reader is told to go just once, at the first refusal.
    // Returning 0 lets the wait go on.
    short LockFailed(short attempt) override {
        if (attempt == 1) ws_->release();
        ++refusals;
        return 0;
    }
    short LockWaitEnded() override { return 0; }
    int refusals = 0;

private:
    cvtest::Workstation* ws_;
};

TEST_F(FixedLenProcessTest, ExclusiveWaitsForTheReaders) {
    makeFile(1);
    auto reader = holdLock(path, 1, eLockShared);
    ASSERT_EQ(reader.waitChild(), 'l');
    cvtest::ManualClock clock;
    ReleaseOnRefusal cb(&reader);
    file.SetLockFailureCallbackFunctor(&cb);
    ASSERT_EQ(file.LockRec(1, eLockUpdate, 1), 0);
    ASSERT_EQ(file.LockRec(1, eLockExclusive, 1), 0); // waits until the reader has gone
    // At least one refusal proves that the reader still held its lock when the exclusive lock was
    // first asked for.
    EXPECT_GE(cb.refusals, 1);
    EXPECT_EQ(reader.waitChild(), 'u');
    EXPECT_EQ(file.HowLockedRec(1), 3);
    // The callback object lives only in this test while the file belongs to the fixture, so the
    // pointer is taken back before it dangles.
    file.SetLockFailureCallbackFunctor(nullptr);
    reader.release();
    EXPECT_EQ(reader.join(), 0);
}

// Both workstations allocate, write and free at the same time: no record is
// ever held by both, and each sees what the other has written.
TEST_F(FixedLenProcessTest, TwoWorkstationsNeverShareARecord) {
    // The two sides make at most 300 allocations together, so this maximum is never reached.
    makeFile(0, 100000);
    // Each side opens its own manager on the file, so this one must not hold it meanwhile.
    file.Close();
    constexpr int kRounds = 150;
    // Returns 0 or a code from 10 to 15 that names the failed step. Tags are who * 1000000 + n;
    // with n at most 300, record 7 is 1000007 for side 1 and 2000007 for side 2, and they cannot
    // collide.
    auto work = [this](int who, std::vector<int32_t>* kept) -> int {
        CVErrorMgr errors;
        NBFixedLenFileMgr f(&errors);
        if (f.Open(&spec, CVFile::kShareDenyNone)) return 10;
        std::vector<int32_t> mine;
        for (int i = 0; i < kRounds; ++i) {
            int32_t n = 0;
            if (f.AllocRec(eLockUpdate, &n)) return 11;
            unsigned char img[kLen] = {};
            Bytes tag = le32(who * 1000000 + n);
            std::memcpy(img + 2, tag.data(), 4);
            // The record comes with its update lock, so nobody can take it before the tag is
            // written. Exclusive goes on top for the write, and the two are released in reverse
            // order.
            if (f.LockRec(n, eLockExclusive, 1) || f.WriteRec(n, img, sizeof img) ||
                f.LockRec(n, eLockExclusive, 0) || f.LockRec(n, eLockUpdate, 0))
                return 12;
            mine.push_back(n);
            if (i % 3 == 2) { // give one back now and then
                // Every third round frees the middle record. In round 2 the list has three entries
                // and loses index 1, so it never runs empty and front and back stay valid below.
                int32_t back = mine[mine.size() / 2];
                mine.erase(mine.begin() + static_cast<long>(mine.size() / 2));
                if (f.FreeRec(back)) return 13;
            }
            // Everything still ours carries our tag: nobody else got it.
            for (int32_t m : {mine.front(), mine.back()}) {
                unsigned char back[kLen] = {};
                if (f.ReadRec(m, back, sizeof back)) return 14;
                int32_t t = int32_t(back[2] | (back[3] << 8) | (back[4] << 16) |
                                    (uint32_t(back[5]) << 24));
                if (t != who * 1000000 + m) return 15;
            }
        }
        *kept = mine;
        return 0;
    };
    auto r = storagetest::onTwoWorkstations(dir, work);
    ASSERT_EQ(r.mine, 0);
    ASSERT_EQ(r.theirs, 0);
    const std::vector<int32_t>& mine = r.keptHere;
    const std::vector<int32_t>& theirs = r.keptThere;
    // Each side allocates 150 and gives back 50, so both keep 100.
    ASSERT_EQ(theirs.size(), mine.size());
    ASSERT_EQ(file.Open(&spec, CVFile::kShareDenyNone), 0);
    std::set<int32_t> all;
    for (int32_t n : mine) EXPECT_TRUE(all.insert(n).second);
    // The insert fails if a number is already in the set, which would mean both sides kept the
    // same record.
    for (int32_t n : theirs) EXPECT_TRUE(all.insert(n).second) << n;
    // Each record shows the tag of the workstation that kept it.
    for (int32_t n : theirs) {
        CVError rc = 0;
        EXPECT_EQ(readTag(n, &rc), 2000000 + n);
        EXPECT_EQ(rc, 0);
    }
    EXPECT_EQ(file.Header().liveRecs, static_cast<int32_t>(all.size()));
    // Walk the chain: every other record is on it exactly once.
    std::set<int32_t> chain;
    int32_t at = file.Header().delHead;
    const Bytes b = fileBytes(path);
    while (at != 0) {
        // A number met twice means a cycle; the check stops the test there, where the loop would
        // otherwise run on.
        ASSERT_TRUE(chain.insert(at).second);
        ASSERT_FALSE(all.count(at));
        // Follows the link straight from the file bytes, without the manager's help: record 3
        // starts at 20 + 2 * 12 = 44 and its link at 46.
        size_t off = 20 + size_t(at - 1) * kLen;
        at = int32_t(b[off + 2] | (b[off + 3] << 8) | (b[off + 4] << 16) | (uint32_t(b[off + 5]) << 24));
    }
    // Kept and chained records together make up the total, so no record was lost from both.
    EXPECT_EQ(static_cast<int64_t>(chain.size() + all.size()), file.Header().Total());
}

} // namespace
