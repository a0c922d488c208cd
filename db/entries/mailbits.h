// The message bits of an entry on save: who is addressed, who holds a copy,
// who gets the new-mail flag, who is reached by external mail instead.
// Saving calls NBEntry::updateMailBits twice: pass 0 before the entry sets
// are brought up to date and the record is written (the groups addressed
// become their members, addressees with an external mail name go to the
// delivery table, the holding bits are settled, a moved meeting invites
// those who declined again), pass 1 after the write (the new-mail record
// and the notice to the other workstations).
//
// The delivery table handed to the host: kDeliveryTableSlots pointers, from
// slot 0 on the external mail names (each at most 100 characters and its
// terminator, in a block of 101 bytes owned by the table), the first unused
// slot null.
#pragma once
#include <cstdint>

namespace mailbits {
// A block of the delivery table: a name of 100 characters and its terminator.
constexpr unsigned kNameBlock = 101;
// The change-mask bits that make a moved meeting invite its decliners again.
constexpr int32_t kMovedMask = 0x4 | 0x800;
constexpr int32_t kWhoChanged = 0x20;
} // namespace mailbits

// A delivery table with every slot null; null when memory is short.
unsigned char** NBNewDeliveryTable();
// Frees the names of the table and the table (null is left alone).
void NBFreeDeliveryTable(unsigned char** table);

class NBDatabase;
class NBEntry;

// The end of pass 1 for the members given the new-mail flag: the flags set
// in the new-mail record and, when that succeeded, the mail notice handed
// to the listener (an urgent one stamped now, with urgent-mail alarms made
// from `message` when it is given). The code of the record's write.
// sender (0 or more): the save was another member's (sender, senderName),
// whose workstation died before it got this far: the alarms are made only
// where they are not there yet.
int16_t NBDeliverNewMail(NBDatabase& db, NBEntry* message, int32_t record, bool urgent, const unsigned char* members,
                         short sender = -1, const char* senderName = nullptr);
// The notice of a saved entry, when the listener says the network is active.
void NBSendSavedNotice(NBDatabase& db, int32_t record);
