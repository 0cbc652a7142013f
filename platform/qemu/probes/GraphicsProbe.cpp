// A test application for the q35 graphics driver, started by the BDS as the
// boot option: lists the graphics output's modes and device path, tries the
// calls that must be refused, sets 800x600 and draws a picture the boot test
// checks in QEMU's own screendump (qemu_gop_test.py keeps the geometry in
// step), reads part of it back through a Blt buffer with a Delta, then waits
// for a key so the screen can be taken. Without a graphics output it says so
// and returns EFI_NOT_FOUND.
#include "pi/DxeServices.h"
#include "platform/qemu/drivers/DriverStart.h"
#include "support/Debug.h"
#include "support/Library.h"
#include "support/MemoryLib.h"
#include "support/ProtocolLib.h"
#include "uefi/DevicePath.h"
#include "uefi/Guids.h"
#include "uefi/SystemTable.h"
#include "uefi/protocol/GraphicsOutput.h"
#include "uefi/protocol/SimpleTextIn.h"

namespace {

using Pixel = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;

// Mode the entry asks for; CheckCleared and Draw also use these as the screen's size, so they hold
// only once SetMode has succeeded with them.
constexpr UINT32 kWidth = 800;
constexpr UINT32 kHeight = 600;
// Pixel members run blue, green, red, reserved, so this is red 0x10, green 0x20, blue 0x40.
constexpr Pixel kBackground = {0x40, 0x20, 0x10, 0};
// A filled rectangle on the screen, in pixels. X and Y are its top left corner, and the right and
// bottom edges are exclusive.
struct Box {
  UINTN X, Y, Width, Height;
  Pixel Colour;
};
// Red, green and blue in that order. The order matters: Draw copies entry 0 as the red box and
// CheckFrameBuffer samples entry 2 as the blue one. The boxes do not overlap, so Expected can take
// the first match.
constexpr Box kBoxes[] = {{50, 40, 200, 100, {0x00, 0x00, 0xFF, 0}},
                          {300, 40, 200, 100, {0x00, 0xFF, 0x00, 0}},
                          {550, 40, 200, 100, {0xFF, 0x00, 0x00, 0}}};
// The gradient: a buffer of kPatternWidth x kPatternHeight pixels whose
// pixel (x, y) is {x & 0xff, y & 0xff, 0x80}; its part at kPatternSource
// goes to the screen at kPatternTarget.
constexpr UINTN kPatternWidth = 300, kPatternHeight = 200;
// The part must stay inside the pattern: 20 + 256 = 276 of 300 columns, 30 + 150 = 180 of 200
// rows. It is narrower than the buffer on purpose, so the copy needs a real Delta.
constexpr UINTN kPatternSourceX = 20, kPatternSourceY = 30, kPatternCopyWidth = 256, kPatternCopyHeight = 150;
// Covers columns 50 to 305 and rows 200 to 349, below the boxes, which end at row 139, and above
// the copied box, which starts at row 400.
constexpr UINTN kPatternTargetX = 50, kPatternTargetY = 200;
// The red box, copied on the screen.
constexpr UINTN kCopyTargetX = 500, kCopyTargetY = 400;
// The read-back: a screen rectangle over the background, the red box and
// the green box, into a wider buffer at an offset.
constexpr UINTN kReadX = 40, kReadY = 30, kReadWidth = 280, kReadHeight = 130;
// The rectangle has to fit with a margin on each side: 7 + 280 = 287 of 300 columns and 3 + 130 =
// 133 of 140 rows. The margin is what shows a stray write.
constexpr UINTN kReadBufferWidth = 300, kReadBufferHeight = 140, kReadAtX = 7, kReadAtY = 3;
// Differs from the background and from each box colour, so a pixel that Blt left unwritten cannot
// pass for a drawn one.
constexpr Pixel kSentinel = {0x11, 0x22, 0x33, 0x44};

// Leaves Reserved out, since it carries no colour; CheckReadBack compares that byte itself where
// it matters.
bool SamePixel(const Pixel& a, const Pixel& b) {
  return a.Blue == b.Blue && a.Green == b.Green && a.Red == b.Red;
}

// Colour the screen should have at (x, y) after Draw, for the boxes and the background only. The
// gradient and the copied box are not modelled, so callers must stay clear of them; the read-back
// rectangle ends at row 159, above the gradient at row 200. Column 249 of the red box's rows is
// red, column 250 is background.
Pixel Expected(UINTN x, UINTN y) {
  for (const Box& box : kBoxes) {
    if (x >= box.X && x < box.X + box.Width && y >= box.Y && y < box.Y + box.Height) return box.Colour;
  }
  return kBackground;
}

void ListModes(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  DebugPrint(DEBUG_INFO, "graphics probe: %u modes, mode %u is set: %ux%u, framebuffer %lx, %lu bytes\n",
             gop->Mode->MaxMode, gop->Mode->Mode, gop->Mode->Info->HorizontalResolution,
             gop->Mode->Info->VerticalResolution, gop->Mode->FrameBufferBase,
             static_cast<UINT64>(gop->Mode->FrameBufferSize));
  for (UINT32 mode = 0; mode < gop->Mode->MaxMode; ++mode) {
    UINTN size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
    const EFI_STATUS status = gop->QueryMode(gop, mode, &size, &info);
    // A failed query is logged and skipped; there is no info buffer to free in that case.
    if (EFI_ERROR(status)) {
      DebugPrint(DEBUG_INFO, "graphics probe: mode %u: %r\n", mode, status);
      continue;
    }
    DebugPrint(DEBUG_INFO, "graphics probe: mode %u: %ux%u, %u per scan line, format %u, info %lu bytes\n", mode,
               info->HorizontalResolution, info->VerticalResolution, info->PixelsPerScanLine, info->PixelFormat,
               static_cast<UINT64>(size));
    // QueryMode allocates the info block for its caller, so each pass has to release its own.
    FreeLibPool(info);
  }
}

void PrintDevicePath(EFI_HANDLE handle) {
  VOID* interface = nullptr;
  if (EFI_ERROR(LibBootServices->HandleProtocol(handle, const_cast<EFI_GUID*>(&EFI_DEVICE_PATH_PROTOCOL_GUID),
                                                &interface))) {
    DebugPrint(DEBUG_INFO, "graphics probe: the handle has no device path\n");
    return;
  }
  auto* node = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(interface);
  // Nodes differ in size, so each step advances by the length stored in the node itself until the
  // end node is reached.
  for (; !IsDevicePathEnd(node); node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(
                                     reinterpret_cast<const UINT8*>(node) + DevicePathNodeLength(node))) {
    if (node->Type == ACPI_DEVICE_PATH && node->SubType == ACPI_DP) {
      auto* acpi = reinterpret_cast<const ACPI_HID_DEVICE_PATH*>(node);
      DebugPrint(DEBUG_INFO, "graphics probe: device path node Acpi(0x%x,0x%x)\n", acpi->HID, acpi->UID);
    } else if (node->Type == HARDWARE_DEVICE_PATH && node->SubType == HW_PCI_DP) {
      auto* pci = reinterpret_cast<const PCI_DEVICE_PATH*>(node);
      DebugPrint(DEBUG_INFO, "graphics probe: device path node Pci(0x%x,0x%x)\n", pci->Device, pci->Function);
    } else {
      DebugPrint(DEBUG_INFO, "graphics probe: device path node type %u subtype %u\n", node->Type, node->SubType);
    }
  }
}

// Calls the protocol must refuse, each with the status it gave.
void TryRefusals(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
  Pixel colour = {0xFF, 0xFF, 0xFF, 0};
  Pixel row[16] = {};
  // The limits come from the mode set at this moment, not from kWidth and kHeight, because the
  // entry calls this before its own SetMode.
  const UINT32 width = gop->Mode->Info->HorizontalResolution;
  const UINT32 height = gop->Mode->Info->VerticalResolution;
  struct Refusal {
    const char* What;
    EFI_STATUS Status;
  };
  // The calls run while the array is being initialised, in the order listed. Each misses by the
  // smallest step: the first fill ends at width - 10 + 11 = width + 1, the second at height - 1 +
  // 2 = height + 1, and 16 pixels of 4 bytes need 64 bytes where the Delta gives 60.
  const Refusal refusals[] = {
      {"QueryMode past the last mode", gop->QueryMode(gop, gop->Mode->MaxMode, &size, &info)},
      {"SetMode past the last mode", gop->SetMode(gop, gop->Mode->MaxMode)},
      {"fill one pixel past the right edge", gop->Blt(gop, &colour, EfiBltVideoFill, 0, 0, width - 10, 0, 11, 1, 0)},
      {"fill one pixel past the bottom", gop->Blt(gop, &colour, EfiBltVideoFill, 0, 0, 0, height - 1, 1, 2, 0)},
      {"read 16 pixels into a Delta of 15", gop->Blt(gop, row, EfiBltVideoToBltBuffer, 0, 0, 0, 0, 16, 1, 15 * 4)},
      {"an operation past the last", gop->Blt(gop, row, EfiGraphicsOutputBltOperationMax, 0, 0, 0, 0, 1, 1, 0)},
  };
  for (const Refusal& refusal : refusals) {
    // The line is printed whatever the status is, so the status at its end is the result to look
    // at.
    DebugPrint(DEBUG_INFO, "graphics probe: refused: %a: %r\n", refusal.What, refusal.Status);
  }
}

// Returns the first mode with exactly this resolution, or MaxMode when none has it. MaxMode is one
// past the last valid number, so the caller can hand it to SetMode and get the failure from there.
UINT32 FindMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, UINT32 width, UINT32 height) {
  for (UINT32 mode = 0; mode < gop->Mode->MaxMode; ++mode) {
    UINTN size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
    if (EFI_ERROR(gop->QueryMode(gop, mode, &size, &info))) continue;
    const bool match = info->HorizontalResolution == width && info->VerticalResolution == height;
    // The comparison is already stored in match, so the block can be freed here for both the
    // return and the next pass.
    FreeLibPool(info);
    if (match) return mode;
  }
  return gop->Mode->MaxMode;
}

