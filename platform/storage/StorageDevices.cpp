// The drive list and its records.
#include "platform/storage/StorageDevices.h"

#include "platform/common/HostLink.h"
#include "platform/storage/ScsiController.h"
#include "support/MemoryLib.h"
#include "support/MemoryOps.h"
#include "support/Print.h"

// The published interface; its list and status fields are changed at
// TPL_NOTIFY. Reset by StartStorageServices.
STORAGE_DEVICE_LIST_PROTOCOL StorageListInstance = {};

namespace {

// Vendor node naming a stand-in drive, with the drive's number.
inline constexpr EFI_GUID kDriveVendorGuid = {0x5c2e9b71, 0x0d4f, 0x4a38, {0x9e, 0x62, 0x1b, 0x7d, 0x40, 0xa5, 0xc3, 0x18}};

#pragma pack(push, 1)
struct DrivePath {
  VENDOR_DEVICE_PATH Vendor;
  UINT32 Number;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
// The vendor node takes 4 + 16 + 4 = 24 bytes and the end node 4. Padding would break the length
// of 24 written by hand in AddStorageDrive.
static_assert(sizeof(DrivePath) == 28);

// Directly attached drives and SCSI controllers draw on the same counter. A number is used up even
// if creating the device then fails, so gaps can occur.
UINT32 DrivesMade = 0;  // numbers the drive paths; reset with the list

// Pads with zeros to kErasePasswordBytes and cuts longer text there. Text of the full length
// leaves no terminator, so the result must be handled as a fixed-size array. Null gives all zeros,
// which Has reads as no password.
void CopyPassword(UINT8* out, const CHAR8* text) {
  ZeroMemory(out, kErasePasswordBytes);
  for (UINTN i = 0; text != nullptr && text[i] != 0 && i < kErasePasswordBytes; ++i) {
    out[i] = static_cast<UINT8>(text[i]);
  }
}

bool Has(const UINT8* password) {
  for (UINTN i = 0; i < kErasePasswordBytes; ++i) {
    if (password[i] != 0) return true;
  }
  return false;
}

// Returns a zeroed record that is not yet in the list, so the callers can simply free it if a
// later step fails. The limit is 255 drives.
StorageDriveRecord* NewDrive(const CHAR16* name) {
  if (StorageListInstance.DeviceCount == 0xFF) return nullptr;
  auto* drive = static_cast<StorageDriveRecord*>(AllocateZeroedPool(EfiBootServicesData, sizeof(StorageDriveRecord)));
  if (drive == nullptr) return nullptr;
  drive->Signature = kStorageDriveSignature;
  // Stops one character short of the array, so that the zero from the pool allocation always ends
  // a name that had to be cut.
  for (UINTN i = 0; name != nullptr && name[i] != 0 && i + 1 < kSanitizeDeviceNameChars; ++i) {
    drive->Shared.Name[i] = name[i];
  }
  return drive;
}

// The last step of both Add functions, taken when the record is complete. The guard covers the
// insertion and the count together, because CheckStorageInvariants expects them to agree.
void Publish(StorageDriveRecord* drive) {
  ScopedTpl guard;
  InsertTailList(&StorageListInstance.DeviceList, &drive->Shared.Link);
  ++StorageListInstance.DeviceCount;
}

// A disk image the emulator opened, read and written through the host
// services.
struct HostDiskContext {
  HOST_SERVICES_PROTOCOL* Host;
  HOST_FILE File;
  // Taken from the boot request when the disk is added and not updated afterwards. The bounds
  // checks and HostDiskSize both rely on it.
  UINT64 Size;
};

EFI_STATUS EFIAPI HostDiskRead(VOID* context, UINT64 offset, UINTN size, VOID* buffer) {
  auto* disk = static_cast<HostDiskContext*>(context);
  // Written without offset + size, which could wrap. For a size of 1024 and an offset of 1000,
  // 1024 - 1000 = 24 bytes may still be read.
  if (offset > disk->Size || size > disk->Size - offset) return EFI_INVALID_PARAMETER;
  // Passes in the bytes wanted and comes back with the bytes moved, so a short transfer shows up
  // even when the status is success.
  UINTN done = size;
  EFI_STATUS status = disk->Host->ReadFile(disk->File, offset, &done, buffer);
  if (EFI_ERROR(status)) return status;
  return done == size ? EFI_SUCCESS : EFI_DEVICE_ERROR;  // the file shrank under us
}

EFI_STATUS EFIAPI HostDiskWrite(VOID* context, UINT64 offset, UINTN size, const VOID* buffer) {
  auto* disk = static_cast<HostDiskContext*>(context);
  // The image keeps its size: nothing is written past its end.
  if (offset > disk->Size || size > disk->Size - offset) return EFI_INVALID_PARAMETER;
  UINTN done = size;
  EFI_STATUS status = disk->Host->WriteFile(disk->File, offset, &done, buffer);
  if (EFI_ERROR(status)) return status;
  return done == size ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI HostDiskFlush(VOID* context) {
  auto* disk = static_cast<HostDiskContext*>(context);
  return disk->Host->FlushFile(disk->File);
}

UINT64 EFIAPI HostDiskSize(VOID* context) { return static_cast<HostDiskContext*>(context)->Size; }

// The disks of the emulator's boot request, each a directly attached drive.
void AddHostDisks() {
  HOST_SERVICES_PROTOCOL* host = HostServices();
  HOST_BOOT_REQUEST request = {};
  // No host link, an interface below revision 2 or a failed request just means no disks from this
  // source; it is not an error.
  if (host == nullptr || host->Revision < 2 || EFI_ERROR(host->GetBootRequest(&request))) return;
  for (UINT64 i = 0; i < request.DiskCount && request.Disks != nullptr; ++i) {
    const HOST_DISK& disk = request.Disks[i];
    auto* context = static_cast<HostDiskContext*>(AllocateZeroedPool(EfiBootServicesData, sizeof(HostDiskContext)));
    if (context == nullptr) return;
    *context = {host, disk.File, disk.Size};
    StorageDriveConfig config = {};
    config.Name = disk.Name;
    config.Backend = {context, HostDiskRead, HostDiskWrite, HostDiskFlush, HostDiskSize};
    config.BlockSize = disk.BlockSize;
    config.Capabilities = disk.Capabilities;
    // On success the block device's backend keeps pointing at this context, so it is freed only
    // when no drive was made. The loop then goes on with the next disk.
    if (AddStorageDrive(config) == nullptr) FreeLibPool(context);
  }
}

}  // namespace

// Must run before a drive is added, since InsertTailList needs the list head prepared here. Both
// interfaces go on one handle; a null *handle makes the firmware create it.
EFI_STATUS StartStorageServices(EFI_HANDLE* handle) {
  StorageListInstance = {};
  StorageListInstance.Revision = 1;
  InitializeList(&StorageListInstance.DeviceList);
  DrivesMade = 0;
  EFI_GUID list = STORAGE_DEVICE_LIST_PROTOCOL_GUID;
  EFI_GUID erase = STORAGE_ERASE_PROTOCOL_GUID;
  return LibBootServices->InstallMultipleProtocolInterfaces(handle, &list, &StorageListInstance, &erase,
                                                            &StorageEraseInstance, nullptr);
}

// Builds the record, then its block device, then the shared description, and publishes last. The
// name and passwords are copied out of config, but the backend's Context is kept by pointer and
// must outlive the drive.
StorageDriveRecord* AddStorageDrive(const StorageDriveConfig& config) {
  StorageDriveRecord* drive = NewDrive(config.Name);
  if (drive == nullptr) return nullptr;
  DrivePath path = {{{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {24, 0}}, kDriveVendorGuid},
                    DrivesMade++,
                    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
  drive->Device = CreateBlockDevice(config.Backend, config.BlockSize, &path.Vendor.Header);
  if (drive->Device == nullptr) {
    drive->Signature = 0;
    FreeLibPool(drive);
    return nullptr;
  }
  // The bits map one to one onto the flags, apart from SupportsSanitize, which is set by any of
  // three. For example, 0x000A is 0x0002 + 0x0008: block sanitize, hence SupportsSanitize, and
  // secure erase.
  UINT32 caps = config.Capabilities;
  drive->Capabilities = caps;
  SanitizeDeviceRecord& r = drive->Shared;
  r.Handle = drive->Device->Handle;
  r.AttachmentKind = kAttachmentDirect;
  r.SanitizeDenominator = kSanitizeDenominator;
  r.SanitizeSupportsCrypto = (caps & kDriveSanitizeCrypto) != 0;
  r.SanitizeSupportsBlock = (caps & kDriveSanitizeBlock) != 0;
  r.SanitizeSupportsOverwrite = (caps & kDriveSanitizeOverwrite) != 0;
  r.SupportsSanitize = r.SanitizeSupportsCrypto || r.SanitizeSupportsBlock || r.SanitizeSupportsOverwrite;
  r.SupportsSecureErase = (caps & kDriveSecureErase) != 0;
  r.SupportsFormat = (caps & kDriveFormat) != 0;
  r.FormatSupportsCrypto = (caps & kDriveFormatCrypto) != 0;
  r.SupportsOpal = (caps & kDriveOpal) != 0;
  CopyPassword(drive->UserPassword, config.UserPassword);
  CopyPassword(drive->MasterPassword, config.MasterPassword);
  CopyPassword(drive->OpalAdminPassword, config.OpalAdminPassword);
  // A configured password counts only if the drive has the feature, and either of the two is
  // enough.
  r.SecureErasePasswordSet = r.SupportsSecureErase && (Has(drive->UserPassword) || Has(drive->MasterPassword));
  r.OpalAdminPasswordSet = r.SupportsOpal && Has(drive->OpalAdminPassword);
  r.NormalEraseTime = config.NormalEraseUnits;
  r.EnhancedEraseTime = config.EnhancedEraseUnits;
  Publish(drive);
  return drive;
}

// The controller becomes a single list entry, however many LUNs it has. Device stays null and the
// capability flags stay zero. Success does not mean that all LUNs were made, so look them up with
// ScsiLunDevice.
StorageDriveRecord* AddScsiController(const CHAR16* name, const ScsiLunConfig* luns, UINTN count) {
  StorageDriveRecord* drive = NewDrive(name);
  if (drive == nullptr) return nullptr;
  drive->Scsi = CreateScsiController(DrivesMade++, luns, count);
  if (drive->Scsi == nullptr) {
    drive->Signature = 0;
    FreeLibPool(drive);
    return nullptr;
  }
  drive->Shared.Handle = drive->Scsi->Handle;
  drive->Shared.AttachmentKind = kAttachmentScsiPassThru;
  drive->Shared.SanitizeDenominator = kSanitizeDenominator;
  // Points into the controller's record, which therefore has to live as long as this entry.
  drive->Shared.PassThruContext = &drive->Scsi->Context;
  Publish(drive);
  return drive;
}

BlockDeviceRecord* ScsiLunDevice(StorageDriveRecord* drive, UINT64 lun) {
  if (drive == nullptr || drive->Scsi == nullptr) return nullptr;
  return ScsiLunOf(drive->Scsi, lun);
}

// For a SCSI entry the matching handle is the controller's. The Block I/O handle of one of its
// LUNs is not in the list and gives null.
StorageDriveRecord* StorageDriveOf(EFI_HANDLE handle) {
  if (handle == nullptr) return nullptr;
  for (ListEntry* link : ListRange{&StorageListInstance.DeviceList}) {
    auto* drive = reinterpret_cast<StorageDriveRecord*>(link);  // Shared.Link is the record's first field
    if (drive->Signature == kStorageDriveSignature && drive->Shared.Handle == handle) return drive;
  }
  return nullptr;
}

extern "C" EFI_STATUS EFIAPI StorageServicesEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  StandInStartup(imageHandle, systemTable);
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = StartStorageServices(&handle);
  if (EFI_ERROR(status)) return status;
  // The machine glue names the disks: the emulator's disk images, or a
  // backend list; without either the list stays empty.
  AddHostDisks();
  EFI_GUID backends = StorageBackendListProtocolGuid;
  StorageBackendListProtocol* list = nullptr;
  // A missing backend list is no error. If both sources exist, both contribute, and the host's
  // disks come first and take the lower drive numbers.
  if (EFI_ERROR(LibBootServices->LocateProtocol(&backends, nullptr, reinterpret_cast<VOID**>(&list)))) {
    return EFI_SUCCESS;
  }
  // A drive that cannot be added is skipped, so one bad entry does not keep out the rest.
  for (UINTN i = 0; i < list->Count; ++i) (void)AddStorageDrive(list->Drives[i]);
  return EFI_SUCCESS;
}

// Calls the sink once for the summary and once per drive. All calls share one buffer, so a sink
// that keeps the text must copy it.
void DumpStorageDevices(StorageDumpSink sink, VOID* context) {
  CHAR8 line[200];
  PrintToBuffer(line, sizeof line, 0, "storage drives: %u; sanitize running %u progress %u, format running %u %u%%",
                StorageListInstance.DeviceCount, StorageListInstance.SanitizeRunning,
                StorageListInstance.SanitizeProgress, StorageListInstance.FormatRunning,
                StorageListInstance.FormatProgress);
  sink(line, context);
  for (ListEntry* link : ListRange{&StorageListInstance.DeviceList}) {
    auto* drive = reinterpret_cast<StorageDriveRecord*>(link);
    const SanitizeDeviceRecord& r = drive->Shared;
    // A SCSI controller has no medium of its own and shows 0 blocks.
    UINT64 blocks = drive->Device ? drive->Device->Media.LastBlock + 1 : 0;
    PrintToBuffer(line, sizeof line, 0,
                  "  %s: handle %p kind %u, %lu blocks, caps 0x%x, sanitize %u/%u, format %u%%, opal step %u",
                  r.Name, r.Handle, r.AttachmentKind, blocks, drive->Capabilities, drive->SanitizeProgress,
                  static_cast<UINT32>(r.SanitizeDenominator), drive->FormatProgress, drive->OpalNextStep);
    sink(line, context);
  }
}

// Returns the text of the first broken rule, or null when all hold. The signature is tested first
// because the other fields mean nothing without it.
const CHAR8* CheckStorageInvariants() {
  UINTN count = 0;
  for (ListEntry* link : ListRange{&StorageListInstance.DeviceList}) {
    auto* drive = reinterpret_cast<StorageDriveRecord*>(link);
    if (drive->Signature != kStorageDriveSignature) return "drive record with a bad signature";
    if (link->Forward->Back != link) return "drive list links broken";
    // The two tests are equal when both pointers are null or both are set, and either case is an
    // error.
    if ((drive->Device == nullptr) == (drive->Scsi == nullptr)) return "a drive needs exactly one attachment";
    if (drive->Device && drive->Device->Signature != kBlockDeviceSignature) return "drive's block device is stale";
    if (drive->SanitizeProgress > kSanitizeDenominator || drive->FormatProgress > 100) return "progress beyond done";
    ++count;
  }
  if (count != StorageListInstance.DeviceCount) return "device count differs from the list";
  return nullptr;
}
