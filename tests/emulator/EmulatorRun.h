// One emulator run as foundation-boot makes it (the platform volume of
// platform/host/platform.fvm from this build's images, host services, real
// time), with the terminal captured and no keyboard.
#pragma once

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/HostBoot.h"
#include "tools/fvbuild/Builder.h"
#include "tools/fvbuild/Manifest.h"

inline std::string PlatformManifest() {
  std::ifstream in(std::string(FW_SOURCE_DIR) + "/platform/host/platform.fvm");
  std::stringstream text;
  text << in.rdbuf();
  std::string manifest = text.str();
  // The manifest names the images relative to itself; the test reads them
  // from this build's image folder.
  const std::string prefix = "../../build/firmware/images/";
  for (size_t at = manifest.find(prefix); at != std::string::npos; at = manifest.find(prefix, at)) {
    manifest.erase(at, prefix.size());
  }
  return manifest;
}

struct EmulatorRun {
  std::unique_ptr<HostBoot> Boot;
  std::string Terminal;
  bool Booted = false;
};

// One emulator run as foundation-boot makes it, with the terminal captured.
// `adjust` may change the options last (setup runs, disks, scripted keys).
inline EmulatorRun Emulate(const std::vector<std::string>& app = {}, const std::string& varsPath = {},
                           std::function<void(HobBuilder&, const HostArena&)> addHobs = {},
                           std::function<void(HostBootOptions&)> adjust = {}) {
  EmulatorRun run;
  fvbuild::Manifest manifest = fvbuild::ParseManifest(PlatformManifest(), "platform.fvm", FW_IMAGE_DIR);
  HostBootOptions options;
  options.Volumes.push_back({"platform", fvbuild::BuildVolume(manifest.volume)});
  options.HostServices = true;
  options.RealTime = true;
  if (!app.empty()) {
    options.Run.AppPath = app[0];
    options.Run.AppArgs.assign(app.begin() + 1, app.end());
  }
  std::string* terminal = &run.Terminal;
  options.Run.Terminal = [terminal](const char* bytes, size_t count) { terminal->append(bytes, count); };
  options.Run.ScriptedInput = true;
  options.Run.VarsPath = varsPath;
  options.AddHobs = std::move(addHobs);
  if (adjust) adjust(options);
  run.Boot = std::make_unique<HostBoot>(std::move(options));
  run.Booted = run.Boot->Boot();
  return run;
}

