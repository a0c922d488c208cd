// One running copy of a program per user: what Windows told a program as its
// previous instance. A program that finds another copy of itself running
// under the same user steps aside.
#pragma once
#include <string>

namespace kernel {

// Tells whether another process of this user runs `program` (a plain name
// such as "cvsetup", the same for every name the program is started under),
// and when none does, makes this process the one that runs it until it ends.
//
// The mark is an exclusive lock on the file "<program>.lock" of the user's
// runtime directory ($XDG_RUNTIME_DIR when it is an absolute path), or of the
// configuration directory (made when missing) when there is none. The lock
// belongs to the process's open file and ends with the process however it
// ends, so a lock file left behind holds nobody back.
//
// False for a process that already holds the mark, and when the lock file
// cannot be made or locked (no other copy can be told apart then).
bool PreviousInstanceRuns(const std::string& program);

} // namespace kernel
