// Boot device selection: the BDS architectural protocol. Entry signals End
// of DXE and ready to boot, then does what the run asks (host services):
// the boot summary, or one application from the host folder as the boot
// option, ending the run with 0 when it returns EFI_SUCCESS and 1 with its
// status otherwise. (A reset ends the run from the reset driver.)
#include "pi/BdsArch.h"
#include "pi/DxeServices.h"

#include "platform/browser/Browser.h"
#include "platform/common/HostLink.h"
#include "platform/common/StandIn.h"
#include "platform/common/TableCrc.h"
#include "platform/common/WideText.h"
#include "platform/hostfs/HostFiles.h"
#include "platform/statuscode/BootTimeline.h"
#include "support/Cpu.h"
#include "support/DevicePathLib.h"
#include "support/GuidNames.h"
#include "support/MemoryLib.h"
#include "support/MemoryOps.h"
#include "support/Print.h"
#include "uefi/DevicePath.h"
#include "uefi/Guids.h"
#include "uefi/protocol/FirmwareVolume2.h"
#include "uefi/protocol/LoadedImage.h"
#include "uefi/protocol/SimpleTextOut.h"

namespace {

// --- Output ------------------------------------------------------------------

void Say(const char* format, ...) {
  // Without a console the line is dropped, so the summary code can call this unconditionally.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = LibSystemTable->ConOut;
  if (out == nullptr) return;
  CHAR16 line[320];
  va_list args;
  va_start(args, format);
  // The size is given in characters, 320, not in the buffer's 640 bytes. The format string is
  // narrow although the output is wide; in the calls below %a takes a narrow string, %s a wide
  // one, %r a status and %g a pointer to a GUID.
  FormatEngine(line, sizeof(line) / sizeof(line[0]), UnicodeOutput, format, args);
  va_end(args);
  (void)out->OutputString(out, line);
}

// Formats a narrow reason, hence flag 0 instead of UnicodeOutput, and passes it to the host with
// the exit code. Callers rely on [[noreturn]]: BootApplication, for one, uses its pointers right
// after a null check that ends here.
[[noreturn]] void EndRun(UINT32 code, const char* format, ...) {
  char reason[256];
  va_list args;
  va_start(args, format);
  FormatEngine(reason, sizeof(reason), 0, format, args);
  va_end(args);
  if (HOST_SERVICES_PROTOCOL* host = HostServices()) host->Exit(code, reason);
  // A machine without a host to return to stops here.
  for (;;) CpuDeadLoop();
}

// Signalling one member of an event group notifies all events in that group. So this creates a
// throwaway member, signals it and closes it again; its callback is empty because an
// EVT_NOTIFY_SIGNAL event must have one.
void SignalGroup(const EFI_GUID& group) {
  EFI_EVENT event = nullptr;
  EFI_GUID name = group;
  if (EFI_ERROR(LibBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID*) EFIAPI {},
                                               nullptr, &name, &event))) {
    // A failure here is silent: the group is not signalled and the boot goes on.
    return;
  }
  (void)LibBootServices->SignalEvent(event);
  (void)LibBootServices->CloseEvent(event);
}

// --- Boot summary --------------------------------------------------------------

constexpr const char* kMemoryTypes[] = {
    "reserved",      "loader code",  "loader data",   "BS code",    "BS data",    "RT code",
    "RT data",       "conventional", "unusable",      "ACPI reclaim", "ACPI NVS", "MMIO",
    "MMIO port",     "PAL code",     "persistent",    "unaccepted",
};
// Indexed by GcdMemoryType, so the order must follow that enumeration. SummariseGcd guards the
// lookup with a literal 7, which has to change along with the number of names.
constexpr const char* kGcdTypes[] = {"nonexistent", "reserved", "system memory", "MMIO",
                                     "persistent",  "more reliable", "unaccepted"};

