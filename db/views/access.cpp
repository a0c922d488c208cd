#include "db/views/access.h"

#include <cstring>
#include <new>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/database/user.h"
#include "db/database/whocat.h"
#include "db/database/whocatmgr.h"
#include "db/storage/lebytes.h"
#include "db/storage/miscrecs.h"

namespace {

constexpr const char* kSource = "access";
constexpr unsigned kSelection = 128; // st_generic_selected

bool bitOf(const unsigned char* bits, unsigned k) { return (bits[k / 8] >> (k % 8)) & 1; }

} // namespace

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

void NBAccessMgr::report(CVError code, int line) {
    CVDBReport(db_ ? db_->GetErrorMgr() : nullptr, code, kSource, line);
}

CVError NBAccessMgr::whoParts(Part parts[4]) {
    const eWhoCatType bits[4] = {wct::kPWhoNames, wct::kPWhoGroups, wct::kSWhoNames, wct::kSWhoGroups};
    const unsigned char* user = db_->GetUser().HasRecord() ? db_->GetUser().Body() : nullptr;
    for (int i = 0; i < 4; ++i) {
        const stWhoCatLayout* l = WhoCatLayout(bits[i]);
        parts[i].offset = l->genericOffset;
        parts[i].length = l->inUseBytes;
        parts[i].type = bits[i];
        // The member's own lists name their tables in the user record.
        parts[i].table = l->tableRecord ? l->tableRecord
                                        : (user ? static_cast<int32_t>(nble::U32(user + l->tableUserField)) : 0);
    }
    return 0;
}

CVError NBAccessMgr::buildAccess(int32_t table, short op, NBEntrySet* result, NBEntrySet* work,
                                 const unsigned char* selection, short length) {
    bool any = false;
    for (short b = 0; b < length && !any; ++b) any = selection[b] != 0;
    if (!any) return 0;
    // 8 record numbers per selection byte.
    std::unique_ptr<int32_t[]> numbers(new (std::nothrow) int32_t[size_t(length) * 8]());
    if (!numbers) return 0; // no room for the table: the step ends quietly
    CVError rc = cverr::kDamaged208;
    if (table > 0) {
        CVRecNumTableRecord rec(*db_);
        unsigned short got = 0;
        rc = rec.Read(table, numbers.get(), static_cast<unsigned short>(length * 32), eLockNone, &got);
    }
    if (rc) {
        report(rc, __LINE__);
        return rc;
    }
    for (unsigned k = 0; k < unsigned(length) * 8; ++k) {
        if (!bitOf(selection, k)) continue;
        int32_t set = numbers[k];
        // An item whose set was never made names no entries.
        if (set <= 0) {
            work->Clear();
        } else if ((rc = work->ReadAll(set, 0)) != 0) {
            report(rc, __LINE__);
            return rc;
        }
        if ((rc = result->Combine(*work, op)) != 0) {
            report(rc, __LINE__);
            return rc;
        }
    }
    return 0;
}

CVError NBAccessMgr::fold(NBEntrySet* result, NBEntrySet* work, const Part parts[4],
                          const unsigned char* selection, short op) {
    for (int i = 0; i < 4; ++i) {
        CVError rc = buildAccess(parts[i].table, op, result, work, selection + parts[i].offset,
                                 static_cast<short>(parts[i].length));
        if (rc) return rc;
    }
    return 0;
}

CVError NBAccessMgr::buildWhoCatAccess2(NBEntrySet* result, NBEntrySet* work, const unsigned char* first,
                                        short firstMode, short combination, const unsigned char* second,
                                        short secondMode, int keepFirst) {
    Part parts[4];
    whoParts(parts);
    CVError rc = firstMode == 1 ? result->SetAll() : result->Clear();
    if (!rc) rc = fold(result, work, parts, first, firstMode == 1 ? eCombineAnd : eCombineOr);
    if (rc) return rc;
    bool invert = firstMode == 2;
    if (combination == 2 && !keepFirst) invert = !invert;
    if (invert && (rc = result->Invert()) != 0) return rc;
    if (combination == 11) return 0;

    std::unique_ptr<NBEntrySet> stored;
    if (keepFirst) {
        // The first result waits aside while the second is computed.
        stored = std::make_unique<NBEntrySet>(*result);
        if (!stored->Constructed()) return cverr::kNoMemory;
        rc = secondMode == 1 ? result->SetAll() : result->Clear();
        if (rc) return rc;
    } else if (secondMode == 2) {
        secondMode = eCombineAndNot;
    }
    short op = secondMode;
    if (secondMode == 2 && keepFirst) op = eCombineOr;
    if ((rc = fold(result, work, parts, second, op)) != 0) return rc;
    if (keepFirst) {
        if (secondMode == 2 || combination == 2) {
            if ((rc = result->Invert()) != 0) return rc;
            if (combination == 2) combination = 1;
        }
        rc = result->Combine(*stored, combination == 0 ? eCombineOr : eCombineAnd);
    }
    return rc;
}

