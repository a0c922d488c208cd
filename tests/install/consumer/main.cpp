// Uses the installed engine: the library started with its version, and a
// general-record store made, written and read back in the directory given.
#include <cstdio>
#include <cstring>
#include <string>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/storage/recmgr.h"
#include "os/cverror.h"
#include "os/cvfilespec.h"

int main(int argc, char** argv) {
    // Status 2 means that no directory was given; a failure of the engine or the store ends with
    // 1.
    if (argc < 2) return 2;
    if (!CVDBStarted()) {
        std::printf("the engine did not start\n");
        return 1;
    }
    const CVErrorInfo& info = CVDBErrorInfo();
    std::printf("engine %d.%d release %d\n", info.majorVersion, info.minorVersion, info.release);

    CVErrorMgr errors;
    NBDatabase db(&errors, nullptr);
    std::string base = std::string(argv[1]) + "/consumer";
    CVFileSpec spec(base.c_str());
    NBRecordMgr& store = db.GetRecordMgr();
    // Each later step runs only while rc is zero, so the first error is the one printed. Close is
    // called in either case, before the result is judged.
    CVError rc = store.Create(&spec, CVFile::kShareDenyNone, NBDatabase::kGeneralFileID);
    int32_t rec = 0;
    // Asks for a record of five bytes, each 'x', which the read below must give back with its
    // length.
    if (!rc) rc = store.AllocRecSet(2001, &rec, 5, 'x');
    unsigned char back[8] = {};
    unsigned short got = 0;
    if (!rc) rc = store.ReadRec(rec, back, 0, 0, eLockNone, &got, sizeof back);
    store.Close();
    if (rc || got != 5 || std::memcmp(back, "xxxxx", 5) != 0) {
        std::printf("the store failed: code %d\n", rc);
        return 1;
    }
    // The length bounds the print, since the record has no NUL of its own.
    std::printf("record %d holds %.*s\n", rec, int(got), reinterpret_cast<char*>(back));
    return 0;
}
