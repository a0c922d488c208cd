// A saved search's section as a user may have edited it: any bytes as the
// text of the section in the system INI file, read back with the search
// left waiting. Every value the reader takes stays inside its field: a
// bound pair only by the priority rule, modes 0 to 2, masks of 8 bits no
// wider, a phrase of at most 60 characters.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "db/database/db.h"
#include "db/views/access.h"
#include "fuzz/fuzz_support.h"
#include "os/cvfeedback.h"
#include "tests/support/testlistener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Silence();
    if (size > 8192) return 0;
    static cvtest::TestListener listener;
    static CVErrorMgr errors;
    static NBDatabase db(&errors, &listener);
    static const std::string path = fuzzsupport::ScratchDirectory::Path() + "/cvos.ini";
    listener.iniFile = path;
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return 0;
        std::fputs("[Search0]\n", f);
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    NBAccessMgr am(&db);
    CVTaskFeedbackProtocol quiet(0, 0);
    int pending = -1;
    if (am.ReadFromIni("Search0", 1, &pending, quiet) != 0) __builtin_trap();
    const NBDatabase::LastSearch& last = db.GetLastSearch();
    if (pending != 0 && pending != 1 && pending != -1) __builtin_trap();
    if (pending == 1 && !last.have) __builtin_trap();
    if (last.who.firstMode > 2 || last.cat.firstMode > 2) __builtin_trap();
    if (last.entryType > 255 || last.entryType < 0 || last.callStatus > 255 || last.callStatus < 0) __builtin_trap();
    const bool noBounds = last.lowPriority == -1 && last.highPriority == -1;
    const auto low = uint16_t(last.lowPriority), high = uint16_t(last.highPriority);
    if (!noBounds && !((low <= 100 || low == 255) && (high <= 100 || low == 255))) __builtin_trap();
    if (std::strlen(db.GetKeyPhrase().Text()) > NBKeyPhrase::kMaxText) __builtin_trap();
    db.GetLastSearch().have = 0;
    return 0;
}
