// Image protection and the memory attributes table: code sections of loaded
// images become read-only and the rest of each image non-executable (through
// the CPU architectural protocol), and runtime memory is published for the
// operating system with every runtime image split into code and data.
#pragma once

#include "foundation/events/Tpl.h"
#include "pi/RuntimeArch.h"
#include "support/List.h"
#include "uefi/DevicePath.h"
#include "uefi/MemoryAttributesTable.h"
#include "uefi/protocol/LoadedImage.h"

// Bit 0: images of other origins; bit 1: images from a firmware volume (and
// the foundation itself). Fixed at start-up.
inline constexpr UINT32 kProtectOtherImages = 1u << 0;
inline constexpr UINT32 kProtectVolumeImages = 1u << 1;
extern UINT32 ImageProtectionPolicy;

inline constexpr UINT32 kImageProtectionRecordSignature = 0x44525049;  // "IPRD"
inline constexpr UINT32 kCodeSectionRecordSignature = 0x43525049;      // "IPRC"

struct CodeSectionRecord {
  UINT32 Signature;
  ListEntry Link;
  EFI_PHYSICAL_ADDRESS Base;
  UINT64 Size;
};

struct ImageProtectionRecord {
  UINT32 Signature;
  ListEntry Link;
  EFI_PHYSICAL_ADDRESS ImageBase;
  UINT64 ImageSize;
  UINTN CodeSectionCount;
  ListEntry CodeSections;  // CodeSectionRecord, sorted by base once validated
};

// Images protected by image protection, in protection order.
extern ListEntry ProtectedImages;
// Runtime images for the attributes table, sorted by image base; the list
// and both counts are guarded by RuntimeRecordsLock.
extern TplLock RuntimeRecordsLock;
extern ListEntry RuntimeImageRecords;
extern UINTN RuntimeImageRecordCount;
extern UINTN LargestCodeSectionCount;

extern BOOLEAN ImageRecordsEnabled;
extern BOOLEAN EndOfDxeReached;
extern BOOLEAN ReadyToBootReached;
extern BOOLEAN ExitBootServicesDone;  // set by ExitBootServices
extern UINT32 AttributesTableFlags;
extern EFI_MEMORY_ATTRIBUTES_TABLE* InstalledAttributesTable;

// 1 when `image` (loaded from `devicePath`, NULL for none) is to be
// protected, else 0.
// Where an image came from, when its loader knows: a firmware volume its
// device-path search found (the origin check would search the same path
// again), or unknown, found out from the path.
enum class ImageOrigin : UINT8 { Unknown, FirmwareVolume };
UINT32 ImageGuardPolicy(const EFI_LOADED_IMAGE_PROTOCOL* image, const EFI_DEVICE_PATH_PROTOCOL* devicePath,
                        ImageOrigin origin = ImageOrigin::Unknown);
// Image protection of one image; every failure leaves it unprotected.
void GuardImage(const EFI_LOADED_IMAGE_PROTOCOL* image, const EFI_DEVICE_PATH_PROTOCOL* devicePath,
                ImageOrigin origin = ImageOrigin::Unknown);
// At unload: attributes 0 over the recorded range, record dropped.
void UnguardImage(const EFI_LOADED_IMAGE_PROTOCOL* image);
// The GCD's caching attributes at `base` with the protection bits of
// `attributes`. The caller has checked that the CPU protocol exists.
EFI_STATUS ApplyImageAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes);

// Runtime images (their entries on the runtime protocol's list), recorded
// for the attributes table until End of DXE.
void TrackRuntimeImage(const EFI_RUNTIME_IMAGE_ENTRY* image);
void UntrackRuntimeImage(const EFI_RUNTIME_IMAGE_ENTRY* image);

// (Re)builds and installs EFI_MEMORY_ATTRIBUTES_TABLE.
void InstallAttributesTable();
// The memory map with every runtime image split into its code and data
// pieces (plain GetMemoryMap while the records are disabled).
EFI_STATUS GetSeparatedMemoryMap(UINTN* mapSize, EFI_MEMORY_DESCRIPTOR* map, UINTN* mapKey, UINTN* descriptorSize,
                                 UINT32* descriptorVersion);
// Group notifications: End of DXE freezes the runtime records and installs
// the table; ready to boot refreshes it, and from then on runtime memory
// changes rebuild it.
VOID EFIAPI OnEndOfDxe(EFI_EVENT event, VOID* context);
VOID EFIAPI OnReadyToBoot(EFI_EVENT event, VOID* context);
// Called by the page and pool services after a successful change of
// `memoryType` memory: after ready to boot, runtime memory rebuilds the table.
void OnRuntimeMemoryChange(UINT32 memoryType);

// Start-up: the foundation's own image (no device path), and the arrival
// and group notifications with the policy.
void ProtectFoundationImage();
bool ArmMemoryProtection();
// Every record and flag to its start-up value.
void ResetMemoryProtection();

// Debugging: the protected and runtime records; a description of the first
// broken invariant (unsorted, overlapping or out-of-image sections, a count
// that is off, a bad signature), or NULL.
void DumpImageProtection();
const char* CheckImageProtectionRecords();
