// A test application for the q35 machine's architectural protocols, the
// boot option of firmware-arch.fd. First boot: a variable is set, read
// back and listed, a bad attribute and a bad name are refused, then the
// watchdog is armed for 1 s and the probe waits for it to reset the machine
// (CMOS register 0x7D marks the boot). Second boot: the variable is gone
// (the store is in memory), ExitBootServices, the variable services at
// runtime, SetVirtualAddressMap with every runtime range at +4 GiB (an
// alias the probe adds to the page tables), GetVariable through the moved
// runtime services table, and power-off through its ResetSystem.
#include "pi/StatusCode.h"
#include "platform/qemu/probes/Probes.h"
#include "support/Cpu.h"
#include "support/Library.h"
#include "support/Print.h"
#include "uefi/Guids.h"
#include "uefi/SystemTable.h"
#include "uefi/Variable.h"
#include "uefi/protocol/SimpleTextOut.h"

namespace {

constexpr UINT8 kMarkRegister = 0x7D;  // unused by the clock, QEMU and the reset probe
constexpr UINT8 kWatchdogMark = 0x5A;
constexpr UINT64 kAliasOffset = 4ull << 30;
constexpr EFI_GUID kVendor = {0x8e3c51d2, 0x4a7b, 0x4f19, {0xb6, 0x2e, 0x91, 0x0d, 0x5c, 0x37, 0xa8, 0x64}};
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr char kData[] = "q35 variable";

bool BootServicesGone = false;

// A line on ConOut while boot services run, straight to the UART after.
void Say(const char* format, ...) {
  char text[200];
  va_list args;
  va_start(args, format);
  const UINTN length = FormatEngine(text, sizeof(text) - 2, 0, format, args);
  va_end(args);
  text[length] = '\r';
  text[length + 1] = '\n';
  if (BootServicesGone) {
    for (UINTN i = 0; i < length + 2; ++i) {
      while (!(IoRead8(0x3FD) & 0x20)) CpuPause();
      IoWrite8(0x3F8, static_cast<UINT8>(text[i]));
    }
    return;
  }
  CHAR16 wide[sizeof(text) + 1];
  for (UINTN i = 0; i < length + 2; ++i) wide[i] = static_cast<UINT8>(text[i]);
  wide[length + 2] = 0;
  LibSystemTable->ConOut->OutputString(LibSystemTable->ConOut, wide);
}

EFI_STATUS SetVar(EFI_RUNTIME_SERVICES* rt, const char16_t* name, UINT32 attributes, const VOID* data, UINTN size) {
  EFI_GUID guid = kVendor;
  return rt->SetVariable(const_cast<CHAR16*>(name), &guid, attributes, size, const_cast<VOID*>(data));
}

// Reads `name` and compares it with kData; the status of the read, or
// EFI_VOLUME_CORRUPTED when the bytes or attributes differ.
EFI_STATUS ReadBack(EFI_RUNTIME_SERVICES* rt, const char16_t* name) {
  EFI_GUID guid = kVendor;
  char data[64] = {};
  UINTN size = sizeof(data);
  UINT32 attributes = 0;
  const EFI_STATUS status = rt->GetVariable(const_cast<CHAR16*>(name), &guid, &attributes, &size, data);
  if (EFI_ERROR(status)) return status;
  if (size != sizeof(kData) || attributes != kBsRt) return EFI_VOLUME_CORRUPTED;
  for (UINTN i = 0; i < size; ++i) {
    if (data[i] != kData[i]) return EFI_VOLUME_CORRUPTED;
  }
  return EFI_SUCCESS;
}

// How many times GetNextVariableName lists `name` under kVendor.
UINTN Listed(EFI_RUNTIME_SERVICES* rt, const char16_t* name) {
  CHAR16 current[64] = {};
  EFI_GUID guid = {};
  UINTN found = 0;
  for (int guard = 0; guard < 256; ++guard) {
    UINTN size = sizeof(current);
    if (EFI_ERROR(rt->GetNextVariableName(&size, current, &guid))) break;
    if (!GuidEqual(guid, kVendor)) continue;
    UINTN i = 0;
    while (name[i] != 0 && current[i] == name[i]) ++i;
    if (name[i] == 0 && current[i] == 0) ++found;
  }
  return found;
}

EFI_STATUS FirstBoot() {
  EFI_RUNTIME_SERVICES* rt = LibSystemTable->RuntimeServices;
  bool ok = true;
  EFI_STATUS status = SetVar(rt, u"ArchProbe", kBsRt, kData, sizeof(kData));
  if (!EFI_ERROR(status)) status = ReadBack(rt, u"ArchProbe");
  Say("arch probe: variable set and read back: %r", status);
  ok = ok && !EFI_ERROR(status);
  const UINTN listed = Listed(rt, u"ArchProbe");
  Say("arch probe: GetNextVariableName lists it %u time(s)", static_cast<UINT32>(listed));
  ok = ok && listed == 1;
  // Runtime access without boot-service access, and an unknown bit.
  const UINT32 badAttributes[] = {EFI_VARIABLE_RUNTIME_ACCESS, EFI_VARIABLE_BOOTSERVICE_ACCESS | 0x10000};
  for (UINT32 attributes : badAttributes) {
    status = SetVar(rt, u"ArchProbeBad", attributes, kData, sizeof(kData));
    Say("arch probe: attributes 0x%x refused: %r", attributes, status);
    ok = ok && status == EFI_INVALID_PARAMETER;
  }
  UINT64 maximum = 0, remaining = 0, largest = 0;
  status = rt->QueryVariableInfo(kBsRt, &maximum, &remaining, &largest);
  Say("arch probe: QueryVariableInfo: %r", status);
  ok = ok && !EFI_ERROR(status) && remaining < maximum && largest > 0;
  if (!ok) return EFI_DEVICE_ERROR;

  ProbeCmosWrite(kMarkRegister, kWatchdogMark);
  status = LibBootServices->SetWatchdogTimer(1, 0, 0, nullptr);
  Say("arch probe: watchdog armed for 1 s: %r", status);
  EFI_EVENT wait = nullptr;
  if (!EFI_ERROR(status)) status = LibBootServices->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &wait);
  if (!EFI_ERROR(status)) status = LibBootServices->SetTimer(wait, TimerRelative, 5 * 10000000ull);
  UINTN index = 0;
  if (!EFI_ERROR(status)) status = LibBootServices->WaitForEvent(1, &wait, &index);
  ProbeCmosWrite(kMarkRegister, 0);
  Say("arch probe: 5 s passed and the watchdog did not reset the machine (%r)", status);
  return EFI_TIMEOUT;
}

