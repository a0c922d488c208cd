// Damaged entries as the entry object meets them after the store gave them
// back: the first byte picks the reader, the rest is a fixed record, a
// display part and a text (missing bytes are zero).
//   0  the word list of the entry: gathered, cut and sorted, and checked
//      against a plain tokenizer of the gathered text;
//   1  the change mask of one such image against another;
//   2  the entry stored and read back through the entry object (checked and
//      unchecked), then its display line, text export, column text, alarm
//      record and word list.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/entries/entry.h"
#include "db/entries/entrychange.h"
#include "db/entries/entrywords.h"
#include "db/scheduling/alarmentry.h"
#include "db/scheduling/cyctable.h"
#include "db/storage/entryset.h"
#include "db/storage/pagemap.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t kImage = entryform::kFixedBytes + entryform::kDisplayBytes;

struct Image {
    stEntryFixedInfo fixed;
    stEntryDisplayInfo display;
    std::vector<char> text;
    // Takes the fixed record, the display part and up to 61,377 characters
    // of text from the bytes (no text without withText).
    size_t take(const uint8_t* data, size_t size, bool withText = true) {
        std::vector<unsigned char> b(kImage, 0);
        std::memcpy(b.data(), data, size < kImage ? size : kImage);
        std::memcpy(fixed.Bytes(), b.data(), sizeof fixed);
        std::memcpy(display.Bytes(), b.data() + sizeof fixed, sizeof display);
        const size_t rest = withText && size > kImage ? size - kImage : 0;
        const size_t n = rest < entryform::kMaxTextLength - 1u ? rest : entryform::kMaxTextLength - 1u;
        text.assign(n + 1, 0);
        if (n) std::memcpy(text.data(), data + kImage, n);
        return size < kImage ? size : kImage + n;
    }
};

std::string plainList(const char* text, unsigned n) {
    std::set<std::string> words;
    std::string w;
    bool skipping = false;
    for (unsigned i = 0; i <= n; ++i) {
        const unsigned char c = i < n ? static_cast<unsigned char>(text[i]) : 0;
        if (!c || !EntryWordChar(c)) {
            if (!w.empty()) words.insert(w);
            w.clear();
            skipping = false;
            continue;
        }
        if (skipping) continue;
        w += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c);
        if (w.size() == entrywords::kMaxWord) {
            words.insert(w);
            w.clear();
            skipping = true;
        }
    }
    std::string out;
    for (const std::string& s : words) out += s + '\0';
    return out;
}

void wordList(const uint8_t* data, size_t size) {
    auto img = std::make_unique<Image>();
    img->take(data, size);
    std::vector<char> buffer(entrywords::kBufferBytes);
    const unsigned n = GatherWords(buffer.data(), {&img->fixed, &img->display, img->text.data()});
    if (n < 1 || n > entrywords::kRoom) std::abort();
    const std::string expected = plainList(buffer.data() + 14, n - 1);
    unsigned length = 0;
    if (n > 1 && sortWords(buffer.data(), n, &length, nullptr, nullptr) != 0) std::abort();
    if (std::string(buffer.data() + 14, length) != expected) std::abort();
}

void changeMask(const uint8_t* data, size_t size) {
    // Two images, then the text of both (the previous one's differs in its
    // first character when the last byte is odd).
    auto cur = std::make_unique<Image>(), prev = std::make_unique<Image>();
    const size_t used = cur->take(data, size, false);
    prev->take(data + used, size - used);
    cur->text = prev->text;
    if (size && (data[size - 1] & 1) && prev->text.size() > 1) prev->text[0] = char(prev->text[0] ^ 0x20);
    const short user = size ? short(data[size - 1] * 3) : 0;
    stEntryFixedInfo copy = cur->fixed;
    const stEntryVersion p{&prev->fixed, &prev->display, prev->text.data()};
    const uint32_t a = EntryChangeMask(cur->fixed, &cur->display, cur->text.data(), p, user);
    const uint32_t b = EntryChangeMask(copy, &cur->display, cur->text.data(), p, user);
    if (a != b) std::abort();
    // An image against itself changes nothing but what the recurrence rule
    // reads of the flag it may set.
    stEntryFixedInfo self = prev->fixed;
    const stEntryVersion same{&prev->fixed, &prev->display, prev->text.data()};
    const uint32_t none = EntryChangeMask(self, &prev->display, prev->text.data(), same, user);
    if (none & ~(entrychange::kDate | entrychange::kRecurring)) std::abort();
}

