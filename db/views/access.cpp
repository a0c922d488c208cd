#include "db/views/access.h"

#include <cstring>
#include <new>

#include "db/database/db.h"
#include "db/database/whocat.h"

NBAccessMgr::NBAccessMgr(NBDatabase* db)
    : NBEntrySet(db ? &db->GetBitStrRecMgr() : nullptr), keyPhrase_(db), db_(db) {
    qbe_.reset(new (std::nothrow) stQBE_Search);
    if (!qbe_ || !Constructed()) return; // the status stays -1
    std::memset(qbe_.get(), 0, sizeof(stQBE_Search));
    construction_ = 0;
}

NBAccessMgr::~NBAccessMgr() {
    if (db_) {
        NBBitStrRecMgr& sets = db_->GetBitStrRecMgr();
        if (whoSelectionRec_ != -1) sets.FreeRec(whoSelectionRec_);
        if (catSelectionRec_ != -1) sets.FreeRec(catSelectionRec_);
    }
}

void NBAccessMgr::SetAssigneeTo(const CVWhoCatItem& item) {
    std::memset(&who_, 0, sizeof who_);
    who_.kind = 3;
    who_.firstMode = 0;
    who_.combination = 11;
    const stWhoCatLayout* layout = WhoCatLayout(static_cast<eWhoCatType>(item.Type()));
    // An index past its list (a shared group of 48 or more) sets nothing.
    if (!layout || !layout->IsWho() || item.Index() < 0 || item.Index() >= layout->capacity) return;
    unsigned at = layout->selWhoOffset + static_cast<unsigned>(item.Index()) / 8;
    if (at >= sizeof who_.first) return;
    who_.first[at] |= static_cast<unsigned char>(1u << (item.Index() % 8));
}