// The user-interface name of the file an image was loaded from, or NULL.
CHAR16* ImageName(EFI_HANDLE image) {
  // Finds the file's GUID in the image's load path, then asks the firmware volume on the image's
  // device handle for that file's user-interface section.
  EFI_GUID loadedGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  if (EFI_ERROR(LibBootServices->HandleProtocol(image, &loadedGuid, reinterpret_cast<VOID**>(&loaded)))) {
    return nullptr;
  }
  const EFI_GUID* file = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL* node = loaded->FilePath; node != nullptr && !IsDevicePathEnd(node);
       node = NextDevicePathNode(node)) {
    // A node's length includes its header, so a smaller value is malformed; a length of zero would
    // keep the walk on the same node forever.
    if (DevicePathNodeLength(node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_PIWG_FW_FILE_DP) {
      // Points into the image's own path, and a later matching node replaces an earlier one.
      file = &reinterpret_cast<const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH*>(node)->FvFileName;
    }
  }
  EFI_GUID fvGuid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = nullptr;
  if (file == nullptr ||
      EFI_ERROR(LibBootServices->HandleProtocol(loaded->DeviceHandle, &fvGuid, reinterpret_cast<VOID**>(&fv)))) {
    return nullptr;
  }
  // A null buffer pointer makes ReadSection allocate the name from pool; the caller of ImageName
  // has to free it.
  VOID* name = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  if (EFI_ERROR(fv->ReadSection(fv, file, EFI_SECTION_USER_INTERFACE, 0, &name, &size, &authentication))) {
    return nullptr;
  }
  return static_cast<CHAR16*>(name);
}

// The user-interface name of a volume file, from whichever volume holds it
// (for images unloaded since), or NULL.
CHAR16* FileName(const EFI_GUID& file) {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_GUID fvGuid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
  if (EFI_ERROR(LibBootServices->LocateHandleBuffer(ByProtocol, &fvGuid, nullptr, &count, &handles))) return nullptr;
  VOID* name = nullptr;
  // Stops at the first volume that yields a name. A volume that lacks the file or its name section
  // just moves the search on.
  for (UINTN i = 0; i < count && name == nullptr; ++i) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = nullptr;
    if (EFI_ERROR(LibBootServices->HandleProtocol(handles[i], &fvGuid, reinterpret_cast<VOID**>(&fv)))) continue;
    UINTN size = 0;
    UINT32 authentication = 0;
    if (EFI_ERROR(fv->ReadSection(fv, &file, EFI_SECTION_USER_INTERFACE, 0, &name, &size, &authentication))) {
      // Keeps the loop condition and the return value dependent on a successful read, whatever the
      // failed call left in the pointer.
      name = nullptr;
    }
  }
  FreeLibPool(handles);
  return static_cast<CHAR16*>(name);
}

void SummariseDrivers() {
  EFI_GUID guid = BootTimelineProtocolGuid;
  BootTimelineProtocol* timeline = nullptr;
  if (EFI_ERROR(LibBootServices->LocateProtocol(&guid, nullptr, reinterpret_cast<VOID**>(&timeline)))) {
    Say("drivers started: unknown (no status-code timeline)\n");
    return;
  }
  Say("drivers started, in order: %u\n", timeline->Count);
  // Count can exceed the number of slots. With a Count of 70 and a Capacity of 64, the heading
  // says 70 and the loop reads 64 entries.
  const UINT32 kept = timeline->Count < timeline->Capacity ? timeline->Count : timeline->Capacity;
  for (UINT32 i = 0; i < kept; ++i) {
    const BootTimelineEntry& entry = timeline->Entries[i];
    CHAR16* name = ImageName(entry.Image);
    // An entry that has not ended has an end time of 0; the comparison then gives 0 instead of an
    // unsigned wrap to a huge duration. Otherwise 12,345,678 ns becomes 12,345 microseconds,
    // printed below as 12.345 ms. The %03lu keeps leading zeros, so 5 microseconds reads 0.005.
    const UINT64 micros =
        entry.EndNanoseconds >= entry.StartNanoseconds ? (entry.EndNanoseconds - entry.StartNanoseconds) / 1000 : 0;
    if (name != nullptr) {
      Say("  %2u %-20s %6lu.%03lu ms%a\n", i + 1, name, micros / 1000, micros % 1000,
          entry.EndNanoseconds == 0 ? " (still running)" : "");
      // Both name lookups return pool memory, so each branch that prints a name also frees it.
      FreeLibPool(name);
    } else if (CHAR16* file = FileName(entry.FileName)) {
      // Unloaded since: its entry point failed (the dispatcher logged why).
      Say("  %2u %-20s %6lu.%03lu ms (entry point failed; unloaded)\n", i + 1, file, micros / 1000, micros % 1000);
      FreeLibPool(file);
    } else {
      // No volume gave a name either, so the file's GUID identifies the driver.
      Say("  %2u %g %6lu.%03lu ms (entry point failed; unloaded)\n", i + 1, &entry.FileName, micros / 1000, micros % 1000);
    }
  }
}

