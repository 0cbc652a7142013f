/*
 * Turns the firmware volumes and the dispatcher's driver list into text, and tells whether a
 * volume was produced at a given address. The volume side goes through BootServices: it locates
 * the handles that carry the volume protocol, then reads placement, files and names through the
 * protocols on each handle. The driver side walks DriverList directly. Nothing is cached, so a
 * call shows the state at that moment, and BootServices must be set up before the volume functions
 * run.
 */
#include "platform/host/VolumeListing.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/start/Globals.h"
#include "foundation/start/Startup.h"
#include "foundation/volumes/Dispatcher.h"
#include "pi/FirmwareSection.h"
#include "pi/FirmwareVolumeBlock.h"
#include "support/GuidNames.h"
#include "uefi/Guids.h"
#include "uefi/protocol/FirmwareVolume2.h"

namespace {

// Holds at most 511 characters: vsnprintf cuts longer text and still terminates it. Text of open
// length, such as a user-interface name, is therefore appended with + by the callers. The
// attribute lets the compiler check the arguments against the format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char text[512];
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

// Indexed by the file type's value, so the order of the entries matters: 5 gives dxe-core, 7 gives
// driver. The null at 0 lets FileTypeText fall through to its numeric form.
constexpr const char* kTypeWords[] = {
    nullptr,
    "raw",
    "freeform",
    "security-core",
    "pei-core",
    "dxe-core",
    "peim",
    "driver",
    "combined-peim-driver",
    "application",
    "mm",
    "fv-image",
    "combined-mm-dxe",
    "mm-core",
    "mm-standalone",
    "mm-core-standalone",
};

// Gives null when the handle lacks the protocol. The GUID is copied because HandleProtocol takes a
// pointer to a non-const one.
template <typename Interface>
Interface* InterfaceOn(EFI_HANDLE handle, const EFI_GUID& protocol) {
  EFI_GUID guid = protocol;
  VOID* interface = nullptr;
  if (EFI_ERROR(BootServices->HandleProtocol(handle, &guid, &interface))) return nullptr;
  return static_cast<Interface*>(interface);
}

bool BaseOf(EFI_HANDLE handle, EFI_PHYSICAL_ADDRESS* base) {
  auto* fvb = InterfaceOn<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL>(handle, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID);
  return fvb != nullptr && !EFI_ERROR(fvb->GetPhysicalAddress(fvb, base));
}

// Base and length through the block protocol on the same handle.
std::string Placement(EFI_HANDLE handle) {
  auto* fvb = InterfaceOn<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL>(handle, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID);
  if (fvb == nullptr) return "no block protocol";
  std::string text;
  EFI_PHYSICAL_ADDRESS base = 0;
  text =
      EFI_ERROR(fvb->GetPhysicalAddress(fvb, &base)) ? "base unknown" : Format("base 0x%llx", (unsigned long long)base);
  UINT64 length = 0;
  // Walks the block map run by run: GetBlockSize gives the block size at lba and how many blocks
  // of that size follow from there. A run of 16 blocks of 0x1000 bytes adds 0x10000 and moves lba
  // to 16; the error past the last block ends the walk. Without the test for zero blocks, lba
  // could stand still and the loop would not end.
  for (EFI_LBA lba = 0;;) {
    UINTN blockSize = 0, blocks = 0;
    if (EFI_ERROR(fvb->GetBlockSize(fvb, lba, &blockSize, &blocks)) || blocks == 0) break;
    length += UINT64{blockSize} * blocks;
    lba += blocks;
  }
  return text + Format(", length 0x%llx", (unsigned long long)length);
}

// The file's user-interface name in ASCII ('?' for other characters), or "".
std::string UiName(const EFI_FIRMWARE_VOLUME2_PROTOCOL* fv, const EFI_GUID& name) {
  VOID* buffer = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  // The null buffer asks ReadSection to allocate one from pool, which the caller has to free.
  if (EFI_ERROR(fv->ReadSection(fv, &name, EFI_SECTION_USER_INTERFACE, 0, &buffer, &size, &authentication))) {
    return "";
  }
  std::string text;
  const auto* chars = static_cast<const CHAR16*>(buffer);
  // Bounded by the section size as well as the terminator, so a name without a terminator is not
  // read past its end.
  for (UINTN i = 0; i < size / sizeof(CHAR16) && chars[i] != 0; ++i) {
    text += chars[i] >= 0x20 && chars[i] < 0x7F ? static_cast<char>(chars[i]) : '?';
  }
  (void)BootServices->FreePool(buffer);
  return text;
}

std::string DescribeFiles(const EFI_FIRMWARE_VOLUME2_PROTOCOL* fv, unsigned* count) {
  std::string text;
  // GetNextFile keeps its place in this key: all zeros mean the first file, and the call updates
  // it for the next round.
  std::vector<UINT8> key(fv->KeySize > 8 ? fv->KeySize : 8, 0);
  *count = 0;
  for (;;) {
    // Set afresh each round, because the call replaces the filter with the type it found; carried
    // over, it would narrow the search to that type.
    EFI_FV_FILETYPE type = EFI_FV_FILETYPE_ALL;
    EFI_GUID name{};
    EFI_FV_FILE_ATTRIBUTES attributes = 0;
    UINTN size = 0;
    if (EFI_ERROR(fv->GetNextFile(fv, key.data(), &type, &name, &attributes, &size))) break;
    ++*count;
    char guid[37];
    FormatGuid(name, guid);
    text += Format("    %s %-8s 0x%zx bytes", guid, FileTypeText(type).c_str(), static_cast<size_t>(size));
    const std::string ui = UiName(fv, name);
    if (!ui.empty()) text += " \"" + ui + "\"";
    text += "\n";
  }
  return text;
}

// Said only while it is true: the listed drivers have not been started.
const char* DispatcherNote() {
  for (unsigned step = 1; step <= kStartupStepCount; ++step) {
    if (std::strcmp(StartupStepName(step), "dispatcher") == 0 && StartupSteps[step] == StepState::NotBuiltYet) {
      return " (the dispatcher is not built yet: drivers are listed, not started)";
    }
  }
  return "";
}

// The first match wins, so the order of the tests matters: a driver with both Initialized and
// Scheduled set reads as started or failed to load, not as scheduled.
const char* DriverState(const DriverRecord& driver) {
  if (driver.Initialized != 0) return driver.ImageHandle != nullptr || driver.VolumeImage != 0 ? "started" : "failed to load";
  if (driver.Scheduled != 0) return "scheduled";
  if (driver.Untrusted != 0) return "untrusted (waits for Trust)";
  if (driver.Unrequested != 0) return "waits for Schedule";
  if (driver.DepexRetry != 0) return "dependency section not readable yet";
  if (driver.Depex == nullptr) return "waits for the architectural protocols";
  return "waits for its dependency expression";
}

size_t CountDrivers() {
  size_t count = 0;
  for (ListEntry* link : ListRange{&DriverList}) {
    (void)link;
    ++count;
  }
  return count;
}

}  // namespace

