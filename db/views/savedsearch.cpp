// The access manager's search outside the manager: the database's last
// search, named searches in the system INI file, and copies between
// managers.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/database/inifile.h"
#include "db/database/whocat.h"
#include "db/views/access.h"
#include "os/cvfeedback.h"
#include "os/cvstring.h"
#include "platform/kernel/kalert.h"
#include "platform/kernel/kprofile.h"

namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;

// Both lengths come from the structures, so the text WriteToIni writes and the length readBits
// demands change together with the arrays.
constexpr short kWhoBytes = sizeof(ST_WHO_ACCESS_INFO::first);
constexpr short kCatBytes = sizeof(ST_CAT_ACCESS_INFO::first);

// The parts of the last search ApplyLastSearch may take over.
constexpr int16_t kPartKeyword = 0x01, kPartWho = 0x02, kPartCat = 0x04, kPartPriority = 0x08,
                  kPartEntryType = 0x10, kPartCallStatus = 0x20, kPartExpenseType = 0x40;

// Two lower-case digits a byte with commas between, the form readBits takes back: the bytes 10 and
// 255 give "0a,ff". No bytes give an empty string.
std::string bits(const unsigned char* bytes, short n) {
    std::string out;
    char member[4];
    for (short i = 0; i < n; ++i) {
        std::snprintf(member, sizeof member, "%02x", unsigned(bytes[i]));
        if (i) out += ',';
        out += member;
    }
    return out;
}

