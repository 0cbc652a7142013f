// Token database and name-table readers, and the value carry-over.
#include "foundation/volumes/TokenFormat.h"

#include "foundation/memory/Memory.h"
#include "support/MemoryOps.h"

namespace {

bool ReadU32(const TokenDatabaseView& db, UINT64 offset, UINT32* value) {
  // The offset is compared before it is subtracted, so neither step can wrap, as offset + 4 could
  // for a huge offset. On failure *value is left untouched.
  if (offset > db.Size || db.Size - offset < sizeof(UINT32)) return false;
  CopyMemory(value, db.Base + offset, sizeof(*value));
  return true;
}

UINT64 ReadU64(const UINT8* at) {
  UINT64 value;
  CopyMemory(&value, at, sizeof(value));
  return value;
}

UINT32 HeaderField(const TokenDatabaseView& db, UINTN offset) {
  UINT32 value = 0;
  // The whole header must be present even when this field alone would fit. A short database thus
  // reads as zero tokens.
  if (db.Size < kTokenHeaderSize || !ReadU32(db, offset, &value)) return 0;
  return value;
}

// A [start, start + length) range inside the database.
bool Inside(const TokenDatabaseView& db, UINT64 start, UINT64 length) {
  // Written as a subtraction so that start + length cannot overflow. With a size of 100, start 96
  // takes length 4 but not 5, and start 100 takes only length 0.
  return start <= db.Size && length <= db.Size - start;
}

// Length of a zero-terminated text in a field of `field` bytes.
UINTN FieldTextLength(const CHAR8* text, UINTN field) {
  UINTN length = 0;
  while (length < field && text[length] != 0) ++length;
  return length;
}

bool SameNames(const TokenName& a, const TokenName& b) {
  // The lengths are compared first, so the byte comparisons never read beyond the shorter name.
  return a.FirstLength == b.FirstLength && a.SecondLength == b.SecondLength &&
         CompareMemory(a.First, b.First, a.FirstLength) == 0 && CompareMemory(a.Second, b.Second, a.SecondLength) == 0;
}

// FNV-1a over both names, with a separator no name byte equals.
UINT32 NameHash(const TokenName& name) {
  UINT32 hash = 2166136261u;
  auto mix = [&hash](const CHAR8* text, UINTN length) {
    // The cast keeps bytes of 0x80 and above from being sign-extended into the upper bits of the
    // hash.
    for (UINTN i = 0; i < length; ++i) hash = (hash ^ static_cast<UINT8>(text[i])) * 16777619u;
  };
  mix(name.First, name.FirstLength);
  // Marks where the first name ends, so that the pairs "AB", "C" and "A", "BC" do not feed the
  // same sequence into the hash.
  hash = (hash ^ 0x100u) * 16777619u;
  mix(name.Second, name.SecondLength);
  return hash;
}

// The bucket holding the chain of `name`'s pair, or the free bucket where
// it would start.
UINTN FindBucket(const TokenNameList& list, const TokenNameIndex& index, const TokenName& name) {
  // Linear probing: a bucket taken by another pair sends the search to the next one, wrapping
  // through the mask. It ends because the table is at most half full, so a free bucket always
  // exists. Buckets hold position + 1, hence the - 1 when reading entries.
  UINTN bucket = NameHash(name) & index.Mask;
  while (index.Buckets[bucket] != 0 && !SameNames(list.Entries[index.Buckets[bucket] - 1], name)) {
    bucket = (bucket + 1) & index.Mask;
  }
  return bucket;
}

}  // namespace

bool BuildTokenNameIndex(const TokenNameList& list, TokenNameIndex* index) {
  *index = {nullptr, nullptr, 0};
  // The count stays a power of two so that Mask can replace a division. A list of 20 entries needs
  // at least 40 and gets 64.
  UINTN buckets = 16;
  while (buckets < 2 * list.Count) buckets *= 2;
  index->Buckets = static_cast<UINT32*>(AllocateZeroPool(EfiBootServicesData, buckets * sizeof(UINT32)));
  // The extra element keeps the request above zero bytes for an empty list.
  index->Next = static_cast<UINT32*>(AllocateZeroPool(EfiBootServicesData, (list.Count + 1) * sizeof(UINT32)));
  if (index->Buckets == nullptr || index->Next == nullptr) {
    FreeTokenNameIndex(index);
    return false;
  }
  index->Mask = buckets - 1;
  // Chains stay in list order: each entry goes to the tail of its pair's.
  UINT32* tails = static_cast<UINT32*>(AllocateZeroPool(EfiBootServicesData, buckets * sizeof(UINT32)));
  if (tails == nullptr) {
    FreeTokenNameIndex(index);
    return false;
  }
  // If entries 0, 3 and 5 share a pair, its bucket holds 1, Next[0] is 4, Next[3] is 6 and Next[5]
  // stays 0. The tails array spares walking the chain for each duplicate.
  for (UINTN i = 0; i < list.Count; ++i) {
    const UINTN bucket = FindBucket(list, *index, list.Entries[i]);
    const UINT32 position = static_cast<UINT32>(i + 1);
    if (index->Buckets[bucket] == 0) {
      index->Buckets[bucket] = position;
    } else {
      index->Next[tails[bucket] - 1] = position;
    }
    tails[bucket] = position;
  }
  (void)FreePool(tails);
  return true;
}