// After SetMode the whole screen reads back black.
void CheckCleared(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  // One scan line of 800 * 4 = 3200 bytes is reused for each row, which avoids a buffer for the
  // whole screen.
  auto* line = static_cast<Pixel*>(AllocateBootData(kWidth * sizeof(Pixel)));
  if (line == nullptr) return;
  UINTN lit = 0;
  for (UINTN y = 0; y < kHeight; ++y) {
    if (EFI_ERROR(gop->Blt(gop, line, EfiBltVideoToBltBuffer, 0, y, 0, 0, kWidth, 1, 0))) {
      // All ones marks a failed read; a real count cannot exceed 800 * 600 = 480000.
      lit = ~UINTN{0};
      break;
    }
    // The OR binds tighter than the conditional, so a pixel adds 1 if at least one colour byte is
    // nonzero, and Reserved is ignored.
    for (UINTN x = 0; x < kWidth; ++x) lit += line[x].Blue | line[x].Green | line[x].Red ? 1 : 0;
  }
  FreeLibPool(line);
  DebugPrint(DEBUG_INFO, "graphics probe: after SetMode %lu pixels are not black\n", static_cast<UINT64>(lit));
}

// Paints background, boxes, gradient and copied box in that order: the background fill would wipe
// whatever came before it, and the last copy needs the red box on the screen. Returns the first
// failure.
EFI_STATUS Draw(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  Pixel background = kBackground;
  EFI_STATUS status = gop->Blt(gop, &background, EfiBltVideoFill, 0, 0, 0, 0, kWidth, kHeight, 0);
  for (const Box& box : kBoxes) {
    Pixel colour = box.Colour;
    // Once a fill fails the remaining ones are skipped, which keeps the first error in status.
    if (!EFI_ERROR(status)) status = gop->Blt(gop, &colour, EfiBltVideoFill, 0, 0, box.X, box.Y, box.Width, box.Height, 0);
  }
  if (EFI_ERROR(status)) return status;
  auto* pattern = static_cast<Pixel*>(AllocateBootData(kPatternWidth * kPatternHeight * sizeof(Pixel)));
  if (pattern == nullptr) return EFI_OUT_OF_RESOURCES;
  for (UINTN y = 0; y < kPatternHeight; ++y) {
    for (UINTN x = 0; x < kPatternWidth; ++x) {
      // The casts keep the low byte, so blue wraps: column 255 holds 255 and column 256 holds 0.
      pattern[y * kPatternWidth + x] = {static_cast<UINT8>(x), static_cast<UINT8>(y), 0x80, 0};
    }
  }
  // Delta is the full row of the buffer, 300 * 4 = 1200 bytes, not the 256 pixels copied;
  // otherwise each row would start at the wrong place. Pattern pixel (20, 30) lands at screen (50,
  // 200).
  status = gop->Blt(gop, pattern, EfiBltBufferToVideo, kPatternSourceX, kPatternSourceY, kPatternTargetX,
                    kPatternTargetY, kPatternCopyWidth, kPatternCopyHeight, kPatternWidth * sizeof(Pixel));
  FreeLibPool(pattern);
  if (EFI_ERROR(status)) return status;
  const Box& red = kBoxes[0];
  // A screen-to-screen copy uses no buffer, hence the null pointer and the zero Delta.
  return gop->Blt(gop, nullptr, EfiBltVideoToVideo, red.X, red.Y, kCopyTargetX, kCopyTargetY, red.Width, red.Height,
                  0);
}

