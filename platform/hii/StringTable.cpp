/*
 * Converts a string package's stream of blocks into a table indexed by string id, and back.
 * WalkBlocks is the one parser: validation, id counting, text lookup and decoding each run it with
 * their own visitor, so they number ids alike. An edit decodes a package into a table that borrows
 * its text pointers, changes or extends the table, encodes a new package and frees the table. The
 * source package must therefore stay in place until encoding is done.
 */
#include "platform/hii/StringTable.h"

#include "platform/common/WideText.h"
#include "support/MemoryLib.h"
#include "support/MemoryOps.h"

namespace {

UINT16 Read16(const UINT8* p) { return static_cast<UINT16>(p[0] | (p[1] << 8)); }
// Each byte is widened before shifting, since a top byte of 0x80 or more shifted by 24 would not
// fit a signed int. Reading by bytes also works at unaligned addresses.
UINT32 Read32(const UINT8* p) {
  return static_cast<UINT32>(p[0]) | (static_cast<UINT32>(p[1]) << 8) | (static_cast<UINT32>(p[2]) << 16) |
         (static_cast<UINT32>(p[3]) << 24);
}

// Length in bytes of a NUL-terminated UCS-2 text at p (NUL included), or 0
// when it does not end before `end`.
UINTN Ucs2Span(const UINT8* p, const UINT8* end) {
  for (const UINT8* q = p; q + 2 <= end; q += 2) {
    if (q[0] == 0 && q[1] == 0) return static_cast<UINTN>(q + 2 - p);
  }
  return 0;
}

// The span counts the NUL, so even an empty text gives 1 and 0 is free to mean unterminated.
UINTN ByteSpan(const UINT8* p, const UINT8* end) {
  for (const UINT8* q = p; q < end; ++q) {
    if (*q == 0) return static_cast<UINTN>(q + 1 - p);
  }
  return 0;
}

// The block walk. Visitor(id, text, n) is called for every defined id and
// returns false to stop: text is the UCS-2 text (unaligned) with n
// characters, or NULL for an SCSU text; a duplicate block passes NULL and
// n = (1 << 32) | the id it copies.
struct BlockWalk {
  // The current block; set to null when the visitor stops the walk, which tells an early stop from
  // running off the end.
  const UINT8* At;
  const UINT8* End;
  // The id the next string block will get. Blocks store no ids, so it is found only by counting
  // from 1.
  UINTN NextId;
  bool Broken;
};

// Skip blocks advance the id without a visitor call, and extension blocks are stepped over without
// using an id. Without a result pointer the caller is not told about a malformed package; the
// visitor has then seen just the ids before the bad block.
template <typename Visitor>
void WalkBlocks(const UINT8* package, Visitor&& visit, BlockWalk* result = nullptr) {
  UINT32 length = HiiPackageLength(package);
  BlockWalk w{package + Read32(package + 8), package + length, 1, false};
  if (length < kStringPackageFixedHeaderSize || Read32(package + 8) > length || Read32(package + 4) > length) {
    w.Broken = true;
    if (result) *result = w;
    return;
  }
  // Handles one or more consecutive texts after a block header. It returns false only for a text
  // that does not end in the package; a stop by the visitor returns true, so it is not taken for
  // damage.
  auto strings = [&](UINTN headerBytes, UINTN count, bool ucs2) {
    const UINT8* p = w.At + headerBytes;
    for (UINTN i = 0; i < count; ++i) {
      UINTN span = ucs2 ? Ucs2Span(p, w.End) : ByteSpan(p, w.End);
      if (span == 0) return false;
      // The span is in bytes with the NUL, so "Hi" has span 6 and is passed as 6 / 2 - 1 = 2
      // characters.
      bool go = ucs2 ? visit(w.NextId, p, span / 2 - 1)
                     : visit(w.NextId, nullptr, 0);
      ++w.NextId;
      p += span;
      if (!go) {
        w.At = nullptr;
        return true;
      }
    }
    w.At = p;
    return true;
  };
  while (w.At != nullptr && w.At < w.End) {
    UINT8 type = *w.At;
    UINTN avail = static_cast<UINTN>(w.End - w.At);
    bool ok = true;
    switch (type) {
      case EFI_HII_SIBT_END:
        if (result) *result = w;
        return;
      case EFI_HII_SIBT_STRING_UCS2: ok = strings(1, 1, true); break;
      case EFI_HII_SIBT_STRING_UCS2_FONT: ok = avail >= 2 && strings(2, 1, true); break;
      case EFI_HII_SIBT_STRINGS_UCS2: ok = avail >= 3 && strings(3, Read16(w.At + 1), true); break;
      case EFI_HII_SIBT_STRINGS_UCS2_FONT: ok = avail >= 4 && strings(4, Read16(w.At + 2), true); break;
      case EFI_HII_SIBT_STRING_SCSU: ok = strings(1, 1, false); break;
      case EFI_HII_SIBT_STRING_SCSU_FONT: ok = avail >= 2 && strings(2, 1, false); break;
      case EFI_HII_SIBT_STRINGS_SCSU: ok = avail >= 3 && strings(3, Read16(w.At + 1), false); break;
      case EFI_HII_SIBT_STRINGS_SCSU_FONT: ok = avail >= 4 && strings(4, Read16(w.At + 2), false); break;
      case EFI_HII_SIBT_DUPLICATE:
        // A copy of an earlier id: reported with no text of its own; the
        // lookup resolves it (one level, as a duplicate names a string).
        ok = avail >= 3;
        if (ok) {
          bool go = visit(w.NextId, nullptr, Read16(w.At + 1) | (UINTN{1} << 32));
          ++w.NextId;
          w.At = go ? w.At + 3 : nullptr;
        }
        break;
      case EFI_HII_SIBT_SKIP1:
        ok = avail >= 2;
        if (ok) w.NextId += w.At[1], w.At += 2;
        break;
      case EFI_HII_SIBT_SKIP2:
        ok = avail >= 3;
        if (ok) w.NextId += Read16(w.At + 1), w.At += 3;
        break;
      case EFI_HII_SIBT_EXT1:
        // The length covers the whole block. Requiring at least the 3 header bytes makes the walk
        // advance, where a length of 0 would loop forever; the upper bound keeps it inside the
        // package.
        ok = avail >= 3 && w.At[2] >= 3 && w.At[2] <= avail;
        if (ok) w.At += w.At[2];
        break;
      case EFI_HII_SIBT_EXT2:
        ok = avail >= 4 && Read16(w.At + 2) >= 4 && Read16(w.At + 2) <= avail;
        if (ok) w.At += Read16(w.At + 2);
        break;
      case EFI_HII_SIBT_EXT4:
        ok = avail >= 6 && Read32(w.At + 2) >= 6 && Read32(w.At + 2) <= avail;
        if (ok) w.At += Read32(w.At + 2);
        break;
      default: ok = false; break;
    }
    if (!ok) {
      w.Broken = true;
      break;
    }
  }
  if (w.At != nullptr) w.Broken = true;  // ran off the end without an end block
  if (result) *result = w;
}

}  // namespace

