// Frame capture for the emulator's screen: every frame the display shows is
// saved as a PNG file in a directory, as a screen grabber on the video
// output would (`--screens DIR`, the end-to-end tests).
//
// A frame is taken when the UI engine pushes its drawing to the screen
// (DisplayRefreshProtocol.Flush) and, when asked for, after every Blt that
// writes to the screen. The capture wraps those members of the installed
// interfaces (of the driver images, wherever they live) and restores them
// when it ends; interfaces installed later are wrapped as they arrive.
// One capture at a time; it runs on the foundation's one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "uefi/SystemTable.h"

struct FrameCaptureOptions {
  bool OnBlt = false;  // also a frame after each Blt to the screen
};

class FrameCapture {
 public:
  // Frames go to `directory` (made when missing) as frame-0001.png, ...
  explicit FrameCapture(std::string directory, FrameCaptureOptions options = {});
  ~FrameCapture();
  FrameCapture(const FrameCapture&) = delete;
  FrameCapture& operator=(const FrameCapture&) = delete;

  // Wraps the display refresh and graphics output interfaces now present and
  // watches for later ones. False (with Error()) when the directory cannot be
  // made, another capture is running or the notifications cannot be set up.
  bool Start(EFI_BOOT_SERVICES* bootServices);
  // Restores the wrapped members and stops watching; also done on destruction.
  void Stop();

  // Saves the screen now as the next frame (false when there is no screen or
  // the file cannot be written; Error() says which).
  bool SaveFrame();

  const std::vector<std::string>& Files() const { return Saved; }
  size_t Count() const { return Saved.size(); }
  // Frames that could not be saved while capturing; Error() tells the last
  // reason. A run with `--screens` reports them at its end.
  size_t Lost() const { return LostFrames; }
  const std::string& Error() const { return Failure; }
  const std::string& Directory() const { return Dir; }

 private:
  friend struct FrameCaptureHooks;
  void Capture();  // a frame the screen showed: saved, or counted as lost
  std::string Dir;
  FrameCaptureOptions Options;
  EFI_BOOT_SERVICES* Bs = nullptr;
  std::vector<std::string> Saved;
  std::string Failure;
  size_t LostFrames = 0;
  bool Running = false;
};
