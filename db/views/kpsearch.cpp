#include "db/views/kpsearch.h"

#include "db/storage/entryset.h"

struct NBKeyPhrase::Expression {};

NBKeyPhrase::NBKeyPhrase(NBDatabase* db) : db_(db) {}

NBKeyPhrase::~NBKeyPhrase() = default;
