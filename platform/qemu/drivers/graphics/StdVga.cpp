// The q35 graphics driver: QEMU's standard VGA (PCI 1234:1111) when the
// machine has one. Its memory BARs get addresses in the machine's PCI hole
// (GCD memory-mapped I/O, owned by this image), the linear framebuffer of
// BAR0 is made uncached, modes are set through the dispi registers, and
// EFI_GRAPHICS_OUTPUT_PROTOCOL goes on a handle with the card's device path.
// Without the card nothing is installed and the debug output says so.
#include "pi/DxeServices.h"
#include "platform/qemu/drivers/DriverStart.h"
#include "platform/qemu/drivers/graphics/BochsDispi.h"
#include "platform/graphics/FrameBlt.h"
#include "platform/qemu/drivers/graphics/PciConfig.h"
#include "support/Cpu.h"
#include "support/Debug.h"
#include "support/Library.h"
#include "support/MemoryLib.h"
#include "support/ProtocolLib.h"
#include "uefi/DevicePath.h"
#include "uefi/Guids.h"

namespace {

constexpr UINT16 kStdVgaVendor = 0x1234;
constexpr UINT16 kStdVgaDevice = 0x1111;
constexpr UINT8 kBarCount = 6;

// The q35's PCI hole above the place its MMCONFIG window would take
// (0xB0000000, 256 MiB) and below the I/O APIC: low RAM never reaches it
// (QEMU keeps at most 2.75 GiB below 4 GiB). The first driver that needs it
// adds it to the GCD as memory-mapped I/O; BARs are allocated from it.
constexpr EFI_PHYSICAL_ADDRESS kPciHoleBase = 0xC0000000;
constexpr EFI_PHYSICAL_ADDRESS kPciHoleEnd = 0xFEC00000;

struct VgaMode {
  UINT32 Width;
  UINT32 Height;
};
// Offered where the VRAM and the device's limits allow, in this order.
constexpr VgaMode kCandidateModes[] = {{640, 480},   {800, 600},  {1024, 768}, {1280, 720},
                                       {1280, 1024}, {1440, 900}, {1920, 1080}};
constexpr UINT32 kCandidateCount = sizeof(kCandidateModes) / sizeof(kCandidateModes[0]);
// The boot mode, the first of these the card offers. The recovery screens
// have layouts for 1366x768, 1440x900 and 1440x960 only, and the notice
// driver takes its layout from the screen it starts on; of the three the
// card shows 1440x900 (its widths are whole multiples of 8).
constexpr VgaMode kInitialModes[] = {{1440, 900}, {1024, 768}};
constexpr UINT32 kBytesPerPixel = 4;

#pragma pack(push, 1)
struct VgaDevicePath {
  ACPI_HID_DEVICE_PATH Root;
  PCI_DEVICE_PATH Pci;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

EFI_STATUS EFIAPI QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber, UINTN* SizeOfInfo,
                            EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info);
EFI_STATUS EFIAPI SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber);
EFI_STATUS EFIAPI Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer,
                      EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY,
                      UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta);

// The one card's state, written at entry and by SetMode (callers hold no
// lock: GOP is not reentrant, its callers run at or below TPL_NOTIFY).
VgaMode Modes[kCandidateCount] = {};
UINT32 ModeCount = 0;
EFI_PHYSICAL_ADDRESS FrameBufferBase = 0;
UINT64 FrameBufferBytes = 0;  // BAR0, at most the VRAM
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION ModeInfo = {};
EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE ModeData = {};
EFI_GRAPHICS_OUTPUT_PROTOCOL Gop = {QueryMode, SetMode, Blt, &ModeData};
FrameSurface Screen = {};
VgaDevicePath DevicePath = {};

UINT16 DispiRead(DispiRegister reg) {
  IoWrite16(kDispiIndexPort, static_cast<UINT16>(reg));
  return IoRead16(kDispiDataPort);
}
void DispiWrite(DispiRegister reg, UINT16 value) {
  IoWrite16(kDispiIndexPort, static_cast<UINT16>(reg));
  IoWrite16(kDispiDataPort, value);
}

bool FindStdVga(PciLocation* found) {
  for (UINT8 device = 0; device < 32; ++device) {
    for (UINT8 function = 0; function < 8; ++function) {
      const PciLocation at = {0, device, function};
      const UINT32 ids = PciRead32(at, kPciVendorIdRegister);
      if ((ids & 0xFFFF) == 0xFFFF) {
        if (function == 0) break;
        continue;
      }
      if ((ids & 0xFFFF) == kStdVgaVendor && (ids >> 16) == kStdVgaDevice) {
        *found = at;
        return true;
      }
      if (function == 0 && !(PciRead8(at, kPciHeaderTypeRegister) & kPciMultiFunction)) break;
    }
  }
  return false;
}

