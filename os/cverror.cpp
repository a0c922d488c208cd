/*
 * Turns error codes into readable failure messages and shows these and other alerts in message
 * boxes, at once or when a critical section closes. A failure goes from FriendlyErrorMsg through
 * ComposeFriendlyErrorMsg, which joins strings of the library's table, to AlertUser, which shows
 * it when the nesting is 0 and otherwise copies it into a fixed queue. The MutexEnd that brings
 * the nesting back to 0 empties the queue through AlertUserNow, where every box is raised. All
 * callers share one module handle and one global record.
 */
#include "os/cverror.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/cvfile.h"
#include "platform/kernel/kalert.h"

namespace {

// The string table of the services library.
const kernel::StringEntry kStrings[] = {
    {1, "Disk full.  Delete unnecessary files, then press retry."},
    {2, "Corvane Technologies"},
    {4, "DOS version 3.3 or higher required."},
    {6, "Cannot access file because it is being used."},
    {8, "not enough file handles are available."},
    {9, "\n\nIncrease the number on the FILES= line in config.sys, reboot the machine, and try again."},
    {10, "the root directory is full."},
    {11, "\n\nTry putting the file someplace else to fix the problem."},
    {12, "the specified file does not exist."},
    {13, "\n\nCheck the file name and try again."},
    {14, "the specified path does not exist."},
    {15, "\n\nCheck the path and try again."},
    {16, "the specified drive does not exist."},
    {17, "\n\nCheck the drive letter and try again."},
    {18, "of a hardware problem."},
    {19, "\n\nCheck your hardware and try again."},
    {20, "you do not have rights to the file or directory."},
    {21, "\n\nTry storing the file in another drive or directory, or have someone give you rights to this part of the server."},
    {22, "the disk is full."},
    {23, "\n\nDelete some files from the drive and try again."},
    {24, "we are having problems reading data."},
    {25, "\n\nUse a diagnostic program to check your hard drive."},
    {26, "we are having problems writing data."},
    {27, "\n\nMake sure floppy disks aren't write-protected.  Use a diagnostic program to check your hard drive."},
    {28, "we can't read this version of the file."},
    {29, "\n\nTry importing this file with a different file type selection."},
    {30, "the system is running out of memory."},
    {31, "\n\nClose some windows and try the operation again."},
    {32, "something is in use by another program or user."},
    {33, "\n\nClose other programs that use this file or try again later."},
    {34, "we could not create the specified file."},
    {35, "\n\nTry saving the file to another drive or directory."},
    {36, "we could not open the specified file."},
    {37, "\n\nCheck the name and path of the file carefully.  Make sure you have rights to open and modify the file."},
    {38, "the requested file does not exist."},
    {39, "\n\nCheck the name and path of the file carefully."},
    {40, "a file by that name already exists."},
    {41, "\n\nDelete the existing file if it is not needed and try the operation again."},
    {42, "the data in a file has become corrupted."},
    {43, "\n\nRestore the database from backup, or, if you do not have a backup, run the rebuild utility."},
    {44, "the database is full."},
    {45, "\n\nDelete some entries from the database and try again."},
    {46, "you do not have rights to the database."},
    {47, "\n\nAre you using the right database?  Have the database manager give you rights if you are."},
    {48, "you did not provide the proper password."},
    {49, "\n\nCheck your password and try again."},
    {50, "the database is in use by another user."},
    {51, "\n\nMake sure all of your users have logged out of Corvane Organizer and try again."},
    {52, "your version of DOS is too old."},
    {53, "\n\nObtain an upgrade of DOS from your nearest reseller and try again."},
    {54, "your version of Windows is too old."},
    {55, "\n\nYou must have Windows 3.1 or higher to use Corvane Organizer.  Buy a more recent version of Windows if necessary and try again."},
    {56, "the numbers generated are too big."},
    {57, "\n\nSelect fewer entries and try the operation again."},
    {58, "of an internal error."},
    {59, "\n\nCall technical support for information on this problem.  You must give the the numbers listed below."},
    {60, " could not be completed because "},
};

const kernel::VersionInfo kVersion{2, 0, 0, 0};

kernel::ModuleHandle g_module = 0;

// Registers the string table and version on first use and then returns the kept handle. A handle
// of 0 means not registered, so a registration that yields 0 is tried again by the next call.
kernel::ModuleHandle registerModule() {
    if (!g_module)
        g_module = kernel::RegisterModule("CVOSDLL", kStrings, sizeof kStrings / sizeof kStrings[0],
                                          &kVersion);
    return g_module;
}

// Built on first use, so a static initializer elsewhere may ask for it before g_start has run;
// until then it holds the defaults of CVErrorInfo, with instance 0.
CVErrorInfo& globalRecord() {
    static CVErrorInfo rec;
    return rec;
}

// Library start: the global record names this module, version 2.0, release 0,
// with the default caption id.
struct LibraryStart {
    LibraryStart() {
        CVErrorInfo& rec = globalRecord();
        rec.code = 0;
        rec.line = 0;
        rec.sourceFile = nullptr;
        rec.majorVersion = 2;
        rec.minorVersion = 0;
        rec.release = 0;
        rec.moduleName = "CVOSDLL";
        rec.instance = registerModule();
        rec.text = nullptr;
        rec.captionId = 2;
    }
} g_start;

// The result is null for a null source or when memory runs out. It belongs to the caller and must
// be released with std::free, as freeSlot does, to match the malloc.
char* duplicate(const char* s) {
    if (!s) return nullptr;
    size_t n = std::strlen(s);
    char* p = static_cast<char*>(std::malloc(n + 1));
    if (p) std::memcpy(p, s, n + 1);
    return p;
}

// Reason string of the standard failure message; the advice is the next one.
int reasonString(CVError code) {
    // Both strings must be in kStrings for a new case: 101 gives 22, the full disk, and the
    // composer then loads 23 for what to do about it. A code without a case, such as 104, gets the
    // internal error text of 58 and 59.
    switch (code) {
    case 2: return 12;
    case 3: return 14;
    case 4: return 8;
    case 5: return 20;
    case 14: return 18;
    case 15: return 16;
    case 18: return 10;
    case 35: return 40;
    case 101: return 22;
    case 102: return 46;
    case 103: return 38;
    case 105: return 36;
    case 106: return 34;
    case 107: return 24;
    case 108: return 26;
    case 110: return 52;
    case 111: return 30;
    case 112: return 54;
    case 113: return 28;
    case 114:
    case 208:
    case 209:
    case 210:
    case 211:
    case 212:
    case 214: return 42;
    case 202: return 50;
    case 203:
    case 205: return 32;
    case 207: return 44;
    case 217: return 56;
    case 227: return 48;
    default: return 58;
    }
}

// Appends src to dst (which holds len characters) without passing limit.
void append(char* dst, size_t& len, size_t limit, const char* src) {
    while (*src && len < limit) dst[len++] = *src++;
    // The terminator may land on dst[limit], so the buffer needs limit + 1 bytes: 401 for a limit
    // of 400. Written outside the loop, it also ends dst when src is empty.
    dst[len] = '\0';
}

} // namespace

