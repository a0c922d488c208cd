// The word lists of an entry: what it held when stored (old) and what it
// holds now (new), each written to the entry's word-list file for the word
// indexer, which later removes the old words from the word index, adds the
// new ones and frees both lists.
#include <cstring>
#include <memory>
#include <new>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/entries/entry.h"
#include "db/entries/entrywords.h"

namespace {

constexpr const char* kSource = "entry";

// The image's text parked in a spill record while its buffer serves for
// something else; Restore puts it back (-1 when it does not come back whole,
// reported to the user).
class ParkedText {
public:
    ParkedText(NBDatabase& db, stEntryFullTextInfo* text) : db_(db), text_(text), spill_(&db.GetRecordMgr()) {}
    CVError Park() { return spill_.Write(text_, 0, sizeof *text_); }
    CVError Restore() {
        CVError rc = spill_.Read(text_, 0, sizeof *text_);
        if (rc) CVDBReport(db_.GetErrorMgr(), cverr::kDamaged208, kSource, __LINE__, "Indexing the entry's words");
        spill_.Free();
        return rc;
    }

private:
    NBDatabase& db_;
    stEntryFullTextInfo* text_;
    NBWordSpill spill_;
};

} // namespace

stEntryWordSource NBEntry::wordSource(eWordListType type, const char* text) const {
    const NBEntryInfo* fields = type == eNewWordList ? info_.get() : prev_.get();
    stEntryWordSource source;
    source.fixed = fields && fields->Fixed() ? fields->Fixed() : Fixed();
    source.display = fields ? fields->Display() : nullptr;
    source.text = text;
    return source;
}

CVError NBEntry::wordsOf(const stEntryWordSource& source, char* buffer, unsigned* length) {
    const unsigned gathered = GatherWords(buffer, source);
    *length = gathered;
    if (gathered <= 1) return 0;
    return sortWords(buffer, gathered, length, &db_->GetRecordMgr(), db_->GetErrorMgr());
}

CVError NBEntry::wordListInto(eWordListType type, char* buffer, unsigned* length) {
    if (status_) return status_;
    if (!Fixed()) return cverr::kWrongState;
    if (type == eNewWordList)
        return wordsOf(wordSource(eNewWordList, info_->FullText() ? storedText() : nullptr), buffer, length);
    std::unique_ptr<NBEntryInfo> stored(new (std::nothrow) NBEntryInfo(*db_, entryread::kFullText));
    if (!stored || stored->Status()) return cverr::kNoMemory;
    CVError rc = db_->GetEntryRecMgr().ReadRec(recNum_, *stored, entryread::kFullText, eEntryNoLock);
    if (rc) return rc;
    stored->FullText()->text[sizeof stored->FullText()->text - 1] = 0;
    return wordsOf(wordSource(eOldWordList, stored->FullText()->text), buffer, length);
}

CVError NBEntry::generateWordList(eWordListType type) {
    if (status_) return status_;
    const stEntryWordSource source = wordSource(type, info_->FullText() ? storedText() : nullptr);
    if (!Fixed()) return cverr::kWrongState;

    NBWordBlock work(entrywords::kBufferBytes);
    char* buffer = work.as<char>();
    std::unique_ptr<ParkedText> parked;
    if (!buffer) {
        // The image's text buffer serves instead; its text is parked and the
        // words are gathered from it where it lies.
        stEntryFullTextInfo* text = info_->FullText();
        if (!text) return cverr::kNoMemory;
        parked.reset(new (std::nothrow) ParkedText(*db_, text));
        if (!parked) return cverr::kNoMemory;
        if (CVError rc = parked->Park()) return rc;
        buffer = reinterpret_cast<char*>(text);
    }
    unsigned length = 0;
    CVError rc = wordsOf(source, buffer, &length);
    if (!rc) rc = writeWords(buffer, type, length);
    if (parked) {
        CVError back = parked->Restore();
        if (!rc) rc = back;
    }
    return rc;
}

CVError NBEntry::generateOldWordList() {
    NBWordBlock block(entrywords::kBufferBytes);
    char* work = block.as<char>();
    if (!work) return cverr::kNoMemory;
    unsigned length = 0;
    CVError rc = makeOldWordList(work, &length);
    return rc ? rc : writeWords(work, eOldWordList, length);
}

CVError NBEntry::makeOldWordList(char* work, unsigned* length) {
    if (status_) return status_;
    if (!Fixed() || !work || !length) return cverr::kWrongState;
    NBEntryRecMgr& store = db_->GetEntryRecMgr();
    // The stored text goes into a text part of its own; when none can be had
    // it goes into the image's, whose text is parked meanwhile.
    std::unique_ptr<NBEntryInfo> stored(new (std::nothrow) NBEntryInfo(*db_, entryread::kFullText));
    if (stored && !stored->Status()) {
        CVError rc = store.ReadRec(recNum_, *stored, entryread::kFullText, eEntryNoLock);
        if (rc) return rc;
        stored->FullText()->text[sizeof stored->FullText()->text - 1] = 0;
        return oldWordsFrom(stored->FullText()->text, work, length);
    }
    stEntryFullTextInfo* text = info_->FullText();
    if (!text) return cverr::kNoMemory;
    ParkedText parked(*db_, text);
    CVError rc = parked.Park();
    if (rc) return rc;
    rc = store.ReadRec(recNum_, *info_, entryread::kFullText, eEntryNoLock);
    if (!rc) {
        text->text[sizeof text->text - 1] = 0;
        rc = oldWordsFrom(text->text, work, length);
    }
    CVError back = parked.Restore();
    return rc ? rc : back;
}

CVError NBEntry::oldWordsFrom(const char* storedText, char* work, unsigned* length) {
    *length = 0;
    return wordsOf(wordSource(eOldWordList, storedText), work, length);
}

CVError NBEntry::writeWords(char* buffer, eWordListType type, unsigned length) {
    stEntryFixedInfo* f = Fixed();
    if (!f) return cverr::kWrongState;
    f->flags = uint8_t(f->flags & ~entryflag::kIndexing);
    const eEntryReadFlags part = type == eOldWordList ? entryread::kOldWords : entryread::kNewWords;
    stPartRef& ref = *f->Ref(part);
    NBEntryRecMgr& store = db_->GetEntryRecMgr();
    if (length <= 1) {
        CVError rc = 0;
        if (ref.Stored()) rc = store.FreeWordList(recNum_, ref.position);
        if (!rc) ref.Clear();
        return rc;
    }
    if (length > entrywords::kRoom) return cverr::kBufferTooSmall;
    auto* list = reinterpret_cast<stEntryWordListInfo*>(buffer);
    list->header = f->PartHeader(type == eOldWordList ? ePartOldWords : ePartNewWords);
    ref.dataLength = static_cast<uint16_t>(length + entryform::kHeaderBytes);
    // The image holds only the fixed part and this list for the write.
    std::unique_ptr<stEntryWordListInfo>& slot = type == eOldWordList ? info_->OldWordsSlot() : info_->NewWordsSlot();
    std::unique_ptr<stEntryWordListInfo> own = std::move(slot);
    const eEntryReadFlags flags = info_->ReadFlags();
    slot.reset(list);
    info_->SetReadFlags(eEntryReadFlags(entryread::kFixed | part));
    CVError rc = store.WriteRec(recNum_, *info_, eEntryReadFlags(entryread::kFixed | part), eEntryUpdate);
    slot.release();
    slot = std::move(own);
    info_->SetReadFlags(flags);
    if (rc) CVDBErrorInfo().Set(rc, kSource, __LINE__);
    return rc;
}
