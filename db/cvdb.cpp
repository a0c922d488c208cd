#include "db/cvdb.h"

#include <dlfcn.h>

#include <string>

#include "platform/kernel/kalert.h"

namespace {

// The engine's string table. Each unit that shows a message of its own adds
// its texts here, under the id its code uses.
const kernel::StringEntry kStrings[] = {
    {cvdbstr::kDiskFull, "Disk Full.  Unable to complete operation."},
    {cvdbstr::kMaxEntries, "Maximum number of entries reached."},
    {cvdbstr::kDuplicateName, "Duplicate name"},
    {cvdbstr::kCallStatusDefaults, "Talked,Left Message,Left Voice-mail,Busy Signal,No Answer,Sent Fax,Unused,Unused,"},
};

// The engine's version resource: file version 3.0, release 3.
const kernel::VersionInfo kVersion{3, 0, 3, 0};

kernel::ModuleHandle g_module = 0;
bool g_started = false;
std::string g_fileName;

CVErrorInfo& record() {
    static CVErrorInfo rec;
    return rec;
}

kernel::ModuleHandle module() {
    if (!g_module)
        g_module = kernel::RegisterModule("CVDB", kStrings, sizeof kStrings / sizeof kStrings[0],
                                          &kVersion);
    return g_module;
}

// Library start: the module's file name and version go into the engine's
// record so that every error the engine reports names its release.
struct LibraryStart {
    LibraryStart() {
        CVErrorInfo& rec = record();
        rec.instance = module();
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&CVDBErrorInfo), &info) && info.dli_fname)
            g_fileName = info.dli_fname;
        kernel::VersionInfo v;
        if (g_fileName.empty() || !kernel::GetVersionInfo(rec.instance, &v)) return;
        rec.moduleName = g_fileName.c_str();
        rec.majorVersion = v.major;
        rec.minorVersion = v.minor;
        rec.release = v.release;
        g_started = true;
    }
} g_start;

} // namespace

CVErrorInfo& CVDBErrorInfo() { return record(); }

kernel::ModuleHandle CVDBModule() { return module(); }

bool CVDBStarted() { return g_started; }

short CVDBAlert(CVErrorMgr* errors, short stringId, unsigned short style) {
    CVErrorInfo& rec = record();
    if (errors) return errors->AlertUserNow(&rec, stringId, 0, style);
    CVErrorMgr local;
    return local.AlertUserNow(&rec, stringId, 0, style);
}

void CVDBReport(CVErrorMgr* errors, CVError code, const char* source, int line,
                const char* operation) {
    CVErrorInfo& rec = record();
    rec.Set(code, source, line);
    if (errors) errors->FriendlyErrorMsg(&rec, operation);
}