// Accepts a zeroed or half-built index, and resets it so that a second call does nothing.
void FreeTokenNameIndex(TokenNameIndex* index) {
  if (index->Buckets != nullptr) (void)FreePool(index->Buckets);
  if (index->Next != nullptr) (void)FreePool(index->Next);
  *index = {nullptr, nullptr, 0};
}

UINTN FindTokenNameMatch(const TokenNameList& list, const TokenNameIndex* index, UINTN cursor, const TokenName& name) {
  if (index == nullptr) {
    // The search starts at the cursor and then wraps to the entries before it. The cursor may
    // equal list.Count, in which case only the second loop finds anything.
    for (UINTN i = cursor; i < list.Count; ++i) {
      if (SameNames(list.Entries[i], name)) return i;
    }
    for (UINTN i = 0; i < cursor && i < list.Count; ++i) {
      if (SameNames(list.Entries[i], name)) return i;
    }
    return list.Count;
  }
  const UINT32 first = index->Buckets[FindBucket(list, *index, name)];
  if (first == 0) return list.Count;
  // Positions rise along the chain, so the first one at or after the cursor is the nearest. For
  // entries 0, 3 and 5, cursor 4 gives 5 and cursor 6 falls back to 0.
  for (UINT32 position = first; position != 0; position = index->Next[position - 1]) {
    if (position - 1 >= cursor) return position - 1;
  }
  return first - 1;  // none at or after the cursor: the first one before it
}

namespace {

void CopyValue(const TokenValue& from, TokenValue& to, const TokenDatabaseView& newDb) {
  // Equal addresses mean both views share the same bytes, so there is nothing to move.
  if (from.Size == 0 || from.Address == to.Address) return;
  // The old size may exceed what is left of the new database after the
  // value's address; such a copy would write past it.
  if (!Inside(newDb, static_cast<UINT64>(to.Address - newDb.Base), from.Size)) return;
  CopyMemory(to.Address, from.Address, from.Size);
}

// Step 3 for one matched pair.
void CarryOver(const TokenIndex& oldIndex, UINTN oldToken, const TokenIndex& newIndex, UINTN newToken) {
  TokenValue from, to;
  // Either lookup failing skips the token, so kinds whose value lies outside the database keep
  // what the new database says.
  if (EFI_ERROR(GetTokenValue(oldIndex, oldToken, &from))) return;
  if (EFI_ERROR(GetTokenValue(newIndex, newToken, &to))) return;
  // The new entry alone decides how the value is written; the old entry's kind is not compared
  // with it.
  const UINT32 kind = TokenKind(to.Entry);
  const UINT32 fixed = TokenFixedSize(to.Entry);
  if (kind == kTokenKindValue && fixed != 0) {
    // An old value larger than the new fixed size is dropped whole rather than cut.
    if (fixed >= from.Size) CopyValue(from, to, newIndex.Db);
    return;
  }
  if (kind != kTokenKindValue && kind != kTokenKindString) return;
  // MaxSize has 16 bits, so once this test passes the cast below cannot lose bits. GetTokenValue
  // has checked that MaxSize bytes from the address lie inside the database, so the value fits
  // too.
  if (from.Size == 0xFFFF || from.Size > to.MaxSize) return;
  // NULL for a token of fixed size, which has no size-table pair to update. An old size of 0 is
  // recorded here even though CopyValue then copies nothing.
  if (to.CurrentSize != nullptr) {
    UINT16 size = static_cast<UINT16>(from.Size);
    CopyMemory(to.CurrentSize, &size, sizeof(size));
  }
  CopyValue(from, to, newIndex.Db);
}

}  // namespace

UINT32 TokenCount(const TokenDatabaseView& db) { return HeaderField(db, kTokenCountOffset); }

