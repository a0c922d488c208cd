// A whole version 1 database that translates: the general records are those
// of a database the engine makes (CreateDB, "Supervisor" and "Guest"), each
// put back into its version 1 form by the layouts below, so that the
// translation gives them back and the new database opens through the
// engine; the unchanged files are that database's own; the entries are
// written by hand (three, one with an alarm ahead of the test's clock).
#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "db/database/db.h"
#include "db/entries/entryinf.h"
#include "db/entries/entrymgr.h"
#include "db/storage/entryset.h"
#include "tests/database/db_support.h"
#include "tests/translator/oldwriter.h"

namespace xltest {

// A new body's bytes [to, to + n) come from the old body's [from, from + n);
// widened: byte from + k becomes the 16-bit word at to + 2k.
struct Move {
    unsigned to, from, n;
    bool widen = false;
};

// The version 1 size and the moves of a general record type the
// translation rebuilds; null for a type kept byte for byte.
struct Layout {
    unsigned oldSize;
    std::vector<Move> moves;
};
inline const Layout* LayoutOf(uint16_t type) {
    static const std::map<uint16_t, Layout> kLayouts = [] {
        std::map<uint16_t, Layout> m;
        m[2022] = {1329, {{0, 525, 1}, {1, 526, 9}, {10, 535, 1}, {11, 536, 2}, {13, 538, 4}, {17, 1323, 1}, {18, 1324, 2}}};
        m[2023] = {636, {{0, 0, 13},    {13, 13, 13},  {26, 26, 8},    {34, 34, 2},   {36, 36, 32},  {126, 68, 6},
                         {132, 74, 128}, {260, 202, 8}, {268, 210, 2},  {270, 212, 32}, {360, 244, 6}, {366, 250, 128},
                         {494, 380, 4},  {502, 388, 60}, {574, 456, 4}, {578, 460, 2}}};
        m[2028] = {1072, {{0, 0, 1024, true}, {2976, 1024, 48, true}}};
        m[2033] = {986, {{0, 0, 26}, {26, 26, 64, true}, {154, 90, 896}}};
        m[2034] = {344, {{0, 0, 8}, {8, 8, 16, true}, {40, 24, 320}}};
        m[2035] = {5250, {{0, 0, 2}, {2, 2, 32}, {92, 34, 32}, {182, 322, 64}, {362, 386, 256, true},
                          {1802, 642, 3072}, {10442, 3714, 1536}}};
        Layout groups{2186, {{0, 0, 26}, {26, 26, 48, true}, {122, 74, 576}}};
        for (unsigned i = 0; i < 48; ++i) groups.moves.push_back({698 + 90 * i, 650 + 32 * i, 32});
        m[2036] = groups;
        m[2038] = {1074, {{0, 0, 258}, {722, 258, 48}, {770, 306, 720}, {1490, 1026, 48}}};
        return m;
    }();
    auto it = kLayouts.find(type);
    return it == kLayouts.end() ? nullptr : &it->second;
}

// The general records whose new form is not made from their old body.
inline bool RebuiltByNumber(uint32_t n) { return n == 15 || n == 25 || n == 26 || n == 30 || n == 31 || n == 32; }

struct GeneralRecord {
    Bytes slot;   // 12 bytes
    Bytes header; // the body's block header (10 bytes), empty without body
    Bytes body;   // expanded and deciphered
};

// The general records of a database's ".gfl"/".gvl", by number.
inline std::vector<GeneralRecord> ReadGeneral(const std::string& base) {
    const Bytes gfl = ReadFile(base + ".gfl"), gvl = ReadFile(base + ".gvl");
    std::vector<GeneralRecord> out;
    for (size_t at = 20; at + 12 <= gfl.size(); at += 12) {
        GeneralRecord r;
        r.slot.assign(gfl.begin() + long(at), gfl.begin() + long(at) + 12);
        const uint32_t pos = nble::U32(r.slot.data() + 2);
        const uint16_t len = nble::U16(r.slot.data() + 6);
        if (nble::U16(r.slot.data()) != 2 && pos >= kBlockHeader && len) {
            r.header.assign(gvl.begin() + pos - kBlockHeader, gvl.begin() + pos);
            r.body = HeapRecord(gvl, pos, len);
        }
        out.push_back(std::move(r));
    }
    return out;
}

// The old body of a record of the new layout.
inline Bytes OldBody(uint16_t type, const Bytes& body) {
    const Layout* l = LayoutOf(type);
    if (!l) {
        Bytes o = body;
        if (type == 2005 && o.size() >= 6) nble::Put16(o.data() + 4, uint16_t(nble::U16(o.data() + 4) - 2));
        return o;
    }
    Bytes o(l->oldSize, 0);
    Bytes n = body;
    n.resize(std::max<size_t>(n.size(), 17642), 0);
    for (const Move& m : l->moves)
        for (unsigned k = 0; k < m.n; ++k) o[m.from + k] = m.widen ? n[m.to + 2 * k] : n[m.to + k];
    if (type == 2022) o[1328] = uint8_t(n[20] & 0x07);
    if (type == 2023) {
        nble::Put16(o.data() + 378, nble::U16(n.data() + 498));
        o[386] = uint8_t(n[500] & 0x03);
    }
    return o;
}

// The translation of an old body gave `got` for the new record `want`:
// every moved byte and the fields set from the old body as they should be.
inline void ExpectConverted(uint16_t type, const Bytes& want, const Bytes& got, const std::string& what) {
    const Layout* l = LayoutOf(type);
    if (!l) {
        Bytes w = want;
        if ((type == 2004 || type == 2039) && w.size() < 90) w.resize(90, 0);
        if ((type == 2007 || type == 2009 || type == 2017 || (type >= 2019 && type <= 2021)) && w.size() < 2880)
            w.resize(2880, 0);
        EXPECT_EQ(got, w) << what;
        return;
    }
    Bytes w = want;
    w.resize(std::max<size_t>(w.size(), 17642), 0);
    for (const Move& m : l->moves)
        for (unsigned k = 0; k < m.n; ++k) {
            const unsigned at = m.widen ? m.to + 2 * k : m.to + k;
            ASSERT_LT(at + (m.widen ? 1 : 0), got.size()) << what;
            EXPECT_EQ(got[at], w[at]) << what << " at " << at;
            if (m.widen) {
                EXPECT_EQ(got[at + 1], 0) << what << " at " << at + 1;
            }
        }
    if (type == 2022) {
        EXPECT_EQ(got[20], w[20] & 0x07) << what;
    }
    if (type == 2023) {
        EXPECT_EQ(nble::U16(got.data() + 498), nble::U16(w.data() + 498)) << what;
    }
}

// The user table of version 1 (general record 15): for each member of the
// shared who names, a name, its user number and its user record.
inline Bytes UserTable(const Bytes& sharedWhoNames) {
    Bytes t(4608, 0);
    for (unsigned i = 0; i < 256; ++i) {
        if (sharedWhoNames.size() < 14762 + 4 * i + 4) break;
        const uint32_t record = nble::U32(sharedWhoNames.data() + 14762 + 4 * i);
        if (!record) continue;
        t[8 * i] = uint8_t('U');
        t[8 * i + 1] = uint8_t('0' + i % 10);
        nble::Put16(t.data() + 2560 + 2 * i, uint16_t(i));
        nble::Put32(t.data() + 3072 + 4 * i, record);
    }
    return t;
}

// What three translated entries give in the new database (as both fixtures
// write them): their texts, entry 2 marked in display byte 1889 and with a
// phone number kept as text, and so the only member of sets 43 and 44.
inline void ExpectTranslatedEntries(NBDatabase& db) {
    NBEntryRecMgr& store = db.GetEntryRecMgr();
    for (int32_t r = 1; r <= 3; ++r) {
        SCOPED_TRACE(r);
        CVEntryInfoBase info(nullptr, entryread::kFixed | entryread::kDisplay | entryread::kFullText,
                             &db.GetBitStrRecMgr());
        ASSERT_EQ(store.ReadRec(r, info, info.ReadFlags(), eEntryNoLock), 0);
        EXPECT_STREQ(info.FullText()->text, ("entry " + std::to_string(r)).c_str());
        const unsigned char* d = reinterpret_cast<const unsigned char*>(info.Display());
        EXPECT_EQ(d[1889], r == 2 ? 1 : 0);
        EXPECT_EQ(d[1937 + 47 * 3 + 44], r == 2 ? 1 : 0);
    }
    for (int32_t set : {43, 44}) {
        NBEntrySet s(&db.GetBitStrRecMgr());
        ASSERT_EQ(s.ReadAll(set, 0), 0) << set;
        EXPECT_EQ(s.GetNext(1), 2) << set;
        EXPECT_EQ(s.GetNext(0), -1) << set;
    }
}

// Where the three entries' alarm stands: ahead of the clock the test sets.
constexpr unsigned kClockYear = 1995, kClockMonth = 3, kClockDay = 10;

struct V1Database {
    std::string oldBase, modelBase;
    std::vector<GeneralRecord> model; // the records the translation should give
    std::vector<OldEntry> entries;