EFI_DXE_SERVICES* DxeServices() {
  VOID* table = nullptr;
  if (EFI_ERROR(GetConfigurationTable(&EFI_DXE_SERVICES_TABLE_GUID, &table))) return nullptr;
  return static_cast<EFI_DXE_SERVICES*>(table);
}

// The PCI hole as memory-mapped I/O in the GCD, unless another driver added it.
EFI_STATUS AddPciHole(EFI_DXE_SERVICES* dxe) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor = {};
  EFI_STATUS status = dxe->GetMemorySpaceDescriptor(kPciHoleBase, &descriptor);
  if (EFI_ERROR(status)) return status;
  if (descriptor.GcdMemoryType == EfiGcdMemoryTypeMemoryMappedIo) return EFI_SUCCESS;
  return dxe->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, kPciHoleBase, kPciHoleEnd - kPciHoleBase,
                             EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_RUNTIME);
}

struct MemoryBar {
  UINT8 Index;
  bool Is64Bit;
  UINT64 Size;
  EFI_PHYSICAL_ADDRESS Base;
};

// The memory BARs of the card with their sizes; I/O BARs (the standard VGA
// has none: its ports are the legacy ones) are skipped. Decoding must be off.
UINT8 SizeMemoryBars(PciLocation at, MemoryBar* bars) {
  UINT8 count = 0;
  for (UINT8 index = 0; index < kBarCount; ++index) {
    const UINT8 reg = static_cast<UINT8>(kPciBar0Register + 4 * index);
    const UINT32 original = PciRead32(at, reg);
    if (original & kPciBarIo) continue;
    const bool is64 = (original & kPciBarMemoryTypeMask) == kPciBarMemory64;
    PciWrite32(at, reg, 0xFFFFFFFFu);
    const UINT32 mask = PciRead32(at, reg) & kPciBarMemoryAddressMask;
    PciWrite32(at, reg, original);
    UINT64 fullMask = 0xFFFFFFFF00000000ull | mask;
    if (is64) {
      const UINT8 high = static_cast<UINT8>(reg + 4);
      const UINT32 originalHigh = PciRead32(at, high);
      PciWrite32(at, high, 0xFFFFFFFFu);
      fullMask = (static_cast<UINT64>(PciRead32(at, high)) << 32) | mask;
      PciWrite32(at, high, originalHigh);
    }
    if (mask != 0) {
      const UINT64 assigned = (original & kPciBarMemoryAddressMask) |
                              (is64 ? static_cast<UINT64>(PciRead32(at, static_cast<UINT8>(reg + 4))) << 32 : 0);
      bars[count++] = {index, is64, ~fullMask + 1, assigned};
    }
    if (is64) ++index;  // the upper half is not a BAR of its own
  }
  return count;
}

UINTN Log2(UINT64 power) {
  UINTN bits = 0;
  while ((1ull << bits) < power) ++bits;
  return bits;
}

// Gives each memory BAR an address of its own alignment in the PCI hole (or
// claims the one it already has) and writes it to the card.
EFI_STATUS PlaceBars(EFI_DXE_SERVICES* dxe, EFI_HANDLE image, PciLocation at, MemoryBar* bars, UINT8 count) {
  for (UINT8 i = 0; i < count; ++i) {
    MemoryBar& bar = bars[i];
    EFI_STATUS status;
    if (bar.Base != 0) {
      status = dxe->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, Log2(bar.Size),
                                        bar.Size, &bar.Base, image, nullptr);
    } else {
      bar.Base = kPciHoleEnd - 1;
      status = dxe->AllocateMemorySpace(EfiGcdAllocateMaxAddressSearchBottomUp, EfiGcdMemoryTypeMemoryMappedIo,
                                        Log2(bar.Size), bar.Size, &bar.Base, image, nullptr);
    }
    if (EFI_ERROR(status)) {
      DebugPrint(DEBUG_ERROR, "q35 graphics: no room for BAR%u (%lx bytes) in the PCI hole: %r\n", bar.Index,
                 bar.Size, status);
      return status;
    }
    const UINT8 reg = static_cast<UINT8>(kPciBar0Register + 4 * bar.Index);
    PciWrite32(at, reg, static_cast<UINT32>(bar.Base) | (PciRead32(at, reg) & ~kPciBarMemoryAddressMask));
    if (bar.Is64Bit) PciWrite32(at, static_cast<UINT8>(reg + 4), static_cast<UINT32>(bar.Base >> 32));
  }
  return EFI_SUCCESS;
}

