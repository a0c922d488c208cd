/*
 * Walks the who and category lists in name order and builds the text a column shows for an entry's
 * owner, assignees, categories or recipients. A walk starts with a first call that takes a start
 * item, a relation and a selection; the item found and the direction stay in the manager,
 * separately for who and category, and the next calls go on from there. The selection is not kept,
 * so the caller passes it again. Column texts leave that state alone: they test the entry's bits
 * list by list, apply the view's filter and pass one name and a count to the text writer.
 */
#include "db/database/wciter.h"

#include <cstddef>
#include <cstring>

#include "db/cvdb.h"
#include "db/database/db.h"
#include "db/database/user.h"
#include "db/database/whocatmgr.h"
#include "db/storage/entryset.h"
#include "db/storage/filepair.h"
#include "db/views/access.h"
#include "os/cvstring.h"

namespace {

constexpr const char* kSource = "wciter";
constexpr char kNone[] = "None";
constexpr int16_t kAssigneeCode = 11;  // the who filter was set to one assignee
constexpr int16_t kNormalViewKind = 4; // the normal view's default who filter
constexpr uint8_t kInverted = 2;

void note(CVError code, int line) { CVDBErrorInfo().Set(code, kSource, line); }

// The order matters: firstItem reads these tables backwards for a downward walk, and an exact
// search ends at the first list here that has a match, so personal names come before shared ones.
const unsigned short kWhoLists[4] = {wct::kPWhoNames, wct::kPWhoGroups, wct::kSWhoNames, wct::kSWhoGroups};
const unsigned short kCatLists[4] = {wct::kPCatNames, wct::kPCatGroups, wct::kSCatNames, wct::kSCatGroups};

// A candidate of the walk: an item of one list with its name.
struct Candidate {
    bool found = false;
    unsigned short type = 0;
    short index = 0;
    // Kept with the item so that the finds of two lists can be compared without another lookup.
    char name[kWcNameLen + 1] = {};
};

bool anyBit(const unsigned char* bits, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i)
        if (bits[i]) return true;
    return false;
}

int16_t bitsSet(const unsigned char* bits, unsigned bytes) {
    return static_cast<int16_t>(Num_bits_set(bits, static_cast<unsigned short>(bytes)));
}

} // namespace

// Writes the name, or "None" for a null one, and adds up to three dots when count is above 1. The
// dots get only the room left before the terminating zero: "Ann" with count 2 and size 6 becomes
// "Ann..". An empty name is not a null one and gives an empty text.
void WcDisplayText(const char* name, short count, char* text, short size) {
    if (!text || size <= 0) return;
    const char* src = name ? name : kNone;
    const unsigned limit = size - 1 < kWcNameLen ? unsigned(size - 1) : unsigned(kWcNameLen);
    unsigned n = 0;
    while (n < limit && src[n]) {
        text[n] = src[n];
        ++n;
    }
    if (count > 1)
        for (int dot = 0; dot < 3 && n + 1 < unsigned(size); ++dot) text[n++] = '.';
    text[n] = 0;
}

// ---------------------------------------------------------------------------
// The walk

void CVWhoCatMgr::FillOutName(CVWhoCatIteratorItem* item) {
    if (!item) return;
    // This index is not looked up in the list; the item is maximized, as firstItem does when it
    // answers with the item that withNone allows.
    if (item->Type() == wct::kSCatGroups && item->Index() == 48) {
        item->Maximize();
        return;
    }
    CVWhoCatList* list = wct::IsSingle(item->Type()) ? List(item->Type()) : nullptr;
    char name[kWcNameLen + 1] = {};
    if (list && list->HasBody()) list->GetName(item->Index(), name, sizeof name);
    item->SetName(name);
}

