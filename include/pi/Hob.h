// Hand-off block structures (PI standard, volume 3).
#pragma once

#include "uefi/Base.h"

// Fixes the memory layout of the records one boot phase leaves for the next: a list of
// variable-length blocks laid end to end. Every block structure starts with the same generic
// header, so a reader checks the type, casts to the matching structure and steps on by the length
// until the end marker. The hand-off table comes first and carries the boot mode and memory
// bounds. Vector and memory-type entries have no such header and form plain arrays. The producer
// is built separately, so the size and offset asserts stop the build if an edit shifts a field.
inline constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
inline constexpr UINT16 EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
inline constexpr UINT16 EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
inline constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
inline constexpr UINT16 EFI_HOB_TYPE_FV = 0x0005;
inline constexpr UINT16 EFI_HOB_TYPE_CPU = 0x0006;
inline constexpr UINT16 EFI_HOB_TYPE_MEMORY_POOL = 0x0007;
// The numbering skips 0x0008, so the types are not a dense range to index a table with.
inline constexpr UINT16 EFI_HOB_TYPE_FV2 = 0x0009;
inline constexpr UINT16 EFI_HOB_TYPE_LOAD_PEIM_UNUSED = 0x000A;
inline constexpr UINT16 EFI_HOB_TYPE_UEFI_CAPSULE = 0x000B;
inline constexpr UINT16 EFI_HOB_TYPE_FV3 = 0x000C;
// Such a block has no content to interpret, but its length still counts: a walk steps over it and
// goes on.
inline constexpr UINT16 EFI_HOB_TYPE_UNUSED = 0xFFFE;
// Ends the walk; nothing after this block belongs to the list.
inline constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

inline constexpr UINT32 EFI_HOB_HANDOFF_TABLE_VERSION = 0x0009;

// HobLength counts the header too, so the next block lies at this address plus HobLength: a
// 24-byte volume block at 0x1000 is followed by one at 0x1018. A length of 0 would keep a walk on
// the same block forever.
struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);

// The free range runs from EfiFreeMemoryBottom up to EfiFreeMemoryTop and lies within the outer
// pair of bounds. These are physical addresses held as integers, so they need a cast before use as
// pointers.
struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  UINT32 BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
};
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode) == 0x0C);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop) == 0x10);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryTop) == 0x20);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom) == 0x28);

// Not a block by itself: it lacks the generic header and is embedded after one. MemoryBaseAddress
// is therefore at 0x10 here but at 0x18 from the start of the enclosing block.
struct EFI_HOB_MEMORY_ALLOCATION_HEADER {
  EFI_GUID Name;
  EFI_PHYSICAL_ADDRESS MemoryBaseAddress;
  UINT64 MemoryLength;
  UINT32 MemoryType;  // EFI_MEMORY_TYPE
  UINT8 Reserved[4];
};
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION_HEADER) == 40);

struct EFI_HOB_MEMORY_ALLOCATION {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER AllocDescriptor;
};
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION) == 48);
static_assert(offsetof(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor.Name) == 0x08);
static_assert(offsetof(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor.MemoryBaseAddress) == 0x18);
static_assert(offsetof(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor.MemoryLength) == 0x20);
static_assert(offsetof(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor.MemoryType) == 0x28);

// The first 48 bytes match EFI_HOB_MEMORY_ALLOCATION, and both share one HobType. Code that needs
// just the range can read either form; ModuleName and EntryPoint may be read only once the block
// is known to be a module's.
struct EFI_HOB_MEMORY_ALLOCATION_MODULE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER MemoryAllocationHeader;
  EFI_GUID ModuleName;
  EFI_PHYSICAL_ADDRESS EntryPoint;
};
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION_MODULE) == 72);
static_assert(offsetof(EFI_HOB_MEMORY_ALLOCATION_MODULE, ModuleName) == 0x30);
static_assert(offsetof(EFI_HOB_MEMORY_ALLOCATION_MODULE, EntryPoint) == 0x40);

// Resource types.
inline constexpr UINT32 EFI_RESOURCE_SYSTEM_MEMORY = 0x00000000;
// Resource types are plain numbers to compare for equality, not bits. System memory is 0, so a
// zeroed descriptor reads as system memory.
inline constexpr UINT32 EFI_RESOURCE_MEMORY_MAPPED_IO = 0x00000001;
inline constexpr UINT32 EFI_RESOURCE_IO = 0x00000002;
inline constexpr UINT32 EFI_RESOURCE_FIRMWARE_DEVICE = 0x00000003;
inline constexpr UINT32 EFI_RESOURCE_MEMORY_MAPPED_IO_PORT = 0x00000004;
inline constexpr UINT32 EFI_RESOURCE_MEMORY_RESERVED = 0x00000005;
inline constexpr UINT32 EFI_RESOURCE_IO_RESERVED = 0x00000006;
inline constexpr UINT32 EFI_RESOURCE_MEMORY_UNACCEPTED = 0x00000007;