CVErrorInfo& CVOSErrorInfo() { return globalRecord(); }

kernel::ModuleHandle CVOSModule() { return registerModule(); }

short CVErrorInfo::LoadString(short id, char* buffer, unsigned size) const {
    if (!buffer || size == 0) return -1;
    return kernel::LoadString(instance, id, buffer, size) > 0 ? 0 : -1;
}

CVErrorMgr::CVErrorMgr() = default;

CVErrorMgr::~CVErrorMgr() {
    // Alerts still queued here are dropped unseen; only their text copies are released.
    for (auto& slot : queue_) freeSlot(slot);
}

// Only kind 3 owns its strings; those of kind 2 are the caller's and must not be freed. Clearing
// the kind makes a second call on the same slot do nothing.
void CVErrorMgr::freeSlot(CVErrorInfo& slot) {
    if (slot.kind == eErrKindOwnedText) {
        std::free(const_cast<char*>(slot.text));
        std::free(const_cast<char*>(slot.caption));
        slot.text = slot.caption = nullptr;
        slot.kind = 0;
    }
}

void CVErrorMgr::MutexBegin() {
    if (nesting_ != -1) ++nesting_;
}

void CVErrorMgr::MutexEnd() {
    // An unmatched end leaves the nesting at 0: below it every later alert
    // would be queued and never shown.
    if (nesting_ > 0) --nesting_;
    if (nesting_ != 0) return;
    // With three alerts queued, slots 2, 1 and 0 are shown in that order. Each slot's copies are
    // freed before the slot is overwritten, which would lose the only pointers to them.
    for (int i = queued_ - 1; i >= 0; --i) {
        AlertUserNow(&queue_[i], queue_[i].boxFlags);
        freeSlot(queue_[i]);
        queue_[i] = CVErrorInfo();
    }
    queued_ = 0;
}

