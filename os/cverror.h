// Result codes, the error record and the alert manager of the services library.
#pragma once
#include <cstdint>

#include "platform/kernel/kresource.h"

// Every operation of the system returns a CVError: 0 for success.
using CVError = int16_t;

namespace cverr {
constexpr CVError kOk = 0;
constexpr CVError kDiskFull = 101;
constexpr CVError kNoRights = 102;
constexpr CVError kFileNotFound = 103;
constexpr CVError kNotFound = 104;
constexpr CVError kNotOpen = 105;
constexpr CVError kCannotCreate = 106;
constexpr CVError kReadError = 107;
constexpr CVError kWriteError = 108;
constexpr CVError kSeekError = 109;
constexpr CVError kOSTooOld = 110;
constexpr CVError kNoMemory = 111;
constexpr CVError kWindowsTooOld = 112;
constexpr CVError kBadVersion = 113;
constexpr CVError kCorrupt = 114;
constexpr CVError kCancelled = 201;
constexpr CVError kDatabaseInUse = 202;
constexpr CVError kInUse = 203;
constexpr CVError kNotLocked = 204;
constexpr CVError kUnlockFailed = 205;
constexpr CVError kWrongState = 206;
constexpr CVError kDatabaseFull = 207;
constexpr CVError kDamaged208 = 208;
constexpr CVError kDamaged209 = 209;
constexpr CVError kDamaged210 = 210;
constexpr CVError kDamaged211 = 211;
constexpr CVError kDamaged212 = 212;
constexpr CVError kBadRecord = 213;
constexpr CVError kDamaged214 = 214;
constexpr CVError kIllegalArgument = 215;
constexpr CVError kBufferTooSmall = 216;
constexpr CVError kNumbersTooBig = 217;
constexpr CVError kInvalidFunction = 218;
constexpr CVError kTooManyOpenFiles = 219;
constexpr CVError kWriteProtected = 220;
constexpr CVError kFileExists = 221;
constexpr CVError kWrongPassword = 227;
constexpr CVError kUnknownSystemError = 231;
} // namespace cverr

// The longest text an alert shows: the length of a composed failure message.
constexpr unsigned kMaxAlertText = 400;

// The kinds of an error record.
enum eErrorInfoKind : int16_t {
    eErrKindCode = 1,      // code, file and line only
    eErrKindText = 2,      // text and caption are the caller's pointers
    eErrKindOwnedText = 3, // text and caption are copies owned by the alert queue
    eErrKindStringId = 4,  // text and caption are string ids of the record's module
};

// The error and alert record. Each library keeps one global record; a caller
// that wants the user to see a failure writes code, source file, line and kind 1
// into it and hands it to CVErrorMgr::FriendlyErrorMsg.
struct CVErrorInfo {
    CVError code = 0;
    const char* sourceFile = nullptr;
    int16_t line = 0;
    int16_t kind = 0;
    const char* text = nullptr;    // kinds 2 and 3
    const char* caption = nullptr; // kinds 2 and 3; may be null
    uint16_t textId = 0;           // kind 4
    uint16_t captionId = 0;        // kind 4
    uint16_t boxFlags = 0;
    uint16_t majorVersion = 0;
    uint16_t minorVersion = 0;
    uint16_t release = 0;
    const char* moduleName = nullptr;
    kernel::ModuleHandle instance = 0;

    CVErrorInfo() = default;

    // Loads string id of the record's module: at most size - 1 characters and a
    // terminator. 0, or -1 when the string is missing or empty.
    short LoadString(short id, char* buffer, unsigned size) const;

    // Notes a failure the user need not see: code, source and line, kind 1.
    void Set(CVError c, const char* file, int ln) {
        code = c;
        sourceFile = file;
        line = static_cast<int16_t>(ln);
        kind = eErrKindCode;
    }
};

// The services library's own global record ("CVOSDLL"), filled at load.
CVErrorInfo& CVOSErrorInfo();
// The services library's module, whose string table every composed message uses.
kernel::ModuleHandle CVOSModule();

// The alert manager. The host creates one and hands it to the libraries; while
// a critical section is open (MutexBegin .. MutexEnd) alerts are queued, up to
// five, and shown newest first when the outermost section closes.
class CVErrorMgr {
public:
    static constexpr int kQueueSize = 5;

    CVErrorMgr();
    virtual ~CVErrorMgr();
    CVErrorMgr(const CVErrorMgr&) = delete;
    CVErrorMgr& operator=(const CVErrorMgr&) = delete;

    void MutexBegin();
    void MutexEnd();

    // Outside a critical section shows the record at once (AlertUserNow's
    // result); inside one queues a copy and returns 0.
    short AlertUser(CVErrorInfo* rec, unsigned short flags);
    short AlertUser(CVErrorInfo* rec, const char* text, const char* caption, unsigned short flags);

    // Shows at once: 2 for Cancel, 1 for No, 0 for any other button.
    short AlertUserNow(CVErrorInfo* rec, unsigned short flags);
    short AlertUserNow(CVErrorInfo* rec, short textId, short captionId, unsigned short flags);
    short AlertUserNow(CVErrorInfo* rec, const char* text, const char* caption,
                       unsigned short flags);

    void BeepUserNow(unsigned short type);

    // Composes and issues the standard failure message for the record's code.
    // operation names what was being done; null gives "This operation".
    void FriendlyErrorMsg(CVErrorInfo* rec, const char* operation);

    void Trace(CVError code, const char* file, int line, int level);
    void Tracef(CVError code, int level, const char* format, ...);

    int16_t QueuedCount() const { return queued_; }
    int16_t Nesting() const { return nesting_; }

private:
    void freeSlot(CVErrorInfo& slot);

    CVErrorInfo queue_[kQueueSize];
    int16_t queued_ = 0;
    int16_t nesting_ = 0;
};

// The message FriendlyErrorMsg would show for the record and operation (empty
// for codes 0 and 201). Exposed so that the composition can be checked and
// reused by callers that show it their own way.
void ComposeFriendlyErrorMsg(const CVErrorInfo& rec, const char* operation, char* out,
                             unsigned size);