// Finds the selected item nearest to from in the direction op asks for. Each of the four lists is
// walked in its own sort order up to its first match, and the best of these matches wins. sel is
// the selection as raw bytes, in which each list's layout gives the offset of its bits. A search
// without a result leaves out and the current item as they were, but the direction is already set.
CVError CVWhoCatMgr::firstItem(const CVWhoCatIteratorItem& from, CVWhoCatIteratorItem* out, eRelationalOp op,
                               const unsigned char* sel, bool category, int withNone) {
    // The range test relies on eGreater being the lowest and eLess the highest of the relations.
    if (!out || from.IsCategory() != category || out->IsCategory() != category || op < eGreater || op > eLess) {
        note(cverr::kWrongState, __LINE__);
        return cverr::kNotFound;
    }
    // An exact search stores 0, which the next calls treat like a downward walk.
    const short direction = (op == eLessEqual || op == eLess) ? -1 : (op == eEqual ? 0 : 1);
    (category ? catDirection_ : whoDirection_) = direction;
    CVWhoCatIteratorItem& current = category ? static_cast<CVWhoCatIteratorItem&>(curCat_)
                                             : static_cast<CVWhoCatIteratorItem&>(curWho_);
    const bool fromIsMax = from.IsMaxName();
    auto giveMax = [&]() -> CVError {
        out->Maximize();
        current.Maximize();
        return 0;
    };
    // Going down from the maximum with "less or equal", the maximum itself is the answer, so it
    // must be given before the lists are searched; otherwise the last name would win.
    if (category && withNone && op == eLessEqual && fromIsMax) return giveMax();

    // Items are compared as items of the walk's kind.
    CVWhoIteratorItem whoItem;
    CVCatIteratorItem catItem;
    CVWhoCatIteratorItem& item = category ? static_cast<CVWhoCatIteratorItem&>(catItem)
                                          : static_cast<CVWhoCatIteratorItem&>(whoItem);
    const unsigned short* lists = category ? kCatLists : kWhoLists;
    Candidate best;
    for (int k = 0; k < 4; ++k) {
        const unsigned short type = lists[direction < 0 ? 3 - k : k];
        CVWhoCatList* list = List(type);
        if (!list || !list->HasBody()) continue;
        const stWhoCatLayout& l = list->Layout();
        const unsigned char* part = sel + l.selWhoOffset;
        // The walk covers at most capacity sort positions, whatever count the list reports.
        const short count = short(list->Count() <= l.capacity ? list->Count() : l.capacity);
        Candidate found;
        for (short step = 0; step < count; ++step) {
            const short p = direction < 0 ? short(count - 1 - step) : step;
            const short index = short(list->SortEntry(p));
            if (index >= short(l.capacity) || !WcBit(part, unsigned(index))) continue;
            char name[kWcNameLen + 1];
            list->GetName(index, name, sizeof name);
            item.SetType(type);
            item.SetIndex(index);
            item.SetName(name);
            bool take = false, stop = false;
            switch (op) {
            case eGreater: take = item > from; break;
            case eGreaterEqual: take = item >= from; break;
            case eLessEqual: take = item <= from; break;
            case eLess: take = item < from; break;
            case eEqual:
                // The sort order is ascending here, so once an item reaches from without being
                // equal, no later one can match and the list is done.
                stop = item >= from;
                take = stop && item == from;
                break;
            }
            if (take) {
                found.found = true;
                found.type = type;
                found.index = index;
                std::memcpy(found.name, name, sizeof name);
            }
            // The first item taken is the nearest one in this list. With Ann, Bob and Cy selected,
            // eLess from Bob passes Cy and Bob and stops at Ann.
            if (take || stop) break;
        }
        if (!found.found) continue;
        bool better = !best.found;
        if (!better) {
            CVWhoIteratorItem a, b;
            CVCatIteratorItem c, d;
            CVWhoCatIteratorItem& x = category ? static_cast<CVWhoCatIteratorItem&>(c) : a;
            CVWhoCatIteratorItem& y = category ? static_cast<CVWhoCatIteratorItem&>(d) : b;
            x.SetType(found.type);
            x.SetName(found.name);
            y.SetType(best.type);
            y.SetName(best.name);
            // The comparison is strict, so on a tie the find of the list searched earlier stays.
            better = direction < 0 ? x > y : x < y;
        }
        if (better) best = found;
        if (op == eEqual) break;
    }
    if (!best.found) {
        if (category && withNone) {
            // The maximum stands after all names. An upward walk that runs out of names gets it
            // once; the next call then starts from the maximum with eGreater, matches neither case
            // and ends the walk with kNotFound.
            if (fromIsMax ? (op == eGreaterEqual || op == eEqual || op == eLessEqual)
                          : (op == eGreater || op == eGreaterEqual))
                return giveMax();
        }
        return cverr::kNotFound;
    }
    // The find is also stored as the current item, from which the next call continues.
    for (CVWhoCatIteratorItem* to : {out, &current}) {
        to->SetType(best.type);
        to->SetIndex(best.index);
        to->SetName(best.name);
    }
    return 0;
}

CVError CVWhoCatMgr::GetFirstAssignee(const CVWhoCatIteratorItem& from, CVWhoCatIteratorItem* out,
                                      eRelationalOp op, const st_selected_who& sel) {
    return firstItem(from, out, op, reinterpret_cast<const unsigned char*>(&sel), false, 0);
}

// Needs an earlier GetFirstAssignee, whose item and direction it continues with a strict relation,
// so the current item is not returned again.
CVError CVWhoCatMgr::GetNextAssignee(CVWhoCatIteratorItem* out, const st_selected_who& sel) {
    const CVWhoIteratorItem from = curWho_;
    return GetFirstAssignee(from, out, whoDirection_ <= 0 ? eLess : eGreater, sel);
}