    // Writes everything into dir (the old database as "Old", the model as
    // "model"); systemDir is what the master record names as the version 1
    // system directory (empty: none).
    void write(const dbtest::Place& place, const std::string& systemDir = "") {
        oldBase = place.base("Old");
        modelBase = place.base("model");
        {
            dbtest::Desk maker;
            ASSERT_EQ(dbtest::create(maker.db, modelBase, false, "Supervisor"), 0);
            maker.db.Close();
        }
        model = ReadGeneral(modelBase);
        ASSERT_GT(model.size(), 48u);
        for (const char* ext : {".bfl", ".bvl", ".bkt", ".ewl", ".pfl", ".pvl"})
            if (std::filesystem::exists(modelBase + ext)) std::filesystem::copy_file(modelBase + ext, oldBase + ext);

        // The general records in their version 1 form.
        Bytes mfl = ReadFile(modelBase + ".gfl");
        mfl.resize(20);
        nble::Put16(mfl.data(), 1);
        Bytes mvl = ReadFile(modelBase + ".gvl");
        mvl.resize(kOldHeapHeader);
        for (uint32_t n = 1; n <= model.size(); ++n) {
            const GeneralRecord& r = model[n - 1];
            Bytes slot = r.slot;
            Bytes body;
            Bytes header = r.header;
            const uint16_t type = nble::U16(slot.data() + 10);
            if (n == 15) {
                body = UserTable(model[2].body); // record 3: the shared who names
                header.assign(kBlockHeader, 0);
                header[3] = 0x03; // compressible, enciphered
            } else if (!RebuiltByNumber(n) && !r.body.empty()) {
                body = OldBody(type, r.body);
            }
            if (type == 2022) std::memcpy(body.data() + 546, systemDir.c_str(), std::min<size_t>(systemDir.size(), 515));
            nble::Put32(slot.data() + 2, 0);
            nble::Put16(slot.data() + 6, 0);
            if (!body.empty()) {
                nble::Put32(slot.data() + 2, appendBlock(mvl, header, body));
                nble::Put16(slot.data() + 6, uint16_t(body.size()));
            }
            mfl.insert(mfl.end(), slot.begin(), slot.end());
        }
        WriteFile(oldBase + ".mfl", mfl);
        WriteFile(oldBase + ".mvl", mvl);

        // Three entries: a schedule entry of the Supervisor's with an alarm
        // two days after the clock, a people entry marked in display byte
        // 1889 with a phone kept as text, a plain one.
        HeapWriter heap;
        entries.assign(3, OldEntry{});
        for (uint32_t n = 1; n <= 3; ++n) {
            OldEntry& e = entries[n - 1];
            e.number = n;
            e.wellFormed = true;
            e.owner = 0;
            e.type = n == 2 ? 3 : 1;
            e.display = Bytes(kV10Display, 0);
            e.text = TextPart("entry " + std::to_string(n));
            e.textLen = uint16_t(e.text.size() - 14);
            e.oldWords = e.newWords = 0;
        }
        entries[0].type = 0;          // schedule
        entries[0].display[24] = 0x01; // the Supervisor attends
        entries[0].alarm = un_date_time::Make(kClockYear, kClockMonth, kClockDay + 2, 590).value;
        entries[1].display[1083] = 1;
        entries[1].display[1131 + 45 * 3 + 44] = 1;
        std::vector<Bytes> recs;
        for (OldEntry& e : entries) {
            Bytes rec = EntryRecord(e, kV10Entry, heap);
            if (e.type == 0) {
                nble::Put32(rec.data() + 22, un_date_time::Make(kClockYear, kClockMonth, kClockDay + 2, 600).value);
                nble::Put16(rec.data() + 52, 0x01); // everyone reads
            }
            recs.push_back(rec);
        }
        WriteFile(oldBase + ".efl", FixedFile(3, kV10Entry, recs));
        WriteFile(oldBase + ".evl", heap.bytes());
    }

private:
    // Appends a block {header, body} (the body stored plain, enciphered
    // when the header says so) in the header's size steps; its position.
    static uint32_t appendBlock(Bytes& heap, Bytes header, Bytes body) {
        header.resize(kBlockHeader, 0);
        header[2] = uint8_t(header[2] & ~0x80);
        nble::Put16(header.data(), uint16_t(body.size()));
        if (header[3] & 0x02) Encipher(body.data(), uint16_t(body.size()));
        const uint32_t at = uint32_t(heap.size());
        heap.insert(heap.end(), header.begin(), header.end());
        heap.insert(heap.end(), body.begin(), body.end());
        const uint32_t step = ((header[2] & 1) ? 1024u : 16u) * (((header[2] >> 1) & 0x3F) + 1);
        while ((heap.size() - at) % step) heap.push_back(0);
        return at + kBlockHeader;
    }
};

} // namespace xltest
