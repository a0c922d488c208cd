// Translating between a drive letter and the network share it is connected
// to, so that a database path on a file server can be kept in a form that does
// not depend on one workstation's drive letters.
#pragma once
#include <cstddef>

// drive not empty: its first letter's connection name is copied into share
// (at most shareSize - 1 characters). drive empty: the remote drives A to Z are
// searched for one connected to share; the first that matches is written into
// drive as "X:". Returns 1 on success, 0 on failure (outputs unchanged).
int FindNetwork(char* drive, size_t driveSize, char* share, size_t shareSize);
