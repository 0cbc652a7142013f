// The token database readers on bytes from outside: the databases and name
// tables the previous boot phase and flash hand to the recovery refresh,
// and what `fvbuild dump` shows of such files.
#include <cstring>

#include "FoundationHost.h"
#include "FuzzInputs.h"
#include "Tokens.h"
#include "foundation/memory/Memory.h"
#include "foundation/volumes/TokenFormat.h"

namespace fuzzinputs {
namespace {

// Input: three little-endian u16 lengths (old database, new database, old
// name table), then those parts, then the new name table (the rest).
struct Parts {
  const uint8_t* Data[4];
  size_t Size[4];
};

Parts Split(const uint8_t* data, size_t size) {
  Parts parts{};
  size_t at = 6;
  for (int i = 0; i < 3; ++i) {
    size_t wanted = size >= 6 ? static_cast<size_t>(data[2 * i] | data[2 * i + 1] << 8) : 0;
    size_t available = size > at ? size - at : 0;
    parts.Size[i] = wanted < available ? wanted : available;
    parts.Data[i] = data + (at < size ? at : size);
    at += parts.Size[i];
  }
  parts.Data[3] = data + (at < size ? at : size);
  parts.Size[3] = size > at ? size - at : 0;
  return parts;
}

}  // namespace

Bytes TokenInput(const Bytes& oldDb, const Bytes& newDb, const Bytes& oldTable, const Bytes& newTable) {
  Bytes input;
  for (const Bytes* part : {&oldDb, &newDb, &oldTable}) {
    input.push_back(static_cast<uint8_t>(part->size()));
    input.push_back(static_cast<uint8_t>(part->size() >> 8));
  }
  for (const Bytes* part : {&oldDb, &newDb, &oldTable, &newTable}) input.insert(input.end(), part->begin(), part->end());
  return input;
}

size_t RunTokenInput(const uint8_t* data, size_t size) {
  EnsureFoundation();
  const Parts parts = Split(data, size);
  uint8_t* placed[4];
  for (int i = 0; i < 4; ++i) placed[i] = PlaceImage(parts.Data[i], parts.Size[i], 8);
  const TokenDatabaseView oldDb{placed[0], parts.Size[0]};
  const TokenDatabaseView newDb{placed[1], parts.Size[1]};

  // Every token of the new database through the lookup.
  size_t found = 0;
  TokenIndex index{};
  if (BuildTokenIndex(newDb, &index)) {
    for (UINTN token = 0; token <= index.Count + 1; ++token) {
      TokenValue value;
      if (EFI_ERROR(GetTokenValue(index, token, &value))) continue;
      ++found;
      Expect(value.Address >= newDb.Base && value.Address + value.Size <= newDb.Base + newDb.Size,
             "a found value lies inside its database");
    }
    FreeTokenIndex(&index);
  }
  TokenNameList list{}, oldList{};
  if (BuildTokenNameList(placed[3], parts.Size[3], TokenCount(newDb), &list)) {
    for (UINTN i = 0; i < list.Count; ++i) {
      Expect(list.Entries[i].Token <= TokenCount(newDb), "listed names belong to tokens of the database");
    }
    // The name index finds what the plain cursor search finds.
    TokenNameIndex index{};
    if (BuildTokenNameList(placed[2], parts.Size[2], TokenCount(oldDb), &oldList) && BuildTokenNameIndex(list, &index)) {
      UINTN cursor = 0;
      for (UINTN i = 0; i < oldList.Count; ++i) {
        const UINTN match = FindTokenNameMatch(list, &index, cursor, oldList.Entries[i]);
        Expect(match == FindTokenNameMatch(list, nullptr, cursor, oldList.Entries[i]),
               "the name index and the cursor search agree");
        if (match < list.Count) cursor = match + 1;
      }
    }
    FreeTokenNameIndex(&index);
    FreeTokenNameList(&oldList);
    FreeTokenNameList(&list);
  }

  // The carry-over writes only into the new database.
  const Bytes oldBefore(placed[0], placed[0] + parts.Size[0]);
  MergeTokenValuesWithTables(oldDb, newDb, placed[2], parts.Size[2], placed[3], parts.Size[3]);
  Expect(oldBefore.empty() || std::memcmp(oldBefore.data(), placed[0], oldBefore.size()) == 0,
         "the old database is only read");
  Expect(CheckPoolInvariants() == nullptr, "pool consistent after the carry-over");

  // What `fvbuild dump` makes of the same files.
  (void)fvbuild::DumpTokenDatabase(placed[1], parts.Size[1]);
  (void)fvbuild::DumpTokenNameTable(placed[3], parts.Size[3]);
  InputDone();
  return found;
}

std::vector<std::pair<std::string, Bytes>> StartingTokenInputs() {
  const fvbuild::BuiltTokens old = fvbuild::BuildTokens(fvbuild::ParseTokenDescription(R"(
selector 0x77
token 1 gPlat PcdBootCount u32 42
token 2 gPlat PcdName string 16 "old name"
token 3 gPlat PcdBlob buffer 8 hex 0a0b0c
token 4 gPlat PcdCounter u16 0x1234
token 5 gPlat PcdHii hii 4
)", "old.tokens"));
  const fvbuild::BuiltTokens flash = fvbuild::BuildTokens(fvbuild::ParseTokenDescription(R"(
selector 0x11
token 1 gPlat PcdName string 8 "new"
token 2 gPlat PcdBootCount u32 7
token 3 gPlat PcdCounter u16 0 zero
token 4 gPlat PcdBlob buffer 4 hex 01
token 5 gPlat PcdVpd vpd 2
token 6 gPlat PcdOnlyNew u8 1
name 9 gPlat PcdBeyondTheCount
)", "flash.tokens"));
  Bytes oldDb = old.database, newDb = flash.database;
  oldDb.resize(oldDb.size() + old.zeroLength, 0);
  newDb.resize(newDb.size() + flash.zeroLength, 0);
  return {
      {"carry-over", TokenInput(oldDb, newDb, old.nameTable, flash.nameTable)},
      {"same-database", TokenInput(newDb, newDb, flash.nameTable, flash.nameTable)},
      {"no-old-names", TokenInput(oldDb, newDb, {}, flash.nameTable)},
  };
}

}  // namespace fuzzinputs
