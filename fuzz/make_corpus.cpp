// Writes seed inputs for every fuzz target made from real stored files: the
// stores and records are made through the engine's own classes, and their
// bytes are laid out as each target reads its input.
//
//   make_corpus <directory>   (fuzz/corpus in the source tree)
//
// Each target's seeds go to <directory>/<target>/real_*; the other seeds
// there are hand-made.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/database/proxy.h"
#include "db/database/whocat.h"
#include "db/scheduling/cyctable.h"
#include "db/scheduling/cycwalk.h"
#include "db/storage/coder.h"
#include "db/storage/entryset.h"
#include "db/storage/indexes.h"
#include "db/storage/lebytes.h"
#include "db/storage/miscrecs.h"
#include "db/storage/pagemap.h"
#include "db/storage/recmgr.h"
#include "db/views/access.h"
#include "fuzz/fuzz_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Set by main from the command line before a builder runs; seed joins target names onto it.
std::string g_out;
// Base path without extension, reused by each builder for its stores. The process number keeps two
// runs at the same time from sharing files.
const std::string g_work = "/tmp/make_corpus_" + std::to_string(::getpid());

// Reads the whole file in binary. A path that cannot be opened gives an empty vector, not an
// error.
Bytes fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the target's directory when it is not there yet; the result of mkdir is ignored, so an
// existing one is fine. mkdir makes a single level, so g_out itself must already exist.
void seed(const char* target, const std::string& name, const Bytes& bytes) {
    const std::string dir = g_out + "/" + target;
    ::mkdir(dir.c_str(), 0755);
    std::ofstream(dir + "/real_" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void append(Bytes* b, const Bytes& more) { b->insert(b->end(), more.begin(), more.end()); }
void append32(Bytes* b, uint32_t v) {
    unsigned char raw[4];
    nble::Put32(raw, v);
    b->insert(b->end(), raw, raw + 4);
}

// The builders share one base name, so each starts by clearing what the one before left behind. A
// missing file just makes remove fail, which does no harm here.
void removeAll() {
    for (const char* ext : {".gfl", ".gvl", ".bfl", ".bvl", ".pfl", ".pvl"}) std::remove((g_work + ext).c_str());
}

// The input of the script-driven targets: the two files, then a script.
Bytes scripted(const std::string& fixedPath, const std::string& heapPath, const Bytes& script) {
    // The leading 1 announces stored files; the fresh_script seeds start with 0 and carry a script
    // alone.
    Bytes in{1};
    for (const std::string& p : {fixedPath, heapPath}) {
        const Bytes f = fileBytes(p);
        // Each file follows its own 32-bit length, the fixed file first. Files of 100 and 300
        // bytes with a 20-byte script make 1 + 4 + 100 + 4 + 300 + 20 = 429 bytes.
        append32(&in, static_cast<uint32_t>(f.size()));
        append(&in, f);
    }
    // The script has no length of its own: it is whatever remains after the second file.
    append(&in, script);
    return in;
}

// ---- entry sets ----

void entrySets() {
    removeAll();
    CVFileSpec base(g_work.c_str());
    NBBitStrRecMgr mgr;
    if (mgr.Create(base, CVFile::kShareDenyNone)) return;
    // Allocates a record, lets the caller fill the set in memory, then writes it. The record
    // number is returned so that a set can be freed later.
    auto store = [&](auto fill) {
        NBEntrySet s(&mgr);
        int32_t r = -1;
        s.AllocRec(eBitStrWhoMembers, eLockUpdate, &r, 0);
        fill(s);
        s.Write();
        return r;
    };
    store([](NBEntrySet& s) {
        for (int32_t x = 1; x < 3000; x += 7) s.SetMember(x, 1); // sparse: coded
    });
    // Members 70000, 70003 and so on up to 89998, all beyond the first 65536 numbers that the
    // other loops stay within.
    const int32_t gone = store([](NBEntrySet& s) {
        for (int32_t x = 70000; x < 90000; x += 3) s.SetMember(x, 1);
    });
    // The even numbers below 65536 set 32768 bits, half of an 8192-byte section. Member 400000
    // stands far apart from them, so the set also has a long empty stretch.
    store([](NBEntrySet& s) {
        for (int32_t x = 0; x < 65536; x += 2) s.SetMember(x, 1); // dense: raw
        s.SetMember(400000, 1);
    });
    // The opposite extreme: a set holding everything except entry 5.
    store([](NBEntrySet& s) { s.SetAll(); s.SetMember(5, 0); });
    // Freed only after the later sets are stored; done sooner, one of them could take the space
    // and no hole would be left.
    mgr.FreeRec(gone); // free space between the blocks
    // The seeds below are read from disk by path, so the store is closed first.
    mgr.Close();
    const std::string bfl = g_work + ".bfl", bvl = g_work + ".bvl";
    // Scripts: op, set, then the op's bytes (see fuzz_entryset.cpp).
    const Bytes readChangeWrite{1, 0, 1, 1, 2, 0, 5, 0, 0, 1, 3, 0, 9, 0, 1, 4, 0, 9, 0, 8, 0, 1, 0};
    const Bytes readWholeCombine{8, 1, 3, 0, 8, 2, 1, 0, 6, 1, 2, 1, 9, 1, 6, 1, 2, 4, 9, 1, 7, 0, 4};
    const Bytes lockAndRewrite{1, 0, 3, 1, 4, 0, 10, 0, 3, 1, 1, 2, 0, 7, 7, 7, 1, 4, 0, 9, 0};
    // These three seeds hold the same two files and differ only in the script, so one stored state
    // is reached by different operations.
    seed("fuzz_entryset", "sets_read_change_write", scripted(bfl, bvl, readChangeWrite));
    seed("fuzz_entryset", "sets_whole_combine", scripted(bfl, bvl, readWholeCombine));
    seed("fuzz_entryset", "sets_lock_rewrite", scripted(bfl, bvl, lockAndRewrite));
    Bytes fresh{0, 0, 0, 7, 2, 0, 9, 9, 1, 1, 4, 0, 8, 1, 1, 0, 9, 1, 5, 0, 1, 4, 0, 7, 0, 1};
    seed("fuzz_entryset", "fresh_script", fresh);
    seed("fuzz_fixedlen", "bfl", fileBytes(bfl));
    seed("fuzz_varlen", "bvl", fileBytes(bvl));
    // A sparse section and a dense one, plain (to be coded) and coded.
    Bytes section(8192, 0);
    // Sets one bit in every 37th byte, with the bit changing along the way: byte 37 gets bit 5,
    // because 37 % 8 is 5. That makes 222 non-zero bytes out of 8192.
    for (size_t i = 0; i < section.size(); i += 37) section[i] = static_cast<unsigned char>(1u << (i % 8));
    Bytes coded(8192);
    const uint16_t n = Compress_buffer(section.data(), coded.data(), 8192, 8192);
    // Trims the buffer to the coded length. If the coder reports that the result does not fit, its
    // return value is no length, so the payload becomes empty and the seed keeps only its
    // three-byte head.
    coded.resize(n == kCoderNoFit ? 0 : n);
    // The third byte tells the two forms apart: 1 for plain bytes still to be coded, 0 for bytes
    // already coded.
    Bytes plainIn{0x00, 0x18, 1};
    append(&plainIn, section);
    Bytes codedIn{0x00, 0x20, 0};
    append(&codedIn, coded);
    seed("fuzz_coder", "section_plain", plainIn);
    seed("fuzz_coder", "section_coded", codedIn);
}

// ---- page maps ----

void pageMaps() {
    removeAll();
    CVFileSpec base(g_work.c_str());
    NBIndexPageMapRecMgr mgr;
    if (mgr.Create(base, CVFile::kShareDenyNone)) return;
    // Writes pairs of entry number and page id into one map record within a single session. The
    // list is sized from the pair count, which has to fit in 16 bits.
    auto apply = [&](int32_t rec, const std::vector<std::pair<uint32_t, uint16_t>>& pairs) {
        NBIndexPageMap map(&mgr);
        NBIndexPageMapUpdateList list(static_cast<uint16_t>(pairs.size()));
        for (const auto& [e, id] : pairs) list.Add(e, id);
        map.BeginSession(rec, 1);
        map.UpdateMap(list);
        map.EndSession();
    };
    int32_t a = -1, b = -1, c = -1;
    mgr.AllocRec(&a);
    mgr.AllocRec(&b);
    mgr.AllocRec(&c);
    // The pairs are deliberately not in ascending order: entry 3000 comes after 17000.
    apply(a, {{5, 1}, {100, 2}, {8200, 3}, {17000, 4}, {3000, 9}});
    std::vector<std::pair<uint32_t, uint16_t>> many;
    // Gives 1639 pairs, entries 0 to 8190 in steps of five. The ids count up from 1, so entry 0
    // gets page 1, entry 5 page 2 and entry 8190 page 1639.
    for (uint32_t e = 0; e < 8192; e += 5) many.push_back({e, static_cast<uint16_t>(e / 5 + 1)});
    apply(b, many);
    apply(c, {{1, 5}, {9000, 6}, {524000, 7}});
    // The map is filled before it is freed, so the files show a released record that once had
    // content.
    mgr.FreeRec(c);
    mgr.Close();
    const std::string pfl = g_work + ".pfl", pvl = g_work + ".pvl";
    // Scripts: op, then the op's bytes (see fuzz_pagemap.cpp).
    const Bytes readAll{0, 1, 0, 2, 2, 1, 5, 0, 0, 1, 100, 0, 0, 1, 6, 1, 6, 2};
    const Bytes update{0, 1, 1, 3, 2, 1, 5, 0, 0, 9, 0, 2, 8, 32, 0, 7, 0, 1, 6, 1};
    const Bytes freeAndMake{5, 2, 4, 0, 2, 1, 3, 0, 1, 1, 0, 0, 3, 0, 1};
    seed("fuzz_pagemap", "maps_read", scripted(pfl, pvl, readAll));
    seed("fuzz_pagemap", "maps_update", scripted(pfl, pvl, update));
    seed("fuzz_pagemap", "maps_free_make", scripted(pfl, pvl, freeAndMake));
    seed("fuzz_pagemap", "fresh_script", Bytes{0, 4, 4, 0, 1, 1, 3, 2, 1, 9, 0, 0, 3, 0, 1, 6, 1});
    seed("fuzz_fixedlen", "pfl", fileBytes(pfl));
    seed("fuzz_varlen", "pvl", fileBytes(pvl));
}

// ---- general records ----

void generalRecords() {
    removeAll();
    CVErrorMgr errors;
    NBDatabase db(&errors, nullptr);
    NBRecordMgr& store = db.GetRecordMgr();
    CVFileSpec spec(g_work.c_str());
    if (store.Create(&spec, CVFile::kShareDenyNone, 6)) return;
    // Allocates a record of the given type and stores the body in it. An empty body skips the
    // store, which leaves a record that is allocated but has no content, as for type 2040 below.
    auto add = [&](eRecTypes type, const Bytes& body) {
        int32_t r = -1;
        store.AllocRec(type, eLockNone, &r);
        if (!body.empty()) fuzzsupport::PutBody(store, r, body.data(), body.size());
        return r;
    };
    Bytes sparse(3072, 0);
    // Leaves 61 non-zero bytes in 3072, so the record has long runs of zeros for the coder. The
    // byte at 0 stays zero; the one at 300 is 300 % 251 = 49.
    for (size_t i = 0; i < sparse.size(); i += 50) sparse[i] = static_cast<unsigned char>(i % 251);
    Bytes text(400);
    // The literal has 18 characters, so the modulo repeats it without ever reaching its
    // terminating zero.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<unsigned char>("Corvane organizer "[i % 18]);
    add(2023, text);
    const int32_t gone = add(2023, Bytes(900, 0x11));
    // Storage flags are combined with the type number in one value. The records differ in them on
    // purpose, so that the store holds plain, compressible, enciphered and unit-sized bodies side
    // by side.
    add(2028 | kRecCompressible, sparse);
    add(2998 | kRecEnciphered, text);
    add(2006 | kRecUnit1024 | kRecMultiple16, Bytes(2048, 0x22));
    add(2040, {});
    store.FreeRec(gone);
    store.Close();
    const Bytes gfl = fileBytes(g_work + ".gfl"), gvl = fileBytes(g_work + ".gvl");
    // The length of the fixed file, low byte first: 600 bytes give 0x58, 0x02. Two bytes hold at
    // most 65535, so the fixed file must stay below 65536 bytes. The heap file needs no length, as
    // it runs to the end.
    Bytes in{static_cast<unsigned char>(gfl.size()), static_cast<unsigned char>(gfl.size() >> 8)};
    append(&in, gfl);
    append(&in, gvl);
    seed("fuzz_recmgr", "store", in);
    seed("fuzz_fixedlen", "gfl", gfl);
    seed("fuzz_varlen", "gvl", gvl);
    Bytes plainText{0x00, 0x04, 1};
    append(&plainText, sparse);
    seed("fuzz_coder", "record_plain", plainText);
}

// ---- record bodies the classes write ----

void recordBodies() {
    removeAll();
    CVErrorMgr errors;
    NBDatabase db(&errors, nullptr);
    NBRecordMgr& store = db.GetRecordMgr();
    CVFileSpec spec(g_work.c_str());
    if (store.Create(&spec, CVFile::kShareDenyNone, 6)) return;
    // The classes below find their records by fixed numbers. The loop therefore fills the numbers
    // in order up to the highest one needed, counting on a new store to hand out 1, 2, 3 and so
    // on.
    for (int32_t i = 1; i <= CVCustomFieldTable::kRecNo; ++i) {
        const eRecTypes type = i == CVScheduleRightsRecord::kRecNo ? 2041 : i == 19 ? 2021
                               : i == CVCustomFieldTable::kRecNo   ? 3002
                                                                   : 2040;
        int32_t rec = -1;
        store.AllocRec(type, eLockNone, &rec);
    }
    // Reads a record back as stored. The buffer has the largest size a 16-bit count can ask for
    // and is then cut to the bytes received.
    auto body = [&](int32_t rec) {
        Bytes out(65535);
        unsigned short got = 0;
        store.ReadRec(rec, out.data(), 0, 0, eLockNone, &got, static_cast<unsigned short>(out.size()));
        out.resize(got);
        return out;
    };
    // Puts a selector byte and a 16-bit parameter, low byte first, before the body. The selector
    // says which record class the body belongs to: 0 fields, 1 number table, 2 rights.
    auto withHead = [](uint8_t which, uint16_t param, const Bytes& b) {
        Bytes in{which, static_cast<unsigned char>(param), static_cast<unsigned char>(param >> 8)};
        append(&in, b);
        return in;
    };
    CVCustomFieldTable fields(db);
    fields.ClearNative();
    fields.SetLabel(0, 0, "Birthday");
    fields.SetLabel(0, 5, "Spouse");
    fields.SetLabel(7, 11, "Last field xyz");
    // The record is written only when the update lock is granted. The seed is then taken from the
    // store, not from the object, so it has the stored form.
    if (fields.Lock(eLockUpdate, 1) == 0) fields.Write();
    seed("fuzz_miscrecs", "custom_fields", withHead(0, 0, body(CVCustomFieldTable::kRecNo)));
    int32_t numbers[40];
    for (int i = 0; i < 40; ++i) numbers[i] = 1000 + i * 3;
    CVRecNumTableRecord table(db);
    if (store.LockRec(19, eLockUpdate, 1) == 0) table.Write(19, numbers, sizeof numbers);
    // The parameter 160 is the table's size in bytes, 40 numbers of 4 bytes each; change it
    // together with the array.
    seed("fuzz_miscrecs", "recnum_table", withHead(1, 160, body(19)));
    CVScheduleRightsRecord rights(db);
    rights.ClearNative();
    // Zeroes one whole byte in each of 20 rows, moving along with the row: rows 0 to 7 use byte 0,
    // rows 8 to 15 byte 1, rows 16 to 19 byte 2.
    for (short m = 0; m < 20; ++m) rights.Row(m)[m / 8] = 0;
    if (rights.Lock(eLockUpdate, 1) == 0) rights.Write();
    seed("fuzz_miscrecs", "rights", withHead(2, 7, body(CVScheduleRightsRecord::kRecNo)));
    store.Close();

    // Who/category lists as the lists hold and store them.
    for (unsigned k = 0; k < 8; ++k) {
        const eWhoCatType bit = eWhoCatType(1u << k);
        CVWhoCatList list(db, bit);
        if (!list.HasBody()) continue;
        list.Clear();
        const char* names[] = {"Anna", "Bert", "Carla", "Dieter", "Eva"};
        for (short i = 0; i < 5; ++i) {
            list.SetName(i, names[i]);
            list.SetInUse(i, true);
            // The names are already in alphabetical order, so the sort table is simply 0 to 4.
            list.SetSortEntry(i, static_cast<uint16_t>(i));
        }
        list.SetCount(5);
        // A body that the class's own check refuses is left out, so the list seeds start from
        // accepted layouts.
        if (CVWhoCatList::Check(list.Layout(), list.Body())) continue;
        Bytes in{static_cast<unsigned char>(k)};
        in.insert(in.end(), list.Body(), list.Body() + list.Layout().bodyBytes);
        seed("fuzz_whocat", "list" + std::to_string(k), in);
    }
    NBWcSerialNums counters(db);
    std::memset(counters.Body(), 0, NBWcSerialNums::kBodyBytes);
    nble::Put16(counters.Body(), 7);
    counters.Body()[NBWcSerialNums::kOffWho + 3] = 2;
    counters.Body()[NBWcSerialNums::kOffCat + 10] = 1;
    // First bytes 0 to 7 stand for the lists; 8 selects the counters and 9 the descriptions.
    Bytes c{8};
    c.insert(c.end(), counters.Body(), counters.Body() + NBWcSerialNums::kBodyBytes);
    seed("fuzz_whocat", "counters", c);
    NBWhoCatDescBuf desc(db);
    std::memset(desc.Block(), 0, kWcDescBlockBytes);
    desc.SetDescription(0, "The first item's description");
    desc.SetDescription(15, "The last slot");
    Bytes d{9};
    d.insert(d.end(), desc.Block(), desc.Block() + kWcDescBlockBytes);
    seed("fuzz_whocat", "descriptions", d);
}

// ---- recurring entries walked beside an index ----

void append16(Bytes* b, uint16_t v) {
    unsigned char raw[2];
    nble::Put16(raw, v);
    b->insert(b->end(), raw, raw + 2);
}

// A table the engine stored, the visible-entry record an index built over
// it and the snapshot a view kept, laid out as fuzz_cycwalk reads them.
void cycWalk() {
    removeAll();
    CVErrorMgr errors;
    NBDatabase db(&errors, nullptr);
    CVFileSpec spec(g_work.c_str());
    NBRecordMgr& store = db.GetRecordMgr();
    // The calls return non-zero on failure and stop at the first one. The table, the index and the
    // access set need all three stores.
    if (store.Create(&spec, CVFile::kShareDenyNone, NBDatabase::kGeneralFileID) ||
        db.GetPageMapRecMgr().Create(spec, CVFile::kShareDenyNone) ||
        db.GetBitStrRecMgr().Create(spec, CVFile::kShareDenyNone))
        return;
    // Takes record numbers 1 to 48 in the new store before the table and the index are made.
    for (int32_t rec = 1; rec <= 48; ++rec) {
        int32_t got = -1;
        store.AllocRec(rec == 13 ? 2001 : rec == 17 ? 2002 : rec > 30 ? 2005 : 2004, eLockNone, &got);
    }
    NBCycTable& table = *db.GetCycTable();
    if (table.Create()) return;
    std::unique_ptr<NBIndexMgrBase> idx = NBMakeIndex(db, 2);
    if (!idx || idx->createIndex() || idx->LockAndLoadIndex(eIndexWrite)) return;
    NBAccessMgr access(&db);
    for (int32_t rec = 1; rec <= 40; ++rec) {
        NBGlobalTimelineKey k;
        // The remainders keep each date valid: months 6 to 8, days 1 to 28, minutes 7 to 1147.
        // Record 30 becomes 3 June at minute 607, with 2 as the last argument.
        k.BuildFromDate(un_date_time::Make(1994, 6 + rec % 3, 1 + rec % 28, 60 * (rec % 20) + 7), short(rec % 7));
        idx->InsertItem(k, rec);
        // The entry is put in the access set as well as the index, since the index is later locked
        // through that set.
        access.SetMember(rec, 1);
    }
    idx->LockIndex(eIndexWrite, 0);
    const unsigned types[] = {0, 1, 3, 4, 5, 0};
    for (int i = 0; i < 12; ++i) {
        // Twelve recurring entries go twice through the six types. Type 0 gets a start minute and
        // a sort value, the others none; only type 1 gets a priority other than 255. Their
        // records, 1000 to 1011, stay clear of the indexed 1 to 40.
        diskInfo d;
        d.SetRule(st_cyc_time::Make(unsigned(i % 3), 0, 1 + unsigned(i * 5 % 28)));
        const unsigned type = types[i % 6];
        d.SetTypeAndPriority(type, type == 1 ? unsigned(i % 4) : 255);
        d.SetOccurrence(un_date_time::Make(1994, 6, 1 + unsigned(i), type == 0 ? 600 : un_date_time::kNoTime));
        d.SetRecordNumber(1000 + i);
        d.SetSortValue(type == 0 ? (60u << 1 | 1) : 0);
        d.SetNameText("ADAMS");
        NBCycInfo info(&table);
        info.CopyDiskInfo(&d, 0);
        short slot = -1;
        table.AddCycInfo(&info, &slot, eWeekStartSunday, 101, 0);
        access.SetMember(1000 + i, 1);
    }
    NBCycWalk& walk = *db.GetCycWalk();
    NBViewSpecificCycInfo snapshot;
    const un_date_time date = un_date_time::Make(1994, 7, 4);
    // The order matters: the walk is owned first, then the index is locked with the access set,
    // its record is copied out, and the two are released in reverse. Releasing ownership is also
    // given the snapshot, which is copied only afterwards.
    walk.TakeOwnership(1, &access, nullptr, &snapshot, &date, 0, eWeekStartSunday, 101);
    if (idx->LockIndexWithAccess(&access)) return;
    Bytes record(idx->GetIndexWithAccessInfoSize());
    idx->GetIndexWithAccessInfo(record.data());
    idx->ReleaseIndexWithAccess();
    walk.ReleaseOwnership(&snapshot);
    Bytes block(NBViewSpecificCycInfo::kBlockSize);
    // The snapshot's address is used only between LockMemory and UnlockMemory, so the block is
    // copied out here.
    if (snapshot.LockMemory()) return;
    std::memcpy(block.data(), snapshot.GetAddress(), block.size());
    snapshot.UnlockMemory();
    Bytes body(65535);
    unsigned short got = 0;
    if (store.ReadRec(NBCycTable::kRecNo, body.data(), 0, 0, eLockNone, &got, uint16_t(body.size()))) return;
    body.resize(got);

    Bytes in;
    // The table, the index record and the snapshot each follow a 16-bit length; the page-map pairs
    // follow a one-byte count. The order must match the reader, as no part is labelled.
    append16(&in, uint16_t(body.size()));
    append(&in, body);
    in.push_back(2); // two page-map pairs: an entry moved, one on no page
    append32(&in, 7);
    append16(&in, 1);
    // Record 1003 is the fourth recurring entry made above, the one with i = 3.
    append32(&in, 1003);
    append16(&in, 419);
    append16(&in, uint16_t(record.size()));
    append(&in, record);
    append16(&in, uint16_t(block.size()));
    append(&in, block);
    in.push_back(1); // flags: the slots' entries visible
    // op (index in the top three bits, operation below), date, argument.
    const struct {
        // The low five bits are the operation and the top three the index, so 32 + 7 means
        // operation 7 on index 1.
        uint8_t op;
        uint16_t arg;
    } script[] = {{0, 0x0110}, {11, 0x0010}, {3, 0x0002}, {4, 0x0011}, {5, 0x0201}, {2, 0xFF00},
                  {32 + 7, 0x0001}, {8, 0x030B}, {6, 0xFF01}, {9, 0x0002}, {1, 0}, {0, 0x0046}, {11, 0x0006}};
    // Each step takes seven bytes, 1 + 4 + 2, so the 13 steps add 91. They share one date, a week
    // after the date the walk was given.
    for (const auto& st : script) {
        in.push_back(st.op);
        append32(&in, un_date_time::Make(1994, 7, 11, 600).value);
        append16(&in, st.arg);
    }
    seed("fuzz_cycwalk", "walk", in);
    db.GetRecordMgr().Close();
    db.GetPageMapRecMgr().Close();
    db.GetBitStrRecMgr().Close();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus <directory>\n");
        return 2;
    }
    g_out = argv[1];
    fuzzsupport::Silence();
    // The builders do not depend on each other: each makes its own stores, and one that returns
    // early leaves the rest to run. They report nothing back, so the exit code does not tell
    // whether every seed was written.
    entrySets();
    pageMaps();
    generalRecords();
    recordBodies();
    cycWalk();
    removeAll();
    return 0;
}
