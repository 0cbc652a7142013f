/*
 * Selecting an item through one port rewinds it, and each byte read from the other port advances
 * the device's own position. FwCfgFindFile depends on this: it selects the directory once and
 * streams the count and then the entries, so nothing may select another item in between.
 */
#include "platform/qemu/predxe/FwCfg.h"

#include "support/Cpu.h"

namespace {
constexpr UINT16 kSelectorPort = 0x510;
constexpr UINT16 kDataPort = 0x511;
constexpr UINT16 kSignatureItem = 0x0000;
constexpr UINT16 kRamSizeItem = 0x0003;
constexpr UINT16 kFileDirectoryItem = 0x0019;

// Directory entries are big-endian.
struct FwCfgFile {
  UINT32 Size;
  UINT16 Selector;
  UINT16 Reserved;
  char Name[56];
};
static_assert(sizeof(FwCfgFile) == 64);

// Swaps the byte order: 0x14000000 as read becomes 0x14.
UINT32 BigEndian32(UINT32 v) { return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24); }
UINT16 BigEndian16(UINT16 v) { return static_cast<UINT16>((v >> 8) | (v << 8)); }

void ReadBytes(VOID* buffer, UINT32 size) {
  auto* out = static_cast<UINT8*>(buffer);
  for (UINT32 i = 0; i < size; ++i) out[i] = IoRead8(kDataPort);
}

// Equal only if the terminator comes within `limit`, so a name field filled to its end without one
// never matches.
bool NameEquals(const char* a, const char* b, UINTN limit) {
  for (UINTN i = 0; i < limit; ++i) {
    if (a[i] != b[i]) return false;
    if (a[i] == 0) return true;
  }
  return false;
}
}  // namespace

void FwCfgRead(UINT16 selector, VOID* buffer, UINT32 size) {
  IoWrite16(kSelectorPort, selector);
  ReadBytes(buffer, size);
}

bool FwCfgPresent() {
  char signature[4];
  FwCfgRead(kSignatureItem, signature, sizeof(signature));
  return signature[0] == 'Q' && signature[1] == 'E' && signature[2] == 'M' && signature[3] == 'U';
}

// Used as read, without the byte swap the directory fields need.
UINT64 FwCfgRamSize() {
  UINT64 size = 0;
  FwCfgRead(kRamSizeItem, &size, sizeof(size));
  return size;
}

// Leaves `selector` and `size` untouched when no entry matches.
bool FwCfgFindFile(const char* name, UINT16* selector, UINT32* size) {
  UINT32 count = 0;
  FwCfgRead(kFileDirectoryItem, &count, sizeof(count));
  count = BigEndian32(count);
  for (UINT32 i = 0; i < count; ++i) {
    FwCfgFile file;
    ReadBytes(&file, sizeof(file));
    if (NameEquals(file.Name, name, sizeof(file.Name))) {
      *selector = BigEndian16(file.Selector);
      *size = BigEndian32(file.Size);
      return true;
    }
  }
  return false;
}
