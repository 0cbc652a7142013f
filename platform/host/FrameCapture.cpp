/*
 * Takes screenshots by replacing function pointers in the installed display interfaces. Start
 * registers for new interfaces and swaps in the hooks; a hook calls the original member, then asks
 * the active capture for a frame, which SaveFrame reads from the framebuffer and writes as PNG.
 * The hooks get no context of their own, so they share file-level state: the active capture, the
 * original members and the events. Stop puts the pointers back.
 */
#include "platform/host/FrameCapture.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/DisplayRefresh.h"
#include "platform/host/PngFile.h"
#include "uefi/protocol/GraphicsOutput.h"

namespace {

// Set from Start to Stop; while it is non-null, another Start is refused.
FrameCapture* Active = nullptr;
// Screens are large and mostly flat: the fastest compression keeps a run
// of a few hundred frames quick and the files small enough.
constexpr int kFrameLevel = 1;

// The wrapped members and what they were. The display refresh's Flush takes
// no interface pointer, so only one display refresh interface is wrapped.
struct WrappedBlt {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT Original;
};
DISPLAY_REFRESH_PROTOCOL* WrappedRefresh = nullptr;
DISPLAY_FLUSH OriginalFlush = nullptr;
std::vector<WrappedBlt> WrappedBlts;
// The event and registration slots run parallel to kWatched.
EFI_EVENT ArrivalEvents[2] = {};
VOID* Registrations[2] = {};

constexpr EFI_GUID kWatched[2] = {DISPLAY_REFRESH_PROTOCOL_GUID, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID};

}  // namespace

struct FrameCaptureHooks {
  static EFI_STATUS EFIAPI Flush() {
    // The original runs first, so the framebuffer can already hold the new picture when it is
    // captured.
    EFI_STATUS status = OriginalFlush != nullptr ? OriginalFlush() : EFI_SUCCESS;
    if (Active != nullptr) Active->Capture();
    return status;
  }

  static EFI_STATUS EFIAPI Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer,
                               EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY,
                               UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta) {
    // Several outputs may be wrapped, each with its own original, so the entry is looked up by
    // This. The caller gets the original's status even if saving the frame fails.
    for (const WrappedBlt& w : WrappedBlts) {
      if (w.Gop != This) continue;
      EFI_STATUS status =
          w.Original(This, BltBuffer, BltOperation, SourceX, SourceY, DestinationX, DestinationY, Width, Height, Delta);
      // Reads from the screen change nothing on it, and failed calls take no frame either.
      if (!EFI_ERROR(status) && BltOperation != EfiBltVideoToBltBuffer && Active != nullptr &&
          Active->Options.OnBlt) {
        Active->Capture();
      }
      return status;
    }
    return EFI_INVALID_PARAMETER;  // not reached: only wrapped interfaces point here
  }

  // Wraps every watched interface installed so far that is not yet wrapped.
  static void WrapPresent(EFI_BOOT_SERVICES* bs) {
    if (WrappedRefresh == nullptr) {
      EFI_GUID guid = kWatched[0];
      VOID* found = nullptr;
      if (!EFI_ERROR(bs->LocateProtocol(&guid, nullptr, &found))) {
        auto* refresh = static_cast<DISPLAY_REFRESH_PROTOCOL*>(found);
        // Wrapping the hook itself would store Flush as its own original and make it call itself
        // without end; the Blt test below guards against the same.
        if (refresh->Flush != Flush) {
          WrappedRefresh = refresh;
          OriginalFlush = refresh->Flush;
          refresh->Flush = Flush;
        }
      }
    }
    EFI_GUID guid = kWatched[1];
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &guid, nullptr, &count, &handles))) return;
    for (UINTN i = 0; i < count; ++i) {
      VOID* found = nullptr;
      if (EFI_ERROR(bs->HandleProtocol(handles[i], &guid, &found))) continue;
      auto* gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(found);
      if (gop->Blt == Blt) continue;
      WrappedBlts.push_back({gop, gop->Blt});
      gop->Blt = Blt;
    }
    bs->FreePool(handles);
  }

  // Rescans everything, since the event does not say what was installed; members already wrapped
  // are skipped.
  static VOID EFIAPI OnArrival(EFI_EVENT, VOID*) {
    if (Active != nullptr) WrapPresent(Active->Bs);
  }

  static void Unwrap() {
    // Restored only while the hook is still in place, so a pointer someone else has set since is
    // not overwritten.
    if (WrappedRefresh != nullptr && WrappedRefresh->Flush == Flush) WrappedRefresh->Flush = OriginalFlush;
    WrappedRefresh = nullptr;
    OriginalFlush = nullptr;
    for (const WrappedBlt& w : WrappedBlts) {
      if (w.Gop->Blt == Blt) w.Gop->Blt = w.Original;
    }
    WrappedBlts.clear();
  }
};