// The language must end inside the header because StringPackageLanguage hands it out as a
// NUL-terminated string. The walk then has to reach an end block.
bool StringPackageIsValid(const UINT8* package) {
  UINT32 length = HiiPackageLength(package);
  if (length < kStringPackageFixedHeaderSize + 1) return false;
  UINT32 hdrSize = Read32(package + 4);
  if (hdrSize < kStringPackageFixedHeaderSize + 1 || hdrSize > length) return false;
  if (ByteSpan(package + kStringPackageFixedHeaderSize, package + hdrSize) == 0) return false;
  BlockWalk w{};
  WalkBlocks(package, [](UINTN, const UINT8*, UINTN) { return true; }, &w);
  return !w.Broken;
}

const CHAR8* StringPackageLanguage(const UINT8* package) {
  return reinterpret_cast<const CHAR8*>(package + kStringPackageFixedHeaderSize);
}

EFI_STATUS FindStringText(const UINT8* package, EFI_STRING_ID id, const UINT8** text, UINTN* length) {
  // The first pass finds the id, the second the text a duplicate names. If id 5 copies id 2, pass
  // one sets id to 2 and pass two returns its text; if id 2 is itself a duplicate, the result is
  // EFI_NOT_FOUND.
  for (int depth = 0; depth < 2; ++depth) {
    bool found = false;
    UINTN duplicateOf = 0;
    WalkBlocks(package, [&](UINTN current, const UINT8* t, UINTN n) {
      // Ids come in ascending order, so meeting a larger one first means the wanted id was
      // skipped, and the walk can stop.
      if (current != id) return current < id;
      found = true;
      if (n >> 32) {
        duplicateOf = n & 0xFFFF;
      } else if (t == nullptr) {
        // SCSU text: shown as empty rather than misread.
        static constexpr UINT8 kEmpty[2] = {0, 0};
        *text = kEmpty;
        *length = 0;
      } else {
        *text = t;
        *length = n;
      }
      return false;
    });
    if (!found) return EFI_NOT_FOUND;
    if (duplicateOf == 0) return EFI_SUCCESS;
    if (duplicateOf >= id) return EFI_NOT_FOUND;
    id = static_cast<EFI_STRING_ID>(duplicateOf);
  }
  return EFI_NOT_FOUND;
}

