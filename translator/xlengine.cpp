// The translation engine's phases, the reading and writing of variable
// records, and the silent listener and feedback of the final open.
#include "translator/xlengine.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "db/database/db.h"
#include "db/database/dbfiles.h"
#include "db/database/quietlistener.h"
#include "db/database/verifypw.h"
#include "db/storage/coder.h"
#include "db/storage/lebytes.h"
#include "os/cvfilespec.h"
#include "platform/kernel/kalert.h"
#include "platform/kernel/kfile.h"
#include "platform/kernel/klzcopy.h"
#include "translator/xlfront.h"

namespace xlate {

using nble::Put16;
using nble::Put32;
using nble::U16;
using nble::U32;

namespace {
void ShowMessage(const std::string& text) { Show(text, kernel::kMbIconExclamation); }

// The final open's feedback: silent, never cancels.
class CVConvertFeedBack final : public CVTaskFeedbackProtocol {
public:
    CVConvertFeedBack() : CVTaskFeedbackProtocol(0, 0) {}

protected:
    short InitializeFeedback() override { return 0; }
    void FinishFeedback() override {}
    short TrackPhase(const char*, short, short) override { return 0; }
    short TrackCycle(long, long) override { return 0; }
    short TrackUserInput() override { return 0; }
};

// The final open's listener: every question answered the quiet way; the
// password question goes to the engine's asker, and without one it is refused.
class CVConvertListener final : public CVDBQuietListener {
public:
    // baseName: the name the user knows the new database by.
    CVConvertListener(const CVTranslateEngine::PasswordAsker& asker, std::string baseName)
        : asker_(asker), baseName_(std::move(baseName)) {}
    void GetDefaultAreaCode(char* buf, short size) override {
        if (buf && size > 0) buf[0] = 0;
    }
    void GetDefaultAddressFormatName(char* buf, short size) override {
        if (buf && size > 0) buf[0] = 0;
    }
    short IsMonthBeforeDay() override { return 1; }
    short ConfirmDelete(NBEntry*, un_date_time*, short*) override { return 0; }
    short FinishEMailChoice(short* choice, short* spawnTask, short, short) override {
        if (choice) *choice = 0;
        if (spawnTask) *spawnTask = 0;
        return 0;
    }
    // Each call asks once and verifies once, with no retry here. It returns 0 only when the typed
    // password verifies; a cancel counts as a wrong password without Verify being called. The
    // typed bytes are wiped on both paths before returning.
    short AskPassword(ePasswordMode mode, const char*, VerifyPassword* verify, NBSWhoNames*, short, NBUser*,
                      const char*) override {
        if (!asker_ || !verify) return 1;
        unsigned char typed[9] = {};
        const short answer = asker_(int(mode), baseName_.c_str(), typed);
        const CVError rc = answer == 0 ? verify->Verify(typed) : cverr::kWrongPassword;
        WipePassword(typed, sizeof typed);
        return rc == 0 ? 0 : 1;
    }
    short GetSalvageFileSpec(CVFileSpec*) override { return 0; }
    void GetCurrencyFormat(stCurrencyFormat*) override {}
    void GetSystemIniFileName(char* buf, short size) override {
        if (buf && size > 0) buf[0] = 0;
    }
    short IsNetworkActive() override { return 0; }
    void GetOwnerName(char* buf, short size) override {
        if (buf && size > 0) buf[0] = 0;
    }
    short Uses24HourClock() override { return 0; }
    eCalWeekStart GetWeekStart() override { return eCalWeekStart(0); }
    short GetSelectedDate(un_date_time*) override { return 0; }

private:
    // A reference to the engine's own asker, so the listener must not outlive the engine. It is a
    // local of finishDatabase, which keeps to that.
    const CVTranslateEngine::PasswordAsker& asker_;
    std::string baseName_;
};

// The files the final open and conversion make beside the database's own:
// the journal of entry operations and the alarm file.
const char* const kMadeByOpen[] = {dbfiles::kJournalExt, dbfiles::kAlarmExt};

// Deletes each file of the set under base that opens exclusively (one in
// use elsewhere is left alone).
void DeleteDatabaseFiles(const std::string& base) {
    // The two extra rounds stand for the entries of kMadeByOpen: i equal to eXlateFiles picks the
    // journal and the next one the alarm file. Adding an extension there means raising the 2 as
    // well.
    for (int i = 0; i < eXlateFiles + 2; ++i) {
        CVFile f;
        const std::string path = base + (i < eXlateFiles ? NewExtension(i) : kMadeByOpen[i - eXlateFiles]);
        // Opened without the create flag, so a file that was never made just fails to open and is
        // skipped.
        if (f.OpenFile(path.c_str(), CVFile::kReadWrite | CVFile::kBinary, CVFile::kShareExclusive) == 0)
            f.DeleteFile();
    }
}

// Opens with exclusive sharing; read-only or read-write, creating (and
// emptying) when asked.
CVError OpenExclusive(CVFile& f, const std::string& path, bool write, bool create) {
    unsigned flags = write ? CVFile::kReadWrite : CVFile::kReadOnly;
    if (create) flags |= CVFile::kCreate | CVFile::kTruncate;
    return f.OpenFile(path.c_str(), flags | CVFile::kBinary, CVFile::kShareExclusive);
}

// Reads exactly n bytes at the current position: 0, or 107 when fewer came.
// *got (when given) counts what came.
CVError ReadAll(CVFile& f, void* buf, unsigned short n, unsigned short* got = nullptr) {
    unsigned short done = 0;
    const CVError rc = f.Read(buf, n, &done);
    if (got) *got = done;
    // Errors other than a read error are passed on unchanged, while a short read without an error
    // becomes kReadError. *got is already set by then, so callers can tell how much arrived even
    // on failure.
    if (rc && rc != cverr::kReadError) return rc;
    return done == n && rc == 0 ? cverr::kOk : cverr::kReadError;
}

CVError WriteAllAt(CVFile& f, int64_t offset, const void* buf, uint32_t n) {
    uint32_t put = 0;
    const CVError rc = f.WriteAt(offset, buf, n, &put);
    if (rc) return rc;
    // A write that reports success but stores fewer bytes is turned into an error, so callers need
    // to test only the code.
    return put == n ? cverr::kOk : cverr::kWriteError;
}
} // namespace

// The order must match the file indexes such as eBfl and eGfl, since one index selects both the
// old and the new name. This table differs from kCVABExtensions only in .mfl and .mvl, which stand
// where .gfl and .gvl do in a new database.
const char* const kV10Extensions[eXlateFiles] = {".bfl", ".bvl", ".bkt", ".efl", ".evl",
                                                 ".ewl", ".mfl", ".mvl", ".pfl", ".pvl"};
const char* const kCVABExtensions[eXlateFiles] = {".bfl", ".bvl", ".bkt", ".efl", ".evl",
                                                  ".ewl", ".gfl", ".gvl", ".pfl", ".pvl"};

const char* NewExtension(int index) {
    return index >= 0 && index < eXlateFiles ? kCVABExtensions[index] : "";
}

CVTranslateEngine::CVTranslateEngine(std::string oldName, std::string newName,
                                     CVTaskFeedbackProtocol* feedback)
    : errors_(std::make_unique<CVErrorMgr>()), oldName_(std::move(oldName)), newName_(std::move(newName)),
      target_(newName_), feedback_(feedback) {}

CVTranslateEngine::~CVTranslateEngine() = default;

// Without feedback this returns 0, so the engine runs on silently. A nonzero answer means the user
// wants to cancel.
short CVTranslateEngine::report(const char* phase) const { return feedback_ ? feedback_->Phase(phase, 1) : 0; }
short CVTranslateEngine::cycle(long n, long total) const { return feedback_ ? feedback_->Cycle(n, total) : 0; }

// Builds the new database under a working name, the chosen name plus "~", and gives it the real
// name only in the last step. Each step runs only if those before it succeeded. Any failure after
// the version check deletes the working files, so a broken database is not left behind for the
// user to open.
CVError CVTranslateEngine::translate() {
    phase_ = 0;
    target_ = newName_ + "~";
    // Puts target_ back on every return path. It runs after deleteNewFiles, which must still see
    // the working name; with the real name it would delete files that belong to the user's chosen
    // database.
    struct Restore {
        CVTranslateEngine* e;
        ~Restore() { e->target_ = e->newName_; }
    } restore{this};
    CVError rc = checkVersion();
    // Nothing has been created yet at this point, so there is nothing to clean up, and the user
    // gets this message instead of the numbered one.
    if (rc == cverr::kBadVersion) {
        ShowMessage("Cannot translate database: Wrong version.");
        return rc;
    }
    if (!rc) rc = copyUnchangedFiles();
    if (!rc) rc = allocateBuffer();
    if (!rc) {
        // phase_ is set before its step so that the error message can name it: a read error, 107,
        // in patchBasicFile shows as "Error 2-107".
        phase_ = 1;
        rc = translateEntries();
    }
    if (!rc) {
        phase_ = 2;
        rc = patchBasicFile();
    }
    if (!rc) {
        phase_ = 3;
        rc = translateMiscRecords();
    }
    if (!rc) phase_ = 4;
    if (!rc) {
        phase_ = 5;
        rc = finishDatabase();
        // Renaming has to wait until finishDatabase has closed the database.
        if (!rc) rc = publish();
    }
    buffer_.reset();
    // A cancel is the user's own doing and gets no message, but the files made so far are still
    // deleted below.
    if (rc && rc != cverr::kCancelled) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "Error %d-%d encountered, please report to Corvane Technologies Quality Assurance staff.",
                      phase_, int(rc));
        ShowMessage(text);
    }
    if (rc) {
        deleteNewFiles();
        return rc;
    }
    if (memberCheck_)
        ShowMessage("If entries seem to have disappeared after translating, check the user name.\n\n"
                    "Version 1 allowed a user's login and assignee names to be different. Use the "
                    "ASSIGNEE name to access Version 2 databases.");
    return rc;
}

