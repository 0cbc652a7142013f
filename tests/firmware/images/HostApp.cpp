// A UEFI application for the emulator's boot tests: prints through ConOut,
// reads its load options and does what the first word says:
//   (none)              greet, print the options, return EFI_SUCCESS
//   fail                return EFI_NOT_FOUND
//   stall MS            Stall(MS ms), return EFI_SUCCESS
//   timer N             wait for N ticks of a 10 ms periodic timer event
//   exit-boot-services  ExitBootServices with a stale key, then a fresh
//                       one, then return EFI_SUCCESS
//   reset               ResetSystem(EfiResetShutdown, EFI_SUCCESS)
//   watchdog            arm a 1 s watchdog and stall until it expires
//   set-variable        store the non-volatile variable HostAppVariable
//   get-variable        print HostAppVariable's value, or that it is absent
//   ud2                 execute an invalid instruction
//   frames              fill the screen red, push it (display refresh),
//                       then green, push it again; EFI_NOT_FOUND without
//                       a screen
#include "platform/DisplayRefresh.h"
#include "uefi/SystemTable.h"
#include "uefi/protocol/GraphicsOutput.h"
#include "uefi/Variable.h"
#include "uefi/protocol/LoadedImage.h"
#include "uefi/protocol/SimpleTextOut.h"
#include "uefi/Guids.h"

namespace {

EFI_SYSTEM_TABLE* System = nullptr;

void Say(const CHAR16* text) { System->ConOut->OutputString(System->ConOut, const_cast<CHAR16*>(text)); }

void SayNumber(UINT64 value) {
  CHAR16 digits[24];
  UINTN at = 23;
  digits[at] = 0;
  do {
    digits[--at] = static_cast<CHAR16>(u'0' + value % 10);
    value /= 10;
  } while (value != 0 && at > 0);
  Say(digits + at);
}

bool StartsWith(const CHAR16* text, const char* word) {
  for (; *word != 0; ++word, ++text) {
    if (*text != static_cast<CHAR16>(*word)) return false;
  }
  return *text == 0 || *text == u' ';
}

UINT64 NumberAfter(const CHAR16* text) {
  while (*text != 0 && *text != u' ') ++text;
  while (*text == u' ') ++text;
  UINT64 value = 0;
  for (; *text >= u'0' && *text <= u'9'; ++text) value = value * 10 + static_cast<UINT64>(*text - u'0');
  return value;
}

EFI_STATUS ExitBootServicesTwice(EFI_HANDLE image) {
  EFI_BOOT_SERVICES* bs = System->BootServices;
  // The buffer is allocated before the first map is taken: allocating
  // afterwards would make the key stale.
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  (void)bs->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version);
  size += 16 * descriptorSize;
  const UINTN room = size;
  VOID* map = nullptr;
  if (EFI_ERROR(bs->AllocatePool(EfiLoaderData, room, &map))) return EFI_OUT_OF_RESOURCES;
  if (EFI_ERROR(bs->GetMemoryMap(&size, static_cast<EFI_MEMORY_DESCRIPTOR*>(map), &key, &descriptorSize, &version))) {
    return EFI_DEVICE_ERROR;
  }
  const EFI_STATUS stale = bs->ExitBootServices(image, key + 1);
  Say(stale == EFI_INVALID_PARAMETER ? u"host-app: stale key refused\r\n" : u"host-app: stale key NOT refused\r\n");
  if (stale != EFI_INVALID_PARAMETER) return EFI_ABORTED;
  size = room;
  if (EFI_ERROR(bs->GetMemoryMap(&size, static_cast<EFI_MEMORY_DESCRIPTOR*>(map), &key, &descriptorSize, &version))) {
    return EFI_DEVICE_ERROR;
  }
  // No console and no boot services from here on.
  return bs->ExitBootServices(image, key);
}

EFI_STATUS WaitForTicks(UINT64 count) {
  EFI_BOOT_SERVICES* bs = System->BootServices;
  EFI_EVENT timer = nullptr;
  if (EFI_ERROR(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer))) return EFI_DEVICE_ERROR;
  if (EFI_ERROR(bs->SetTimer(timer, TimerPeriodic, 100000))) return EFI_DEVICE_ERROR;
  for (UINT64 i = 0; i < count; ++i) {
    UINTN index = 0;
    if (EFI_ERROR(bs->WaitForEvent(1, &timer, &index))) return EFI_DEVICE_ERROR;
  }
  (void)bs->CloseEvent(timer);
  Say(u"host-app: timer fired ");
  SayNumber(count);
  Say(u" times\r\n");
  return EFI_SUCCESS;
}