short CVErrorMgr::AlertUser(CVErrorInfo* rec, unsigned short flags) {
    if (!rec) return 0;
    // Inside a section the answer is 0 whichever button the user presses later, so a question
    // whose answer matters must go through AlertUserNow.
    if (nesting_ == 0) return AlertUserNow(rec, flags);
    if (queued_ >= kQueueSize) return 0; // the queue is full: the alert is lost
    // Set before the copy so that the slot carries the flags too; MutexEnd reads them from there.
    rec->boxFlags = flags;
    CVErrorInfo& slot = queue_[queued_];
    slot = *rec;
    // The assignment copied only pointers, and the caller's text may be gone when the section
    // closes, as the local buffer of FriendlyErrorMsg is. The slot therefore gets its own strings,
    // and kind 3 tells freeSlot to release them. Kind 4 needs no copy: its ids are looked up when
    // the alert is shown.
    if (slot.kind == eErrKindText || slot.kind == eErrKindOwnedText) {
        slot.text = duplicate(rec->text);
        slot.caption = duplicate(rec->caption);
        slot.kind = eErrKindOwnedText;
    }
    ++queued_;
    return 0;
}

short CVErrorMgr::AlertUser(CVErrorInfo* rec, const char* text, const char* caption,
                            unsigned short flags) {
    if (!rec) return 0;
    rec->kind = eErrKindText;
    rec->text = text;
    rec->caption = caption;
    // The code is overwritten, so a caller that still needs it must read it first;
    // FriendlyErrorMsg composes its message before it gets here.
    rec->code = -1;
    return AlertUser(rec, flags);
}

// Takes the text from the pointers for kinds 2 and 3 and from the string ids for kind 4; another
// kind, such as the code-only 1, gives an empty text under the default caption.
short CVErrorMgr::AlertUserNow(CVErrorInfo* rec, unsigned short flags) {
    if (!rec) return 0;
    rec->boxFlags = flags;
    // The text buffer holds the longest message this library composes (400
    // characters), so a standard failure message is never cut before its
    // line, file, code and release.
    char text[kMaxAlertText + 1] = "";
    char caption[256] = "";
    if (rec->kind == eErrKindText || rec->kind == eErrKindOwnedText) {
        if (rec->text) {
            std::strncpy(text, rec->text, kMaxAlertText);
            text[kMaxAlertText] = '\0';
        }
        if (rec->caption) {
            std::strncpy(caption, rec->caption, 255);
            caption[255] = '\0';
        }
    } else if (rec->kind == eErrKindStringId) {
        rec->LoadString(static_cast<short>(rec->textId), text, sizeof text);
        rec->LoadString(static_cast<short>(rec->captionId), caption, sizeof caption);
    }
    // The default caption comes from this library's table even when the record belongs to another
    // module.
    if (caption[0] == '\0') kernel::LoadString(CVOSModule(), 2, caption, sizeof caption);
    std::string captionText(caption);
    // Nobody waits for a record lock an operation kept while the user thinks.
    CVFile::LetKeptLocksGo();
    int button = kernel::MessageBox(text, caption[0] ? &captionText : nullptr, flags);
    if (button == kernel::kIdCancel) return 2;
    if (button == kernel::kIdNo) return 1;
    return 0;
}

