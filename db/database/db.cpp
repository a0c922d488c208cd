#include "db/database/db.h"

#include "db/storage/recmgr.h"

NBDatabase::NBDatabase(CVErrorMgr* errors, CVDBListener* listener)
    : errors_(errors), listener_(listener), recMgr_(std::make_unique<NBRecordMgr>(*this)) {}

NBDatabase::~NBDatabase() {
    if (recMgr_) recMgr_->Close();
}