CVError CVWhoCatMgr::GetFirstCategory(const CVWhoCatIteratorItem& from, CVWhoCatIteratorItem* out,
                                      eRelationalOp op, const st_selected_cat& sel, int withNone) {
    return firstItem(from, out, op, reinterpret_cast<const unsigned char*>(&sel), true, withNone);
}

// Works like GetNextAssignee on the category state. withNone should stay the same during a walk,
// since it decides whether the maximum is given after the last name.
CVError CVWhoCatMgr::GetNextCategory(CVWhoCatIteratorItem* out, const st_selected_cat& sel, int withNone) {
    const CVCatIteratorItem from = curCat_;
    return GetFirstCategory(from, out, catDirection_ <= 0 ? eLess : eGreater, sel, withNone);
}

// ---------------------------------------------------------------------------
// Column texts

short CVWhoCatMgr::Which_to_display(unsigned short what, const stWcShownBits& entry, char* text, short size,
                                    NBAccessMgr* access) {
    if (!text || size <= 0) return 0;
    text[0] = 0;
    const unsigned char* user = CurrentUserRecord();
    const short me = currentMember();
    const bool own = me >= 0 && entry.owner == me;
    const uint8_t userFlags = user ? user[500] : 0;
    const bool membership = (Database().MasterInfo().Flags() & CVDBInfoRec::kMembershipChecked) != 0;
    char name[kWcNameLen + 1] = {};

    // 1. The owner.
    if (what & kShowOwner) {
        // An owner out of range, or a list without a body, leaves the name empty, so the column
        // shows blank and not "None".
        if (entry.owner >= 0 && entry.owner < kWcMaxMembers && sWhoNames.HasBody())
            sWhoNames.GetName(entry.owner, name, sizeof name);
        WcDisplayText(name, 1, text, size);
        return 1;
    }

    enum { kAssignees, kCategories, kRecipients } kind;
    if (what & kShowAssignees)
        kind = kAssignees;
    else if (what & kShowCategories)
        kind = kCategories;
    else if (what & kShowRecipients)
        kind = kRecipients;
    else {
        // No kind was asked for. When several are, the tests above settle it: owner, assignees,
        // categories, then recipients.
        WcDisplayText(nullptr, 0, text, size);
        return 0;
    }

    // The bits of the entry, laid out like the selection of their kind.
    st_selected_who recipients{};
    // Only the shared parts are filled; the personal ones stay zero, and the list offsets used for
    // assignees fit recipients too.
    std::memcpy(recipients.sNames, entry.mailNames, sizeof recipients.sNames);
    std::memcpy(recipients.sGroups, entry.mailGroups, sizeof recipients.sGroups);
    const unsigned char* bits = kind == kCategories ? reinterpret_cast<const unsigned char*>(&entry.cat)
                                : kind == kAssignees ? reinterpret_cast<const unsigned char*>(&entry.who)
                                                     : reinterpret_cast<const unsigned char*>(&recipients);
    const unsigned short* lists = kind == kCategories ? kCatLists : kWhoLists;
    // Personal bits count only on the member's own entries, because the personal lists in memory
    // are those of the current member.
    const bool withPersonal = kind != kRecipients && own;
    short count = 0;
    for (int k = 0; k < 4; ++k) {
        const stWhoCatLayout& l = *WhoCatLayout(lists[k]);
        if (l.IsShared() || withPersonal) count = short(count + bitsSet(bits + l.selWhoOffset, l.inUseBytes));
    }

    // 2. Assignees that are what the member expects show nothing.
    const bool expected = kind == kAssignees && (what & kShowUnexpected) && user &&
                          !(userFlags & NBDbUserInfo::kFlagShowStdAssign) && membership;
    if (expected) {
        const unsigned char* std = user + NBDbUserInfo::kOffStdWho;
        const unsigned sharedFrom = offsetof(st_selected_who, sNames);
        // On another member's entry only the shared part is compared, as the personal bits there
        // do not refer to this member's lists.
        const bool same = own ? std::memcmp(std, bits, sizeof(st_selected_who)) == 0
                              : std::memcmp(std + sharedFrom, bits + sharedFrom,
                                            sizeof(st_selected_who) - sharedFrom) == 0;
        // Being the sole assignee also counts as expected. The caller gets 1 with an empty text,
        // not the real count.
        if (same || (count == 1 && me >= 0 && WcBit(entry.who.sNames, unsigned(me)))) {
            text[0] = 0;
            return 1;
        }
    }

    // 6. The view's filter, in a copy of its own.
    unsigned char filter[sizeof(st_selected_cat)] = {};
    bool filtering = (what & kShowFiltered) && access;
    if (filtering && kind == kCategories) {
        const ST_CAT_ACCESS_INFO& f = access->CatFilter();
        std::memcpy(filter, f.first, sizeof f.first);
        // Flipping the bits turns the filter into the items that may be shown, so the test below
        // is the same for both modes.
        if (f.firstMode == kInverted)
            for (unsigned char& b : filter) b = static_cast<unsigned char>(~b);
    } else if (filtering) {
        const ST_WHO_ACCESS_INFO& f = access->WhoFilter();
        // The normal view's default filter narrows assignees only when the member's flags ask for
        // an own who search.
        if (kind == kAssignees && f.kind == kNormalViewKind && !(userFlags & NBDbUserInfo::kFlagOwnWhoSearch))
            filtering = false;
        // In that view the member's own entries of type 5 show their recipients unfiltered.
        if (kind == kRecipients && f.kind == kNormalViewKind && own && entry.entryType == 5) filtering = false;
        std::memcpy(filter, f.first, sizeof f.first);
        st_selected_who& w = *reinterpret_cast<st_selected_who*>(filter);
        if (kind == kAssignees && f.firstMode == kInverted) {
            for (unsigned i = 0; i < sizeof f.first; ++i) filter[i] = static_cast<unsigned char>(~filter[i]);
        } else if (kind == kAssignees && f.firstMode <= 1 && f.combination == kAssigneeCode) {
            const bool andMode = f.firstMode == 1;
            // Widens a groups part by the groups of every name in the names part.
            auto widen = [&](unsigned char* groups, unsigned groupBytes, const unsigned char* names,
                             CVWhoCatList& nameList) {
                // In the and mode a groups part that already has a bit stays as given. Otherwise
                // it starts as all ones and each name's row is ANDed in: rows 0x06 and 0x0C leave
                // 0x04.
                if (andMode && anyBit(groups, groupBytes)) return;
                std::memset(groups, 0xFF, groupBytes);
                if (!nameList.HasBody()) return;
                for (unsigned i = 0; i < nameList.Layout().capacity; ++i) {
                    if (!WcBit(names, i)) continue;
                    const unsigned char* row = nameList.Row(short(i));
                    for (unsigned b = 0; b < groupBytes; ++b)
                        groups[b] = static_cast<unsigned char>(andMode ? (groups[b] & row[b]) : (groups[b] | row[b]));
                }
            };
            // Personal groups are looked at below only for own entries, so only then is their part
            // worked out.
            if (own) widen(w.pGroups, sizeof w.pGroups, w.pNames, pWhoNames);
            widen(w.sGroups, sizeof w.sGroups, w.sNames, sWhoNames);
        }
    }

    // 5. The name that sorts first among the entry's items.
    static const unsigned short kShownOrder[2][4] = {
        {wct::kSWhoNames, wct::kSWhoGroups, wct::kPWhoNames, wct::kPWhoGroups},
        {wct::kSCatNames, wct::kSCatGroups, wct::kPCatNames, wct::kPCatGroups}};
    const unsigned short* order = kShownOrder[kind == kCategories ? 1 : 0];
    bool haveName = false, mine = false;
    for (int k = 0; k < 4 && !mine; ++k) {
        CVWhoCatList* list = List(order[k]);
        const stWhoCatLayout& l = list->Layout();
        if (!l.IsShared() && !withPersonal) continue;
        if (!list->HasBody()) continue;
        const unsigned char* part = bits + l.selWhoOffset;
        for (unsigned i = 0; i < l.capacity; ++i) {
            if (!WcBit(part, i)) continue;
            // The filter affects which name is shown, not count. Two assignees that are both
            // filtered out still give "None" with dots.
            if (filtering && !WcBit(filter + l.selWhoOffset, i)) continue;
            // When there are other recipients, the owner's name gives way to theirs, though the
            // owner stays in count.
            if (kind == kRecipients && count > 1 && l.bit == wct::kSWhoNames && short(i) == entry.owner) continue;
            char itemName[kWcNameLen + 1];
            list->GetName(short(i), itemName, sizeof itemName);
            // The member's own name beats the alphabet: it replaces any name found so far, and
            // mine ends the outer loop as well.
            if (kind == kAssignees && l.bit == wct::kSWhoNames && short(i) == me) {
                std::memcpy(name, itemName, sizeof name);
                haveName = mine = true;
                break;
            }
            // Strictly smaller, so of two equal names the one from the earlier list in kShownOrder
            // stays.
            if (!haveName || Ansinicmp(itemName, name, kWcNameLen) < 0) {
                std::memcpy(name, itemName, sizeof name);
                haveName = true;
            }
        }
    }
    // 7. The text.
    WcDisplayText(haveName ? name : nullptr, count, text, size);
    return count;
}
