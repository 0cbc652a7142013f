// Host services: what the emulator offers the platform drivers it runs.
// A PE image running inside a Linux process cannot read the host's clock,
// reach the terminal or host files, end the process or change page
// protection by itself; the emulator (host code) does these through this
// table of EFIAPI functions. It also plays two pieces of hardware: the
// processor's interrupt flag, and an interval timer whose ticks arrive as
// interrupts on a vector.
//
// The emulator hands the table over as a previous boot phase hands over a
// platform service: a GUID HOB named HostServicesHobGuid whose 8 data bytes
// are the table's address. On a real or virtual machine there is no such
// HOB, and each driver uses its hardware backend instead (serial port, CMOS
// clock, 8254 timer, real cli/sti).
#pragma once

#include "uefi/SystemTable.h"

inline constexpr EFI_GUID HostServicesHobGuid = {
    0x5d3b6f0e, 0x8a41, 0x4c2b, {0x9e, 0x17, 0x63, 0x0a, 0xd2, 0x4b, 0x7c, 0x91}};

// 1: the first table. 2: disk images in the boot request, the setup kind,
// FlushFile, SaveFrame. Drivers accept any table at least as new as the one they
// were built for.
inline constexpr UINT64 kHostServicesRevision = 2;

// Host file handles: 0 is never a file. The emulator opens the directories
// a run may read (the folder of the --app file); drivers open files beneath
// them by name.
typedef UINT64 HOST_FILE;

// What the run was asked to do; the boot manager acts on it.
enum HOST_BOOT_KIND : UINT32 {
  HostBootSummary = 0,      // print the boot summary and end
  HostBootApplication = 1,  // load and start AppDirectory\AppFileName
  HostBootSetup = 2,        // show the Media Sanitization setup page over Disks
};

// A disk-image file the emulator opened for reading and writing; the
// storage driver serves it as a drive with Block I/O.
struct HOST_DISK {
  HOST_FILE File;
  UINT64 Size;          // bytes
  UINT32 BlockSize;     // bytes, a power of two
  UINT32 Capabilities;  // the simulated drive's erase features (kDrive* bits)
  const CHAR16* Name;   // shown on the setup page
};
static_assert(sizeof(HOST_DISK) == 32);

struct HOST_BOOT_REQUEST {
  HOST_BOOT_KIND Kind;
  UINT32 Reserved;
  HOST_FILE AppDirectory;     // HostBootApplication: read-only folder of the file
  const CHAR16* AppFileName;  // its name in that folder
  const CHAR16* LoadOptions;  // the arguments, joined by spaces; NULL when none
  HOST_FILE VariableStore;    // the file non-volatile variables live in; 0: memory only
  // Revision 2: the disk images of the run (any kind), valid for the whole run.
  UINT64 DiskCount;
  const HOST_DISK* Disks;
};
static_assert(offsetof(HOST_BOOT_REQUEST, AppDirectory) == 8);
static_assert(offsetof(HOST_BOOT_REQUEST, VariableStore) == 32);
static_assert(offsetof(HOST_BOOT_REQUEST, Disks) == 48);
static_assert(sizeof(HOST_BOOT_REQUEST) == 56);

// Receives every interrupt the host delivers, with the vector number; the
// processor driver registers it and routes the vector to its handler.
typedef VOID(EFIAPI* HOST_INTERRUPT_DISPATCH)(UINT32 Vector);

// Attribute bits ProtectRange understands (the UEFI memory attributes).
inline constexpr UINT64 kHostProtectReadProtect = 0x0000000000002000ull;  // EFI_MEMORY_RP
inline constexpr UINT64 kHostProtectNoExecute = 0x0000000000004000ull;    // EFI_MEMORY_XP
inline constexpr UINT64 kHostProtectReadOnly = 0x0000000000020000ull;     // EFI_MEMORY_RO