// The read-back lands at its offset in the wider buffer and nowhere else.
void CheckReadBack(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  const UINTN count = kReadBufferWidth * kReadBufferHeight;
  auto* buffer = static_cast<Pixel*>(AllocateBootData(count * sizeof(Pixel)));
  if (buffer == nullptr) return;
  // Must precede the Blt, as the margin check below relies on the fill.
  for (UINTN i = 0; i < count; ++i) buffer[i] = kSentinel;
  const EFI_STATUS status = gop->Blt(gop, buffer, EfiBltVideoToBltBuffer, kReadX, kReadY, kReadAtX, kReadAtY,
                                     kReadWidth, kReadHeight, kReadBufferWidth * sizeof(Pixel));
  UINTN wrong = 0, touched = 0;
  for (UINTN y = 0; y < kReadBufferHeight; ++y) {
    for (UINTN x = 0; x < kReadBufferWidth; ++x) {
      const Pixel& got = buffer[y * kReadBufferWidth + x];
      const bool inside = x >= kReadAtX && x < kReadAtX + kReadWidth && y >= kReadAtY && y < kReadAtY + kReadHeight;
      // Maps a buffer position back to the screen: (17, 13) is screen (40 + 17 - 7, 30 + 13 - 3) =
      // (50, 40), the red box's first pixel. If Blt wrote nothing, all 280 * 130 = 36400 pixels
      // count as wrong.
      if (inside && !SamePixel(got, Expected(kReadX + x - kReadAtX, kReadY + y - kReadAtY))) ++wrong;
      // Outside the rectangle all four bytes must still be the sentinel, Reserved included.
      if (!inside && (!SamePixel(got, kSentinel) || got.Reserved != kSentinel.Reserved)) ++touched;
    }
  }
  FreeLibPool(buffer);
  DebugPrint(DEBUG_INFO, "graphics probe: read back %lux%lu with a Delta of %lu bytes: %r, %lu wrong, %lu outside touched\n",
             static_cast<UINT64>(kReadWidth), static_cast<UINT64>(kReadHeight),
             static_cast<UINT64>(kReadBufferWidth * sizeof(Pixel)), status, static_cast<UINT64>(wrong),
             static_cast<UINT64>(touched));
}

