/*
 * Narrows the access manager's set of entries to those that match a query-by-example template. The
 * steps by entry type, index range and keyword cut the set down with AND, and the field-by-field
 * check then reads each entry still in it and decides. The base class runs these steps in a fixed
 * order and stops at the first nonzero code; the address searcher derives the indexes, key ranges
 * and text fields from the template. The steps share the access set itself, the progress counts
 * and two flags that let the type step be put off until the index step has run.
 */
#include "db/views/qbesearch.h"

#include <cstring>
#include <new>

#include "db/database/db.h"
#include "db/database/listener.h"
#include "db/entries/entry.h"
#include "db/entries/entrybase.h"
#include "db/entries/entrysets.h"
#include "db/entries/phone.h"
#include "db/storage/indexes.h"
#include "db/views/access.h"
#include "db/views/kpsearch.h"
#include "os/cvfeedback.h"
#include "platform/kernel/kcodepage.h"

namespace {

// A field of N bytes as a text: up to its NUL, at most N characters.
template <size_t N>
std::string fieldText(const char (&field)[N]) {
    // The bound comes first because a text may fill its whole field and leave no room for a NUL.
    size_t n = 0;
    while (n < N && field[n]) ++n;
    return std::string(field, n);
}

// The empty marker asks for an empty field.
bool isMarker(const std::string& t) { return t == "\"\""; }
bool isWildcard(unsigned char c) { return c == '*' || c == '?'; }

// A letter beyond ASCII that has another case: the word lists and the index
// keys fold only A-Z, the field check folds it too, so neither a word nor a
// key byte can stand for it.
bool foldsBeyondAscii(unsigned char c) {
    // Both directions are tested because the character may be given in either case: a small é
    // changes when raised, a capital É when lowered.
    return c >= 0x80 && (kernel::AnsiUpperChar(c) != c || kernel::AnsiLowerChar(c) != c);
}

// A field that places a condition: not empty, not the empty marker.
bool givesCondition(const std::string& t) { return !t.empty() && !isMarker(t); }

// The lowest and highest key bytes of a name field: its first `count`
// characters, up to its NUL; "*" (and a letter only the code page folds)
// ends the copy, "?" gives 0 and 0xFF, the rest stays 0 and 0xFF.
void copyRange(const char* field, size_t width, int count, unsigned char* lowest, unsigned char* highest) {
    // Stopping early leaves the remaining bytes at 0 and 0xFF, so a text also covers longer names
    // that begin with it. With a count of at least 3, "S?i*" gives the lowest bytes S, 0, i, 0...
    // and the highest S, 0xFF, i, 0xFF...
    for (int i = 0; i < count && size_t(i) < width; ++i) {
        const auto c = static_cast<unsigned char>(field[i]);
        if (c == 0 || c == '*' || foldsBeyondAscii(c)) return;
        if (c == '?') {
            lowest[i] = 0;
            highest[i] = 0xFF;
        } else {
            lowest[i] = highest[i] = c;
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------
// CVQBESearcher

CVQBESearcher::CVQBESearcher(NBDatabase* db, NBAccessMgr* access, CVTaskFeedbackProtocol* feedback)
    : feedback_(feedback), db_(db), access_(access) {}

CVQBESearcher::~CVQBESearcher() = default;

// Changes ASCII letters only, so the filler bytes 0 and 0xFF of a key pass through untouched. A
// null text is accepted, and the result is 0 in every case.
short CVQBESearcher::convertStringToUpperCase(char* text, short count) {
    for (short i = 0; text && i < count; ++i)
        if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
    return 0;
}

// Derived from the size of the set instead of being added up, because one Combine can drop many
// entries at once.
void CVQBESearcher::recount() { removed_ = total_ - access_->NumInAccess(); }

// A nonzero code from the feedback object travels up like an error and ends the search; without a
// feedback object the search just goes on.
CVError CVQBESearcher::progress() {
    recount();
    return feedback_ ? feedback_->Cycle(removed_, total_) : 0;
}

CVError CVQBESearcher::RunQBESearch() {
    // The later steps use the template without testing it again, so this check has to stay ahead
    // of them.
    if (!db_ || !access_ || !access_->Template()) return cverr::kWrongState;
    total_ = access_->NumInAccess();
    removed_ = 0;
    // Both flags are reset here so that a second run on the same object does not inherit the
    // outcome of the first.
    typesLeft_ = narrowedByIndex_ = false;
    CVError rc = feedback_ ? feedback_->Cycle(removed_, total_) : 0;
    if (!rc) rc = filterByEntryType();
    if (!rc) rc = progress();
    if (!rc) rc = filterByIndex();
    if (!rc) rc = progress();
    // Leaving the keyword step out changes no result, since the field check still tests every
    // entry that is left; it only means that more entries may have to be read.
    if (!rc && total_ - removed_ > kKeywordThreshold) {
        rc = filterByKeyWord();
        if (!rc) rc = progress();
    }
    if (!rc) rc = hook();
    if (!rc) rc = filterByField();
    if (!rc) recount();
    // The field check reports progress only when it removes an entry, so the matches are still
    // uncounted here. At most two calls cover them: with a total of 10 and 4 removed, the step is
    // 6 / 2 + 1 = 4 and Cycle gets 4, then 8.
    if (!rc && removed_ < total_ && feedback_) {
        const int32_t step = (total_ - removed_) / 2 + 1;
        for (int32_t at = removed_; !rc && at < total_; at += step) rc = feedback_->Cycle(at, total_);
    }
    // Any nonzero code, including one from the feedback object, marks the access set as not built,
    // because it may be only partly narrowed.
    if (rc) access_->accessBuilt = 0;
    return rc;
}

CVError CVQBESearcher::filterByEntryType() {
    // Every type asked for, with an index step to come: the union of the
    // type sets (read whole, a cost that follows the number of entries)
    // keeps every entry, so it is only needed when the index step narrows
    // nothing (the entries an index finds are entries of some type).
    typesLeft_ = access_->entryTypeMask == 0xFF && getNumIndexes() > 0;
    return typesLeft_ ? 0 : typeUnion();
}

// Bit t of the mask selects the set numbered kType + t: a mask of 0x05 reads the sets for t = 0
// and t = 2 and joins them with OR. The access set is touched only after all reads have succeeded,
// so a failed read leaves it unchanged.
CVError CVQBESearcher::typeUnion() {
    std::unique_ptr<NBEntrySet> all(new (std::nothrow) NBEntrySet(&db_->GetBitStrRecMgr()));
    std::unique_ptr<NBEntrySet> one(new (std::nothrow) NBEntrySet(&db_->GetBitStrRecMgr()));
    if (!all || !one || !all->Constructed() || !one->Constructed()) return cverr::kNoMemory;
    CVError rc = all->Clear();
    for (int t = 0; !rc && t < 8; ++t) {
        if (!(access_->entryTypeMask & (1u << t))) continue;
        rc = one->ReadAll(entrysets::kType + t, 0);
        if (!rc) rc = all->Combine(*one, eCombineOr);
    }
    if (!rc) rc = access_->Combine(*all, eCombineAnd);
    return rc;
}

// Returning early is harmless to a postponed type step, because filterByEntryType postpones it
// only when there is at least one index.
CVError CVQBESearcher::filterByIndex() {
    if (getNumIndexes() == 0) return 0;
    std::vector<std::unique_ptr<NBIndexMgrBase>> indexes;
    CVError rc = getIndexMgrPtrs(&indexes);
    for (size_t i = 0; !rc && i < indexes.size(); ++i) rc = executeIndexSearch(*indexes[i]);
    // The postponed union is made up for here when no index narrowed the set; otherwise entries of
    // no type could stay in it.
    if (!rc && typesLeft_ && !narrowedByIndex_) rc = typeUnion();
    typesLeft_ = false;
    return rc;
}

// Collects the entries whose keys lie between the lowest and highest key, both included, and keeps
// only those in the access set. Each index works on what the previous one left.
CVError CVQBESearcher::executeIndexSearch(NBIndexMgrBase& index) {
    std::unique_ptr<NBKey> lowest = index.NewIndexKey(), highest = index.NewIndexKey(), key = index.NewIndexKey();
    std::unique_ptr<NBEntrySet> found(new (std::nothrow) NBEntrySet(&db_->GetBitStrRecMgr()));
    if (!lowest || !highest || !key || !found || !found->Constructed()) return cverr::kNoMemory;
    CVError rc = getMinMaxKeyForIndex(index.IndexNumber(), lowest.get(), highest.get());
    if (!rc) rc = found->Clear();
    if (rc) return rc;
    // Only the range is walked, and only entries of the access set count:
    // locking the index with the access set would first count the visible
    // items of every page of the index, a cost that follows the number of
    // entries and not the range's.
    if ((rc = index.LockAndLoadIndex(eIndexRead)) != 0) return rc;
    int32_t record = -1, count = 0;
    rc = index.FindFirstKeyGTorEQ(*lowest, key.get(), false, &record);
    // The walk relies on ascending key order: the first key above the highest ends it.
    while (!rc && key->Compare(*highest) <= 0) {
        if (record > 0 && access_->IsMember(record)) {
            // Leaves the loop instead of returning, so that the index lock taken above is still
            // released below.
            if ((rc = found->SetMember(record, 1)) != 0) break;
            // Counts hits, not distinct entries, as a record may turn up under several keys; the
            // value is only compared with zero.
            ++count;
        }
        rc = index.NextItem(key.get(), false, &record);
    }
    const CVError released = index.LockIndex(eIndexRead, 0);
    if (rc == cverr::kNotFound || rc == cverr::kDatabaseFull) rc = 0;
    // An error of the walk takes precedence over one from releasing the lock.
    if (!rc) rc = released;
    // A range without a hit does not empty the access set. The set stays as it was and
    // narrowedByIndex_ is not set, which leaves the decision to the later steps.
    if (!rc && count > 0) {
        rc = access_->Combine(*found, eCombineAnd);
        narrowedByIndex_ = true;
    }
    return rc;
}

// Splits the fields into lower-case words that a matching entry must contain. A run that starts
// with a wildcard or a specially folded letter yields no word, so "*son Lee" gives only "lee".
void CVQBESearcher::makeWordsFromArrayOfStrings(const char* const* fields, int count, std::vector<stQBEWord>* words) {
    for (int f = 0; f < count; ++f) {
        const auto* s = reinterpret_cast<const unsigned char*>(fields[f]);
        if (!s) continue;
        size_t i = 0;
        // Passes over the rest of a run: its word characters and wildcards.
        auto skipRun = [&] {
            while (s[i] && (isWildcard(s[i]) || !IsBoundaryChar(s[i]))) ++i;
        };
        while (s[i]) {
            const unsigned char c = s[i];
            if (isWildcard(c) || foldsBeyondAscii(c)) {
                skipRun();
                continue;
            }
            if (IsBoundaryChar(c)) {
                ++i;
                continue;
            }
            stQBEWord w;
            // Stops at a letter that only the code page folds, keeping the part before it. Where ü
            // is such a letter, "Müller" gives "m", searched as the start of a word.
            while (s[i] && !IsBoundaryChar(s[i]) && !foldsBeyondAscii(s[i]) && w.text.size() < kMaxWord) {
                const unsigned char d = s[i++];
                w.text += static_cast<char>(d >= 'A' && d <= 'Z' ? d - 'A' + 'a' : d);
            }
            // The wildcard test is needed separately, since a wildcard may itself count as a
            // boundary character. A word that reaches kMaxWord may have been cut, so it too is
            // searched as a word start.
            const bool whole = (!s[i] || IsBoundaryChar(s[i])) && !isWildcard(s[i]) && w.text.size() < kMaxWord;
            if (!whole) {
                w.mode = eKpWordStart;
                skipRun();
            }
            words->push_back(std::move(w));
        }
    }
}

CVError CVQBESearcher::filterByKeyWord() {
    if (getNumTextIndexingFields() == 0) return 0;
    // A phrase of the search's own: the access manager's phrase may hold the
    // view's keyword expression, which this step must neither refuse nor
    // stop.
    NBKeyPhrase phrase(db_);
    // Search writes into the phrase's result set, which exists only once Start has succeeded.
    CVError rc = phrase.Start();
    if (rc) return rc;
    std::vector<const char*> fields;
    getTextIndexingFieldPtrs(&fields);
    std::vector<stQBEWord> words;
    try {
        makeWordsFromArrayOfStrings(fields.data(), int(fields.size()), &words);
    } catch (const std::bad_alloc&) {
        phrase.Stop();
        return cverr::kNoMemory;
    }
    // The AND of the first eight words keeps every entry the AND of all
    // would keep: the field checks decide the rest.
    if (words.size() > stKeyPhraseProgram::kMaxWords) words.resize(stKeyPhraseProgram::kMaxWords);
    if (!words.empty()) {
        char* texts[stKeyPhraseProgram::kMaxWords] = {};
        char modes[stKeyPhraseProgram::kMaxWords] = {};
        short codes[stKeyPhraseProgram::kMaxCodes] = {};
        short codeCount = 0;
        // Builds postfix code with an AND after each word from the second on, so no more than two
        // operands wait at a time. Three words give 5, 5, 1, 5, 1; eight give 15 codes, within the
        // limit of 16. The texts point into the words vector, which must not change until the
        // search is over.
        for (size_t i = 0; i < words.size(); ++i) {
            texts[i] = words[i].text.data();
            modes[i] = static_cast<char>(words[i].mode);
            codes[codeCount++] = eKpWord;
            if (i > 0) codes[codeCount++] = eKpAnd;
        }
        // A search that fails removes nothing.
        if (phrase.Search(codeCount, codes, texts, modes, short(words.size()), nullptr) == 0)
            rc = access_->Combine(*phrase.ResultSet(), eCombineAnd);
    }
    phrase.Stop();
    return rc;
}

// Reads each remaining entry and removes it unless its own check against the template returns 1.
// This is the exact test that allows the earlier steps to keep too much.
CVError CVQBESearcher::filterByField() {
    const stQBE_Search* request = access_->Template();
    std::vector<int32_t> members;
    try {
        members.reserve(size_t(access_->NumInAccess()));
        // The record numbers are copied first because the loop below removes members, which would
        // otherwise change the set while GetNext is walking it.
        for (int32_t r = access_->GetNext(1); r != -1; r = access_->GetNext(0)) members.push_back(r);
    } catch (const std::bad_alloc&) {
        return cverr::kNoMemory;
    }
    const eEntryReadFlags parts = fieldCheckParts();
    NBEntry entry(db_, parts, 0);
    if (entry.Status()) return cverr::kNoMemory;
    for (size_t i = 0; i < members.size(); ++i) {
        CVError rc = entry.Read(members[i], parts, eEntryNoLock, 0, 1);
        bool keep = false;
        if (rc == cverr::kDamaged211) {
            // With the code cleared, keep is still false, so the entry is taken out below like one
            // that does not match.
            rc = 0; // deleted meanwhile by another workstation
        } else if (rc) {
            // No entry left unchecked may stay as a match.
            for (size_t j = i; j < members.size(); ++j) access_->RemoveFromAccess(members[j]);
            return rc;
        } else {
            keep = entry.EntryBase() && entry.EntryBase()->QBEFieldByFieldCheck(request) == 1;
        }
        if (keep) continue;
        if ((rc = access_->RemoveFromAccess(members[i])) != 0) {
            // Entry i has been dealt with, so the clean-up starts at the next one. Matches
            // confirmed before the stop remain in the set.
            for (size_t j = i + 1; j < members.size(); ++j) access_->RemoveFromAccess(members[j]);
            return rc;
        }
        if ((rc = progress()) != 0) {
            for (size_t j = i + 1; j < members.size(); ++j) access_->RemoveFromAccess(members[j]);
            return rc;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// CVQBEAddressSearcher

CVQBEAddressSearcher::CVQBEAddressSearcher(NBDatabase* db, NBAccessMgr* access, CVTaskFeedbackProtocol* feedback)
    : CVQBESearcher(db, access, feedback) {}

const stQBE_Search& CVQBEAddressSearcher::request() const { return *access_->Template(); }

// Gives the number of fixed characters at the front: 3 for "Smi*th", 0 for "*son" and for a null
// text.
short CVQBEAddressSearcher::strlenBeforeWildCard(const char* text) {
    short n = 0;
    while (text && text[n] && !isWildcard(static_cast<unsigned char>(text[n]))) ++n;
    return n;
}

short CVQBEAddressSearcher::isLastNameFieldFilled() const {
    const std::string t = fieldText(request().lastName);
    // A leading wildcard fixes no first key byte, so the range would cover the whole index; such a
    // text is left to the field check.
    return givesCondition(t) && !isWildcard(static_cast<unsigned char>(t[0])) ? 1 : 0;
}

short CVQBEAddressSearcher::isCompanyFieldFilled() const {
    const std::string t = fieldText(request().company);
    return givesCondition(t) && !isWildcard(static_cast<unsigned char>(t[0])) ? 1 : 0;
}

short CVQBEAddressSearcher::isZipCodeFieldFilled() const {
    // One end of the zip range is enough to count as a condition.
    return givesCondition(fieldText(request().zipFrom)) || givesCondition(fieldText(request().zipTo)) ? 1 : 0;
}

short CVQBEAddressSearcher::isFollowUpDateFieldFilled() const {
    const un_date_time wanted(request().followUp);
    // The field check's rule for a given date; year 111 asks for none.
    return (wanted.value >> 16) > 15 && wanted.Year() != 111 ? 1 : 0;
}

// Returns 1 only if the phone text parses to a number made up entirely of digits, as the index
// range needs. If digits is given, it must have room for kDigits characters and the NUL.
short CVQBEAddressSearcher::isPhoneNumberFieldFilledAndParsa(char* digits) const {
    const std::string phone = fieldText(request().phone), extension = fieldText(request().extension);
    if (isMarker(phone) || (phone.empty() && extension.empty())) return 0;
    char area[listenerbuf::kAreaCode] = {};
    // The default area code is handed to the parser along with the phone text; without a listener
    // it stays empty.
    if (CVDBListener* l = db_->GetListener()) l->GetDefaultAreaCode(area, sizeof area);
    NBPhoneNumber number;
    number.Reset();
    if (!number.Parse(area, phone.c_str(), -1) || number.IsText()) return 0;
    for (unsigned i = 0; i < NBPhoneNumber::kDigits; ++i)
        if (number.number[i] < '0' || number.number[i] > '9') return 0;
    if (digits) {
        std::memcpy(digits, number.number, NBPhoneNumber::kDigits);
        digits[NBPhoneNumber::kDigits] = '\0';
    }
    return 1;
}

// Chooses the indexes and the order in which they run. It is worked out from the template on each
// call, so the template must stay unchanged between counting the indexes and creating them.
std::vector<int16_t> CVQBEAddressSearcher::indexNumbers() const {
    std::vector<int16_t> out;
    if (isFollowUpDateFieldFilled()) out.push_back(NBPeopleFollowUpIndex::kNumber);
    if (isPhoneNumberFieldFilledAndParsa()) out.push_back(NBPhoneNumberIndex::kNumber);
    const bool last = isLastNameFieldFilled(), company = isCompanyFieldFilled();
    if (last && company) {
        const stQBE_Search& q = request();
        const short lastPrefix = strlenBeforeWildCard(q.lastName), companyPrefix = strlenBeforeWildCard(q.company);
        const short lastLength = short(fieldText(q.lastName).size());
        const short companyLength = short(fieldText(q.company).size());
        // A text under 5 characters without wildcards goes first, the last name being tested
        // before the company; otherwise the longer fixed prefix wins, and a tie goes to the
        // company. "Smith" with "Acme" starts with the company, since 5 is not below 5 but 4 is.
        bool lastFirst;
        if (lastLength < 5 && lastPrefix == lastLength)
            lastFirst = true;
        else if (companyLength < 5 && companyPrefix == companyLength)
            lastFirst = false;
        else
            lastFirst = lastPrefix > companyPrefix;
        out.push_back(lastFirst ? NBPeopleLastNameIndex::kNumber : NBPeopleCompanyIndex::kNumber);
        out.push_back(lastFirst ? NBPeopleCompanyIndex::kNumber : NBPeopleLastNameIndex::kNumber);
    } else if (last) {
        out.push_back(NBPeopleLastNameIndex::kNumber);
    } else if (company) {
        out.push_back(NBPeopleCompanyIndex::kNumber);
    }
    return out;
}

int CVQBEAddressSearcher::getNumIndexes() { return int(indexNumbers().size()); }

// If an index cannot be made, those created earlier stay in the vector, which owns them and frees
// them.
CVError CVQBEAddressSearcher::getIndexMgrPtrs(std::vector<std::unique_ptr<NBIndexMgrBase>>* indexes) {
    for (int16_t n : indexNumbers()) {
        std::unique_ptr<NBIndexMgrBase> index = NBMakeIndex(*db_, n);
        if (!index) return cverr::kNoMemory;
        indexes->push_back(std::move(index));
    }
    return 0;
}

// Fills both ends of the inclusive range for one index. The casts require that the keys were made
// by the index with the same number, as executeIndexSearch does.
CVError CVQBEAddressSearcher::getMinMaxKeyForIndex(int16_t number, NBKey* lowest, NBKey* highest) {
    const stQBE_Search& q = request();
    switch (number) {
    case NBPeopleFollowUpIndex::kNumber: {
        auto* low = static_cast<NBPeopleFollowUpKey*>(lowest);
        const un_date_time date(q.followUp);
        // The empty name forms the low end, so the range begins before the first named entry of
        // that date.
        low->BuildFromName("", 0, date);
        // Every name, tie-breaker and time of the day.
        highest->BuildMaxForDate(date);
        return 0;
    }
    case NBPhoneNumberIndex::kNumber: {
        // The digits the field check compares; every extension (the field
        // check may take the extension from another of the person's numbers).
        char digits[NBPhoneNumber::kDigits + 1] = {};
        if (!isPhoneNumberFieldFilledAndParsa(digits)) return cverr::kIllegalArgument;
        auto* low = static_cast<NBPhoneNumberKey*>(lowest);
        auto* high = static_cast<NBPhoneNumberKey*>(highest);
        low->BuildFromPhone(digits, "0000");
        // The tie-breakers span their full range, so entries that share the same number are all
        // found.
        low->SetIndexTieBreaker(0);
        high->BuildFromPhone(digits, "9999");
        high->SetIndexTieBreaker(0xFFFFFFFFu);
        return 0;
    }
    case NBPeopleLastNameIndex::kNumber:
    case NBPeopleCompanyIndex::kNumber: {
        unsigned char low[NBPeopleAlphaKey::kKeyLength], high[NBPeopleAlphaKey::kKeyLength];
        // The bytes start wide open and copyRange closes only those the text fixes. Bytes behind
        // the name part stay at 0 and 0xFF, so they exclude nothing.
        std::memset(low, 0, sizeof low);
        std::memset(high, 0xFF, sizeof high);
        if (number == NBPeopleLastNameIndex::kNumber)
            copyRange(q.lastName, sizeof q.lastName, NBPeopleAlphaKey::kNameBytes, low, high);
        else
            copyRange(q.company, sizeof q.company, NBPeopleAlphaKey::kNameBytes, low, high);
        // The upper-casing must come before BuildFromBytes, which receives the finished bytes.
        convertStringToUpperCase(reinterpret_cast<char*>(low), NBPeopleAlphaKey::kNameBytes);
        convertStringToUpperCase(reinterpret_cast<char*>(high), NBPeopleAlphaKey::kNameBytes);
        lowest->BuildFromBytes(low, int(sizeof low));
        highest->BuildFromBytes(high, int(sizeof high));
        return 0;
    }
    default:
        return cverr::kIllegalArgument;
    }
}

CVError CVQBEAddressSearcher::filterByEntryType() {
    // The bit is set before the base step runs, because that step reads the mask both to decide on
    // postponing and to build the union.
    access_->entryTypeMask = static_cast<uint8_t>(access_->entryTypeMask | (1u << eEntryPeople));
    CVError rc = CVQBESearcher::filterByEntryType();
    // A condition on the user field value narrows the set further to the members of the
    // kLabelledField set, even when the type union has been postponed.
    if (rc || !givesCondition(fieldText(request().userFieldValue))) return rc;
    std::unique_ptr<NBEntrySet> listed(new (std::nothrow) NBEntrySet(&db_->GetBitStrRecMgr()));
    if (!listed || !listed->Constructed()) return cverr::kNoMemory;
    if ((rc = listed->ReadAll(entrysets::kLabelledField, 0)) != 0) return rc;
    return access_->Combine(*listed, eCombineAnd);
}

// The pointers lead straight into the template, so they are valid only as long as it is. The
// initial, zip, phone, extension and user field texts are not offered; conditions on them play no
// part in the keyword step.
void CVQBEAddressSearcher::getTextIndexingFieldPtrs(std::vector<const char*>* fields) {
    const stQBE_Search& q = request();
    auto add = [&](const char* field, size_t width) {
        // Only NUL-ended fields are read as texts.
        if (std::memchr(field, 0, width) == nullptr) return;
        if (givesCondition(std::string(field))) fields->push_back(field);
    };
    add(q.lastName, sizeof q.lastName);
    add(q.firstName, sizeof q.firstName);
    add(q.nickname, sizeof q.nickname);
    add(q.salutation, sizeof q.salutation);
    add(q.title, sizeof q.title);
    add(q.company, sizeof q.company);
    add(q.address1, sizeof q.address1);
    add(q.address2, sizeof q.address2);
    add(q.address3, sizeof q.address3);
    add(q.city, sizeof q.city);
    add(q.state, sizeof q.state);
    add(q.country, sizeof q.country);
    for (const auto& custom : q.custom) add(custom, sizeof custom);
    // The long text comes last, so its words fill only the places the shorter fields leave free.
    add(q.text, sizeof q.text);
}

int CVQBEAddressSearcher::getNumTextIndexingFields() {
    std::vector<const char*> fields;
    getTextIndexingFieldPtrs(&fields);
    return int(fields.size());
}

// The full text of an entry is read only if the template has something in its text field; the
// empty marker counts as well, because only the first byte is tested.
eEntryReadFlags CVQBEAddressSearcher::fieldCheckParts() const {
    const stQBE_Search* request = access_->Template();
    const bool text = request && request->text[0] != 0;
    return eEntryReadFlags(entryread::kFixed | entryread::kDisplay | (text ? entryread::kFullText : 0));
}