bool BuildTokenIndex(const TokenDatabaseView& db, TokenIndex* index) {
  *index = {db, 0, nullptr};
  const UINT32 declared = TokenCount(db);
  const UINT32 table = HeaderField(db, kTokenTableOffset);
  // Only entries that lie inside the database can be read.
  UINT64 fits = Inside(db, table, 0) ? (db.Size - table) / sizeof(UINT32) : 0;
  // The declared count is not relied on: with 1000 bytes and the table at 200, at most 200 entries
  // are used, even if 500 are declared. The cast is reached only when fits is no larger than a
  // 32-bit count, so it loses nothing.
  const UINT32 count = declared < fits ? declared : static_cast<UINT32>(fits);
  auto* before = static_cast<UINT32*>(AllocateZeroPool(EfiBootServicesData, (static_cast<UINTN>(count) + 1) * 4));
  if (before == nullptr) return false;
  UINT32 variable = 0;
  for (UINT32 token = 1; token <= count; ++token) {
    // Stored before the token itself is counted. Fixed sizes 4, 0, 0, 8 give 0, 0, 1, 2, and the
    // closing element gets 2.
    before[token - 1] = variable;
    UINT32 entry = 0;
    (void)ReadU32(db, table + static_cast<UINT64>(token - 1) * 4, &entry);
    if (TokenFixedSize(entry) == 0) ++variable;
  }
  before[count] = variable;
  index->Count = count;
  index->VariableBefore = before;
  return true;
}

void FreeTokenIndex(TokenIndex* index) {
  if (index->VariableBefore != nullptr) (void)FreePool(index->VariableBefore);
  index->VariableBefore = nullptr;
  index->Count = 0;
}

// *value may be partly filled when an error is returned, so it must be used only after
// EFI_SUCCESS.
EFI_STATUS GetTokenValue(const TokenIndex& index, UINTN token, TokenValue* value) {
  const TokenDatabaseView& db = index.Db;
  // Tokens are numbered from 1, and Count bounds the VariableBefore lookup below as well as the
  // token table.
  if (token == 0 || token > index.Count) return EFI_NOT_FOUND;
  UINT32 entry = 0;
  if (!ReadU32(db, HeaderField(db, kTokenTableOffset) + static_cast<UINT64>(token - 1) * 4, &entry)) {
    return EFI_NOT_FOUND;
  }
  const UINT32 kind = TokenKind(entry);
  if (kind == kTokenKindHii || kind == kTokenKindVpd || kind == kTokenKindHiiString) return EFI_UNSUPPORTED;
  if (kind != kTokenKindValue && kind != kTokenKindString) return EFI_NOT_FOUND;

  UINT64 address = TokenLocation(entry);
  if (kind == kTokenKindString) {
    UINT32 offset = 0;
    // A string token's location holds a 32-bit offset into the string area, not the text. An
    // offset of 0x40 with the area at 0x300 gives 0x340. The sum is made in 64 bits so it cannot
    // wrap before the range check.
    if (!ReadU32(db, address, &offset)) return EFI_NOT_FOUND;
    address = static_cast<UINT64>(HeaderField(db, kTokenStringAreaOffset)) + offset;
  }
  *value = {entry, nullptr, TokenFixedSize(entry), nullptr, static_cast<UINT16>(TokenFixedSize(entry))};
  // A fixed size of 0 marks a variable token. Only these have a pair in the size table, maximum
  // then current size, 2 bytes each. With the table at 0x200 and three variable tokens before this
  // one, the pair is at 0x20C.
  if (value->Size == 0) {
    const UINT64 pair =
        HeaderField(db, kTokenSizeTableOffset) + static_cast<UINT64>(index.VariableBefore[token - 1]) * 4;
    if (!Inside(db, pair, 4)) return EFI_NOT_FOUND;
    // Points into the database so that CarryOver can store the new size through it. It may be
    // unaligned, so it is accessed with CopyMemory.
    value->CurrentSize = reinterpret_cast<UINT16*>(db.Base + pair + 2);
    CopyMemory(&value->MaxSize, db.Base + pair, sizeof(UINT16));
    UINT16 current = 0;
    CopyMemory(&current, db.Base + pair + 2, sizeof(current));
    value->Size = current;
  }
  // A variable value needs its whole room inside the database, a fixed one
  // its size.
  const UINT32 extent = value->Size > value->MaxSize ? value->Size : value->MaxSize;
  if (!Inside(db, address, extent)) return EFI_NOT_FOUND;
  value->Address = db.Base + address;
  return EFI_SUCCESS;
}