void SummariseMemoryMap() {
  // The first GetMemoryMap call passes a size of 0 on purpose: it fails, but reports the bytes
  // needed and the size of a descriptor.
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  (void)LibBootServices->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version);
  // Allocating the buffer can itself split regions and lengthen the map. Room for eight more
  // descriptors, 384 bytes at 48 bytes each, lets the second call still fit.
  size += 8 * descriptorSize;
  auto* map = static_cast<UINT8*>(AllocateBootData(size));
  if (map == nullptr) return;
  if (EFI_ERROR(LibBootServices->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map), &key,
                                              &descriptorSize, &version))) {
    FreeLibPool(map);
    return;
  }
  // The second call has set size to the bytes really filled, so the spare room is not counted.
  Say("memory map: %u entries\n", static_cast<UINT32>(size / descriptorSize));
  // Steps by the reported descriptor size, because firmware may use descriptors longer than the
  // structure declared here; indexing an array of the structure would drift off the entries.
  for (UINTN offset = 0; offset < size; offset += descriptorSize) {
    const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(map + offset);
    // Types from 16 up have no name in the table. The printed end is inclusive: 16 pages from
    // 0x100000 end at 0x10FFFF.
    Say("  %-12a %016lx-%016lx %8lu pages attr %016lx\n", d->Type < 16 ? kMemoryTypes[d->Type] : "OEM/OS",
        d->PhysicalStart, d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE - 1, d->NumberOfPages, d->Attribute);
  }
  FreeLibPool(map);
}

void SummariseGcd() {
  // The DXE services are not part of the boot services; they are found through the system table's
  // configuration tables.
  auto* dxe = static_cast<EFI_DXE_SERVICES*>(FindConfigurationTable(EFI_DXE_SERVICES_TABLE_GUID));
  if (dxe == nullptr) return;
  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR* map = nullptr;
  // The call allocates the map, which is why it is freed after the loop.
  if (EFI_ERROR(dxe->GetMemorySpaceMap(&count, &map))) return;
  Say("GCD memory space map: %u entries\n", static_cast<UINT32>(count));
  for (UINTN i = 0; i < count; ++i) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& d = map[i];
    // The end address is inclusive here too. A region with an owning image is marked as allocated.
    Say("  %-13a %016lx-%016lx attr %016lx cap %016lx%a\n",
        d.GcdMemoryType < 7 ? kGcdTypes[d.GcdMemoryType] : "unknown", d.BaseAddress, d.BaseAddress + d.Length - 1,
        d.Attributes, d.Capabilities, d.ImageHandle != nullptr ? " allocated" : "");
  }
  FreeLibPool(map);
}

void SayGuid(const char* indent, const EFI_GUID& guid) {
  // A GUID's text is 36 characters, plus the NUL.
  char text[37];
  FormatGuid(guid, text);
  const char* name = GuidName(guid);
  Say("%a%a %a\n", indent, text, name != nullptr ? name : "");
}

void SummariseConfigurationTables() {
  Say("configuration tables: %u\n", static_cast<UINT32>(LibSystemTable->NumberOfTableEntries));
  for (UINTN i = 0; i < LibSystemTable->NumberOfTableEntries; ++i) {
    SayGuid("  ", LibSystemTable->ConfigurationTable[i].VendorGuid);
  }
}

void SummariseHandles() {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(LibBootServices->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles))) return;
  Say("handles: %u\n", static_cast<UINT32>(count));
  for (UINTN i = 0; i < count; ++i) {
    Say("  handle %p\n", handles[i]);
    EFI_GUID** guids = nullptr;
    UINTN guidCount = 0;
    // On failure there is no array to free, so the next handle follows at once.
    if (EFI_ERROR(LibBootServices->ProtocolsPerHandle(handles[i], &guids, &guidCount))) continue;
    for (UINTN g = 0; g < guidCount; ++g) SayGuid("    ", *guids[g]);
    // Frees just the array of pointers; the GUIDs it points to belong to the handle database.
    FreeLibPool(guids);
  }
  FreeLibPool(handles);
}

// A section that cannot get its data returns instead of ending the run, so the later ones still
// appear. Showing the summary counts as success, hence code 0.
[[noreturn]] void BootSummary() {
  Say("boot summary\n");
  SummariseDrivers();
  SummariseMemoryMap();
  SummariseGcd();
  SummariseConfigurationTables();
  SummariseHandles();
  EndRun(0, "boot summary shown; nothing to boot");
}

// --- The application boot option --------------------------------------------

