// Loader tests: the fixture images built by the firmware build, small
// edits of them, and the loader run over a host buffer.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "foundation/image/PeLoader.h"
#include "uefi/PeImage.h"

namespace imgtest {

using Bytes = std::vector<UINT8>;

// A fixture image of the firmware build, e.g. "probe-driver.efi".
inline Bytes Fixture(const std::string& name) {
  std::string path = std::string(FW_IMAGE_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture image " << path
                         << ": build the firmware preset first (./test does)";
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

template <typename T>
T Get(const Bytes& image, size_t offset) {
  T value;
  EXPECT_LE(offset + sizeof(T), image.size());
  std::memcpy(&value, image.data() + offset, sizeof(T));
  return value;
}
template <typename T>
void Put(Bytes& image, size_t offset, T value) {
  ASSERT_LE(offset + sizeof(T), image.size());
  std::memcpy(image.data() + offset, &value, sizeof(T));
}

// File offsets of the headers of a PE fixture.
struct PeLayout {
  explicit PeLayout(const Bytes& image)
      : Nt(Get<UINT32>(image, kDosNtHeaderOffsetField)),
        File(Nt + 4),
        Optional(Nt + 24),
        Sections(Optional + Get<UINT16>(image, File + offsetof(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader))),
        Count(Get<UINT16>(image, File + offsetof(EFI_IMAGE_FILE_HEADER, NumberOfSections))) {}
  size_t Nt, File, Optional, Sections, Count;
  size_t Opt64(size_t field) const { return Optional + field; }
  size_t Section(size_t index, size_t field) const { return Sections + index * 40 + field; }
  size_t Directory(size_t index) const {
    return Optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) + index * 8;
  }
};

// File offset of `rva` in a PE fixture (its section's raw data).
inline size_t FileOffsetOf(const Bytes& image, UINT32 rva) {
  PeLayout pe(image);
  for (size_t i = 0; i < pe.Count; ++i) {
    auto section = Get<EFI_IMAGE_SECTION_HEADER>(image, pe.Section(i, 0));
    if (rva >= section.VirtualAddress && rva < section.VirtualAddress + section.SizeOfRawData) {
      return rva - section.VirtualAddress + section.PointerToRawData;
    }
  }
  ADD_FAILURE() << "RVA " << rva << " in no section";
  return 0;
}

// The CodeView fixture turned into one whose debug entry is of type 20
// (extended DLL characteristics) with `flags` as its 4-byte payload.
inline Bytes WithExtendedDllCharacteristics(UINT32 flags, UINT16 subsystem) {
  Bytes image = Fixture("probe-codeview.efi");
  PeLayout pe(image);
  size_t entry = FileOffsetOf(image, Get<UINT32>(image, pe.Directory(EFI_IMAGE_DIRECTORY_ENTRY_DEBUG)));
  auto debug = Get<EFI_IMAGE_DEBUG_DIRECTORY_ENTRY>(image, entry);
  debug.Type = EFI_IMAGE_DEBUG_TYPE_EX_DLLCHARACTERISTICS;
  debug.SizeOfData = 4;
  Put(image, entry, debug);
  Put<UINT32>(image, debug.FileOffset, flags);
  Put<UINT16>(image, pe.Opt64(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, Subsystem)), subsystem);
  return image;
}

// Host memory aligned to a page, for loading outside a foundation.
struct HostBuffer {
  explicit HostBuffer(size_t size) : Size((size + 4095) / 4096 * 4096), Data(static_cast<UINT8*>(std::aligned_alloc(4096, Size))) {
    std::memset(Data, 0xCC, Size);
  }
  ~HostBuffer() { std::free(Data); }
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  EFI_PHYSICAL_ADDRESS Address() const { return reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Data); }
  size_t Size;
  UINT8* Data;
};

// The loader over one image held in memory.
struct Loader {
  explicit Loader(const Bytes& image) : Image(image) {
    Source = {kImageSourceSignature, FALSE, Image.data(), Image.size()};
    Context.ReadImage = &ReadFromBuffer;
    Context.ReadContext = &Source;
  }
  EFI_STATUS Inspect() { return InspectImage(&Context); }
  // Inspect, load into a fresh buffer (`slack` bytes larger), relocate.
  EFI_STATUS LoadAndRelocate(size_t slack = 0) {
    EFI_STATUS status = Inspect();
    if (EFI_ERROR(status)) return status;
    LinkBase = Context.LoadBase;
    Buffer = std::make_unique<HostBuffer>(Context.LoadSize + slack);
    Context.LoadBase = Buffer->Address();
    status = LoadImageIntoBuffer(&Context);
    if (EFI_ERROR(status)) return status;
    if (Context.FixupLogSize != 0) {
      Log.assign(Context.FixupLogSize, 0);
      Context.FixupLog = Log.data();
    }
    return RelocateImage(&Context);
  }
  const UINT8* At(UINT64 rva) const { return Buffer->Data + rva; }

  Bytes Image;
  ImageSource Source;
  PeImageContext Context{};
  UINT64 LinkBase = 0;
  std::unique_ptr<HostBuffer> Buffer;
  Bytes Log;
};

}  // namespace imgtest
