// The alphabetical walk over the who or category items of the four lists of
// one kind, restricted to a selection, and the short texts that stand for an
// entry's owner, assignees, categories or recipients in a view's column: the
// first name in alphabetical order, "None", or a name followed by "...".
// The walk and the texts are operations of the who/category manager
// (CVWhoCatMgr::GetFirstAssignee ... Which_to_display); they only read the
// manager's lists and never change them, nor the filters they are given.
#pragma once
#include <cstdint>

#include "db/database/whocat.h"

// What a column text needs of an entry: its owner, its type and its who,
// category and mail-to bits as the entry's stored form holds them.
struct stWcShownBits {
    short owner = 0;     // member number of the owner
    short entryType = 0; // 5: a message
    st_selected_who who{};
    st_selected_cat cat{};
    unsigned char mailNames[kWcMemberBytes] = {}; // mail-to shared who names
    unsigned char mailGroups[6] = {};             // mail-to shared who groups
};

// The column text of `name` (null: "None") standing for `count` items, in
// text (size bytes): at most 12 characters and always terminated within
// size; for more than one item as much of "..." as still fits.
void WcDisplayText(const char* name, short count, char* text, short size);
