// What renumbering people tie-breakers and note positions does to each entry
// it moves: the entry's key taken out of the index and put in again at its
// new place, then the entry's fixed part rewritten to hold the new value,
// each entry under its own update lock.
#pragma once
#include <cstdint>
#include <functional>

#include "db/entries/entryinf.h"
#include "os/cverror.h"

class NBDatabase;
class NBIndexMgrBase;
class NBKey;

// The unit name and operation under which the saving road reports.
namespace entrysave {
constexpr const char* kSource = "addentry";
constexpr const char* kSaving = "Saving the entry";
} // namespace entrysave

// Notes the failure in the engine's error record (addentry, line) and shows
// it as "Saving the entry"; a write error the file layer showed (108) is not
// shown again. Returns the code.
CVError NBReportSaving(NBDatabase& db, CVError code, int line);

// Rewrites stored entry `record`: reads the parts `flags` names (the fixed
// part among them) under its update lock (one this program holds already is
// kept), lets `change` alter the image (and do what must be done while the
// entry is held, such as moving its keys) and writes the fixed part back. A
// failed read leaves no lock of its own and returns the read's code; a
// failure of `change` gives back the lock taken here and returns its code
// with nothing written; a failed write does the same and is reported as
// "Saving the entry".
CVError NBRewriteEntryFixed(NBDatabase& db, int32_t record, eEntryReadFlags flags,
                            const std::function<CVError(NBEntryInfo&)>& change);

// Moves the item of `record` from oldKey to newKey in the loaded,
// write-locked index. A delete that finds nothing (104) is no failure. When
// the insert fails the old key is put back (as far as it can be) and the
// insert's code returned.
CVError NBMoveIndexKey(NBIndexMgrBase& index, const NBKey& oldKey, const NBKey& newKey, int32_t record);