CVError NBAccessMgr::allOfWho(NBEntrySet* result, NBEntrySet* work, const unsigned char* selection) {
    Part parts[4];
    whoParts(parts);
    CVWhoCatMgr& mgr = db_->GetWhoCatMgr();
    NBEntrySet names(*result);
    CVError rc = names.Constructed() ? names.SetAll() : cverr::kNoMemory;
    // Every selected name, directly or through one of its groups.
    for (int part : {0, 2}) {
        for (unsigned k = 0; !rc && k < unsigned(parts[part].length) * 8; ++k) {
            if (!bitOf(selection + parts[part].offset, k)) continue;
            st_generic_selected groups{};
            rc = mgr.GetNameGroupBits(parts[part].type, static_cast<short>(k), &groups, 0);
            if (rc) break;
            unsigned char one[kSelection] = {};
            std::memcpy(one, &groups, kSelection);
            // Only the name's groups and the name itself take part.
            std::memset(one + parts[0].offset, 0, 30);
            std::memset(one + parts[2].offset, 0, 90);
            one[parts[part].offset + k / 8] |= static_cast<unsigned char>(1u << (k % 8));
            NBEntrySet anyOf(*result);
            rc = anyOf.Constructed() ? buildWhoCatAccess2(&anyOf, work, one, 0, 11, one, 0, 0)
                                     : cverr::kNoMemory;
            if (!rc) rc = names.Combine(anyOf, eCombineAnd);
        }
    }
    if (!rc) {
        // Then every selected group.
        unsigned char groupsOnly[kSelection];
        std::memcpy(groupsOnly, selection, kSelection);
        std::memset(groupsOnly + parts[0].offset, 0, 30);
        std::memset(groupsOnly + parts[2].offset, 0, 90);
        rc = buildWhoCatAccess2(result, work, groupsOnly, 1, 11, groupsOnly, 0, 0);
        if (!rc) rc = result->Combine(names, eCombineAnd);
    }
    if (rc) result->Clear();
    return rc;
}

CVError NBAccessMgr::buildWhoCatAccess1(NBEntrySet* result, NBEntrySet* work,
                                        ST_GENERIC_ACCESS_INFO* f) {
    short c = f->combination, m1 = f->firstMode, m2 = f->secondMode;
    unsigned char* first = f->first;
    unsigned char* second = f->second;
    // Combinations that come to one selection.
    if ((c == 0 && m1 == 0 && m2 == 0) || (c == 1 && m1 == 1 && m2 == 1) ||
        (c == 1 && m1 == 2 && m2 == 2) || (c == 2 && m1 == 2 && m2 == 0)) {
        for (unsigned i = 0; i < kSelection; ++i) first[i] |= second[i];
        c = 11;
    } else if (c == 2) {
        if (m2 == 0) {
            c = 1;
            m2 = 2;
        } else if (m2 == 2) {
            c = 1;
            m2 = 0;
        }
    }
    int keepFirst = (m1 != 0 && c == 0 && m2 != 0) || (m1 == 0 && c == 1 && m2 == 0) ||
                    (m1 == 0 && c == 2 && m2 == 1);
    if (!keepFirst && !(m2 == c || c == 11 || (m1 == 0 && c == 1 && m2 == 2))) {
        std::swap(first, second);
        std::swap(m1, m2);
    }
    if (c == 11 && m1 == 1) return allOfWho(result, work, first);
    if (c == 11 && m1 == 0) {
        // Any of: a selected name brings its groups along.
        Part parts[4];
        whoParts(parts);
        CVWhoCatMgr& mgr = db_->GetWhoCatMgr();
        unsigned char widened[kSelection];
        std::memcpy(widened, first, kSelection);
        for (int part : {0, 2}) {
            for (unsigned k = 0; k < unsigned(parts[part].length) * 8; ++k) {
                if (!bitOf(first + parts[part].offset, k)) continue;
                st_generic_selected groups{};
                if (mgr.GetNameGroupBits(parts[part].type, static_cast<short>(k), &groups, 0)) continue;
                const unsigned char* g = reinterpret_cast<const unsigned char*>(&groups);
                unsigned groupPart = part == 0 ? parts[1].offset : parts[3].offset;
                unsigned groupLen = part == 0 ? parts[1].length : parts[3].length;
                for (unsigned b = 0; b < groupLen; ++b) widened[groupPart + b] |= g[groupPart + b];
            }
        }
        std::memcpy(first, widened, kSelection);
    }
    return buildWhoCatAccess2(result, work, first, m1, c, second, m2, keepFirst);
}

CVError NBAccessMgr::BuildWhoAccess(short kind, NBEntrySet* result, NBEntrySet* work) {
    if (!db_ || construction_ != 0) return cverr::kWrongState;
    if (kind != 6) return cverr::kIllegalArgument;
    if (!result) result = this;
    std::unique_ptr<NBEntrySet> own;
    if (!work) {
        own = std::make_unique<NBEntrySet>(&db_->GetBitStrRecMgr());
        if (!own->Constructed()) return cverr::kNoMemory;
        work = own.get();
    }
    // The who filter in the category shape.
    ST_GENERIC_ACCESS_INFO g{};
    g.kind = who_.kind;
    g.firstMode = who_.firstMode;
    g.secondMode = who_.secondMode;
    g.combination = who_.combination;
    auto copyWho = [](unsigned char* to, const unsigned char* from) {
        std::memcpy(to + 0, from + 0, 8);     // personal names
        std::memcpy(to + 30, from + 8, 2);    // personal groups
        std::memcpy(to + 32, from + 10, 90);  // shared names
        std::memcpy(to + 122, from + 100, 6); // shared groups
    };
    copyWho(g.first, who_.first);
    copyWho(g.second, who_.second);
    return buildWhoCatAccess1(result, work, &g);
}
