#include "db/entries/salvage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/database/listener.h"
#include "db/entries/entry.h"
#include "db/entries/phone.h"
#include "os/cvfile.h"
#include "os/cvfilespec.h"
#include "platform/kernel/kalert.h"

namespace {

constexpr const char* kNewLine = "\r\n";

// A field of a fixed width: its text up to the NUL or the field's end.
template <size_t N>
void field(std::string& out, const char (&f)[N]) {
    out.append(f, EntryTextLength(f, unsigned(N)));
}

// The field and a line end.
template <size_t N>
void line(std::string& out, const char (&f)[N]) {
    field(out, f);
    out += kNewLine;
}

void addressLines(std::string& out, const stEntryAddress& a) {
    line(out, a.line1);
    line(out, a.line2);
    line(out, a.city);
    line(out, a.state);
    line(out, a.postalCode);
    line(out, a.country);
}

void personFields(std::string& out, const stPeopleDisplay& p) {
    line(out, p.lastName);
    field(out, p.firstName);
    field(out, p.initial);
    line(out, p.nickname);
    line(out, p.salutation);
    line(out, p.company);
    line(out, p.title);
    addressLines(out, p.addresses[0]);
    addressLines(out, p.addresses[1]);
    for (const stEntryLabelledField& f : p.fields) {
        field(out, f.label);
        field(out, f.text);
    }
    out += kNewLine;
    for (const auto& bytes : p.phones) {
        NBPhoneNumber phone;
        phone.Load(bytes);
        char buf[NBPhoneNumber::kFormatBuffer];
        phone.Format(buf, 0, NBPhoneNumber::kFormatNumber | NBPhoneNumber::kFormatLabel |
                                 NBPhoneNumber::kFormatExtension);
        out += buf;
        out += kNewLine;
    }
}

// One attempt's file: whether this call made it, and what reached it.
struct Attempt {
    CVFile file;
    bool created = false;
    uint32_t written = 0;
};

// Opens the chosen file: made new when there is none (and then known to be
// this call's), else the existing one, written from its start.
CVError openChosen(Attempt& a, CVFileSpec& spec) {
    if (a.file.OpenFile(spec, salvage::kOpenFlags | CVFile::kExclusive, salvage::kShareMode) == 0) {
        a.created = true;
        return 0;
    }
    a.created = false;
    return a.file.OpenFile(spec, salvage::kOpenFlags & ~CVFile::kCreate, salvage::kShareMode);
}

// Writes one piece at the file's current position.
CVError writePiece(Attempt& a, const char* data, size_t length) {
    for (size_t at = 0; at < length;) {
        const size_t n = std::min<size_t>(length - at, 0xFFF0);
        unsigned short put = 0;
        const CVError rc = a.file.Write(data + at, static_cast<unsigned short>(n), &put);
        a.written += put;
        at += put;
        if (rc) return rc;
        if (put != n) return cverr::kWriteError;
    }
    return 0;
}

// Writes the fields and then the text from the file's start, and makes the
// file end where the text ends; the file is committed once. 0, or the
// failure.
CVError writeAll(Attempt& a, const std::string& fields, const char* text, size_t textLength) {
    int old = 0;
    a.file.SetFlushFlag(1, &old);
    CVError rc = a.file.Seek(0, 0, nullptr);
    if (rc == 0) rc = writePiece(a, fields.data(), fields.size());
    if (rc == 0) rc = writePiece(a, text, textLength);
    if (rc == 0) rc = a.file.ChangeSize(a.written);
    a.file.SetFlushFlag(0, nullptr);
    const CVError commit = a.file.FlushFile();
    return rc ? rc : commit;
}

// A file that existed before and could not be written whole keeps what was
// written, and no stale tail behind it; the user is told.
void keepPartial(NBDatabase& db, Attempt& a, const CVFileSpec& spec) {
    if (a.file.IsOpen()) {
        a.file.ChangeSize(a.written);
        a.file.CloseFile();
    }
    char text[kMaxAlertText];
    std::snprintf(text, sizeof text, salvage::kPartlyWritten, spec.FullPath().c_str());
    CVErrorMgr local;
    CVErrorMgr* errors = db.GetErrorMgr() ? db.GetErrorMgr() : &local;
    errors->AlertUserNow(&CVDBErrorInfo(), text, salvage::kCaption, kernel::kMbIconExclamation | kernel::kMbOk);
}

} // namespace

std::string NBSalvageFields(const stEntryFixedInfo& fixed, const stEntryDisplayInfo* display) {
    std::string out;
    if (fixed.type == eEntryPeople && display) personFields(out, display->perType.people);
    return out;
}

CVError NBSalvageEntryText(NBDatabase& db, const stEntryFixedInfo& fixed, const stEntryDisplayInfo* display,
                           const char* text, size_t maxText) {
    CVErrorMgr local;
    CVErrorMgr* errors = db.GetErrorMgr() ? db.GetErrorMgr() : &local;
    if (errors->AlertUserNow(&CVDBErrorInfo(), salvage::kQuestion, salvage::kCaption, salvage::kQuestionStyle) == 1)
        return cverr::kCancelled;
    CVDBListener* listener = db.GetListener();
    if (!listener) return cverr::kCancelled;
    const std::string fields = NBSalvageFields(fixed, display);
    const size_t textLength = text ? strnlen(text, maxText) : 0;

    CVFileSpec failed; // a file this call made for an attempt that failed
    for (;;) {
        if (!failed.IsEmpty()) {
            if (CVFile::DeleteFile(failed)) return cverr::kWriteError;
            failed.Clear();
        }
        CVFileSpec spec;
        if (const short answer = listener->GetSalvageFileSpec(&spec)) return answer;
        Attempt a;
        if (openChosen(a, spec)) return cverr::kNotOpen;
        if (writeAll(a, fields, text, textLength) == 0 && a.file.CloseFile() == 0) return 0;
        if (a.created) {
            a.file.CloseFile();
            failed = spec;
        } else {
            keepPartial(db, a, spec);
        }
    }
}

CVError NBEntry::salvageEntry() {
    const stEntryFixedInfo* f = Fixed();
    if (!db_ || !f) return cverr::kIllegalArgument;
    // The image's text is what the user sees: the stand-in of a text the
    // user may not read, never the text itself.
    const char* text = nullptr;
    size_t max = 0;
    if (const stEntryFullTextInfo* t = info_->FullText()) {
        text = t->text;
        max = sizeof t->text;
    } else if (const stEntryDisplayInfo* d = Display()) {
        text = d->text;
        max = sizeof d->text;
    }
    return NBSalvageEntryText(*db_, *f, Display(), text, max);
}