FrameCapture::FrameCapture(std::string directory, FrameCaptureOptions options)
    : Dir(std::move(directory)), Options(options) {}

FrameCapture::~FrameCapture() { Stop(); }

bool FrameCapture::Start(EFI_BOOT_SERVICES* bootServices) {
  if (Active != nullptr) {
    Failure = "another frame capture is running";
    return false;
  }
  std::error_code error;
  std::filesystem::create_directories(Dir, error);
  if (error || !std::filesystem::is_directory(Dir)) {
    Failure = "cannot make the screens directory " + Dir + ": " + error.message();
    return false;
  }
  // Set before the events exist, so that Stop can undo a half-finished setup through the normal
  // path.
  Bs = bootServices;
  Active = this;
  Running = true;
  for (int i = 0; i < 2; ++i) {
    EFI_GUID guid = kWatched[i];
    if (EFI_ERROR(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, FrameCaptureHooks::OnArrival, nullptr,
                                  &ArrivalEvents[i])) ||
        EFI_ERROR(Bs->RegisterProtocolNotify(&guid, ArrivalEvents[i], &Registrations[i]))) {
      Failure = "cannot watch for the screen protocols";
      Stop();
      return false;
    }
  }
  // Comes after the registration, so an interface installed between the two steps is not missed.
  FrameCaptureHooks::WrapPresent(Bs);
  return true;
}

// A second call does nothing. An event slot may be null when Start failed part-way, hence the test
// in the loop.
void FrameCapture::Stop() {
  if (!Running) return;
  FrameCaptureHooks::Unwrap();
  for (EFI_EVENT& event : ArrivalEvents) {
    if (event != nullptr) Bs->CloseEvent(event);
    event = nullptr;
  }
  Active = nullptr;
  Running = false;
}

void FrameCapture::Capture() {
  if (!SaveFrame()) ++LostFrames;
}

// Reads the graphics output that LocateProtocol returns first. Bs is set by Start and not cleared
// by Stop, so the method does not depend on a running capture.
bool FrameCapture::SaveFrame() {
  EFI_GUID guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
  VOID* found = nullptr;
  if (Bs == nullptr || EFI_ERROR(Bs->LocateProtocol(&guid, nullptr, &found))) {
    Failure = "no graphics output to capture";
    return false;
  }
  const auto* gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(found);
  if (gop->Mode == nullptr || gop->Mode->Info == nullptr || gop->Mode->FrameBufferBase == 0) {
    Failure = "the graphics output has no framebuffer";
    return false;
  }
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info = *gop->Mode->Info;
  const auto* frame = reinterpret_cast<const uint32_t*>(gop->Mode->FrameBufferBase);
  // Blue-green-red-reserved bytes are 0x00RRGGBB words: PNG's order after
  // the alpha byte, which it ignores. Rows are packed to the visible width.
  std::vector<uint32_t> pixels(static_cast<size_t>(info.HorizontalResolution) * info.VerticalResolution);
  for (UINT32 y = 0; y < info.VerticalResolution; ++y) {
    // A scan line can be longer than the visible row: with 800 visible of 832 pixels, the last 32
    // are skipped.
    const uint32_t* row = frame + static_cast<size_t>(y) * info.PixelsPerScanLine;
    std::copy(row, row + info.HorizontalResolution, pixels.begin() + static_cast<size_t>(y) * info.HorizontalResolution);
  }
  char name[32];
  // Numbered from the saved count, so a failed frame leaves no gap: after three saved files the
  // next attempts use frame-0004.png until one succeeds.
  std::snprintf(name, sizeof name, "frame-%04zu.png", Saved.size() + 1);
  std::string path = (std::filesystem::path(Dir) / name).string();
  if (!SavePng(path, pixels.data(), info.HorizontalResolution, info.VerticalResolution, 1, &Failure, kFrameLevel)) return false;
  Saved.push_back(path);
  return true;
}
