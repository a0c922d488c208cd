// Drive letters in a Linux world. A letter means nothing by itself here: the
// setting CV_DRIVE_<letter> (for example CV_DRIVE_F=/mnt/orgserver) names the
// directory that stands for the drive. A drive is remote when that directory
// is the mount point of a network file system (cifs, smb3, nfs, nfs4), and its
// connection name is the mount's source as the mount table gives it.
#pragma once
#include <string>

namespace kernel {

// The directory the letter stands for; empty when the letter is not set.
std::string DriveDirectory(char letter);

// The connection name of a remote drive ("//server/share", "server:/export");
// empty when the drive is not set or not on a network file system.
std::string DriveConnection(char letter);

// The mount table read by DriveConnection; the system's own by default. Tests
// point it at a file of their own; an empty path restores the default.
void SetMountTablePath(const std::string& path);

} // namespace kernel