// Reads only the first two bytes of the old general slots file, as a little-endian number, and
// leaves the decision to checkVersionWord. The file is opened read-only and exclusively, so a
// database in use elsewhere is refused here, before any work is done.
CVError CVTranslateEngine::checkVersion() {
    CVFile f;
    CVError rc = OpenExclusive(f, oldPath(eGfl), false, false);
    if (rc) return rc;
    unsigned char word[2];
    rc = ReadAll(f, word, 2);
    if (rc) return rc;
    return checkVersionWord(U16(word));
}

// Copies the six files that need no translation of their records, from the old extension to the
// new one at the same index. A cancel is looked for before each file and once more after the last.
CVError CVTranslateEngine::copyUnchangedFiles() {
    static const int kFiles[6] = {eBfl, eBvl, eBkt, eEwl, ePfl, ePvl};
    if (report("File")) return cverr::kCancelled;
    for (int j = 0; j < 6; ++j) {
        if (cycle(j, 6)) return cverr::kCancelled;
        int src = -1, dst = -1;
        int err = kernel::FileOpen(kernel::NativePath(oldPath(kFiles[j])), kernel::Access::Read,
                                   kernel::kShareExclusive, false, false, false, &src);
        if (err) {
            // Only the .bkt file may be missing; for the others a missing file ends the
            // translation.
            if (kFiles[j] == eBkt && err == kernel::ext::kFileNotFound) continue;
            return CVError(err);
        }
        err = kernel::FileOpen(kernel::NativePath(newPath(kFiles[j])), kernel::Access::ReadWrite,
                               kernel::kShareExclusive, true, true, false, &dst);
        if (err) {
            // These are plain handles that nothing closes automatically, so the source must be
            // closed by hand on this path.
            kernel::FileClose(src);
            return CVError(err);
        }
        const int64_t copied = kernel::LzCopy(src, dst);
        // A commit is tried only after a good copy. Both handles are closed before any result is
        // examined, so no return below leaks one, and a failed commit or close counts as a write
        // error because the data may not have reached the disk.
        const int commit = copied >= 0 ? kernel::FileCommit(dst, true) : 0;
        const int closed = kernel::FileClose(dst);
        kernel::FileClose(src);
        if (copied < 0) {
            switch (copied) {
            case -1:
            case -2: return 6;
            case -3:
            case -8: return cverr::kReadError;
            case -4: return cverr::kWriteError;
            case -5:
            case -6: return cverr::kNoMemory;
            default: return CVError(-1); // 65535
            }
        }
        if (commit || closed) return cverr::kWriteError;
    }
    return cycle(6, 6) ? cverr::kCancelled : cverr::kOk;
}

