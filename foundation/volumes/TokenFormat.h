// Readers of the configuration token database and of its name tables, and
// the carry-over of token values from an old database into a new one. Both
// databases and both tables come from outside (the previous boot phase and
// flash), so every offset is checked against the bytes that are there.
#pragma once

#include "token/TokenDatabase.h"
#include "uefi/Base.h"

struct TokenDatabaseView {
  UINT8* Base;
  UINTN Size;  // bytes that belong to the database (initialised and zero parts)
};

// Where one token's value lies and how big it is.
struct TokenValue {
  UINT32 Entry;         // the token-table entry
  UINT8* Address;       // first byte of the value
  UINT32 Size;          // fixed size, or the current size of a variable token
  UINT16* CurrentSize;  // the size-table field of a variable token, else NULL
  UINT16 MaxSize;       // room of a variable token (its fixed size otherwise)
};

// Number of tokens the header declares (0 when the header does not fit).
UINT32 TokenCount(const TokenDatabaseView& db);

// Per-database lookup state: the number of variable-size tokens before each
// token, so that finding a size-table pair costs O(1).
struct TokenIndex {
  TokenDatabaseView Db;
  UINT32 Count;            // tokens whose entries lie inside the database
  UINT32* VariableBefore;  // Count + 1 entries, pool
};
[[nodiscard]] bool BuildTokenIndex(const TokenDatabaseView& db, TokenIndex* index);
void FreeTokenIndex(TokenIndex* index);

// EFI_SUCCESS with the value's place; EFI_UNSUPPORTED for kinds whose value
// lies elsewhere; EFI_NOT_FOUND for an unknown token or kind, or a value or
// size-table pair that does not lie inside the database.
[[nodiscard]] EFI_STATUS GetTokenValue(const TokenIndex& index, UINTN token, TokenValue* value);

// One name-table entry; the names point into the table and are at most
// their field length long (up to the first zero byte).
struct TokenName {
  UINT16 Token;
  const CHAR8* First;
  UINTN FirstLength;
  const CHAR8* Second;
  UINTN SecondLength;
};
struct TokenNameList {
  TokenName* Entries;  // pool, table order
  UINTN Count;
};
// The entries of a name table of `size` bytes whose token number does not
// exceed `tokenCount`; entries the table's bytes do not hold are left out.
// False (empty list) when the header does not fit or memory runs out.
[[nodiscard]] bool BuildTokenNameList(const UINT8* table, UINTN size, UINT32 tokenCount, TokenNameList* list);
void FreeTokenNameList(TokenNameList* list);

// Finds entries of a name list by both names in O(1): the match the
// carry-over's search gives (the first entry at or after the cursor with
// both names, else the first one before it) without walking the list.
struct TokenNameIndex {
  UINT32* Buckets;  // index + 1 of the first entry of each name pair, 0 when free
  UINT32* Next;     // per entry: index + 1 of the next entry with the same names, 0 at the end
  UINTN Mask;       // bucket count - 1 (a power of two, at least twice the entries)
};
[[nodiscard]] bool BuildTokenNameIndex(const TokenNameList& list, TokenNameIndex* index);
void FreeTokenNameIndex(TokenNameIndex* index);
// The matching entry's position in `list`, or list.Count when none; a NULL
// index searches the list itself.
UINTN FindTokenNameMatch(const TokenNameList& list, const TokenNameIndex* index, UINTN cursor, const TokenName& name);

// Steps 2 to 4 of the carry-over with both name tables at hand: values of
// tokens matched by both names, then the selector at offset 24.
void MergeTokenValuesWithTables(const TokenDatabaseView& oldDb, const TokenDatabaseView& newDb,
                                const UINT8* oldTable, UINTN oldTableSize, const UINT8* newTable,
                                UINTN newTableSize);