bool BuildTokenNameList(const UINT8* table, UINTN size, UINT32 tokenCount, TokenNameList* list) {
  *list = {nullptr, 0};
  if (table == nullptr || size < kNameTableEntriesOffset) return false;
  const UINT64 first = ReadU64(table + kNameTableFirstLengthOffset);
  const UINT64 second = ReadU64(table + kNameTableSecondLengthOffset);
  const UINT64 declared = ReadU64(table + kNameTableCountOffset);
  const UINT64 room = size - kNameTableEntriesOffset;
  // Each length is taken from the room before the next is compared, so huge values cannot wrap the
  // sum. The result is an empty list, not a failure, so a merge still goes on to copy the
  // selector.
  if (first > room || second > room - first || room - first - second < 2) return true;  // not even one entry
  const UINT64 entrySize = 2 + first + second;
  // With name fields of 32 and 48 bytes an entry takes 82, so 1000 bytes hold 12. Capping the
  // declared count by this also bounds the allocation below.
  const UINT64 fits = room / entrySize;
  const UINT64 count = declared < fits ? declared : fits;
  if (count == 0) return true;
  list->Entries = static_cast<TokenName*>(AllocateZeroPool(EfiBootServicesData, count * sizeof(TokenName)));
  if (list->Entries == nullptr) return false;
  for (UINT64 i = 0; i < count; ++i) {
    const UINT8* entry = table + kNameTableEntriesOffset + i * entrySize;
    TokenName name;
    CopyMemory(&name.Token, entry, sizeof(name.Token));
    // Count moves only for entries that are kept, so the list has no gaps, but its positions can
    // differ from those in the table.
    if (name.Token > tokenCount) continue;
    name.First = reinterpret_cast<const CHAR8*>(entry + 2);
    // The names are not copied, so the table must stay allocated for as long as the list is in
    // use.
    name.FirstLength = FieldTextLength(name.First, first);
    name.Second = reinterpret_cast<const CHAR8*>(entry + 2 + first);
    name.SecondLength = FieldTextLength(name.Second, second);
    list->Entries[list->Count++] = name;
  }
  return true;
}

void FreeTokenNameList(TokenNameList* list) {
  if (list->Entries != nullptr) (void)FreePool(list->Entries);
  *list = {nullptr, 0};
}

void MergeTokenValuesWithTables(const TokenDatabaseView& oldDb, const TokenDatabaseView& newDb,
                                const UINT8* oldTable, UINTN oldTableSize, const UINT8* newTable,
                                UINTN newTableSize) {
  // Everything starts zeroed because the builders run only until one fails, while the release
  // calls at the end run on every path.
  TokenNameList oldList{}, newList{};
  TokenIndex oldIndex{}, newIndex{};
  TokenNameIndex names{};
  const bool ready = BuildTokenNameList(oldTable, oldTableSize, TokenCount(oldDb), &oldList) &&
                     BuildTokenNameList(newTable, newTableSize, TokenCount(newDb), &newList) &&
                     BuildTokenIndex(oldDb, &oldIndex) && BuildTokenIndex(newDb, &newIndex);
  if (ready) {
    // Without memory for the index the list itself is searched.
    const bool indexed = BuildTokenNameIndex(newList, &names);
    UINTN cursor = 0;
    for (UINTN i = 0; i < oldList.Count; ++i) {
      const UINTN match = FindTokenNameMatch(newList, indexed ? &names : nullptr, cursor, oldList.Entries[i]);
      if (match == newList.Count) continue;
      // Moving past the match pairs duplicates in order: if a pair stands at 0 and 4 in both
      // tables, the first old entry takes 0 and, when nothing between them matches, the second
      // takes 4. Entries in the same order are also found at once when there is no index.
      cursor = match + 1;
      // Token 0 names no value. It is tested after the cursor has moved, so such an entry still
      // counts as matched.
      if (newList.Entries[match].Token == 0) continue;
      CarryOver(oldIndex, oldList.Entries[i].Token, newIndex, newList.Entries[match].Token);
    }
    // The selector is copied even when no names matched, but not when a list or token index could
    // not be built. Both headers must be complete, since the field is read from one and written to
    // the other.
    if (oldDb.Size >= kTokenHeaderSize && newDb.Size >= kTokenHeaderSize && oldDb.Base != newDb.Base) {
      CopyMemory(newDb.Base + kTokenSelectorOffset, oldDb.Base + kTokenSelectorOffset, sizeof(UINT64));
    }
  }
  FreeTokenNameIndex(&names);
  FreeTokenIndex(&oldIndex);
  FreeTokenIndex(&newIndex);
  FreeTokenNameList(&oldList);
  FreeTokenNameList(&newList);
}
