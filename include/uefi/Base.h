// Basic UEFI types, calling convention, status codes and GUIDs.
// Written from the published UEFI standard; shared by every image
// and by the host build.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Microsoft x64 calling convention in both builds, so host-built code and
// real PE images can call each other.
#define EFIAPI __attribute__((ms_abi))

// One byte wide, so it can hold values other than 0 and 1. Test it for non-zero rather than
// comparing it with TRUE, which matches 1 alone.
typedef uint8_t BOOLEAN;
typedef int64_t INTN;
// Spelled as a 64-bit type instead of being taken from the pointer size, so the host build and the
// firmware images agree on it.
typedef uint64_t UINTN;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef char CHAR8;
// char16_t is a distinct type, so u"..." literals have this element type whatever width the
// compiler gives wchar_t.
typedef char16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
// Handles and events are both plain VOID*, so the compiler does not notice when one is passed in
// place of the other.
typedef VOID* EFI_HANDLE;
typedef VOID* EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_LBA;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

static_assert(sizeof(UINTN) == 8, "x86-64 only");
static_assert(sizeof(CHAR16) == 2, "UCS-2 code units");

inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

// --- Status codes -----------------------------------------------------------

inline constexpr EFI_STATUS kErrorBit = 0x8000000000000000ull;
// Sets the top bit over the code: EncodeError(14) gives 0x800000000000000E.
inline constexpr EFI_STATUS EncodeError(UINTN code) { return kErrorBit | code; }
inline constexpr EFI_STATUS EncodeWarning(UINTN code) { return code; }
// Looks at the top bit alone, so warnings count as success. A caller that cares about a warning
// has to compare the status with it explicitly.
inline constexpr bool EFI_ERROR(EFI_STATUS status) { return (status & kErrorBit) != 0; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EncodeError(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EncodeError(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EncodeError(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EncodeError(4);
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EncodeError(5);
inline constexpr EFI_STATUS EFI_NOT_READY = EncodeError(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EncodeError(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EncodeError(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EncodeError(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EncodeError(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EncodeError(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = EncodeError(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EncodeError(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = EncodeError(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EncodeError(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EncodeError(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = EncodeError(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = EncodeError(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = EncodeError(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EncodeError(20);
inline constexpr EFI_STATUS EFI_ABORTED = EncodeError(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = EncodeError(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = EncodeError(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EncodeError(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EncodeError(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EncodeError(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = EncodeError(27);
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EncodeError(28);
// The codes jump from 28 to 31 here; the numbers are fixed by the UEFI standard and must not be
// closed up.
inline constexpr EFI_STATUS EFI_END_OF_FILE = EncodeError(31);
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EncodeError(32);
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = EncodeError(33);
inline constexpr EFI_STATUS EFI_IP_ADDRESS_CONFLICT = EncodeError(34);
inline constexpr EFI_STATUS EFI_HTTP_ERROR = EncodeError(35);

// Warnings reuse the low numbers of errors: this one is 1, while EFI_LOAD_ERROR is 1 with the top
// bit set. Compare whole status values, never just the low bits.
inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = EncodeWarning(1);
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = EncodeWarning(2);
inline constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = EncodeWarning(3);
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = EncodeWarning(4);
inline constexpr EFI_STATUS EFI_WARN_STALE_DATA = EncodeWarning(5);
inline constexpr EFI_STATUS EFI_WARN_FILE_SYSTEM = EncodeWarning(6);
inline constexpr EFI_STATUS EFI_WARN_RESET_REQUIRED = EncodeWarning(7);

// PI: value of services that a later driver has not provided yet.
inline constexpr EFI_STATUS EFI_NOT_AVAILABLE_YET = 0xA000000000000002ull;

// --- GUIDs ------------------------------------------------------------------

struct EFI_GUID {
  // The first three fields are integers and lie in memory low byte first, while Data4 is a plain
  // byte array. A GUID in a byte dump therefore shows its first three groups reversed compared
  // with its printed form.
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
// 4 + 2 + 2 + 8 bytes without padding, so a GUID can be overlaid on stored data and compared as
// raw bytes.
static_assert(sizeof(EFI_GUID) == 16);

// Field-wise equality; callers that must compare as two 64-bit halves do so
// through GuidEqual, which reads the same bytes.
bool GuidEqual(const EFI_GUID& a, const EFI_GUID& b);
// A hash of all 128 bits for the foundation's lookup tables: names often
// differ only in a few bytes at either end, and each bit reaches every bit
// of the result.
UINT64 GuidHash(const EFI_GUID& guid);
// A full 64-bit mix: every input bit reaches the low bits a hash table uses
// (GuidHash is built on it).
UINT64 MixBits(UINT64 x);

// --- Task priority levels -----------------------------------------------------

inline constexpr EFI_TPL TPL_APPLICATION = 4;
// A higher number pre-empts a lower one. Code raised to a level holds back notifications queued at
// that level or below until the level drops again.
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;
inline constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

// --- Memory -----------------------------------------------------------------

enum EFI_MEMORY_TYPE : UINT32 {
  // These numbers are part of the binary interface, since they appear in the Type field of memory
  // descriptors. They can't be renumbered.
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  EfiUnacceptedMemoryType = 15,
  // A bound and not a memory type: the defined types run from 0 to 15, so this value also serves
  // as the length of a table indexed by type.
  EfiMaxMemoryType = 16,
};

enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
  MaxAllocateType = 3,
};

// Each attribute is a separate bit and a descriptor can carry several at once, so test them with a
// mask and not with equality.
inline constexpr UINT64 EFI_MEMORY_UC = 0x0000000000000001ull;
inline constexpr UINT64 EFI_MEMORY_WC = 0x0000000000000002ull;
inline constexpr UINT64 EFI_MEMORY_WT = 0x0000000000000004ull;
inline constexpr UINT64 EFI_MEMORY_WB = 0x0000000000000008ull;
inline constexpr UINT64 EFI_MEMORY_UCE = 0x0000000000000010ull;
inline constexpr UINT64 EFI_MEMORY_WP = 0x0000000000001000ull;
inline constexpr UINT64 EFI_MEMORY_RP = 0x0000000000002000ull;
inline constexpr UINT64 EFI_MEMORY_XP = 0x0000000000004000ull;
inline constexpr UINT64 EFI_MEMORY_NV = 0x0000000000008000ull;
inline constexpr UINT64 EFI_MEMORY_MORE_RELIABLE = 0x0000000000010000ull;
inline constexpr UINT64 EFI_MEMORY_RO = 0x0000000000020000ull;
inline constexpr UINT64 EFI_MEMORY_SP = 0x0000000000040000ull;
inline constexpr UINT64 EFI_MEMORY_CPU_CRYPTO = 0x0000000000080000ull;
inline constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

inline constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;
inline constexpr UINT64 EFI_PAGE_SIZE = 4096;
inline constexpr UINT64 EFI_PAGE_MASK = 0xFFF;
inline constexpr unsigned EFI_PAGE_SHIFT = 12;

// Rounds up by testing the remainder after the shift. Adding 0xFFF to the size first would wrap
// for sizes near 2^64. Sizes 0, 1, 4096 and 4097 give 0, 1, 1 and 2 pages.
inline constexpr UINT64 EfiSizeToPages(UINT64 size) { return (size >> EFI_PAGE_SHIFT) + ((size & EFI_PAGE_MASK) ? 1 : 0); }
// The shift drops high bits, so the page count must stay below 2^52; a count of exactly 2^52 would
// give 0.
inline constexpr UINT64 EfiPagesToSize(UINT64 pages) { return pages << EFI_PAGE_SHIFT; }

struct EFI_MEMORY_DESCRIPTOR {
  // Four bytes of padding follow this field, because PhysicalStart needs 8-byte alignment; the
  // assertion on its offset pins that.
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Counted in 4 KiB pages, not bytes; EfiPagesToSize turns it into a length.
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

// --- Tables -------------------------------------------------------------------

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  // Computed over HeaderSize bytes with this field taken as zero, so it has to be recalculated
  // after a change to the table.
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// Takes exactly eight characters plus the terminator; a literal of another length does not
// compile.
inline constexpr UINT64 SignatureOf64(const char (&s)[9]) {
  UINT64 v = 0;
  // Goes from the last character to the first, which leaves s[0] in the lowest byte, so the text
  // reads in order in little-endian memory. The cast to UINT8 keeps a character above 0x7F from
  // being sign-extended over the bytes already gathered.
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<UINT8>(s[i]);
  return v;
}
// The four-character form works the same way: "ABCD" gives 0x44434241, stored as the bytes 41 42
// 43 44.
inline constexpr UINT32 SignatureOf32(const char (&s)[5]) {
  UINT32 v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<UINT8>(s[i]);
  return v;
}

// --- Events -----------------------------------------------------------------

inline constexpr UINT32 EVT_TIMER = 0x80000000;
inline constexpr UINT32 EVT_RUNTIME = 0x40000000;
inline constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100;
inline constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
// A complete event type, not a single flag: it contains the EVT_NOTIFY_SIGNAL bit 0x200 plus a low
// 1. A mask test for EVT_NOTIFY_SIGNAL matches it too.
inline constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201;
// Contains the EVT_RUNTIME and EVT_NOTIFY_SIGNAL bits, so compare the whole value to recognise it.
inline constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202;

typedef VOID(EFIAPI* EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID* Context);

// TimerPeriodic fires repeatedly until cancelled, TimerRelative once. UEFI gives the trigger time
// in units of 100 ns.
enum EFI_TIMER_DELAY : UINT32 { TimerCancel = 0, TimerPeriodic = 1, TimerRelative = 2 };

// --- Protocol interface installation ----------------------------------------

enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE = 0 };

enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles = 0, ByRegisterNotify = 1, ByProtocol = 2 };

// The open attributes are single bits, so BY_DRIVER and EXCLUSIVE can be requested together as
// 0x30.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x00000001;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x00000002;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x00000004;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x00000008;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_DRIVER = 0x00000010;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x00000020;

struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  // Counts repeated opens by the same agent, controller and attributes, which share one entry.
  UINT32 OpenCount;
};
static_assert(sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY) == 24);