CVError CVTranslateEngine::allocateBuffer() {
    buffer_.reset(new (std::nothrow) unsigned char[kWorkBufferSize]);
    if (!buffer_) return cverr::kNoMemory;
    std::memset(buffer_.get(), 0, kWorkBufferSize);
    return 0;
}

// Loads one record into the work buffer, header first and plain body after it. pos is the position
// of the body; the header lies just before it. The header stays in the buffer, and writeVarRecord
// takes its flags from there. `expected` matters only for compressed records: others return their
// stored length.
CVError CVTranslateEngine::readVarRecord(CVFile& heap, uint32_t pos, uint16_t expected, uint16_t* length) {
    unsigned char* const h = buffer_.get();
    unsigned char* const body = h + kBlockHeaderSize;
    *length = 0;
    if (pos < kBlockHeaderSize) return cverr::kReadError;
    uint32_t got = 0;
    CVError rc = heap.ReadAt(int64_t(pos) - kBlockHeaderSize, h, kBlockHeaderSize, &got);
    if (rc || got != kBlockHeaderSize) return cverr::kReadError;
    const uint16_t stored = U16(h);
    // The stored bytes must fit the old record room, and so must the
    // expansion: a damaged length never writes past the buffer.
    if (stored > kOldRecordRoom || expected > kOldRecordRoom) return cverr::kReadError;
    rc = heap.ReadAt(int64_t(pos), body, stored, &got);
    if (rc || got != stored) return cverr::kReadError;
    // Undoes the writer's steps in reverse: a body is compressed first and enciphered second, so
    // it must be deciphered before it can be expanded.
    if (h[3] & 0x02) Decipher(body, stored);
    uint16_t len = stored;
    if (h[2] & 0x80) {
        // The compressed bytes occupy the buffer's body, so the expansion needs room of its own
        // before it is copied back over them.
        std::unique_ptr<unsigned char[]> out(new (std::nothrow) unsigned char[kOldRecordRoom]);
        if (!out) return cverr::kNoMemory;
        uint16_t outLen = 0;
        if (Decompress_buffer(body, out.get(), stored, expected, &outLen) || outLen != expected)
            return cverr::kDamaged212;
        std::memcpy(body, out.get(), outLen);
        len = outLen;
    }
    // What lies past the body reads as zero, never as the last record's bytes.
    std::memset(body + len, 0, kLargestBody - len);
    *length = len;
    return 0;
}