// Maps [4 GiB, 8 GiB) onto [0, 4 GiB): the page directories of the first
// four PDPT entries serve the next four too. False when those are in use.
bool AliasLowMemory() {
  constexpr UINT64 kAddressMask = 0x000FFFFFFFFFF000ull;
  auto* pml4 = reinterpret_cast<UINT64*>(ReadCr3() & kAddressMask);
  if ((pml4[0] & 1) == 0) return false;
  auto* pdpt = reinterpret_cast<UINT64*>(pml4[0] & kAddressMask);
  for (int i = 4; i < 8; ++i) {
    if (pdpt[i] & 1) return false;
  }
  for (int i = 0; i < 4; ++i) pdpt[i + 4] = pdpt[i];
  WriteCr3(ReadCr3());
  return true;
}

EFI_STATUS SecondBoot() {
  EFI_RUNTIME_SERVICES* rt = LibSystemTable->RuntimeServices;
  EFI_STATUS status = ReadBack(rt, u"ArchProbe");
  Say("arch probe: second boot; the first boot's variable: %r", status);
  if (status != EFI_NOT_FOUND) return EFI_DEVICE_ERROR;
  constexpr char kBsOnly[] = "boot only";
  if (EFI_ERROR(SetVar(rt, u"ArchProbe", kBsRt, kData, sizeof(kData))) ||
      EFI_ERROR(SetVar(rt, u"ArchProbeBs", EFI_VARIABLE_BOOTSERVICE_ACCESS, kBsOnly, sizeof(kBsOnly)))) {
    return EFI_DEVICE_ERROR;
  }

  // An absolute pointer in a runtime driver's data (a relocation site of
  // the status-code driver), read again after the switch.
  VOID* found = nullptr;
  EFI_GUID statusGuid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;
  if (EFI_ERROR(LibBootServices->LocateProtocol(&statusGuid, nullptr, &found))) return EFI_NOT_FOUND;
  auto* statusCode = static_cast<volatile EFI_STATUS_CODE_PROTOCOL*>(found);
  const UINT64 reportBefore = reinterpret_cast<UINT64>(statusCode->ReportStatusCode);

  // The map, with room for what allocating its buffer adds.
  UINTN mapSize = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  (void)LibBootServices->GetMemoryMap(&mapSize, nullptr, &key, &descriptorSize, &version);
  mapSize += 8 * descriptorSize;
  VOID* buffer = nullptr;
  if (EFI_ERROR(LibBootServices->AllocatePool(EfiLoaderData, mapSize, &buffer))) return EFI_OUT_OF_RESOURCES;
  auto* map = static_cast<EFI_MEMORY_DESCRIPTOR*>(buffer);
  Say("arch probe: leaving boot services");
  for (int attempt = 0; attempt < 2; ++attempt) {
    UINTN size = mapSize;
    status = LibBootServices->GetMemoryMap(&size, map, &key, &descriptorSize, &version);
    if (!EFI_ERROR(status)) status = LibBootServices->ExitBootServices(LibImageHandle, key);
    if (!EFI_ERROR(status)) {
      mapSize = size;
      break;
    }
  }
  if (EFI_ERROR(status)) return status;
  BootServicesGone = true;

  status = ReadBack(rt, u"ArchProbe");
  Say("arch probe: at runtime, the runtime variable: %r", status);
  Say("arch probe: at runtime, the boot-only variable: %r", ReadBack(rt, u"ArchProbeBs"));
  Say("arch probe: at runtime, SetVariable: %r", SetVar(rt, u"ArchProbeNew", kBsRt, kData, sizeof(kData)));

  if (!AliasLowMemory()) {
    Say("arch probe: the page tables already map 4 GiB and up; no alias");
    return EFI_UNSUPPORTED;
  }
  UINTN runtimeRanges = 0;
  for (UINTN offset = 0; offset < mapSize; offset += descriptorSize) {
    auto* d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(reinterpret_cast<UINT8*>(map) + offset);
    if ((d->Attribute & EFI_MEMORY_RUNTIME) == 0) continue;
    d->VirtualStart = d->PhysicalStart + kAliasOffset;
    ++runtimeRanges;
  }
  status = rt->SetVirtualAddressMap(mapSize, descriptorSize, version, map);
  Say("arch probe: SetVirtualAddressMap with %u runtime range(s) at +4 GiB: %r", static_cast<UINT32>(runtimeRanges),
      status);
  if (EFI_ERROR(status)) return status;
  EFI_RUNTIME_SERVICES* moved = LibSystemTable->RuntimeServices;
  const bool tableMoved = reinterpret_cast<UINT64>(moved) == reinterpret_cast<UINT64>(rt) + kAliasOffset &&
                          reinterpret_cast<UINT64>(moved->GetVariable) >= kAliasOffset;
  Say("arch probe: the runtime services table moved with its services: %a", tableMoved ? "yes" : "no");
  if (!tableMoved) return EFI_DEVICE_ERROR;
  const bool relocated = reinterpret_cast<UINT64>(statusCode->ReportStatusCode) == reportBefore + kAliasOffset;
  Say("arch probe: a runtime driver's function pointer relocated by 4 GiB: %a", relocated ? "yes" : "no");
  if (!relocated) return EFI_DEVICE_ERROR;
  Say("arch probe: after the switch, the runtime variable: %r", ReadBack(moved, u"ArchProbe"));
  Say("arch probe: a second SetVirtualAddressMap: %r", moved->SetVirtualAddressMap(mapSize, descriptorSize, version, map));
  Say("arch probe: powering off through the moved ResetSystem");
  moved->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  Say("arch probe: ResetSystem returned");
  return EFI_DEVICE_ERROR;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ArchProbeEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  LibrarySetGlobals(imageHandle, systemTable);
  if (systemTable->ConOut == nullptr) return EFI_NOT_READY;
  if (ProbeCmosRead(kMarkRegister) == kWatchdogMark) {
    ProbeCmosWrite(kMarkRegister, 0);
    return SecondBoot();
  }
  return FirstBoot();
}
