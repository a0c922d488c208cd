// The rights and mail bits of an entry, worked out over its bit area
// (display bytes 14..805, stEntryBits) and its access word. An entry may be
// readable and modifiable by everybody (access bits 0 and 1); otherwise its
// readers and modifiers lists (90 member bits each) and their group lists
// (6 bytes of shared who groups) say who may. The mail-to list names the
// members and shared who groups to be told of the entry by mail.
//
// The database's part: its user set (the shared who names that are members,
// 90 bytes), its user-group set (the shared who groups that hold members, 6
// bytes) and, for a member, the shared who groups it belongs to (6 bytes).
// Member u is bit u % 8 of byte u / 8 in every member bit string.
#pragma once
#include <cstdint>

#include "db/entries/entrydisplay.h"
#include "db/entries/entryform.h"

// Who and what the rights of an entry are judged against.
struct stEntryRightsContext {
    const unsigned char* userSet = nullptr;      // 90 bytes
    const unsigned char* userGroupSet = nullptr; // 6 bytes
};

// Whether member `user`, who belongs to the shared who groups `userGroups`
// (6 bytes, may be null for none), may read or modify the entry: everybody
// may, or the user is its owner, on its list or in one of its groups.
// Modifying: member 1 (the guest) only where the database lets guests modify.
bool EntryUserCanRead(const stEntryFixedInfo& fixed, const stEntryBits& bits, short user,
                      const unsigned char* userGroups);
bool EntryUserCanModify(const stEntryFixedInfo& fixed, const stEntryBits& bits, short user,
                        const unsigned char* userGroups, bool guestsMayModify);

// Recomputes the readers, the modifiers, their groups and access bits 0-3
// after the attendees or the mail-to list changed: `old` holds the bits as
// they were before the change. Nothing is done when the previous copy
// (prevFixed, may be null) let everybody modify. An entry owned by member 1,
// or with member 1 among its attendees, becomes readable and modifiable by
// everybody.
void EntryUpdateRightsBits(stEntryFixedInfo& fixed, stEntryBits& bits, const stEntryBits& old,
                           const stEntryFixedInfo* prevFixed, const stEntryRightsContext& ctx);

// What the mail-bit update needs besides the bits.
struct stEntryMailContext {
    stEntryRightsContext rights;
    short user = -1;             // the current member
    bool notifyTasks = false;    // the user's settings ask for mail about tasks
    bool notifyAppointments = false;
    const stEntryBits* prev = nullptr; // the previous copy's bits, null for a new entry
};

// Recomputes the mail-to users and groups of a schedule entry or task whose
// attendees changed from `old` (not owned by member 1, and only when the
// user's settings ask for such mail): new attendees are told, members who
// stopped being attendees stay on the list only when they were on it before
// and in the previous copy. Returns the owner's mail-to bit as it was (which
// it keeps); false when nothing was done.
bool EntryUpdateMailBits(const stEntryFixedInfo& fixed, stEntryBits& bits, const stEntryBits& old,
                         const stEntryMailContext& ctx);