// The modes the VRAM and the device's largest resolution allow.
void ChooseModes(UINT64 vramBytes) {
  DispiWrite(DispiRegister::Enable, kDispiGetCaps);
  const UINT32 maxWidth = DispiRead(DispiRegister::XResolution);
  const UINT32 maxHeight = DispiRead(DispiRegister::YResolution);
  DispiWrite(DispiRegister::Enable, 0);
  ModeCount = 0;
  for (const VgaMode& mode : kCandidateModes) {
    const UINT64 bytes = static_cast<UINT64>(mode.Width) * mode.Height * kBytesPerPixel;
    if (mode.Width <= maxWidth && mode.Height <= maxHeight && bytes <= vramBytes) Modes[ModeCount++] = mode;
  }
}

// The attribute controller starts with the screen blanked.
void ShowScreen() {
  (void)IoRead8(kVgaStatusColourPort);
  (void)IoRead8(kVgaStatusMonoPort);
  IoWrite8(kVgaAttributePort, kVgaAttributePaletteSource);
}

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION InfoOf(UINT32 mode, UINT32 pixelsPerScanLine) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = {};
  info.HorizontalResolution = Modes[mode].Width;
  info.VerticalResolution = Modes[mode].Height;
  info.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
  info.PixelsPerScanLine = pixelsPerScanLine;
  return info;
}

EFI_STATUS EFIAPI QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber, UINTN* SizeOfInfo,
                            EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info) {
  if (This != &Gop || SizeOfInfo == nullptr || Info == nullptr || ModeNumber >= ModeCount) {
    return EFI_INVALID_PARAMETER;
  }
  auto* info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(AllocateBootData(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION)));
  if (info == nullptr) return EFI_OUT_OF_RESOURCES;
  // The device packs rows with no padding: the stride is the width.
  *info = InfoOf(ModeNumber, Modes[ModeNumber].Width);
  *Info = info;
  *SizeOfInfo = sizeof(*info);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber) {
  if (This != &Gop) return EFI_INVALID_PARAMETER;
  if (ModeNumber >= ModeCount) return EFI_UNSUPPORTED;
  const VgaMode& mode = Modes[ModeNumber];
  DispiWrite(DispiRegister::Enable, 0);
  DispiWrite(DispiRegister::BitsPerPixel, 32);
  DispiWrite(DispiRegister::XResolution, static_cast<UINT16>(mode.Width));
  DispiWrite(DispiRegister::YResolution, static_cast<UINT16>(mode.Height));
  DispiWrite(DispiRegister::Bank, 0);
  DispiWrite(DispiRegister::VirtualWidth, static_cast<UINT16>(mode.Width));
  DispiWrite(DispiRegister::XOffset, 0);
  DispiWrite(DispiRegister::YOffset, 0);
  DispiWrite(DispiRegister::Enable, kDispiEnabled | kDispiLinearFrameBuffer);
  // What the device took is what the screen shows: a refused mode is an error.
  const UINT32 stride = DispiRead(DispiRegister::VirtualWidth);
  if (DispiRead(DispiRegister::XResolution) != mode.Width || DispiRead(DispiRegister::YResolution) != mode.Height ||
      DispiRead(DispiRegister::BitsPerPixel) != 32 || stride < mode.Width ||
      static_cast<UINT64>(stride) * mode.Height * kBytesPerPixel > FrameBufferBytes) {
    DebugPrint(DEBUG_ERROR, "q35 graphics: the device refused %ux%u\n", mode.Width, mode.Height);
    return EFI_DEVICE_ERROR;
  }
  ModeInfo = InfoOf(ModeNumber, stride);
  ModeData.MaxMode = ModeCount;
  ModeData.Mode = ModeNumber;
  ModeData.Info = &ModeInfo;
  ModeData.SizeOfInfo = sizeof(ModeInfo);
  ModeData.FrameBufferBase = FrameBufferBase;
  ModeData.FrameBufferSize = static_cast<UINTN>(stride) * mode.Height * kBytesPerPixel;
  Screen = {reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(static_cast<UINTN>(FrameBufferBase)), mode.Width,
            mode.Height, stride};
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL black = {0, 0, 0, 0};
  return FrameBlt(Screen, &black, EfiBltVideoFill, 0, 0, 0, 0, mode.Width, mode.Height, 0);
}

EFI_STATUS EFIAPI Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer,
                      EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY,
                      UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta) {
  if (This != &Gop) return EFI_INVALID_PARAMETER;
  return FrameBlt(Screen, BltBuffer, BltOperation, SourceX, SourceY, DestinationX, DestinationY, Width, Height, Delta);
}

