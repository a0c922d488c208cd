// The stores of a record file and a heap file: a record file of another
// store's record length is not taken for theirs.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/storage/entryset.h"
#include "db/storage/pagemap.h"
#include "db/storage/recmgr.h"
#include "tests/storage/storage_testutil.h"
#include "tests/support/testsupport.h"

namespace {

using storagetest::Bytes;
using storagetest::fileBytes;
using storagetest::patch;

// One store as the test drives it.
struct Store {
    const char* what;
    const char* fixedExt;
    // The length expected in header bytes 2 and 3 of the record file, low byte first.
    unsigned short recLen;
    std::function<CVError(const CVFileSpec&)> create, open;
    std::function<bool()> fixedOpen, heapOpen;
    std::function<void()> close;
};

class FilePairTest : public ::testing::Test {
protected:
    // The base name has no extension; each store adds its own, so the entry sets keep their
    // records in org.bfl.
    void SetUp() override { base.SetFullPath(dir.file("org").c_str()); }

    // The calls hold references to this fixture's managers, so the returned list must not outlive
    // the fixture.
    std::vector<Store> stores() {
        NBRecordMgr& gen = db.GetRecordMgr();
        return {
            {"general records", ".gfl", NBRecordMgr::kSlotLen,
             [&gen](const CVFileSpec& s) { CVFileSpec c(s); return gen.Create(&c, CVFile::kShareDenyNone, 6); },
             [&gen](const CVFileSpec& s) { CVFileSpec c(s); return gen.Open(&c, CVFile::kShareDenyNone); },
             [&gen] { return gen.SlotFile().IsOpen(); }, [&gen] { return gen.BodyFile().IsOpen(); },
             [&gen] { gen.Close(); }},
            {"entry sets", ".bfl", stBitStrRec::kSize,
             [this](const CVFileSpec& s) { return sets.Create(s, CVFile::kShareDenyNone); },
             [this](const CVFileSpec& s) { return sets.Open(s, CVFile::kShareDenyNone); },
             [this] { return sets.FixedFile().IsOpen(); }, [this] { return sets.HeapFile().IsOpen(); },
             [this] { sets.Close(); }},
            {"page maps", ".pfl", stIndexPageMapHdr::kSize,
             [this](const CVFileSpec& s) { return maps.Create(s, CVFile::kShareDenyNone); },
             [this](const CVFileSpec& s) { return maps.Open(s, CVFile::kShareDenyNone); },
             [this] { return maps.FixedFile().IsOpen(); }, [this] { return maps.HeapFile().IsOpen(); },
             [this] { maps.Close(); }},
        };
    }

    // Declared first and so destroyed last: the managers below are gone before the directory is.
    // For the same reason errors comes before the managers that are given its address.
    cvtest::TempDir dir;
    cvtest::ScriptedAlertSink sink;
    CVFileSpec base;
    CVErrorMgr errors;
    NBDatabase db{&errors, nullptr};
    NBBitStrRecMgr sets{&errors};
    NBIndexPageMapRecMgr maps{&errors};
};

TEST_F(FilePairTest, ARecordFileOfAnotherLengthIsRefused) {
    for (const Store& s : stores()) {
        SCOPED_TRACE(s.what);
        ASSERT_EQ(s.create(base), 0);
        s.close();
        const std::string fixed = dir.file(std::string("org") + s.fixedExt);
        const Bytes good = fileBytes(fixed);
        ASSERT_EQ(good[2] | (good[3] << 8), s.recLen);
        // Only the two length bytes change, so the rest of the header stays as Create wrote it and
        // the length alone is the reason for the refusal.
        for (unsigned short len : {static_cast<unsigned short>(s.recLen + 1),
                                   static_cast<unsigned short>(s.recLen - 2), static_cast<unsigned short>(12 * 8)}) {
            patch(fixed, 2, {static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8)});
            // The error record is shared by all rounds; cleared here, a 209 left by the previous
            // length cannot pass for this one.
            CVDBErrorInfo().Set(0, "", 0);
            EXPECT_EQ(s.open(base), 209) << len;
            EXPECT_EQ(CVDBErrorInfo().code, 209);
            // A refused pair leaves neither file open, the heap file included, though only the
            // record file was altered.
            EXPECT_FALSE(s.fixedOpen());
            EXPECT_FALSE(s.heapOpen());
        }
        // Puts back the whole image taken after Create; that the same file now opens shows the
        // patch did no other harm.
        patch(fixed, 0, good);
        ASSERT_EQ(s.open(base), 0);
        EXPECT_TRUE(s.fixedOpen() && s.heapOpen());
        s.close();
    }
    EXPECT_TRUE(sink.alerts.empty());
}

TEST_F(FilePairTest, RebuildModeTrustsTheCallersLength) {
    ASSERT_EQ(sets.Create(base, CVFile::kShareDenyNone), 0);
    sets.Close();
    // The length field now reads 65535, so the open below can succeed only if the header's length
    // is not compared.
    patch(dir.file("org.bfl"), 0, Bytes(20, 0xFF)); // header destroyed
    NBBitStrRecMgr rebuild(&errors);
    // The mode is set before Open, since it decides how that open treats the header.
    ASSERT_EQ(rebuild.EnterRebuildMode(), 0);
    EXPECT_EQ(rebuild.Open(base, CVFile::kShareDenyNone), 0);
    EXPECT_TRUE(rebuild.IsOpen());
}

} // namespace