struct HOST_SERVICES_PROTOCOL {
  UINT64 Revision;
  // Time.
  UINT64(EFIAPI* MonotonicNanoseconds)();
  EFI_STATUS(EFIAPI* GetWallTime)(EFI_TIME* Time);  // UTC, TimeZone unspecified
  // Terminal: bytes as they are (UTF-8, escape sequences).
  EFI_STATUS(EFIAPI* WriteTerminal)(const VOID* Bytes, UINTN Count);
  // One byte typed on the terminal; EFI_NOT_READY when none is waiting.
  EFI_STATUS(EFIAPI* ReadTerminal)(UINT8* Byte);
  // Files beneath a directory the emulator opened. Path separators are '\';
  // a path may not leave the directory. EFI_FILE_MODE_* modes.
  EFI_STATUS(EFIAPI* OpenFile)(HOST_FILE Directory, const CHAR16* Path, UINT64 Mode, HOST_FILE* File,
                               BOOLEAN* IsDirectory);
  EFI_STATUS(EFIAPI* CloseFile)(HOST_FILE File);
  EFI_STATUS(EFIAPI* ReadFile)(HOST_FILE File, UINT64 Offset, UINTN* Size, VOID* Buffer);
  EFI_STATUS(EFIAPI* WriteFile)(HOST_FILE File, UINT64 Offset, UINTN* Size, const VOID* Buffer);
  EFI_STATUS(EFIAPI* FileSize)(HOST_FILE File, UINT64* Size);
  // Ends the run: the emulator stops the machine and exits with ExitCode,
  // printing Reason (ASCII). Does not return.
  VOID(EFIAPI* Exit)(UINT32 ExitCode, const CHAR8* Reason);
  // Page protection of [Base, Base + Length) inside the emulator's memory,
  // from the kHostProtect* bits (none of them: read, write, execute).
  EFI_STATUS(EFIAPI* ProtectRange)(EFI_PHYSICAL_ADDRESS Base, UINT64 Length, UINT64 Attributes);
  // The processor's interrupt flag. Enabling delivers a pending tick at once.
  VOID(EFIAPI* SetInterruptState)(BOOLEAN Enabled);
  BOOLEAN(EFIAPI* GetInterruptState)();
  VOID(EFIAPI* SetInterruptDispatch)(HOST_INTERRUPT_DISPATCH Dispatch);
  // The interval timer: an interrupt on Vector every Period (100 ns units);
  // a period of 0 stops it.
  EFI_STATUS(EFIAPI* SetIntervalTimer)(UINT64 Period, UINT32 Vector);
  // hlt: sleeps until the next interrupt (returns at once when one is
  // pending or no timer runs).
  VOID(EFIAPI* WaitForInterrupt)();
  // What this run is for.
  EFI_STATUS(EFIAPI* GetBootRequest)(HOST_BOOT_REQUEST* Request);
  // Revision 2: writes of a host file reach its storage (fsync).
  EFI_STATUS(EFIAPI* FlushFile)(HOST_FILE File);
  // Revision 2: one frame of the screen, as the display shows it now:
  // Height rows of Width pixels (EFI_GRAPHICS_OUTPUT_BLT_PIXEL, blue first),
  // PixelsPerLine apart. The emulator saves it when asked to (--screens);
  // EFI_UNSUPPORTED when it keeps no frames.
  EFI_STATUS(EFIAPI* SaveFrame)(const VOID* Pixels, UINT32 Width, UINT32 Height, UINT32 PixelsPerLine);
};
static_assert(offsetof(HOST_SERVICES_PROTOCOL, MonotonicNanoseconds) == 8);
static_assert(offsetof(HOST_SERVICES_PROTOCOL, Exit) == 80);
static_assert(offsetof(HOST_SERVICES_PROTOCOL, FlushFile) == 144);
static_assert(sizeof(HOST_SERVICES_PROTOCOL) == 160);

// The vector the interval timer uses (the one the 8254 is routed to on PCs).
inline constexpr UINT32 kHostTimerVector = 0x68;