// Resource attributes.
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_PRESENT = 0x00000001;
// Attributes are single bits combined with OR: memory that is present, initialized and tested has
// 0x1 + 0x2 + 0x4 = 0x7.
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_INITIALIZED = 0x00000002;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_TESTED = 0x00000004;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_SINGLE_BIT_ECC = 0x00000008;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_MULTIPLE_BIT_ECC = 0x00000010;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_ECC_RESERVED_1 = 0x00000020;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_ECC_RESERVED_2 = 0x00000040;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_READ_PROTECTED = 0x00000080;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_WRITE_PROTECTED = 0x00000100;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_EXECUTION_PROTECTED = 0x00000200;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE = 0x00000400;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE = 0x00000800;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE = 0x00001000;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE = 0x00002000;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_16_BIT_IO = 0x00004000;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_32_BIT_IO = 0x00008000;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_64_BIT_IO = 0x00010000;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_UNCACHED_EXPORTED = 0x00020000;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_READ_ONLY_PROTECTED = 0x00040000;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_READ_PROTECTABLE = 0x00100000;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_WRITE_PROTECTABLE = 0x00200000;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_EXECUTION_PROTECTABLE = 0x00400000;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_PERSISTENT = 0x00800000;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_PERSISTABLE = 0x01000000;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_MORE_RELIABLE = 0x02000000;
// Out of numeric order: this bit fills the gap between 0x00040000 and 0x00100000.
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_READ_ONLY_PROTECTABLE = 0x00080000;

// Covers the bytes from PhysicalStart up to, but not including, PhysicalStart + ResourceLength.
struct EFI_HOB_RESOURCE_DESCRIPTOR {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Owner;
  UINT32 ResourceType;
  UINT32 ResourceAttribute;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  UINT64 ResourceLength;
};
static_assert(sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) == 48);
static_assert(offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceType) == 0x18);
static_assert(offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceAttribute) == 0x1C);
static_assert(offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, PhysicalStart) == 0x20);
static_assert(offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceLength) == 0x28);

// The payload starts at offset 24 and takes HobLength - 24 bytes: an 8-byte address gives a
// HobLength of 32. Block lengths are multiples of 8, so that difference can include padding after
// shorter data.
struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  // Data follows.
};
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);

struct EFI_HOB_FIRMWARE_VOLUME {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
};
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME) == 24);
static_assert(offsetof(EFI_HOB_FIRMWARE_VOLUME, BaseAddress) == 0x08);
static_assert(offsetof(EFI_HOB_FIRMWARE_VOLUME, Length) == 0x10);

// A volume the earlier phase extracted from file FileName of volume FvName.
struct EFI_HOB_FIRMWARE_VOLUME2 {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GUID FvName;
  EFI_GUID FileName;
};
static_assert(offsetof(EFI_HOB_FIRMWARE_VOLUME2, FvName) == 0x18);
static_assert(offsetof(EFI_HOB_FIRMWARE_VOLUME2, FileName) == 0x28);
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME2) == 0x38);

struct EFI_HOB_FIRMWARE_VOLUME3 {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT32 AuthenticationStatus;
  BOOLEAN ExtractedFv;
  // ExtractedFv ends at 0x1D, and the GUID's alignment adds three padding bytes, so FvName starts
  // at 0x20 and not at 0x18 as in EFI_HOB_FIRMWARE_VOLUME2. The two structures cannot be cast to
  // each other.
  EFI_GUID FvName;
  EFI_GUID FileName;
};
static_assert(offsetof(EFI_HOB_FIRMWARE_VOLUME3, AuthenticationStatus) == 0x18);
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME3) == 64);

struct EFI_HOB_CPU {
  EFI_HOB_GENERIC_HEADER Header;
  // Both sizes are counts of address bits, not bytes: 36 means 2^36 bytes, or 64 GiB.
  UINT8 SizeOfMemorySpace;
  UINT8 SizeOfIoSpace;
  UINT8 Reserved[6];
};
static_assert(sizeof(EFI_HOB_CPU) == 16);
static_assert(offsetof(EFI_HOB_CPU, SizeOfMemorySpace) == 0x08);
static_assert(offsetof(EFI_HOB_CPU, SizeOfIoSpace) == 0x09);

// Vector hand-off (PI standard, volume 1).
inline constexpr UINT32 EFI_VECTOR_HANDOFF_DO_NOT_HOOK = 0x00000000;
// Hooking before and after can be combined as 0x3, while DO_NOT_HOOK is 0 and cannot be found with
// a bit test.
inline constexpr UINT32 EFI_VECTOR_HANDOFF_HOOK_BEFORE = 0x00000001;
inline constexpr UINT32 EFI_VECTOR_HANDOFF_HOOK_AFTER = 0x00000002;
// Marks the entry that ends the array; no separate count is stored, so a reader must look for this
// bit.
inline constexpr UINT32 EFI_VECTOR_HANDOFF_LAST_ENTRY = 0x80000000;

struct EFI_VECTOR_HANDOFF_INFO {
  UINT32 VectorNumber;
  UINT32 Attribute;
  EFI_GUID Owner;
};
static_assert(sizeof(EFI_VECTOR_HANDOFF_INFO) == 24);

// Memory-type information: one entry per memory type (the list is ended by
// the type EfiMaxMemoryType).
struct EFI_MEMORY_TYPE_INFORMATION {
  UINT32 Type;
  // Counted in 4 KiB pages: 16 stands for 64 KiB.
  UINT32 NumberOfPages;
};
static_assert(sizeof(EFI_MEMORY_TYPE_INFORMATION) == 8);

// Boot modes read from the hand-off table.
inline constexpr UINT32 BOOT_WITH_FULL_CONFIGURATION = 0x00;
// Modes are compared for equality; full configuration is 0, so masking would never detect it.
inline constexpr UINT32 BOOT_IN_RECOVERY_MODE = 0x20;