// The framebuffer itself holds what Blt drew (a client may write it directly).
void CheckFrameBuffer(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  // Volatile makes the compiler perform each read from the device's memory.
  auto* frame = reinterpret_cast<const volatile Pixel*>(static_cast<UINTN>(gop->Mode->FrameBufferBase));
  // Rows are spaced by PixelsPerScanLine, which may be larger than the visible width.
  const UINTN stride = gop->Mode->Info->PixelsPerScanLine;
  const Box& box = kBoxes[2];
  // Samples (551, 41), just inside the blue box, and then (549, 40), the background just left of
  // it. Printed as red, green, blue, a correct picture gives 0000ff and 102040.
  const volatile Pixel& inside = frame[(box.Y + 1) * stride + box.X + 1];
  const volatile Pixel& before = frame[box.Y * stride + box.X - 1];
  DebugPrint(DEBUG_INFO, "graphics probe: framebuffer pixel inside the blue box %02x%02x%02x, before it %02x%02x%02x\n",
             inside.Red, inside.Green, inside.Blue, before.Red, before.Green, before.Blue);
}

// The framebuffer is memory-mapped I/O in the GCD, uncached, owned by its driver.
void CheckFrameBufferSpace(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  VOID* table = nullptr;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor = {};
  // The second call runs only if the first succeeded, so table is not dereferenced when the lookup
  // fails.
  if (EFI_ERROR(GetConfigurationTable(&EFI_DXE_SERVICES_TABLE_GUID, &table)) ||
      EFI_ERROR(static_cast<EFI_DXE_SERVICES*>(table)->GetMemorySpaceDescriptor(gop->Mode->FrameBufferBase,
                                                                               &descriptor))) {
    DebugPrint(DEBUG_INFO, "graphics probe: the framebuffer has no GCD entry\n");
    return;
  }
  // The end address is printed inclusive, hence the minus one.
  DebugPrint(DEBUG_INFO, "graphics probe: framebuffer GCD entry %lx-%lx, type %u, attributes 0x%lx, %a\n",
             descriptor.BaseAddress, descriptor.BaseAddress + descriptor.Length - 1, descriptor.GcdMemoryType,
             descriptor.Attributes, descriptor.ImageHandle != nullptr ? "owned" : "free");
}