EFI_DEVICE_PATH_PROTOCOL* HostFolderPath() {
  // Other file systems may be present, so each handle's device path is examined. The host folder
  // is the one whose path begins with a hardware vendor node carrying HostFilesVendorGuid.
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_GUID fs = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
  if (EFI_ERROR(LibBootServices->LocateHandleBuffer(ByProtocol, &fs, nullptr, &count, &handles))) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL* found = nullptr;
  for (UINTN i = 0; i < count && found == nullptr; ++i) {
    EFI_DEVICE_PATH_PROTOCOL* path = GetDevicePath(handles[i]);
    // The length is checked before the cast below, since a shorter node would not contain the
    // whole Guid.
    if (path == nullptr || path->Type != HARDWARE_DEVICE_PATH || path->SubType != HW_VENDOR_DP ||
        DevicePathNodeLength(path) < sizeof(VENDOR_DEVICE_PATH)) {
      continue;
    }
    if (GuidEqual(reinterpret_cast<VENDOR_DEVICE_PATH*>(path)->Guid, HostFilesVendorGuid)) found = path;
  }
  FreeLibPool(handles);
  return found;
}

// The folder's path with a file-path node for `name` appended (pool).
EFI_DEVICE_PATH_PROTOCOL* FilePathOf(EFI_DEVICE_PATH_PROTOCOL* folder, const CHAR16* name) {
  // Counts the NUL, which belongs to the node. For "app.efi" that is 8 characters or 16 bytes, and
  // with the 4-byte header the node takes 20.
  const UINTN nameBytes = (WideLength(name) + 1) * sizeof(CHAR16);
  const UINTN nodeBytes = sizeof(EFI_DEVICE_PATH_PROTOCOL) + nameBytes;
  // A node's length field has 16 bits, and the cast below would cut off a larger value.
  if (nodeBytes > 0xFFFF) return nullptr;
  auto* node = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(AllocateZeroedPool(EfiBootServicesData, nodeBytes + kEndNodeLength));
  if (node == nullptr) return nullptr;
  node->Type = MEDIA_DEVICE_PATH;
  node->SubType = MEDIA_FILEPATH_DP;
  SetDevicePathNodeLength(node, static_cast<UINT16>(nodeBytes));
  CopyMemory(reinterpret_cast<UINT8*>(node) + sizeof(EFI_DEVICE_PATH_PROTOCOL), name, nameBytes);
  // The end node sits directly behind the file node, in the extra bytes allocated for it.
  // AppendDevicePath needs a terminated path to know where the second one stops.
  auto* end = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<UINT8*>(node) + nodeBytes);
  end->Type = END_DEVICE_PATH_TYPE;
  end->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetDevicePathNodeLength(end, kEndNodeLength);
  // The result is separate from the temporary node, which can be freed at once. A null result goes
  // on to the caller.
  EFI_DEVICE_PATH_PROTOCOL* whole = AppendDevicePath(folder, node);
  FreeLibPool(node);
  return whole;
}

// Loads the file through its device path, attaches any load options, then starts it under a
// watchdog. The options must be in place before StartImage, because the application can read them
// as soon as it runs.
[[noreturn]] void BootApplication(const HOST_BOOT_REQUEST& request) {
  EFI_DEVICE_PATH_PROTOCOL* folder = HostFolderPath();
  if (folder == nullptr) EndRun(1, "no host file system serves the application's folder");
  EFI_DEVICE_PATH_PROTOCOL* path = FilePathOf(folder, request.AppFileName);
  if (path == nullptr) EndRun(1, "out of memory building the application's device path");
  EFI_HANDLE image = nullptr;
  // TRUE marks the request as coming from the boot manager. With no source buffer given, the image
  // is read through the path.
  EFI_STATUS status = LibBootServices->LoadImage(TRUE, LibImageHandle, path, nullptr, 0, &image);
  FreeLibPool(path);
  if (EFI_ERROR(status)) EndRun(1, "LoadImage of %s failed: %r", request.AppFileName, status);
  if (request.LoadOptions != nullptr) {
    EFI_GUID loadedGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
    EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
    if (!EFI_ERROR(LibBootServices->HandleProtocol(image, &loadedGuid, reinterpret_cast<VOID**>(&loaded)))) {
      // The image keeps a pointer for its whole life: a pool copy it owns
      // with the boot manager.
      const UINTN bytes = (WideLength(request.LoadOptions) + 1) * sizeof(CHAR16);
      // The size includes the NUL, so "all" takes 8 bytes. If this allocation fails, the
      // application still starts, without these options.
      VOID* options = AllocateBootData(bytes);
      if (options != nullptr) {
        CopyMemory(options, request.LoadOptions, bytes);
        loaded->LoadOptions = options;
        loaded->LoadOptionsSize = static_cast<UINT32>(bytes);
      }
    }
  }
  // The UEFI boot manager arms a five-minute watchdog for every boot option.
  (void)LibBootServices->SetWatchdogTimer(300, 0, 0, nullptr);
  UINTN exitDataSize = 0;
  CHAR16* exitData = nullptr;
  // Returns when the application returns or calls Exit; exitData is set if it passed back a
  // message.
  status = LibBootServices->StartImage(image, &exitDataSize, &exitData);
  // After ExitBootServices only the host is left to report to.
  if (LibSystemTable->BootServices == nullptr) {
    // This test has to precede the watchdog call, because ExitBootServices leaves the table's
    // BootServices pointer null and those services can no longer be called.
    EndRun(EFI_ERROR(status) ? 1 : 0, "%s returned %r after ExitBootServices", request.AppFileName, status);
  }
  (void)LibBootServices->SetWatchdogTimer(0, 0, 0, nullptr);
  // The application's own message is added to the reason when there is one. It is not freed, as
  // the run ends here.
  if (exitData != nullptr) {
    EndRun(EFI_ERROR(status) ? 1 : 0, "%s returned %r: %s", request.AppFileName, status, exitData);
  }
  EndRun(EFI_ERROR(status) ? 1 : 0, "%s returned %r", request.AppFileName, status);
}

