// OnFvArrival and what it builds on: every new volume is recorded once, its
// driver files become DriverRecords, and its a priori file queues drivers
// ahead of every expression.
#include "foundation/handles/Handles.h"
#include "foundation/image/ImageRecord.h"
#include "foundation/memory/Memory.h"
#include "foundation/start/Globals.h"
#include "foundation/start/Hob.h"
#include "foundation/volumes/Dispatcher.h"
#include "foundation/volumes/VolumeReader.h"
#include "pi/FirmwareSection.h"
#include "support/Debug.h"
#include "support/DevicePathLib.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"

namespace {

struct FileNode {
  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH File;
  EFI_DEVICE_PATH_PROTOCOL End;
};
static_assert(sizeof(FileNode) == 24);

FileNode MakeFileNode(const EFI_GUID& name) {
  FileNode node{};
  node.File.Header.Type = MEDIA_DEVICE_PATH;
  node.File.Header.SubType = MEDIA_PIWG_FW_FILE_DP;
  SetDevicePathNodeLength(&node.File.Header, sizeof(node.File));
  node.File.FvFileName = name;
  node.End.Type = END_DEVICE_PATH_TYPE;
  node.End.SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetDevicePathNodeLength(&node.End, sizeof(node.End));
  return node;
}

KnownVolume* KnownVolumeOf(EFI_HANDLE handle) {
  for (ListEntry* link : ListRange{&KnownVolumeList}) {
    KnownVolume* known = LIST_RECORD(link, KnownVolume, Link);
    if (known->VolumeHandle == handle) return known;
  }
  return nullptr;
}

KnownVolume* KnownVolumeNamed(const EFI_GUID& name) {
  for (ListEntry* link : ListRange{&KnownVolumeList}) {
    KnownVolume* known = LIST_RECORD(link, KnownVolume, Link);
    if (GuidEqual(known->FvName, name)) return known;
  }
  return nullptr;
}

bool HeaderSumsToZero(const EFI_FIRMWARE_VOLUME_HEADER* header) {
  auto* bytes = reinterpret_cast<const UINT8*>(header);
  UINT16 sum = 0;
  for (UINTN i = 0; i + 1 < header->HeaderLength; i += 2) {
    sum = static_cast<UINT16>(sum + (bytes[i] | bytes[i + 1] << 8));
  }
  return sum == 0;
}

// The extended header's FvName, reached through the block map: the block
// that holds ExtHeaderOffset and the offset inside it.
bool ReadVolumeName(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb, const EFI_FIRMWARE_VOLUME_HEADER* header,
                    EFI_GUID* name) {
  UINT64 remainder = header->ExtHeaderOffset;
  EFI_LBA lba = 0;
  auto* map = reinterpret_cast<const UINT8*>(header);
  for (UINTN offset = kFvHeaderFixedSize; offset + sizeof(EFI_FV_BLOCK_MAP_ENTRY) <= header->HeaderLength;
       offset += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    EFI_FV_BLOCK_MAP_ENTRY run;
    CopyMemory(&run, map + offset, sizeof(run));
    if (run.NumBlocks == 0 && run.Length == 0) return false;
    if (run.Length == 0) continue;  // empty blocks hold nothing
    // Whole blocks of the run at once: the map is outside input, and a run
    // of billions of one-byte blocks must not take billions of steps.
    UINT64 whole = remainder / run.Length;
    if (whole >= run.NumBlocks) {
      remainder -= static_cast<UINT64>(run.NumBlocks) * run.Length;
      lba += run.NumBlocks;
      continue;
    }
    lba += whole;
    UINTN inBlock = static_cast<UINTN>(remainder - whole * run.Length);
    return !EFI_ERROR(ReadFvbBytes(fvb, &lba, &inBlock, sizeof(EFI_GUID), reinterpret_cast<UINT8*>(name)));
  }
  return false;
}

// The earlier phase published this volume-image file's volume itself.
bool PublishedByEarlierPhase(const EFI_GUID& fileName, const EFI_GUID& volumeName) {
  bool published = false;
  ForEachHob(HobList, [&](const EFI_HOB_GENERIC_HEADER* hob) {
    if (published || hob->HobType != EFI_HOB_TYPE_FV2 || hob->HobLength < sizeof(EFI_HOB_FIRMWARE_VOLUME2)) return;
    auto* fv2 = reinterpret_cast<const EFI_HOB_FIRMWARE_VOLUME2*>(hob);
    published = GuidEqual(fv2->FileName, fileName) && GuidEqual(fv2->FvName, volumeName);
  });
  return published;
}

// The foundation's own file: the loaded image learns where it came from.
void NoteFoundationFile(EFI_HANDLE handle, const EFI_GUID& name) {
  EFI_LOADED_IMAGE_PROTOCOL& image = FoundationImage.LoadedImage;
  if (image.FilePath != nullptr || FoundationOwnFileName == nullptr || !GuidEqual(name, *FoundationOwnFileName)) return;
  FileNode node = MakeFileNode(name);
  image.FilePath = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(AllocateCopyPool(EfiBootServicesData, sizeof(node), &node));
  if (image.FilePath != nullptr) image.DeviceHandle = handle;
}

void ReportUnrecorded(EFI_STATUS status, const EFI_GUID& name) {
  if (EFI_ERROR(status)) DebugPrint(DEBUG_ERROR, "dispatcher: driver %g not recorded: %r\n", &name, status);
}

void AddVolumeImage(EFI_FIRMWARE_VOLUME2_PROTOCOL* fv, EFI_HANDLE handle, const KnownVolume& known,
                    const EFI_GUID& name) {
  if (PublishedByEarlierPhase(name, known.FvName)) return;
  VOID* depex = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  EFI_STATUS status = fv->ReadSection(fv, &name, EFI_SECTION_DXE_DEPEX, 0, &depex, &size, &authentication);
  if (depex != nullptr) (void)FreePool(depex);
  if (EFI_ERROR(status)) {
    status = OpenNestedVolume(fv, handle, name);
    if (EFI_ERROR(status)) DebugPrint(DEBUG_ERROR, "dispatcher: volume image %g not opened: %r\n", &name, status);
    return;
  }
  ReportUnrecorded(AddDriver(fv, handle, name, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE), name);
}

void AddFilesOfType(EFI_FIRMWARE_VOLUME2_PROTOCOL* fv, EFI_HANDLE handle, const KnownVolume& known,
                    EFI_FV_FILETYPE wanted) {
  // Keys are as long as the volume says; this covers every key size the
  // foundation's own volumes and common producers use.
  UINT64 key[8] = {};
  if (fv->KeySize > sizeof(key)) return;
  for (;;) {
    EFI_FV_FILETYPE type = wanted;
    EFI_GUID name;
    EFI_FV_FILE_ATTRIBUTES attributes = 0;
    UINTN size = 0;
    if (EFI_ERROR(fv->GetNextFile(fv, key, &type, &name, &attributes, &size))) return;
    switch (wanted) {
      case EFI_FV_FILETYPE_DXE_CORE:
        NoteFoundationFile(handle, name);
        break;
      case EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE:
        AddVolumeImage(fv, handle, known, name);
        break;
      default:
        ReportUnrecorded(AddDriver(fv, handle, name, wanted), name);
        break;
    }
  }
}

// A small table from file name to the first DriverRecord of this volume
// with that name, so an a priori file of k names costs k lookups, not k
// walks of the driver list.
class DriversByName {
 public:
  DriversByName(ListEntry* first) {
    UINTN count = 0;
    for (ListEntry* link = first; link != &DriverList; link = link->Forward) ++count;
    Slots = 8;
    while (Slots < 2 * count) Slots *= 2;
    Table = static_cast<DriverRecord**>(AllocateZeroPool(EfiBootServicesData, Slots * sizeof(DriverRecord*)));
    if (Table == nullptr) return;
    for (ListEntry* link = first; link != &DriverList; link = link->Forward) {
      DriverRecord* driver = LIST_RECORD(link, DriverRecord, DiscoveredLink);
      UINTN slot = SlotOf(driver->FileGuid);
      while (Table[slot] != nullptr && !GuidEqual(Table[slot]->FileGuid, driver->FileGuid)) slot = (slot + 1) & (Slots - 1);
      if (Table[slot] == nullptr) Table[slot] = driver;
    }
  }
  ~DriversByName() {
    if (Table != nullptr) (void)FreePool(Table);
  }
  DriversByName(const DriversByName&) = delete;
  DriversByName& operator=(const DriversByName&) = delete;
  bool Ready() const { return Table != nullptr; }