// Appends the record in the work buffer to the heap's end, using the flags in its header. The body
// is compressed and enciphered in place, so the buffer no longer holds the plain record
// afterwards. *pos gets the position of the body, as readVarRecord expects it, and stored, if
// given, the length on disk.
CVError CVTranslateEngine::writeVarRecord(CVFile& heap, uint16_t n, uint32_t* pos, uint16_t* stored) {
    unsigned char* const h = buffer_.get();
    unsigned char* const body = h + kBlockHeaderSize;
    uint16_t len = n;
    // The flag may still be set from the record that was read. It is set again only if compression
    // works this time.
    h[2] = uint8_t(h[2] & ~0x80);
    if (h[3] & 0x01) {
        // Compression must save a minimum to be kept. For n = 8000 the limit is 8000 - 2 * (1 + 2)
        // = 7994 bytes; for n = 4 it is 0, and compression is not tried. Lack of memory or a
        // result that does not fit is no error: the record is then stored uncompressed.
        const long cap = long(n) - 2L * (n / 4095 + 2);
        std::unique_ptr<unsigned char[]> coded;
        if (cap > 0) coded.reset(new (std::nothrow) unsigned char[size_t(cap)]);
        const uint16_t c = coded ? Compress_buffer(body, coded.get(), n, uint16_t(cap)) : kCoderNoFit;
        if (c != kCoderNoFit && c != 0) {
            std::memcpy(body, coded.get(), c);
            len = c;
            h[2] = uint8_t(h[2] | 0x80);
        }
    }
    if (h[3] & 0x02) Encipher(body, len);
    Put16(h, len);
    int64_t end = heap.FileLength();
    if (end < 0) return cverr::kSeekError;
    // In a new or short file the first record goes after the heap header, never into its space.
    if (end < int64_t(kHeapHeaderSize)) end = kHeapHeaderSize;
    // Blocks are rounded up to a multiple of a step held in h[2]: bit 0 picks the unit, bits 1 to
    // 6 the count less one. With h[2] = 0x06 the step is 16 * (3 + 1) = 64, so 100 bytes with the
    // header take 128. Bit 7, the compression flag, is masked out and does not affect the step.
    const uint32_t unit = (h[2] & 0x01) ? 1024 : 16;
    const uint32_t step = unit * (((h[2] >> 1) & 0x3F) + 1);
    uint32_t size = uint32_t(len) + kBlockHeaderSize;
    size = size <= step ? step : (size + step - 1) / step * step;
    // Positions are stored in 32 bits, so the heap may not grow beyond what they can address.
    if (end + size > int64_t(UINT32_MAX)) return cverr::kDatabaseFull;
    CVError rc = WriteAllAt(heap, end, h, uint32_t(len) + kBlockHeaderSize);
    // Extends the file to the end of the block, since the next append starts at the file's length
    // and would otherwise begin inside this block's spare room.
    if (!rc && size > uint32_t(len) + kBlockHeaderSize) rc = heap.ChangeSize(end + size);
    if (rc) return rc;
    *pos = uint32_t(end) + kBlockHeaderSize;
    if (stored) *stored = len;
    return 0;
}

