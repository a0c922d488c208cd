// What the tests of a view's visible entries share: the merged walk of an
// index by brute force.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/scheduling/cycwalk_support.h"
#include "tests/storage/index_testutil.h"

namespace walktest {

// The merged walk by brute force: the visible stored items read from the
// files and the visible entries' occurrences, in key order.
inline std::vector<Item> MergedByBruteForce(WalkDesk& desk, NBIndexMgrBase& idx, NBEntrySet& access) {
    std::vector<Item> all;
    std::vector<indextest::StoredItem> items;
    EXPECT_TRUE(indextest::checkStored(desk.db, idx, idx.IndexNumber() + 31, &items, false));
    for (const auto& it : items)
        if (access.IsMember(it.record))
            all.push_back({indextest::key(it.key, idx.KeyLength(), idx.HasTieBreakers()), it.record, false});
    for (unsigned s = 0; idx.HasCycEntries() && s < desk.table().SlotCount(); ++s) {
        const diskInfo& slot = *desk.table().Slot(s);
        if (slot.IsFree() || !idx.IsInIndex(slot)) continue;
        all.push_back({OccurrenceKey(idx, slot, slot.Occurrence()), slot.RecordNumber(), true});
    }
    std::stable_sort(all.begin(), all.end(), Before);
    return all;
}

} // namespace walktest