// The application's own vendor GUID for its variable.
EFI_GUID VariableVendor = {0x4a6f3c21, 0x9b8e, 0x4d57, {0x8c, 0x1a, 0x2e, 0x63, 0xf0, 0x94, 0xb7, 0x5d}};
CHAR16 VariableName[] = u"HostAppVariable";

EFI_STATUS SetOurVariable() {
  CHAR16 value[] = u"kept across runs";
  return System->RuntimeServices->SetVariable(
      VariableName, &VariableVendor,
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof(value), value);
}

EFI_STATUS ShowOurVariable() {
  CHAR16 value[64] = {};
  UINTN size = sizeof(value) - sizeof(CHAR16);
  UINT32 attributes = 0;
  const EFI_STATUS status = System->RuntimeServices->GetVariable(VariableName, &VariableVendor, &attributes, &size, value);
  if (EFI_ERROR(status)) {
    Say(u"host-app: HostAppVariable is absent\r\n");
    return EFI_SUCCESS;
  }
  Say(u"host-app: HostAppVariable = ");
  Say(value);
  Say(u"\r\n");
  return EFI_SUCCESS;
}

}  // namespace

// Two frames of one colour each: red, then green.
EFI_STATUS TwoFrames() {
  EFI_GUID gopGuid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
  EFI_GUID refreshGuid = DISPLAY_REFRESH_PROTOCOL_GUID;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
  DISPLAY_REFRESH_PROTOCOL* refresh = nullptr;
  if (EFI_ERROR(System->BootServices->LocateProtocol(&gopGuid, nullptr, reinterpret_cast<VOID**>(&gop))) ||
      EFI_ERROR(System->BootServices->LocateProtocol(&refreshGuid, nullptr, reinterpret_cast<VOID**>(&refresh))) ||
      gop->Mode == nullptr || gop->Mode->Info == nullptr) {
    return EFI_NOT_FOUND;
  }
  const EFI_GRAPHICS_OUTPUT_BLT_PIXEL colours[2] = {{0x00, 0x00, 0xff, 0}, {0x00, 0xff, 0x00, 0}};
  for (const EFI_GRAPHICS_OUTPUT_BLT_PIXEL& colour : colours) {
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL fill = colour;
    EFI_STATUS status = gop->Blt(gop, &fill, EfiBltVideoFill, 0, 0, 0, 0, gop->Mode->Info->HorizontalResolution,
                                 gop->Mode->Info->VerticalResolution, 0);
    if (EFI_ERROR(status)) return status;
    status = refresh->Flush();
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI HostAppEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system) {
  System = system;
  EFI_GUID loadedGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  if (EFI_ERROR(system->BootServices->HandleProtocol(image, &loadedGuid, reinterpret_cast<VOID**>(&loaded)))) {
    return EFI_LOAD_ERROR;
  }
  const CHAR16* options = loaded->LoadOptionsSize >= sizeof(CHAR16) && loaded->LoadOptions != nullptr
                              ? static_cast<const CHAR16*>(loaded->LoadOptions)
                              : u"";
  Say(u"host-app: hello from ConOut\r\nhost-app: load options \"");
  Say(options);
  Say(u"\"\r\n");
  if (StartsWith(options, "fail")) return EFI_NOT_FOUND;
  if (StartsWith(options, "stall")) return system->BootServices->Stall(NumberAfter(options) * 1000);
  if (StartsWith(options, "timer")) return WaitForTicks(NumberAfter(options));
  if (StartsWith(options, "exit-boot-services")) return ExitBootServicesTwice(image);
  if (StartsWith(options, "set-variable")) return SetOurVariable();
  if (StartsWith(options, "get-variable")) return ShowOurVariable();
  if (StartsWith(options, "ud2")) __builtin_trap();
  if (StartsWith(options, "frames")) return TwoFrames();
  if (StartsWith(options, "reset")) system->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  if (StartsWith(options, "watchdog")) {
    (void)system->BootServices->SetWatchdogTimer(1, 0, 0, nullptr);
    for (;;) (void)system->BootServices->Stall(100000);
  }
  return EFI_SUCCESS;
}