  DriverRecord* Find(const EFI_GUID& name) const {
    for (UINTN slot = SlotOf(name); Table[slot] != nullptr; slot = (slot + 1) & (Slots - 1)) {
      if (GuidEqual(Table[slot]->FileGuid, name)) return Table[slot];
    }
    return nullptr;
  }

 private:
  UINTN SlotOf(const EFI_GUID& name) const { return static_cast<UINTN>(GuidHash(name)) & (Slots - 1); }
  DriverRecord** Table = nullptr;
  UINTN Slots = 0;
};

// Drivers named by the volume's a priori file go to the ready queue now,
// in its order, whatever their expressions say. `first` is the first
// record this volume added (the records of one volume handle are added in
// one arrival, at the end of the list).
void QueueAprioriDrivers(EFI_FIRMWARE_VOLUME2_PROTOCOL* fv, ListEntry* first) {
  VOID* buffer = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  EFI_STATUS status = fv->ReadSection(fv, &EFI_APRIORI_GUID, EFI_SECTION_RAW, 0, &buffer, &size, &authentication);
  if (EFI_ERROR(status) || buffer == nullptr) {
    if (status != EFI_NOT_FOUND) DebugPrint(DEBUG_ERROR, "dispatcher: a priori file not read: %r\n", status);
    return;
  }
  DriversByName drivers(first);
  if (!drivers.Ready()) DebugPrint(DEBUG_ERROR, "dispatcher: no memory to queue the a priori file's drivers\n");
  if (drivers.Ready()) {
    auto* names = static_cast<const UINT8*>(buffer);
    for (UINTN i = 0; i < size / sizeof(EFI_GUID); ++i) {
      EFI_GUID name;
      CopyMemory(&name, names + i * sizeof(EFI_GUID), sizeof(name));
      DriverRecord* driver = drivers.Find(name);
      // A name listed twice is queued once: a second append of a queued
      // record would break the queue.
      if (driver == nullptr || driver->Scheduled != 0 || driver->Initialized != 0) continue;
      TplGuard guard(DriverListLock);
      // Every other state ends here, so a later Schedule or depex re-read
      // cannot queue the driver a second time.
      driver->Dependent = 0;
      driver->Unrequested = 0;
      driver->Untrusted = 0;
      driver->DepexRetry = 0;
      driver->Scheduled = 1;
      InsertTailList(&ReadyQueue, &driver->ScheduledLink);
    }
  }
  (void)FreePool(buffer);
}

void ScanVolume(EFI_HANDLE handle, const KnownVolume& known) {
  VOID* fvInterface = nullptr;
  VOID* pathInterface = nullptr;
  EFI_GUID fvGuid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
  EFI_GUID pathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
  EFI_STATUS status = OpenProtocol(handle, &fvGuid, &fvInterface, FoundationImageHandle, nullptr,
                                   EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
  if (!EFI_ERROR(status) && fvInterface != nullptr) {
    status = OpenProtocol(handle, &pathGuid, &pathInterface, FoundationImageHandle, nullptr,
                          EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
  }
  if (EFI_ERROR(status) || fvInterface == nullptr) {
    if (status == EFI_OUT_OF_RESOURCES) {
      DebugPrint(DEBUG_ERROR, "dispatcher: no memory to open the volume on handle %p; its drivers are not seen\n",
                 handle);
    }
    return;
  }
  auto* fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(fvInterface);
  // A producer that fills only some members (a file source for another
  // purpose) has no drivers the dispatcher could list and read.
  if (fv->GetNextFile == nullptr || fv->ReadSection == nullptr) return;
  ListEntry* before = DriverList.Back;
  constexpr EFI_FV_FILETYPE kTypes[] = {EFI_FV_FILETYPE_DRIVER, EFI_FV_FILETYPE_COMBINED_MM_DXE,
                                        EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER, EFI_FV_FILETYPE_DXE_CORE,
                                        EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE};
  for (EFI_FV_FILETYPE type : kTypes) AddFilesOfType(fv, handle, known, type);
  QueueAprioriDrivers(fv, before->Forward);
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL* BuildFileDevicePath(EFI_HANDLE handle, const EFI_GUID& name) {
  VOID* path = nullptr;
  EFI_GUID pathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
  if (EFI_ERROR(HandleProtocol(handle, &pathGuid, &path)) || path == nullptr) return nullptr;
  FileNode node = MakeFileNode(name);
  return AppendDevicePath(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(path), &node.File.Header);
}

KnownVolume* RecordNewVolume(EFI_HANDLE handle) {
  EFI_GUID name = {};
  bool named = false;
  VOID* block = nullptr;
  EFI_GUID fvbGuid = EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID;
  if (!EFI_ERROR(HandleProtocol(handle, &fvbGuid, &block)) && block != nullptr) {
    auto* fvb = static_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*>(block);
    EFI_FIRMWARE_VOLUME_HEADER* header = nullptr;
    if (!EFI_ERROR(ReadVolumeHeader(fvb, &header))) {
      if (HeaderSumsToZero(header) && header->ExtHeaderOffset != 0) named = ReadVolumeName(fvb, header, &name);
      (void)FreePool(header);
    }
  }
  if (!named) name = {};
  // The same volume reached through another handle was scanned already.
  if (named && KnownVolumeNamed(name) != nullptr) return nullptr;
  auto* known = static_cast<KnownVolume*>(AllocateZeroPool(EfiBootServicesData, sizeof(KnownVolume)));
  if (known == nullptr) {
    DebugPrint(DEBUG_ERROR, "dispatcher: no memory to record the volume on handle %p; its drivers are not seen\n",
               handle);
    return nullptr;
  }
  known->Signature = kKnownVolumeSignature;
  known->VolumeHandle = handle;
  known->FvName = name;
  TplGuard guard(DriverListLock);
  InsertTailList(&KnownVolumeList, &known->Link);
  return known;
}

EFI_STATUS AddDriver(EFI_FIRMWARE_VOLUME2_PROTOCOL* volume, EFI_HANDLE handle, const EFI_GUID& name,
                     EFI_FV_FILETYPE type) {
  auto* driver = static_cast<DriverRecord*>(AllocateZeroPool(EfiBootServicesData, sizeof(DriverRecord)));
  if (driver == nullptr) return EFI_OUT_OF_RESOURCES;
  driver->Signature = kDriverRecordSignature;
  driver->VolumeImage = type == EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE ? 1 : 0;
  driver->FileGuid = name;
  driver->VolumeHandle = handle;
  driver->Volume = volume;
  driver->FilePath = BuildFileDevicePath(handle, name);
  LoadDepex(*driver);
  {
    TplGuard guard(DriverListLock);
    InsertTailList(&DriverList, &driver->DiscoveredLink);
  }
  // Outside the lock: the index may need pool, whose lock lies below it.
  if (driver->RunsBefore != 0 || driver->RunsAfter != 0) NoteAnchoredDriver(*driver, /*newest=*/true);
  return EFI_SUCCESS;
}

VOID EFIAPI OnFvArrival(EFI_EVENT, VOID*) {
  EFI_GUID fvGuid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
  for (;;) {
    EFI_HANDLE handle = nullptr;
    UINTN size = sizeof(handle);
    if (EFI_ERROR(LocateHandle(ByRegisterNotify, &fvGuid, FvArrivalRegistration, &size, &handle))) return;
    if (KnownVolumeOf(handle) != nullptr) continue;
    KnownVolume* known = RecordNewVolume(handle);
    if (known == nullptr) continue;
    ScanVolume(handle, *known);
  }
}