// Returns at once without a console input. A failed wait is ignored too, so the probe then
// finishes without a key.
void WaitForKey(EFI_SYSTEM_TABLE* systemTable) {
  if (systemTable->ConIn == nullptr) return;
  UINTN index = 0;
  (void)LibBootServices->WaitForEvent(1, &systemTable->ConIn->WaitForKey, &index);
  // The key is read only to take it out of the input queue; its value is dropped.
  EFI_INPUT_KEY key = {};
  (void)systemTable->ConIn->ReadKeyStroke(systemTable->ConIn, &key);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI GraphicsProbeEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  QemuDriverStart(imageHandle, systemTable);  // the debug output goes where the drivers' does
  UINTN handleCount = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status = LibBootServices->LocateHandleBuffer(
      ByProtocol, const_cast<EFI_GUID*>(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID), nullptr, &handleCount, &handles);
  if (EFI_ERROR(status)) {
    DebugPrint(DEBUG_INFO, "graphics probe: no graphics output: %r\n", status);
    return EFI_NOT_FOUND;
  }
  VOID* interface = nullptr;
  // Only the first handle is probed, however many there are. The status is checked after the
  // handle buffer has been used and freed, so a failure here does not leak it.
  status = LibBootServices->HandleProtocol(handles[0], const_cast<EFI_GUID*>(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID),
                                           &interface);
  DebugPrint(DEBUG_INFO, "graphics probe: %lu handle(s) with a graphics output\n", static_cast<UINT64>(handleCount));
  PrintDevicePath(handles[0]);
  FreeLibPool(handles);
  if (EFI_ERROR(status)) return status;
  auto* gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(interface);
  ListModes(gop);
  TryRefusals(gop);

  const UINT32 mode = FindMode(gop, kWidth, kHeight);
  status = gop->SetMode(gop, mode);
  DebugPrint(DEBUG_INFO, "graphics probe: SetMode %u (%ux%u): %r; now %ux%u, %u per scan line, %lu bytes\n", mode,
             kWidth, kHeight, status, gop->Mode->Info->HorizontalResolution, gop->Mode->Info->VerticalResolution,
             gop->Mode->Info->PixelsPerScanLine, static_cast<UINT64>(gop->Mode->FrameBufferSize));
  if (EFI_ERROR(status)) return status;
  // Has to run before Draw, while the screen still shows what SetMode left.
  CheckCleared(gop);
  status = Draw(gop);
  DebugPrint(DEBUG_INFO, "graphics probe: drawn: %r\n", status);
  if (EFI_ERROR(status)) return status;
  CheckReadBack(gop);
  CheckFrameBuffer(gop);
  CheckFrameBufferSpace(gop);
  DebugPrint(DEBUG_INFO, "graphics probe: press a key to finish\n");
  WaitForKey(systemTable);
  DebugPrint(DEBUG_INFO, "graphics probe: done\n");
  // Success means that the mode was set and the picture drawn. The checks return nothing, so their
  // mismatches appear only in the debug output.
  return EFI_SUCCESS;
}
