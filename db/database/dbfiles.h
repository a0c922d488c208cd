// The files of one database, all named by its base name with these
// extensions: the general records, the entries, the entry sets, the index
// page maps (the four stores, in the order a database is created), the
// word index's buckets, the alarm file and the journal.
#pragma once
#include "os/cvfilespec.h"

namespace dbfiles {

constexpr const char* kStoreExts[] = {".gfl", ".gvl", ".efl", ".evl", ".ewl", ".bfl", ".bvl", ".pfl", ".pvl"};
constexpr int kStoreFiles = sizeof kStoreExts / sizeof kStoreExts[0];
constexpr const char* kBucketExt = ".BKT";
// The alarm file beside the database (its members' alarms).
constexpr const char* kAlarmExt = ".alr";
// The workstations' journal of entry operations in flight (opjournal.h).
constexpr const char* kJournalExt = ".jnl";

// spec with its extension replaced by ext.
inline CVFileSpec Named(const CVFileSpec& spec, const char* ext) {
    CVFileSpec s(spec);
    s.SetExtension(ext);
    return s;
}

} // namespace dbfiles