UINTN StringPackageIdCount(const UINT8* package) {
  BlockWalk w{};
  WalkBlocks(package, [](UINTN, const UINT8*, UINTN) { return true; }, &w);
  // NextId is one past the last id. Two strings and a SKIP1 of 3 move it from 1 to 6, giving 5.
  return w.NextId - 1;
}

// Capacity starts at 64 and doubles, so a count of 200 gives 256. Count only grows; a smaller
// count changes nothing. Added slots are not cleared here, and a reserved id reads as skipped only
// if its slot is zero.
EFI_STATUS ExtendTable(StringTable* table, UINTN count) {
  if (count > 0xFFFF) return EFI_OUT_OF_RESOURCES;
  if (count > table->Capacity) {
    UINTN capacity = table->Capacity == 0 ? 64 : table->Capacity;
    while (capacity < count) capacity *= 2;
    auto* texts = static_cast<const UINT8**>(
        ResizePool(table->Capacity * sizeof(UINT8*), capacity * sizeof(UINT8*), table->Texts));
    if (texts == nullptr) return EFI_OUT_OF_RESOURCES;
    table->Texts = texts;
    auto* lengths =
        static_cast<UINTN*>(ResizePool(table->Capacity * sizeof(UINTN), capacity * sizeof(UINTN), table->Lengths));
    if (lengths == nullptr) return EFI_OUT_OF_RESOURCES;
    table->Lengths = lengths;
    auto* owned = static_cast<bool*>(ResizePool(table->Capacity, capacity, table->Owned));
    if (owned == nullptr) return EFI_OUT_OF_RESOURCES;
    table->Owned = owned;
    // Raised only once all three arrays have grown, so after a failure it still states a size that
    // each of them has.
    table->Capacity = capacity;
  }
  if (count > table->Count) table->Count = count;
  return EFI_SUCCESS;
}

// Overwrites the table without freeing it, so it must not hold live arrays on entry.
EFI_STATUS DecodeStringPackage(const UINT8* package, StringTable* table) {
  *table = {};
  EFI_STATUS status = ExtendTable(table, StringPackageIdCount(package));
  if (EFI_ERROR(status)) return status;
  // Static because the table keeps the pointer after this function returns. It keeps an SCSU id
  // defined with empty text, whereas NULL would make it a skipped id.
  static constexpr UINT8 kEmpty[2] = {0, 0};
  WalkBlocks(package, [&](UINTN id, const UINT8* text, UINTN n) {
    if (id > table->Count) return false;
    if (n >> 32) {
      UINTN of = n & 0xFFFF;
      // Only earlier ids are filled in by now. Their entries are already resolved, so a copy of a
      // copy works here; a copy of a skipped id becomes skipped too.
      bool known = of >= 1 && of < id;
      table->Texts[id - 1] = known ? table->Texts[of - 1] : nullptr;
      table->Lengths[id - 1] = known ? table->Lengths[of - 1] : 0;
    } else {
      table->Texts[id - 1] = text != nullptr ? text : kEmpty;
      table->Lengths[id - 1] = text != nullptr ? n : 0;
    }
    return true;
  });
  return EFI_SUCCESS;
}

EFI_STATUS SetTableString(StringTable* table, EFI_STRING_ID id, const CHAR16* text) {
  if (id == 0) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = ExtendTable(table, id);
  if (EFI_ERROR(status)) return status;
  UINTN length = WideLength(text);
  CHAR16* copy = WideDuplicate(text, length);
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  // The old text is freed only after the copy succeeded, so a failed allocation leaves the entry
  // as it was. Borrowed texts are not freed, and a duplicate sharing the old pointer keeps its
  // text.
  if (table->Owned[id - 1]) FreeLibPool(const_cast<UINT8*>(table->Texts[id - 1]));
  table->Texts[id - 1] = reinterpret_cast<const UINT8*>(copy);
  table->Lengths[id - 1] = length;
  table->Owned[id - 1] = true;
  return EFI_SUCCESS;
}