// Starts a new heap file with the old one's header, clearing bytes 2 to 5 and 10 to 1289 and
// carrying the rest over. The file is created if needed but not truncated, so whatever an existing
// file holds past the header stays.
CVError CVTranslateEngine::copyVarFileHeader(int oldIndex, int newIndex) {
    CVFile src, dst;
    CVError rc = OpenExclusive(src, oldPath(oldIndex), false, false);
    if (rc) return rc;
    rc = dst.OpenFile(newPath(newIndex).c_str(), CVFile::kReadWrite | CVFile::kCreate | CVFile::kBinary,
                      CVFile::kShareExclusive);
    if (rc) return rc;
    unsigned char header[kHeapHeaderSize];
    rc = ReadAll(src, header, kHeapHeaderSize);
    if (rc) return rc;
    std::memset(header + 2, 0, 4);
    std::memset(header + 10, 0, 640);
    std::memset(header + 650, 0, 640);
    rc = WriteAllAt(dst, 0, header, kHeapHeaderSize);
    if (!rc) rc = dst.FlushFile();
    return rc;
}

// Changes three values in place in the copied .bfl file, so copyUnchangedFiles must have run
// first; the file is opened without the create flag. The last two offsets are 94 bytes apart, the
// same spot in neighbouring records.
CVError CVTranslateEngine::patchBasicFile() {
    CVFile f;
    CVError rc = OpenExclusive(f, newPath(eBfl), true, false);
    if (rc) return rc;
    // Records 43 and 44 must be there: the patch never extends the file.
    if (f.FileLength() < 4150 + 2) return cverr::kReadError;
    unsigned char v[4];
    Put32(v, 0x200000);
    rc = WriteAllAt(f, 4, v, 4);
    // Reuses the first two bytes of v; only those two are written, so what is left of the earlier
    // value does no harm.
    Put16(v, 1209);
    if (!rc) rc = WriteAllAt(f, 4056, v, 2);
    Put16(v, 1210);
    if (!rc) rc = WriteAllAt(f, 4150, v, 2);
    if (!rc) rc = f.FlushFile();
    return rc;
}

// Opens the working files as a real database and lets Convert10DB complete them with the alarms,
// text phones and marks held by the engine. The database is closed whether or not the conversion
// succeeded.
CVError CVTranslateEngine::finishDatabase() {
    CVConvertFeedBack silent;
    CVFileSpec spec(target_.c_str());
    const size_t slash = newName_.find_last_of("/\\");
    // Password prompts should show the name the user chose, without its folder or the added "~":
    // "C:\data\mine" is shown as "mine".
    CVConvertListener listener(asker_, slash == std::string::npos ? newName_ : newName_.substr(slash + 1));
    // Declared after the listener and the feedback, so it is destroyed before them and never holds
    // a pointer to a dead listener.
    std::unique_ptr<NBDatabase> db(new (std::nothrow) NBDatabase(errors_.get(), &listener));
    if (!db) return cverr::kNoMemory;
    CVError rc = db->OpenDB(&spec, "Supervisor", 0, 16, &silent);
    if (rc) return rc;
    // A cancel is not looked at here.
    report("Final");
    cycle(0, 1);
    rc = db->Convert10DB(&alarms_, &textPhones_, &marked_);
    if (!rc) cycle(1, 1);
    db->Close();
    return rc;
}

void CVTranslateEngine::deleteNewFiles() { DeleteDatabaseFiles(target_); }

CVError CVTranslateEngine::publish() {
    if (target_ == newName_) return 0;
    // Every file but the general slots file first: until that one has its
    // name, nothing under the new name opens as a database.
    std::vector<std::string> exts;
    for (int i = 0; i < eXlateFiles; ++i)
        if (i != eGfl) exts.push_back(NewExtension(i));
    for (const char* ext : kMadeByOpen) exts.push_back(ext);
    exts.push_back(NewExtension(eGfl));
    std::vector<std::string> moved;
    for (const std::string& ext : exts) {
        CVFileSpec from((target_ + ext).c_str()), to((newName_ + ext).c_str());
        // Not every file has to exist; the .bkt file, for one, may have been absent from the old
        // database.
        if (!kernel::FileExists(from.FullPath())) continue;
        if (const CVError rc = CVFile::RenameFile(from, to)) {
            // What was renamed goes back under the working name, so that
            // the failure's clean-up takes it with the rest.
            for (const std::string& back : moved) {
                CVFileSpec a((newName_ + back).c_str()), b((target_ + back).c_str());
                CVFile::RenameFile(a, b);
            }
            return rc;
        }
        // Recorded only after the rename succeeded, so the way back touches just the files that
        // really moved. If the third rename fails, the first two are returned to the working name.
        moved.push_back(ext);
    }
    return 0;
}

} // namespace xlate