// --- Setup -------------------------------------------------------------------

// The Media Sanitization page's formset.
constexpr EFI_GUID kSanitizeFormSet = {0xc25f2b5f, 0x9a82, 0x4e3b, {0x8a, 0xf9, 0xe6, 0x27, 0xe7, 0xab, 0x36, 0x73}};

// The setup front end of the form browser over the Media Sanitization
// page; leaving the browser ends the run.
[[noreturn]] void ShowSetup(const HOST_BOOT_REQUEST& request) {
  EFI_GUID frontEndGuid = SetupFrontEndProtocolGuid;
  SetupFrontEndProtocol* frontEnd = nullptr;
  if (EFI_ERROR(LibBootServices->LocateProtocol(&frontEndGuid, nullptr, reinterpret_cast<VOID**>(&frontEnd)))) {
    EndRun(1, "setup: no form browser with a setup front end was dispatched");
  }
  Say("setup: %lu disk image(s); the Media Sanitization page follows\n", request.DiskCount);
  const EFI_STATUS status = frontEnd->ShowFormSet(&kSanitizeFormSet);
  // Tested before the general case because EFI_NOT_FOUND is an error code as well; in the other
  // order this more precise message would not appear.
  if (status == EFI_NOT_FOUND) EndRun(1, "setup: no driver published the Media Sanitization page");
  if (EFI_ERROR(status)) EndRun(1, "setup: the form browser failed: %r", status);
  EndRun(0, "setup: left the form browser");
}

// End of DXE must be signalled before ready to boot. After that no path returns: the application,
// setup and summary branches all end in EndRun.
VOID EFIAPI Entry(EFI_BDS_ARCH_PROTOCOL*) {
  SignalGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  SignalGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  HOST_BOOT_REQUEST request = {};
  HOST_SERVICES_PROTOCOL* host = HostServices();
  // A missing host or a failed request is no error; both lead to the boot summary.
  if (host != nullptr && !EFI_ERROR(host->GetBootRequest(&request))) {
    if (request.Kind == HostBootApplication) BootApplication(request);
    if (request.Kind == HostBootSetup) ShowSetup(request);
  }
  // Also reached for a request of another kind, since the two calls above do not return.
  BootSummary();
}

// Installing the protocol stores this object's address, so it needs static lifetime and cannot be
// a local of BootManagerEntry.
EFI_BDS_ARCH_PROTOCOL Bds = {&Entry};

// The platform names itself in the system table (the foundation leaves the
// vendor to the platform). Runtime pool: the name outlives boot services.
void NameTheFirmware(EFI_SYSTEM_TABLE* systemTable) {
  static constexpr CHAR16 kVendor[] = u"DXE foundation platform (emulated)";
  auto* vendor = static_cast<CHAR16*>(AllocateRuntimeData(sizeof(kVendor)));
  // Leaves vendor, revision and checksum as they were, so the table stays consistent.
  if (vendor == nullptr) return;
  CopyMemory(vendor, kVendor, sizeof(kVendor));
  systemTable->FirmwareVendor = vendor;
  systemTable->FirmwareRevision = 0x00010000;
  // The header's CRC covers the whole table, so it is recomputed last, after both fields have
  // changed.
  RefreshTableCrc(&systemTable->Hdr);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI BootManagerEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  StandInStartup(imageHandle, systemTable);
  NameTheFirmware(systemTable);
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid = EFI_BDS_ARCH_PROTOCOL_GUID;
  // This just publishes the protocol. The DXE core calls Entry later, once it has finished
  // dispatching drivers, so no boot work belongs in this function.
  return LibBootServices->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &Bds);
}