// -1 marks every other character, so readBits can test both digits of a byte after converting
// them.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly n members of two hexadecimal digits (leading blanks and tabs
// skipped); anything else is no bit string of that length.
bool readBits(const std::string& text, unsigned char* bytes, short n) {
    // at is the next unread character. For "0a, ff" and n = 2 it goes 2, 3 past the comma, 4 past
    // the blank and 6, the size: accepted. Bytes are stored as they are read, so a refusal may
    // leave the first ones overwritten.
    size_t at = 0;
    for (short i = 0; i < n; ++i) {
        if (i) {
            if (at >= text.size() || text[at] != ',') return false;
            ++at;
        }
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        // Tested before the two digits are read: a text that ends after one digit is refused, not
        // read past its end.
        if (at + 2 > text.size()) return false;
        const int hi = hexDigit(text[at]), lo = hexDigit(text[at + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
        at += 2;
    }
    // Anything after the last byte, even a blank, makes the string a refused one.
    return at == text.size();
}

// The value of a key of a section read whole (null when missing or empty,
// as the profile readers count it).
const std::string* find(const Keys& keys, const char* key) {
    // The first key of the name decides, even when it is empty and a later one is not. The pointer
    // leads into keys and holds only while that vector is unchanged.
    for (const auto& kv : keys)
        if (Ansiicmp(kv.first.c_str(), key) == 0) return kv.second.empty() ? nullptr : &kv.second;
    return nullptr;
}

// Decimal as the INI file's number readers take it, cut to 16 bits.
bool readInt(const Keys& keys, const char* key, unsigned short* value) {
    // *value is left alone when the key is missing or empty. The range tests of the callers see
    // the number after the cut: 65537 arrives as 1.
    const std::string* v = find(keys, key);
    if (!v) return false;
    *value = static_cast<unsigned short>(kernel::ProfileDecimal(v->c_str()));
    return true;
}

// A section name the INI file gives back as written.
bool usableSection(const char* section) {
    // A bracket or a line break inside the name would end the section's header line early.
    return section && *section && !std::strpbrk(section, "[]\r\n");
}

} // namespace

// ---------------------------------------------------------------------------
// The last search

void NBAccessMgr::SetLastSearch() {
    // The key phrase lives in the database beside the LastSearch structure, so it is copied
    // separately; both must be filled for ApplyLastSearch, which reads both.
    if (!db_) return;
    NBDatabase::LastSearch& last = db_->GetLastSearch();
    last.entryType = entryTypeMask;
    last.expenseType = expenseTypeMask;
    last.callStatus = callStatusMask;
    last.highPriority = highPriority;
    last.lowPriority = lowPriority;
    db_->GetKeyPhrase() = keyPhrase_;
    last.cat = cat_;
    last.who = who_;
    last.messagesExcluded = messagesExcluded;
    last.have = 1;
}

short NBAccessMgr::HaveLastSearch() const { return db_ ? db_->GetLastSearch().have : 0; }

// Only the flag falls; the stored settings stay, but ApplyLastSearch no longer takes them.
void NBAccessMgr::ClearHaveLastSearch() {
    if (db_) db_->GetLastSearch().have = 0;
}

// Takes over the parts chosen by lastSearchParts: first the plain masks and priorities, then
// categories, who and keyword, each followed by its BuildAccess. With nothing stored it returns 0
// before the feedback is started. The code returned is that of keyPhrase_.Start.
CVError NBAccessMgr::ApplyLastSearch(CVTaskFeedbackProtocol& feedback) {
    if (!db_ || !db_->GetLastSearch().have) return 0;
    const NBDatabase::LastSearch& last = db_->GetLastSearch();
    feedback.Start();
    feedback.Cycle(1, 1);
    const int16_t parts = lastSearchParts;
    // The last search keeps these masks in 16 bits, the manager in 8; ReadFromIni lets no value
    // above 255 into them.
    if (parts & kPartEntryType) entryTypeMask = static_cast<uint8_t>(last.entryType);
    if (parts & kPartCallStatus) callStatusMask = static_cast<uint8_t>(last.callStatus);
    if (parts & kPartExpenseType) expenseTypeMask = last.expenseType;
    if (parts & kPartPriority) {
        highPriority = last.highPriority;
        lowPriority = last.lowPriority;
    }
    if (parts & kPartCat) {
        cat_ = last.cat;
        BuildAccess(cat_.kind, 0, nullptr, feedback);
    }
    if (parts & kPartWho) {
        who_ = last.who;
        BuildAccess(who_.kind, 0, nullptr, feedback);
    }
    // Asked before the assignment below replaces keyPhrase_: a new record is allocated only when
    // this manager had none.
    bool hadRecord = keyPhrase_.ResultRecord() > 0, keyword = false;
    if (parts & kPartKeyword) {
        keyPhrase_ = db_->GetKeyPhrase();
        // An empty phrase counts as no keyword, and the access is then built from the result set
        // as it stands.
        keyword = db_->GetKeyPhrase().Text()[0] != 0;
    }
    CVError rc = keyPhrase_.Start();
    if (rc == cverr::kNoMemory) {
        char text[kMaxAlertText];
        CVDBString(cvdbstr::kSearchNoMemory, text, sizeof text);
        CVErrorMgr local;
        CVErrorMgr* errors = db_->GetErrorMgr() ? db_->GetErrorMgr() : &local;
        errors->AlertUser(&CVDBErrorInfo(), text, nullptr, kernel::kMbIconStop);
    }
    if (!rc) {
        if (!keyword) {
            BuildAccess(kBuildKeyword, 1, keyPhrase_.ResultSet(), feedback);
        } else if (hadRecord || keyPhrase_.AllocKeyPhraseRecord() == 0) {
            // Parse gives 0 when it refuses, Search and WriteEntrySet give 0 when they succeed.
            // The chain stops at the first failure, so a result is written only after a complete
            // search; the unlock below runs in either case, before the record is freed or used.
            const bool failed =
                !keyPhrase_.Parse(0) || keyPhrase_.Search(&feedback) || keyPhrase_.WriteEntrySet(nullptr, eLockNone);
            keyPhrase_.UnlockEntrySet(nullptr, eLockNone);
            if (failed)
                keyPhrase_.FreeKeyPhraseRecord();
            else
                BuildAccess(kBuildKeyword, 1, keyPhrase_.ResultSet(), feedback);
        }
        keyPhrase_.Stop();
        // Taken over whatever lastSearchParts says, but only once Start has succeeded.
        messagesExcluded = last.messagesExcluded;
    }
    feedback.Finish();
    return rc;
}

// ---------------------------------------------------------------------------
// Saved searches

CVError NBAccessMgr::WriteToIni(const char* section) {
    if (!db_ || !db_->GetListener()) return cverr::kWrongState;
    if (!usableSection(section)) return cverr::kIllegalArgument;
    NBSystemInitFile ini(*db_->GetListener());
    if (CVError rc = ini.CreateSection(section)) return rc;
    // The keys are gathered first and written in one call. A setting at its idle value gets no
    // key, and ReadFromIni then keeps what its manager holds for it.
    Keys keys;
    keys.emplace_back("DBID", std::to_string(db_->DatabaseId()));
    // The kind itself is not stored: ReadFromIni sets 3 for a who selection and 1 for a category
    // selection.
    if (who_.kind != 4) {
        keys.emplace_back("WhoType", std::to_string(who_.firstMode));
        keys.emplace_back("Who", bits(who_.first, kWhoBytes));
    }
    if (cat_.kind != 2) {
        keys.emplace_back("CatType", std::to_string(cat_.firstMode));
        keys.emplace_back("Category", bits(cat_.first, kCatBytes));
    }
    if (keyPhrase_.ResultRecord() > 0) {
        keys.emplace_back("Keyword", keyPhrase_.Text());
        keys.emplace_back("KeywordIsWholeWordSearch", keyPhrase_.DefaultMatchMode() == 0 ? "TRUE" : "FALSE");
    }
    if (lowPriority != -1 || highPriority != -1) {
        keys.emplace_back("LowPri", std::to_string(lowPriority));
        keys.emplace_back("HighPri", std::to_string(highPriority));
    }
    if (entryTypeMask != 255) keys.emplace_back("Type", std::to_string(entryTypeMask));
    // Written unsigned because the reader takes 16 bits: a mask of -2 is stored as 65534 and
    // becomes -2 again when ReadFromIni casts it.
    if (expenseTypeMask != -1) keys.emplace_back("ExpenseType", std::to_string(uint16_t(expenseTypeMask)));
    if (callStatusMask != 255) keys.emplace_back("CallStatus", std::to_string(callStatusMask));
    CVError rc = ini.WriteSection(keys);
    // A failed write takes the section away, so that no partial search stays behind; the write's
    // code is the one returned.
    if (rc) ini.DeleteSection();
    return rc;
}

// Puts the saved search into the database's last search and applies it from there, at once or,
// with defer, when the caller does. A malformed part is passed over and the others still count, so
// 0 does not mean that anything was taken.
CVError NBAccessMgr::ReadFromIni(const char* section, int defer, int* pending, CVTaskFeedbackProtocol& feedback) {
    if (!db_ || !db_->GetListener()) return cverr::kWrongState;
    if (!usableSection(section)) return cverr::kIllegalArgument;
    NBSystemInitFile ini(*db_->GetListener());
    if (CVError rc = ini.CreateSection(section)) return rc;
    // One read of the file: another workstation's replacement of the
    // section is seen whole or not at all.
    Keys keys;
    ini.ReadSection(&keys);
    // A section of another database is left unused with code 0, before the last search is touched;
    // one without a DBID is accepted.
    if (const std::string* id = find(keys, "DBID"))
        if (static_cast<uint32_t>(kernel::ProfileDecimal(id->c_str())) != db_->DatabaseId()) return 0;

    // The manager's present settings fill the last search first, so a key the section lacks
    // changes nothing when it is applied. The flag stays down until some key has been accepted.
    SetLastSearch();
    NBDatabase::LastSearch& last = db_->GetLastSearch();
    last.have = 0;
    bool taken = false;
    unsigned short type = 0;

    // Serves both selections in turn, so kWhoBytes must not exceed kCatBytes.
    unsigned char selection[kCatBytes];
    const std::string* who = find(keys, "Who");
    if (readInt(keys, "WhoType", &type) && type <= 2 && who && readBits(*who, selection, kWhoBytes)) {
        unsigned char existing[kCatBytes] = {};
        existingItems(existing, wct::kWho);
        last.who.kind = 3;
        last.who.firstMode = static_cast<uint8_t>(type);
        // Bits that existingItems does not report are dropped: a saved 0d against an existing 05
        // leaves 05.
        for (short i = 0; i < kWhoBytes; ++i) last.who.first[i] = selection[i] & existing[i];
        taken = true;
    }
    const std::string* cat = find(keys, "Category");
    if (readInt(keys, "CatType", &type) && type <= 2 && cat && readBits(*cat, selection, kCatBytes)) {
        unsigned char existing[kCatBytes] = {};
        existingItems(existing, wct::kCat);
        last.cat.kind = 1;
        last.cat.firstMode = static_cast<uint8_t>(type);
        for (short i = 0; i < kCatBytes; ++i) last.cat.first[i] = selection[i] & existing[i];
        taken = true;
    }
    if (const std::string* phrase = find(keys, "Keyword")) {
        const std::string* whole = find(keys, "KeywordIsWholeWordSearch");
        const bool wholeWord = whole && (Ansiicmp(whole->c_str(), "TRUE") == 0 || Ansiicmp(whole->c_str(), "T") == 0 ||
                                         Ansiicmp(whole->c_str(), "ON") == 0);
        const eKpMatchMode mode = static_cast<eKpMatchMode>(wholeWord ? 0 : 1);
        // Both phrases get the mode: keyPhrase_ does the trial parse, the database's phrase keeps
        // the text for ApplyLastSearch.
        keyPhrase_.SetDefaultMatchMode(mode);
        db_->GetKeyPhrase().SetDefaultMatchMode(mode);
        // Parse refuses a phrase longer than the phrase text may be.
        const bool started = !keyPhrase_.HasExpression() && keyPhrase_.Start() == 0;
        // A trial only: the text is stored when the phrase parses. An expression opened just for
        // this is closed again, one already open is left open.
        const bool parses = keyPhrase_.HasExpression() && keyPhrase_.Parse(phrase->c_str(), 1) == 1;
        if (started) keyPhrase_.Stop();
        if (parses) {
            db_->GetKeyPhrase().SetText(phrase->c_str());
            taken = true;
        }
    }
    unsigned short low = 0, high = 0;
    if (readInt(keys, "LowPri", &low) && readInt(keys, "HighPri", &high) && (low <= 100 || low == 255) &&
        (high <= 100 || low == 255)) {
        last.lowPriority = static_cast<int16_t>(low);
        last.highPriority = static_cast<int16_t>(high);
        taken = true;
    }
    // The masks of 8 bits take no value past them.
    if (readInt(keys, "Type", &type) && type <= 255) {
        last.entryType = static_cast<int16_t>(type);
        taken = true;
    }
    if (readInt(keys, "ExpenseType", &type)) {
        last.expenseType = static_cast<int16_t>(type);
        taken = true;
    }
    if (readInt(keys, "CallStatus", &type) && type <= 255) {
        last.callStatus = static_cast<int16_t>(type);
        taken = true;
    }

    if (pending) *pending = 0;
    if (taken) {
        // ApplyLastSearch does nothing without the flag, so it is raised first. Applied at once,
        // it is lowered again; deferred, it stays up and *pending tells the caller to apply it.
        last.have = 1;
        if (defer) {
            if (pending) *pending = 1;
        } else {
            ApplyLastSearch(feedback);
            last.have = 0;
        }
    }
    return 0;
}

// Needs no manager, only the database's listener to find the file. When GotoSection fails its code
// is returned and nothing is deleted.
CVError NBAccessMgr::DeleteFromIni(const char* section, NBDatabase* db) {
    if (!db || !db->GetListener()) return cverr::kWrongState;
    if (!usableSection(section)) return cverr::kIllegalArgument;
    NBSystemInitFile ini(*db->GetListener());
    if (CVError rc = ini.GotoSection(section)) return rc;
    return ini.DeleteSection();
}

// Copies the settings and then the contents of the keyword result, read from this manager's record
// and written to the target's.
CVError NBAccessMgr::CopyInto(NBAccessMgr* target) {
    if (!target) return cverr::kIllegalArgument;
    target->highPriority = highPriority;
    target->lowPriority = lowPriority;
    target->cat_ = cat_;
    target->who_ = who_;
    target->messagesExcluded = messagesExcluded;
    target->entryTypeMask = entryTypeMask;
    target->callStatusMask = callStatusMask;
    target->expenseTypeMask = expenseTypeMask;
    target->keyPhrase_ = keyPhrase_;
    // Without a result here, one the target still had would no longer match its settings, so its
    // record is freed.
    if (keyPhrase_.ResultRecord() <= 0) {
        target->keyPhrase_.FreeKeyPhraseRecord();
        return 0;
    }
    if (!db_) return -1;
    // Both sets are made before any lock is taken, so running out of memory returns with none
    // held.
    std::unique_ptr<NBEntrySet> into(new (std::nothrow) NBEntrySet(&db_->GetBitStrRecMgr()));
    std::unique_ptr<NBEntrySet> from(new (std::nothrow) NBEntrySet(&db_->GetBitStrRecMgr()));
    if (!into || !into->Constructed() || !from || !from->Constructed()) return -1;
    NBKeyPhrase& theirs = target->keyPhrase_;
    CVError rc = theirs.ResultRecord() > 0 ? 0 : theirs.AllocKeyPhraseRecord();
    // The target's record is read under the update lock its write needs; this manager's is locked
    // shared only while it is read.
    if (!rc) rc = theirs.ReadEntrySet(into.get(), eLockUpdate);
    if (!rc) {
        rc = keyPhrase_.ReadEntrySet(from.get(), eLockShared);
        if (!rc) keyPhrase_.UnlockEntrySet(from.get(), eLockShared);
    }
    if (!rc) {
        *into = *from;
        rc = theirs.WriteEntrySet(into.get(), eLockUpdate);
    }
    theirs.UnlockEntrySet(into.get(), eLockNone);
    // After a failure the target keeps no result rather than one that does not belong to the
    // copied phrase.
    if (rc) theirs.FreeKeyPhraseRecord();
    return rc;
}