std::string FileTypeText(EFI_FV_FILETYPE type) {
  if (type < sizeof(kTypeWords) / sizeof(kTypeWords[0]) && kTypeWords[type] != nullptr) return kTypeWords[type];
  // Tested before the FFS range below, which contains the pad type and would print it as a number.
  if (type == EFI_FV_FILETYPE_FFS_PAD) return "pad";
  if (type >= EFI_FV_FILETYPE_OEM_MIN && type <= EFI_FV_FILETYPE_OEM_MAX) return Format("oem 0x%02x", type);
  if (type >= EFI_FV_FILETYPE_DEBUG_MIN && type <= EFI_FV_FILETYPE_DEBUG_MAX) return Format("debug 0x%02x", type);
  if (type >= EFI_FV_FILETYPE_FFS_MIN) return Format("ffs 0x%02x", type);
  return Format("type 0x%02x", type);
}

std::string DescribeVolumes() {
  EFI_GUID fv2 = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, &fv2, nullptr, &count, &handles))) {
    return "firmware volumes: none\n";
  }
  std::string text = Format("firmware volumes: %zu%s\n", static_cast<size_t>(count), DispatcherNote());
  for (UINTN i = 0; i < count; ++i) {
    auto* fv = InterfaceOn<EFI_FIRMWARE_VOLUME2_PROTOCOL>(handles[i], EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID);
    if (fv == nullptr) continue;
    unsigned files = 0;
    // Built before the volume's own line, which comes first in the text but needs the file count.
    const std::string listing = DescribeFiles(fv, &files);
    text += Format("  volume on handle %p: %s, %u file%s\n", handles[i], Placement(handles[i]).c_str(), files,
                   files == 1 ? "" : "s");
    text += listing;
  }
  (void)BootServices->FreePool(handles);
  return text;
}

std::string DescribeDrivers() {
  std::string text = Format("dispatcher: %zu driver%s\n", CountDrivers(), CountDrivers() == 1 ? "" : "s");
  for (ListEntry* link : ListRange{&DriverList}) {
    const DriverRecord* driver = LIST_RECORD(link, DriverRecord, DiscoveredLink);
    char guid[37];
    FormatGuid(driver->FileGuid, guid);
    text += Format("  %s %s\n", guid, DriverState(*driver));
  }
  return text;
}

bool VolumeProducedAt(EFI_PHYSICAL_ADDRESS base) {
  EFI_GUID fv2 = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, &fv2, nullptr, &count, &handles))) return false;
  bool found = false;
  // A handle without a readable base counts as no match, and the search goes on to the next one.
  for (UINTN i = 0; i < count && !found; ++i) {
    EFI_PHYSICAL_ADDRESS at = 0;
    found = BaseOf(handles[i], &at) && at == base;
  }
  (void)BootServices->FreePool(handles);
  return found;
}