// A scratch database with every store the entry object reaches.
struct Scratch {
    Scratch() : base(fuzzsupport::ScratchBase("fuzz_entryobject")), db(&errors, nullptr) {
        fuzzsupport::Silence();
        removeFiles();
        CVFileSpec spec(base.c_str());
        db.SetFileSpec(spec);
        ok = db.GetRecordMgr().Create(&spec, CVFile::kShareDenyNone, NBDatabase::kGeneralFileID) == 0;
        for (int32_t i = 1; ok && i <= 48; ++i) {
            const uint16_t type = i == 13 ? 2001 : i == 17 ? 2002 : i == 28 ? 3002 : 2005;
            int32_t rec = -1;
            ok = db.GetRecordMgr().AllocRec(type, eLockNone, &rec) == 0 && rec == i;
        }
        ok = ok && db.GetBitStrRecMgr().Create(spec, CVFile::kShareDenyNone) == 0 &&
             db.GetPageMapRecMgr().Create(spec, CVFile::kShareDenyNone) == 0 &&
             db.GetEntryRecMgr().Create(spec, CVFile::kShareDenyNone) == 0 && db.GetCycTable()->Create() == 0 &&
             db.GetEntryRecMgr().AllocRec(eEntryNoLock, &rec) == 0;
    }
    ~Scratch() {
        db.GetEntryRecMgr().Close();
        db.GetPageMapRecMgr().Close();
        db.GetBitStrRecMgr().Close();
        db.GetRecordMgr().Close();
        removeFiles();
    }
    void removeFiles() {
        for (const char* ext : {".gfl", ".gvl", ".bfl", ".bvl", ".pfl", ".pvl", ".efl", ".evl", ".ewl", ".alr"})
            std::remove((base + ext).c_str());
    }
    std::string base;
    CVErrorMgr errors;
    NBDatabase db;
    int32_t rec = -1;
    bool ok = false;
};

void throughTheObject(const uint8_t* data, size_t size) {
    static Scratch s;
    if (!s.ok) return;
    auto img = std::make_unique<Image>();
    img->take(data, size);
    NBEntry e(&s.db, entryread::kEdit, 1);
    if (e.Status()) return;
    *e.Fixed() = img->fixed;
    *e.Display() = img->display;
    stEntryFullTextInfo* t = e.Info()->FullText();
    std::memset(t, 0, sizeof *t);
    std::memcpy(t->text, img->text.data(), img->text.size());
    e.Fixed()->textLength = uint16_t(img->text.size());
    // Nothing of the image's references may lead the store elsewhere.
    for (eEntryReadFlags part : {entryread::kDisplay, entryread::kFullText, entryread::kAttachments,
                                 entryread::kOldWords, entryread::kNewWords})
        e.Fixed()->Ref(part)->Clear();
    e.Fixed()->linkSetRec = 0;
    NBEntryRecMgr& store = s.db.GetEntryRecMgr();
    if (store.LockRec(s.rec, eLockUpdate, 1)) return;
    e.SetRecNum(s.rec);
    if (store.WriteRec(s.rec, *e.Info(), entryread::kEdit, eEntryNoLock)) {
        if (store.HowLockedRec(s.rec) >= 2) store.LockRec(s.rec, eLockUpdate, 0);
        return;
    }
    for (int skip = 0; skip < 2; ++skip) {
        if (e.Read(s.rec, entryread::kEdit, eEntryUpdate, skip, 1)) continue;
        if (std::strlen(e.DisplayLine()) >= entryform::kTextCopyBytes) std::abort();
        e.CopyIntoPrevious();
        if (e.CheckForChanges() != 0) {
            // Read back unchanged, only the recurrence flag may move.
            if (e.ChangeMask() & ~int32_t(entrychange::kDate | entrychange::kRecurring)) std::abort();
        }
        if (kernel::MemHandle h = e.CopyToBuffer("x")) kernel::GlobalFree(h);
        char column[64];
        e.GetDisplayWho(column, sizeof column, 0x0F);
        e.GetDisplayCat(column, sizeof column);
        CVAlarmEntry alarms;
        stAlarmFileEntry a;
        alarms.buildAlarmEntry(short(e.Fixed()->Owner() % 720), &e, nullptr, &a);
        e.generateNewWordList();
        e.Unlock(eLockUpdate);
    }
    if (store.HowLockedRec(s.rec) >= 2) store.LockRec(s.rec, eLockUpdate, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    switch (data[0] % 3) {
    case 0: wordList(data + 1, size - 1); break;
    case 1: changeMask(data + 1, size - 1); break;
    case 2: throughTheObject(data + 1, size - 1); break;
    }
    return 0;
}
