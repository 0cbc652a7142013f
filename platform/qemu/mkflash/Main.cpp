// mkflash: lays out the q35 flash image (firmware.fd) from its three parts:
//   the firmware volume          at the bottom (FlashLayout.h: QEMU_FLASH_BASE)
//   the pre-DXE image            laid out as it runs, at QEMU_PREDXE_FLASH_BASE
//   the reset block (4 KiB)      at the top, the reset vector in its last 16 bytes
// Usage: mkflash --fv VOLUME --pre-dxe IMAGE.efi --reset-block BLOCK.bin -o firmware.fd
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/image/PeLoader.h"
#include "pi/FirmwareVolume.h"
#include "platform/qemu/FlashLayout.h"

namespace {

using Bytes = std::vector<unsigned char>;

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "mkflash: %s\n", message.c_str());
  std::exit(1);
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path + "; build the firmware preset first (cmake --build --preset firmware)");
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Hex(unsigned long long value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llx", value);
  return text;
}

void CheckVolume(const Bytes& fv, const std::string& path) {
  EFI_FIRMWARE_VOLUME_HEADER header;
  if (fv.size() < sizeof(header)) Fail(path + " is too short for a firmware volume header");
  std::memcpy(&header, fv.data(), sizeof(header));
  if (header.Signature != EFI_FVH_SIGNATURE) Fail(path + " has no firmware volume signature (_FVH)");
  if (header.FvLength != fv.size()) Fail(path + ": the header's FvLength is not the file's size");
  if (fv.size() > QEMU_FV_SIZE) {
    Fail(path + " is " + Hex(fv.size()) + " bytes; the flash has room for " + Hex(QEMU_FV_SIZE) +
         " (QEMU_FV_SIZE in platform/qemu/FlashLayout.h)");
  }
}

// The pre-DXE image, laid out as it runs: headers and sections at their
// RVAs, uninitialised data zero, relocated for QEMU_PREDXE_RAM_BASE, where
// the reset block copies it.
Bytes LayOutPreDxe(const Bytes& file, const std::string& path) {
  ImageSource source = {kImageSourceSignature, FALSE, file.data(), file.size()};
  PeImageContext context = {};
  context.ReadImage = ReadFromBuffer;
  context.ReadContext = &source;
  if (EFI_ERROR(InspectImage(&context))) Fail(path + " is not a PE32+ image the loader takes");
  if (context.LoadSize > QEMU_PREDXE_FLASH_SIZE) {
    Fail(path + " needs " + Hex(context.LoadSize) + " bytes laid out; the flash has room for " +
         Hex(QEMU_PREDXE_FLASH_SIZE));
  }
  Bytes laidOut((context.LoadSize + 0xFFF) & ~0xFFFull, 0);
  context.LoadBase = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(laidOut.data());
  context.RunBase = QEMU_PREDXE_RAM_BASE;
  if (EFI_ERROR(LoadImageIntoBuffer(&context))) Fail(path + " could not be laid out");
  if (EFI_ERROR(RelocateImage(&context))) Fail(path + " could not be relocated for " + Hex(QEMU_PREDXE_RAM_BASE));
  return laidOut;
}

}  // namespace

int main(int argc, char** argv) {
  std::string fvPath, preDxePath, resetPath, outPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Fail(arg + " needs a file name");
      return argv[++i];
    };
    if (arg == "--fv") fvPath = next();
    else if (arg == "--pre-dxe") preDxePath = next();
    else if (arg == "--reset-block") resetPath = next();
    else if (arg == "-o") outPath = next();
    else Fail("unknown argument " + arg + "; usage: mkflash --fv VOLUME --pre-dxe IMAGE.efi --reset-block BLOCK.bin -o firmware.fd");
  }
  if (fvPath.empty() || preDxePath.empty() || resetPath.empty() || outPath.empty()) {
    Fail("usage: mkflash --fv VOLUME --pre-dxe IMAGE.efi --reset-block BLOCK.bin -o firmware.fd");
  }

  const Bytes fv = ReadFile(fvPath);
  CheckVolume(fv, fvPath);
  const Bytes preDxe = LayOutPreDxe(ReadFile(preDxePath), preDxePath);
  const Bytes reset = ReadFile(resetPath);
  if (reset.size() != QEMU_RESET_BLOCK_SIZE) {
    Fail(resetPath + " is " + Hex(reset.size()) + " bytes; the reset block is exactly " + Hex(QEMU_RESET_BLOCK_SIZE));
  }

  // Unused flash reads as erased (all ones).
  Bytes flash(QEMU_FLASH_SIZE, 0xFF);
  std::memcpy(flash.data(), fv.data(), fv.size());
  std::memcpy(flash.data() + (QEMU_PREDXE_FLASH_BASE - QEMU_FLASH_BASE), preDxe.data(), preDxe.size());
  std::memcpy(flash.data() + (QEMU_RESET_BLOCK_BASE - QEMU_FLASH_BASE), reset.data(), reset.size());

  std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
  if (!out) Fail("cannot write " + outPath);
  std::printf("mkflash: %s: volume %s bytes, pre-DXE %s bytes, reset block; %s bytes of flash\n", outPath.c_str(),
              Hex(fv.size()).c_str(), Hex(preDxe.size()).c_str(), Hex(flash.size()).c_str());
  return 0;
}
