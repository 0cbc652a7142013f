/*
 * Provides a graphics output protocol whose screen is ordinary pool memory, along with a second
 * protocol that passes finished frames to the host. SetMode allocates the framebuffer and records
 * it in ModeData and ModeInfo; Blt and Present read their address and dimensions from there, so
 * both refuse to work until a mode has been set. Blt leaves the pixel work to FrameBlt. The entry
 * point clears the old record, sets mode 0 and installs both protocols on one handle.
 */
#include "platform/graphics/GraphicsOutput.h"

#include "platform/common/HostLink.h"
#include "platform/graphics/FrameBlt.h"
#include "support/Library.h"
#include "support/MemoryLib.h"

namespace {

EFI_STATUS EFIAPI QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber, UINTN* SizeOfInfo,
                            EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info);
EFI_STATUS EFIAPI SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber);
EFI_STATUS EFIAPI Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer,
                      EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY,
                      UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta);

// The one instance; the framebuffer belongs to it and is replaced on SetMode.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION ModeInfo = {};
EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE ModeData = {};
EFI_GRAPHICS_OUTPUT_PROTOCOL Gop = {QueryMode, SetMode, Blt, &ModeData};

// `mode` indexes the table unchecked, so callers compare it with kGraphicsModeCount first. Rows
// have no padding: the scan line is exactly as long as the visible width.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION InfoOf(UINT32 mode) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = {};
  info.HorizontalResolution = kGraphicsModes[mode].Width;
  info.VerticalResolution = kGraphicsModes[mode].Height;
  info.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
  info.PixelsPerScanLine = kGraphicsModes[mode].Width;
  return info;
}

EFI_STATUS EFIAPI QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber, UINTN* SizeOfInfo,
                            EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info) {
  if (This != &Gop || SizeOfInfo == nullptr || Info == nullptr || ModeNumber >= kGraphicsModeCount) {
    return EFI_INVALID_PARAMETER;
  }
  // The caller receives its own pool copy and, by the UEFI contract, frees it; ModeInfo itself is
  // never handed out here.
  auto* info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(AllocateBootData(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION)));
  if (info == nullptr) return EFI_OUT_OF_RESOURCES;
  *info = InfoOf(ModeNumber);
  *Info = info;
  *SizeOfInfo = sizeof(*info);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber) {
  if (This != &Gop) return EFI_INVALID_PARAMETER;
  if (ModeNumber >= kGraphicsModeCount) return EFI_UNSUPPORTED;
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = InfoOf(ModeNumber);
  // Four bytes per pixel, widened to UINTN before multiplying: 1366 x 768 takes 4,196,352 bytes.
  const UINTN bytes = static_cast<UINTN>(info.PixelsPerScanLine) * info.VerticalResolution * 4;
  // The new framebuffer is allocated before the old one is freed, so a failure leaves the current
  // mode fully usable. Zeroed pixels are black.
  auto* frame = static_cast<UINT32*>(AllocateZeroedPool(EfiBootServicesData, bytes));
  if (frame == nullptr) return EFI_DEVICE_ERROR;
  // A base of zero means no mode has been set yet. After this call the previous framebuffer
  // address is dead, so users must read FrameBufferBase again after each SetMode.
  if (ModeData.FrameBufferBase != 0) FreeLibPool(reinterpret_cast<VOID*>(ModeData.FrameBufferBase));
  ModeInfo = info;
  ModeData.MaxMode = kGraphicsModeCount;
  ModeData.Mode = ModeNumber;
  ModeData.Info = &ModeInfo;
  ModeData.SizeOfInfo = sizeof(ModeInfo);
  ModeData.FrameBufferBase = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(frame);
  ModeData.FrameBufferSize = bytes;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer,
                      EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY,
                      UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta) {
  if (This != &Gop || ModeData.FrameBufferBase == 0) return EFI_INVALID_PARAMETER;
  // The same arithmetic as the q35 framebuffer: rectangles that leave the
  // screen or a row of the Blt buffer are refused before any pixel moves.
  const FrameSurface screen = {reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(ModeData.FrameBufferBase),
                               ModeInfo.HorizontalResolution, ModeInfo.VerticalResolution,
                               ModeInfo.PixelsPerScanLine};
  return FrameBlt(screen, BltBuffer, BltOperation, SourceX, SourceY, DestinationX, DestinationY, Width, Height, Delta);
}

EFI_STATUS EFIAPI Present();
GraphicsFrameProtocol Frames = {1, Present, 0};

EFI_STATUS EFIAPI Present() {
  // Counted before the checks, so Presented rises even when no host keeps the frame and the result
  // is EFI_UNSUPPORTED.
  ++Frames.Presented;
  HOST_SERVICES_PROTOCOL* host = HostServices();
  // SaveFrame is called only on hosts of revision 2 or later.
  if (host == nullptr || host->Revision < 2 || ModeData.FrameBufferBase == 0) return EFI_UNSUPPORTED;
  return host->SaveFrame(reinterpret_cast<const VOID*>(ModeData.FrameBufferBase), ModeInfo.HorizontalResolution,
                         ModeInfo.VerticalResolution, ModeInfo.PixelsPerScanLine);
}

}  // namespace

EFI_STATUS InstallGraphicsOutput(UINT32 initialMode, EFI_HANDLE* handle) {
  // The mode is set before installation, so whoever finds the protocol sees a filled-in Mode and a
  // valid framebuffer.
  EFI_STATUS status = SetMode(&Gop, initialMode);
  if (EFI_ERROR(status)) return status;
  EFI_GUID guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
  EFI_GUID frames = GraphicsFrameProtocolGuid;
  Frames.Presented = 0;
  return LibBootServices->InstallMultipleProtocolInterfaces(handle, &guid, &Gop, &frames, &Frames, nullptr);
}

extern "C" EFI_STATUS EFIAPI GraphicsOutputEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  StandInStartup(ImageHandle, SystemTable);
  // A fresh boot starts from an empty framebuffer record.
  ModeData = {};
  EFI_HANDLE handle = nullptr;
  // With the record cleared, FrameBufferBase is zero and SetMode does not try to free a pointer
  // left from an earlier boot.
  return InstallGraphicsOutput(0, &handle);
}
