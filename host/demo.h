// The host's main job: a new database in a directory, two workstations on
// it, what each sees of the other's work, and the refusal of what the other
// holds.
#pragma once
#include <string>

namespace host {

// Runs the demonstration in dir (the database "sample" is made there, over
// one left from an earlier run). 0 when every step went as it should.
int Demo(const std::string& dir);

} // namespace host
