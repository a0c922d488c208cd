// The query-by-example search: narrows an access manager's access set to the
// entries that match its request form (stQBE_Search), cheapest step first:
// the requested entry types, the key ranges of the indexes the request can
// use, a keyword search over the request's words (when more than 10 entries
// remain), a hook for subclasses, and last the field-by-field check of each
// remaining entry. Every step only removes entries, and none removes an
// entry the field check would accept: the field check decides.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/entries/entryform.h"
#include "db/views/bmsearch.h"
#include "db/views/qbe.h"
#include "os/cverror.h"

class CVTaskFeedbackProtocol;
class NBAccessMgr;
class NBDatabase;
class NBEntrySet;
class NBIndexMgrBase;
class NBKey;

// One word of a request for the keyword step.
struct stQBEWord {
    std::string text;            // lower-cased, at most kMaxWord characters
    eKpMatchMode mode = eKpWholeWord;
};

class CVQBESearcher {
public:
    // Below this many entries the keyword step is passed over: reading them
    // is then cheaper.
    static constexpr int32_t kKeywordThreshold = 10;
    // A word of a field is cut here and searched as a word start.
    static constexpr unsigned kMaxWord = 69;

    // feedback may be null (no progress reported).
    CVQBESearcher(NBDatabase* db, NBAccessMgr* access, CVTaskFeedbackProtocol* feedback);
    virtual ~CVQBESearcher();
    CVQBESearcher(const CVQBESearcher&) = delete;
    CVQBESearcher& operator=(const CVQBESearcher&) = delete;

    // The five steps over the access manager's access set. A step or a
    // progress report that fails ends the search with its code; the access
    // manager's access-built flag is then cleared and the entries removed so
    // far stay removed (an entry the field step had not yet checked leaves
    // the set too: nothing unchecked is left as a match).
    CVError RunQBESearch();

    // Upper-cases (A-Z) count characters of text in place; 0.
    static short convertStringToUpperCase(char* text, short count);
    // The words of the fields (each NUL-ended): runs of word characters,
    // lower-cased (A-Z). A run ended by a boundary character or the field's
    // end is a whole word; one ended by "*" or "?", by a letter whose case
    // only the code page knows (it cannot be folded as the word lists fold),
    // or cut at kMaxWord characters is a word start, the rest of its run
    // passed over; a run that begins with one of those gives no word.
    static void makeWordsFromArrayOfStrings(const char* const* fields, int count, std::vector<stQBEWord>* words);

    int32_t Total() const { return total_; }
    int32_t Removed() const { return removed_; }

protected:
    // Between the keyword and the field steps: 0.
    virtual CVError hook() { return 0; }
    // Walks one index over the key range the request gives it and narrows
    // the access set to the entries found (none found: nothing removed).
    virtual CVError executeIndexSearch(NBIndexMgrBase& index);
    virtual CVError filterByEntryType();
    virtual CVError filterByIndex();
    virtual CVError filterByKeyWord();
    virtual CVError filterByField();
    // The parts of an entry the field checks of the request read: all that
    // an editor reads unless a searcher knows better.
    virtual eEntryReadFlags fieldCheckParts() const { return entryread::kEdit; }

    // The indexes the request can use, in the order they are walked.
    virtual int getNumIndexes() = 0;
    virtual CVError getIndexMgrPtrs(std::vector<std::unique_ptr<NBIndexMgrBase>>* indexes) = 0;
    // The lowest and highest keys of the request for index `number`.
    virtual CVError getMinMaxKeyForIndex(int16_t number, NBKey* lowest, NBKey* highest) = 0;
    // The request's text fields that give keywords.
    virtual int getNumTextIndexingFields() = 0;
    virtual void getTextIndexingFieldPtrs(std::vector<const char*>* fields) = 0;

    // Progress: the entries removed so far of the total.
    CVError progress();
    // removed = total - the current size of the access set.
    void recount();

    CVTaskFeedbackProtocol* feedback_;
    NBDatabase* db_;
    NBAccessMgr* access_;
    int32_t total_ = 0;
    int32_t removed_ = 0;

private:
    // The union of the type sets the mask asks for, ANDed into the access set.
    CVError typeUnion();
    bool typesLeft_ = false;       // the type step waits for the index step
    bool narrowedByIndex_ = false; // an index step kept only the entries it found
};

// The search over people entries.
class CVQBEAddressSearcher : public CVQBESearcher {
public:
    CVQBEAddressSearcher(NBDatabase* db, NBAccessMgr* access, CVTaskFeedbackProtocol* feedback);

    // 1 when the field is given: not empty, not beginning with "*" or "?",
    // not the empty marker.
    short isLastNameFieldFilled() const;
    short isCompanyFieldFilled() const;
    // Either postal code is neither empty nor the empty marker.
    short isZipCodeFieldFilled() const;
    // A follow-up date is asked for (an entry without one, year 111, uses no
    // index).
    short isFollowUpDateFieldFilled() const;
    // The phone number is not the empty marker, it or the extension is given,
    // and it reads as a number of digits (with the listener's default area
    // code); its ten digits into digits (11 bytes) when given.
    short isPhoneNumberFieldFilledAndParsa(char* digits = nullptr) const;
    // The characters before the first "*" or "?" (all when there is none).
    static short strlenBeforeWildCard(const char* text);

protected:
    // The names, addresses, numbers and custom fields are in the fixed and
    // display parts; the full text only when the request asks for a text.
    eEntryReadFlags fieldCheckParts() const override;
    CVError filterByEntryType() override;
    int getNumIndexes() override;
    CVError getIndexMgrPtrs(std::vector<std::unique_ptr<NBIndexMgrBase>>* indexes) override;
    CVError getMinMaxKeyForIndex(int16_t number, NBKey* lowest, NBKey* highest) override;
    int getNumTextIndexingFields() override;
    void getTextIndexingFieldPtrs(std::vector<const char*>* fields) override;

private:
    const stQBE_Search& request() const;
    // The index numbers to walk, in order.
    std::vector<int16_t> indexNumbers() const;
};
