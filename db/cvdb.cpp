/*
 * Keeps the engine's one error record and registers its string table and version with the kernel
 * layer. A static object fills the record while the library loads, and its last step turns on the
 * started flag that CVDBStarted returns. The alert, string and report functions all work through
 * that same record. Where a caller has no error manager, the alert functions make a temporary one,
 * while CVDBReport shows nothing.
 */
#include "db/cvdb.h"

#include <dlfcn.h>

#include <string>

#include "platform/kernel/kalert.h"
#include "platform/kernel/kclock.h"

namespace {

// The engine's string table. Each unit that shows a message of its own adds
// its texts here, under the id its code uses.
const kernel::StringEntry kStrings[] = {
    {cvdbstr::kDiskFull, "Disk Full.  Unable to complete operation."},
    {cvdbstr::kMaxEntries, "Maximum number of entries reached."},
    {cvdbstr::kSearchNoMemory, "Not enough memory to perform search."},
    {cvdbstr::kSearchTooComplicated, "Search string is too complicated."},
    {cvdbstr::kSearchParentheses, "Mismatched parentheses."},
    {cvdbstr::kSearchIllegal, "Illegal search string."},
    {cvdbstr::kSearchSingleChars, "Single character words will be searched as whole words."},
    {cvdbstr::kDuplicateName, "Duplicate name"},
    {cvdbstr::kNoModifyRights, "You do not have modify rights for this file"},
    {cvdbstr::kSureToDelete, "Are You Sure You Want To Delete "},
    {cvdbstr::kDeletePermanent,
     "Deleting the current database is PERMANENT.  Select NO to avoid removing database "},
    {cvdbstr::kDeleteFailed, "Failed to delete database."},
    {cvdbstr::kDatabaseInUse, "Database is currently in use."},
    {cvdbstr::kRenameFailed, "Unable to rename database."},
    {cvdbstr::kDeleteCaption, "Delete Database "},
    {cvdbstr::kNotMemberLimited,
     "User %s is not a member of database %s%s.  Viewing limited to public entries."},
    {cvdbstr::kNotMemberDenied, "User %s is not a member of database %s%s.  Access denied."},
    {cvdbstr::kNoProxyRights, "User has not granted you proxy rights."},
    {cvdbstr::kCallStatusDefaults, "Talked,Left Message,Left Voice-mail,Busy Signal,No Answer,Sent Fax,Unused,Unused,"},
    {cvdbstr::kIncompatibleVersion,
     "Database was created with an incompatible version of Corvane Organizer."},
    {cvdbstr::kImportErrors,
     "Errors were encountered in your ascii file.  A listing of the errors may be found in:\n\n"},
    {cvdbstr::kExportUnreadable, "Unable to read from export file.\nExport file is corrupted or missing."},
    {cvdbstr::kNoLogFile, "Unable to open log file, logging of errors disabled."},
};

// The engine's version resource: file version 3.0, release 3.
const kernel::VersionInfo kVersion{3, 0, 3, 0};

kernel::ModuleHandle g_module = 0;
// The tick count when the library started: the zero of its run-time clock.
uint32_t g_startTick = 0;
// Stays false unless the constructor below reaches its last line, so a call that comes before it
// also gets false.
bool g_started = false;
std::string g_fileName;

// The record is a local static, built on the first call, so static initializers in other units can
// use it whatever order the units start in.
CVErrorInfo& record() {
    static CVErrorInfo rec;
    return rec;
}

// Registers on first use and keeps the handle. Zero means not registered yet, so a registration
// that returned zero is tried again on the next call.
kernel::ModuleHandle module() {
    if (!g_module)
        g_module = kernel::RegisterModule("CVDB", kStrings, sizeof kStrings / sizeof kStrings[0],
                                          &kVersion);
    return g_module;
}

// Library start: the module's file name and version go into the engine's
// record so that every error the engine reports names its release.
struct LibraryStart {
    // g_start is declared after the globals it fills, so g_fileName is already constructed when
    // this runs.
    LibraryStart() {
        g_startTick = kernel::GetClock().TickCount();
        CVErrorInfo& rec = record();
        rec.instance = module();
        // The address of a function in this library makes dladdr name the binary that contains it.
        // Unlike most calls, dladdr returns nonzero on success.
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&CVDBErrorInfo), &info) && info.dli_fname)
            g_fileName = info.dli_fname;
        kernel::VersionInfo v;
        // Leaving here keeps the instance and start tick already set, but the started flag stays
        // false.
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

short CVDBAlertText(CVErrorMgr* errors, const char* text, const char* caption, unsigned short style) {
    CVErrorInfo& rec = record();
    if (errors) return errors->AlertUserNow(&rec, text, caption, style);
    CVErrorMgr local;
    return local.AlertUserNow(&rec, text, caption, style);
}

// A null or zero-sized buffer is left untouched.
void CVDBString(short id, char* buf, unsigned size) {
    if (!buf || size == 0) return;
    // A nonzero result counts as failure, and the buffer is then made an empty string.
    if (record().LoadString(id, buf, size) != 0) buf[0] = '\0';
}

// Unsigned subtraction stays right across one wrap of the tick count: a start of 0xFFFFFF00 and a
// count of 0x00000100 give 512 ms.
uint32_t CVDBRunTimeMs() { return kernel::GetClock().TickCount() - g_startTick; }

void CVDBReport(CVErrorMgr* errors, CVError code, const char* source, int line,
                const char* operation) {
    CVErrorInfo& rec = record();
    // Set before errors is tested, so the failure is noted even when no message can be shown.
    rec.Set(code, source, line);
    if (errors) errors->FriendlyErrorMsg(&rec, operation);
}