UINT32 InitialMode() {
  for (const VgaMode& wanted : kInitialModes) {
    for (UINT32 i = 0; i < ModeCount; ++i) {
      if (Modes[i].Width == wanted.Width && Modes[i].Height == wanted.Height) return i;
    }
  }
  return 0;
}

EFI_STATUS StartCard(EFI_HANDLE image, PciLocation at) {
  EFI_DXE_SERVICES* dxe = DxeServices();
  if (dxe == nullptr) return EFI_NOT_READY;
  const UINT16 command = PciRead16(at, kPciCommandRegister);
  PciWrite16(at, kPciCommandRegister, static_cast<UINT16>(command & ~(kPciCommandIo | kPciCommandMemory)));
  MemoryBar bars[kBarCount] = {};
  const UINT8 barCount = SizeMemoryBars(at, bars);
  if (barCount == 0 || bars[0].Index != 0) return EFI_DEVICE_ERROR;  // no framebuffer BAR
  EFI_STATUS status = AddPciHole(dxe);
  if (EFI_ERROR(status)) return status;
  status = PlaceBars(dxe, image, at, bars, barCount);
  if (EFI_ERROR(status)) return status;
  // I/O decoding for the legacy dispi and VGA ports the driver programs.
  PciWrite16(at, kPciCommandRegister, static_cast<UINT16>(command | kPciCommandIo | kPciCommandMemory));

  const UINT16 id = DispiRead(DispiRegister::Id);
  if (id < kDispiIdFirst || id > kDispiIdLast) {
    DebugPrint(DEBUG_ERROR, "q35 graphics: the dispi registers answer 0x%x, not a Bochs VBE id\n", id);
    return EFI_UNSUPPORTED;
  }
  FrameBufferBase = bars[0].Base;
  FrameBufferBytes = bars[0].Size;
  const UINT64 vram = static_cast<UINT64>(DispiRead(DispiRegister::VideoMemory64K)) << 16;
  if (vram != 0 && vram < FrameBufferBytes) FrameBufferBytes = vram;
  // A framebuffer is written, rarely read: uncached, as the processor
  // driver's default PAT offers no write combining.
  status = dxe->SetMemorySpaceAttributes(FrameBufferBase, bars[0].Size, EFI_MEMORY_UC);
  if (EFI_ERROR(status)) {
    DebugPrint(DEBUG_WARN, "q35 graphics: the framebuffer stays cacheable: %r\n", status);
  }
  ChooseModes(FrameBufferBytes);
  if (ModeCount == 0) return EFI_UNSUPPORTED;
  ShowScreen();
  status = SetMode(&Gop, InitialMode());
  if (EFI_ERROR(status)) return status;

  DevicePath.Root = {{ACPI_DEVICE_PATH, ACPI_DP, {sizeof(ACPI_HID_DEVICE_PATH), 0}}, kPciRootBridgeHid, 0};
  DevicePath.Pci = {{HARDWARE_DEVICE_PATH, HW_PCI_DP, {sizeof(PCI_DEVICE_PATH), 0}}, at.Function, at.Device};
  DevicePath.End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}};
  EFI_HANDLE handle = nullptr;
  status = LibBootServices->InstallMultipleProtocolInterfaces(&handle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &Gop,
                                                              &EFI_DEVICE_PATH_PROTOCOL_GUID, &DevicePath, nullptr);
  DebugPrint(DEBUG_INFO,
             "q35 graphics: standard VGA at PCI 0:%x.%x (dispi 0x%x), framebuffer %lx (%lu KiB), %u modes, "
             "%ux%u: %r\n",
             at.Device, at.Function, id, FrameBufferBase, FrameBufferBytes >> 10, ModeCount,
             ModeInfo.HorizontalResolution, ModeInfo.VerticalResolution, status);
  return status;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI StdVgaEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  QemuDriverStart(imageHandle, systemTable);
  PciLocation at = {};
  if (!FindStdVga(&at)) {
    DebugPrint(DEBUG_INFO, "q35 graphics: no standard VGA (PCI %x:%x) on bus 0; no graphics output\n",
               kStdVgaVendor, kStdVgaDevice);
    return EFI_NOT_FOUND;
  }
  const EFI_STATUS status = StartCard(imageHandle, at);
  if (EFI_ERROR(status)) DebugPrint(DEBUG_ERROR, "q35 graphics: standard VGA at PCI 0:%x.%x not started: %r\n",
                                    at.Device, at.Function, status);
  return status;
}