// Each defined id is written as its own UCS-2 block, so duplicates become full strings.
UINT8* EncodeStringPackage(const UINT8* like, const StringTable* table, UINT32* size) {
  UINT32 hdrSize = Read32(like + 4);
  UINTN bytes = hdrSize + 1;
  for (UINTN i = 0; i < table->Count; ++i) {
    // A 2-character text takes 1 + 3 * 2 = 7 bytes. A gap of 5 ids is counted as 15 bytes but
    // written as 2, so the buffer can be larger than the final package.
    bytes += table->Texts[i] ? 1 + (table->Lengths[i] + 1) * 2 : 3;  // worst case: one SKIP2 per gap
  }
  if (bytes > kHiiPackageMaxLength) return nullptr;
  auto* out = static_cast<UINT8*>(AllocateZeroedPool(EfiBootServicesData, bytes));
  if (out == nullptr) return nullptr;
  CopyMemory(out, like, hdrSize);
  // The copied header still holds the source's block offset, which may differ from its header
  // size.
  out[8] = static_cast<UINT8>(hdrSize);  // blocks follow the header
  out[9] = static_cast<UINT8>(hdrSize >> 8);
  out[10] = static_cast<UINT8>(hdrSize >> 16);
  out[11] = static_cast<UINT8>(hdrSize >> 24);
  UINT8* p = out + hdrSize;
  for (UINTN i = 0; i < table->Count;) {
    if (table->Texts[i] == nullptr) {
      // The gap is at least 1 here, so the loop advances. Gaps at the end are written as well,
      // which keeps ids reserved by ExtendTable in the package's id count.
      UINTN gap = 0;
      while (i + gap < table->Count && table->Texts[i + gap] == nullptr && gap < 0xFFFF) ++gap;
      // A gap of 300 (0x12C) does not fit one byte and is written as SKIP2, 0x2C, 0x01.
      if (gap <= 0xFF) {
        *p++ = EFI_HII_SIBT_SKIP1;
        *p++ = static_cast<UINT8>(gap);
      } else {
        *p++ = EFI_HII_SIBT_SKIP2;
        *p++ = static_cast<UINT8>(gap);
        *p++ = static_cast<UINT8>(gap >> 8);
      }
      i += gap;
      continue;
    }
    *p++ = EFI_HII_SIBT_STRING_UCS2;
    UINTN n = table->Lengths[i];
    CopyMemory(p, table->Texts[i], n * 2);
    p[2 * n] = p[2 * n + 1] = 0;
    p += (n + 1) * 2;
    ++i;
  }
  *p++ = EFI_HII_SIBT_END;
  *size = static_cast<UINT32>(p - out);
  // Comes last because the final size is known only now, and the copied header carries the
  // source's length.
  SetHiiPackageHeader(out, *size, EFI_HII_PACKAGE_STRINGS);
  return out;
}

UINT8* NewEmptyStringPackage(const CHAR8* language, EFI_STRING_ID languageName, UINT32* size) {
  UINTN languageBytes = AsciiLength(language) + 1;
  UINTN hdrSize = kStringPackageFixedHeaderSize + languageBytes;
  auto* out = static_cast<UINT8*>(AllocateZeroedPool(EfiBootServicesData, hdrSize + 1));
  if (out == nullptr) return nullptr;
  for (int i = 0; i < 4; ++i) {
    // Header size and block offset get the same value, since the blocks start right after the
    // language. With the 46-byte fixed part, "en-US" gives 52, and the end block makes the package
    // 53 bytes.
    out[4 + i] = static_cast<UINT8>(hdrSize >> (8 * i));
    out[8 + i] = static_cast<UINT8>(hdrSize >> (8 * i));
  }
  out[44] = static_cast<UINT8>(languageName);
  out[45] = static_cast<UINT8>(languageName >> 8);
  CopyMemory(out + kStringPackageFixedHeaderSize, language, languageBytes);
  out[hdrSize] = EFI_HII_SIBT_END;
  *size = static_cast<UINT32>(hdrSize + 1);
  SetHiiPackageHeader(out, *size, EFI_HII_PACKAGE_STRINGS);
  return out;
}

void FreeStringTable(StringTable* table) {
  for (UINTN i = 0; i < table->Count; ++i) {
    // Only pool copies made by SetTableString are freed; the other texts belong to the source
    // package or are static.
    if (table->Owned[i]) FreeLibPool(const_cast<UINT8*>(table->Texts[i]));
  }
  FreeLibPool(table->Texts);
  FreeLibPool(table->Lengths);
  FreeLibPool(table->Owned);
  *table = {};
}