short CVErrorMgr::AlertUserNow(CVErrorInfo* rec, short textId, short captionId,
                               unsigned short flags) {
    if (!rec) return 0;
    rec->kind = eErrKindStringId;
    rec->textId = static_cast<uint16_t>(textId);
    rec->captionId = static_cast<uint16_t>(captionId);
    return AlertUserNow(rec, flags);
}

// Shows the text even inside a critical section. The record keeps the caller's pointers
// afterwards, so it must not be shown again once those strings are gone.
short CVErrorMgr::AlertUserNow(CVErrorInfo* rec, const char* text, const char* caption,
                               unsigned short flags) {
    if (!rec) return 0;
    rec->kind = eErrKindText;
    rec->text = text;
    rec->caption = caption;
    return AlertUserNow(rec, flags);
}

void CVErrorMgr::BeepUserNow(unsigned short type) { kernel::MessageBeep(type); }

void ComposeFriendlyErrorMsg(const CVErrorInfo& rec, const char* operation, char* out,
                             unsigned size) {
    if (!out || size == 0) return;
    out[0] = '\0';
    if (rec.code == 0 || rec.code == cverr::kCancelled) return;
    constexpr size_t kMessage = kMaxAlertText;
    char message[kMessage + 1];
    size_t len = 0;
    message[0] = '\0';
    int r = reasonString(rec.code);
    char joint[40], reason[100], advice[200];
    kernel::ModuleHandle os = CVOSModule();
    kernel::LoadString(os, 60, joint, sizeof joint);
    kernel::LoadString(os, r, reason, sizeof reason);
    kernel::LoadString(os, r + 1, advice, sizeof advice);
    // The tail may take the whole message: a long source name must not cut
    // the code and release off before the message's own limit does.
    char tail[kMessage + 1];
    std::snprintf(tail, sizeof tail, "\nLine: %d  File: %s  Error Code: %d  Release: %d", rec.line,
                  rec.sourceFile ? rec.sourceFile : "", rec.code, rec.release);
    // The order decides what is lost past 400 characters: the end goes first, so a long operation
    // name eats into the tail before the reason. Code 101 with a null operation begins "This
    // operation could not be completed because the disk is full." and goes on with advice 23 and
    // the tail.
    append(message, len, kMessage, operation ? operation : "This operation");
    append(message, len, kMessage, joint);
    append(message, len, kMessage, reason);
    append(message, len, kMessage, advice);
    append(message, len, kMessage, tail);
    std::strncpy(out, message, size - 1);
    out[size - 1] = '\0';
}

void CVErrorMgr::FriendlyErrorMsg(CVErrorInfo* rec, const char* operation) {
    // Tested here as well as in the composer, whose empty result would otherwise be shown as an
    // empty box.
    if (!rec || rec->code == 0 || rec->code == cverr::kCancelled) return;
    char message[401];
    ComposeFriendlyErrorMsg(*rec, operation, message, sizeof message);
    char caption[256];
    kernel::LoadString(CVOSModule(), 2, caption, sizeof caption);
    // Goes through AlertUser, so a failure inside a critical section waits in the queue.
    // Afterwards rec->code is -1.
    AlertUser(rec, message, caption, kernel::kMbIconExclamation | kernel::kMbOk);
    // The message lived in this call only: the record must not keep pointing
    // into it (a queued alert holds its own copy).
    rec->text = nullptr;
    rec->caption = nullptr;
}

void CVErrorMgr::Trace(CVError, const char*, int, int) {}

void CVErrorMgr::Tracef(CVError, int, const char*, ...) {}
