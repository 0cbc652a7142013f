// Hand-off lists from the previous phase: a whole start-up on a list whose
// HOBs come from the input, then every database's invariant check.
//
// The list is bounded: the harness writes the hand-off table first and the
// end HOB last, and every HOB of the input is copied whole with a length that
// fits what the input holds. What the input controls is everything a previous
// phase could get wrong inside that frame: types, lengths, GUIDs, attributes,
// the CPU widths, the boot mode, and where memory, allocations and volumes
// are said to be. Addresses are folded into the harness's arena, since a
// previous phase that names memory which does not exist describes a machine
// the foundation cannot run on, not an input it could refuse.
#include <cstring>

#include "FoundationHost.h"
#include "FuzzInputs.h"
#include "foundation/events/Event.h"
#include "foundation/handles/Handles.h"
#include "foundation/memory/Gcd.h"
#include "foundation/memory/Memory.h"
#include "foundation/start/Startup.h"
#include "foundation/volumes/ConfigTable.h"
#include "platform/hob/HobBuilder.h"
#include "platform/host/HostBoot.h"
#include "uefi/Guids.h"

namespace fuzzinputs {
namespace {

constexpr UINTN kArenaBytes = 32ull << 20;
constexpr UINTN kHobBytes = 64ull << 10;

// Boot modes a previous phase reports (full, minimal and no-change
// configuration, S3 resume, flash update, recovery, and two no phase
// defines); the input picks one by index.
constexpr UINT32 kBootModes[] = {0x00, 0x01, 0x02, 0x11, 0x12, 0x20, 0xFFFFFFFF, 0x27};

// Folds [start, start + length) into the arena: same offset modulo the
// arena's size, cut at its end.
void FoldRange(const HostArena& arena, UINT8* hob, size_t startOffset, size_t lengthOffset, size_t hobLength) {
  if (lengthOffset + sizeof(UINT64) > hobLength) return;
  UINT64 start = 0;
  UINT64 length = 0;
  std::memcpy(&start, hob + startOffset, sizeof(start));
  std::memcpy(&length, hob + lengthOffset, sizeof(length));
  start = arena.Address() + start % arena.Size();
  if (length > arena.End() - start) length = arena.End() - start;
  std::memcpy(hob + startOffset, &start, sizeof(start));
  std::memcpy(hob + lengthOffset, &length, sizeof(length));
}

void FoldAddresses(const HostArena& arena, UINT16 type, UINT8* hob, size_t length) {
  switch (type) {
    case EFI_HOB_TYPE_MEMORY_ALLOCATION:
      FoldRange(arena, hob, offsetof(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor.MemoryBaseAddress),
                offsetof(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor.MemoryLength), length);
      break;
    case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR:
      FoldRange(arena, hob, offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, PhysicalStart),
                offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceLength), length);
      break;
    case EFI_HOB_TYPE_FV:
    case EFI_HOB_TYPE_FV2:
    case EFI_HOB_TYPE_FV3:
    case EFI_HOB_TYPE_UEFI_CAPSULE:
      // All four start with base and length after the header.
      FoldRange(arena, hob, offsetof(EFI_HOB_FIRMWARE_VOLUME, BaseAddress), offsetof(EFI_HOB_FIRMWARE_VOLUME, Length),
                length);
      break;
    default:
      break;
  }
}

// Copies the input's HOBs into the list. A HobLength that does not fit what
// is left of the input, is not a multiple of 8 or is shorter than a header is
// replaced by the length the copy really has, so the walk stays inside the
// list; the bytes are the input's.
void AddInputHobs(HobBuilder& hobs, const HostArena& arena, const uint8_t* data, size_t size) {
  while (size >= sizeof(EFI_HOB_GENERIC_HEADER)) {
    EFI_HOB_GENERIC_HEADER header;
    std::memcpy(&header, data, sizeof(header));
    if (header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header.HobType == EFI_HOB_TYPE_HANDOFF) return;
    size_t length = header.HobLength & ~size_t{7};
    if (length < sizeof(header)) length = sizeof(header);
    if (length > size) length = size & ~size_t{7};
    EFI_HOB_GENERIC_HEADER* hob = hobs.AddRaw(header.HobType, length - sizeof(header));
    if (hob == nullptr) return;  // list full: the rest does not fit
    auto* bytes = reinterpret_cast<UINT8*>(hob);
    std::memcpy(bytes + sizeof(header), data + sizeof(header), length - sizeof(header));
    FoldAddresses(arena, header.HobType, bytes, length);
    data += length;
    size -= length;
  }
}

void ExpectClean(const char* fault) {
  if (fault != nullptr) Expect(false, fault);
}

}  // namespace

bool RunHobListInput(const uint8_t* data, size_t size) {
  if (size < 1) return false;
  // First byte: bits 0-2 the boot mode, bit 7 set keeps the harness's own
  // CPU, memory and module HOBs in front of the input's (most real lists
  // describe a machine that works; the input then adds to or contradicts it).
  const uint8_t control = data[0];
  ++data;
  --size;
  ShutDownFoundation();  // every input meets a fresh foundation

  HostBootOptions options;
  options.ArenaBytes = kArenaBytes;
  options.HobBytes = kHobBytes;
  options.SerialConsoleHob = false;
  options.ReplaceHobs = [&](HobBuilder& hobs, const HostArena& arena) {
    hobs.Handoff()->BootMode = kBootModes[control & 7];
    if (control & 0x80) {
      hobs.AddCpu(48, 16);
      hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemoryAttributes, arena.Address(), arena.Size());
      hobs.AddModule(kHostFoundationModuleName, arena.End() - HostBootOptions{}.ImageBytes,
                     HostBootOptions{}.ImageBytes, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(&FoundationEntry));
    }
    AddInputHobs(hobs, arena, data, size);
  };
  HostBoot boot(std::move(options));
  Expect(boot.Boot(), "the harness builds the hand-off list and enters the foundation");

  // Whatever the list said, what start-up built must be consistent.
  ExpectClean(CheckMemoryMapInvariants());
  ExpectClean(CheckPoolInvariants());
  ExpectClean(CheckGcdInvariants());
  ExpectClean(CheckEventDatabase());
  ExpectClean(CheckHandleDatabase());
  ExpectClean(CheckConfigTableInvariants());
  return true;
}

}  // namespace fuzzinputs

namespace fuzzinputs {
namespace {

// The HOBs a builder wrote after its hand-off table, up to the end HOB, with
// the control byte in front: the form RunHobListInput takes.
Bytes HobInput(uint8_t control, void (*add)(HobBuilder&)) {
  std::vector<UINT64> buffer(kHobBytes / sizeof(UINT64));
  // Addresses are arena offsets: the input routine folds them into the arena.
  HobBuilder hobs(buffer.data(), kHobBytes, 0, kArenaBytes, kArenaBytes);
  add(hobs);
  Expect(hobs.Finish() != nullptr, "a starting hand-off list fits");
  const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.data());
  const size_t end = hobs.Used() - sizeof(EFI_HOB_GENERIC_HEADER);
  Bytes input{control};
  input.insert(input.end(), bytes + sizeof(EFI_HOB_HANDOFF_INFO_TABLE), bytes + end);
  return input;
}

constexpr UINTN kImageBytes = 256ull << 10;

void AddMachine(HobBuilder& hobs) {
  hobs.AddCpu(48, 16);
  hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemoryAttributes, 0, kArenaBytes);
  hobs.AddModule(kHostFoundationModuleName, kArenaBytes - kImageBytes, kImageBytes, 0);
}

}  // namespace

std::vector<std::pair<std::string, Bytes>> StartingHobLists() {
  std::vector<std::pair<std::string, Bytes>> inputs;
  inputs.emplace_back("plain-machine", HobInput(0x00, AddMachine));
  inputs.emplace_back("recovery-boot", HobInput(0x05, AddMachine));
  inputs.emplace_back("split-memory", HobInput(0x00, [](HobBuilder& hobs) {
    hobs.AddCpu(39, 16);
    hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemoryAttributes, 0, kArenaBytes / 2);
    hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY,
                     kTestedMemoryAttributes & ~EFI_RESOURCE_ATTRIBUTE_TESTED, kArenaBytes / 2, kArenaBytes / 2);
    hobs.AddResource(EFI_RESOURCE_MEMORY_MAPPED_IO, EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE,
                     kArenaBytes / 2 + 0x100000, 0x10000);
    hobs.AddResource(EFI_RESOURCE_IO, EFI_RESOURCE_ATTRIBUTE_PRESENT, 0x1000, 0x1000);
    hobs.AddMemoryAllocation(kHostVolumeAllocationName, 0x200000, 0x10000, EfiACPIMemoryNVS);
    hobs.AddModule(kHostFoundationModuleName, kArenaBytes / 2 - kImageBytes, kImageBytes, 0);
  }));
  inputs.emplace_back("configuration-hobs", HobInput(0x80, [](HobBuilder& hobs) {
    const UINT8 debug[8] = {0, 0, 0, 0, 1, 0, 0, 0};
    hobs.AddGuid(DebugOutputConfigHobGuid, debug, sizeof(debug));
    const UINT64 tsc = 2'000'000'000;
    hobs.AddGuid(TscFrequencyHobGuid, &tsc, sizeof(tsc));
    const EFI_MEMORY_TYPE_INFORMATION bins[] = {
        {EfiRuntimeServicesCode, 16}, {EfiRuntimeServicesData, 32}, {EfiACPIMemoryNVS, 8}, {EfiMaxMemoryType, 0}};
    hobs.AddGuid(TypeBinSizesGuid, bins, sizeof(bins));
    const EFI_VECTOR_HANDOFF_INFO vectors[] = {{0x0E, 1, {}}, {0x0D, 2, {}}, {0, EFI_VECTOR_HANDOFF_LAST_ENTRY, {}}};
    hobs.AddGuid(EFI_VECTOR_HANDOFF_INFO_PPI_GUID, vectors, sizeof(vectors));
  }));
  inputs.emplace_back("volume-and-capsule", HobInput(0x80, [](HobBuilder& hobs) {
    hobs.AddMemoryAllocation(kHostVolumeAllocationName, 0x300000, 0x20000, EfiBootServicesData);
    hobs.AddFv(0x300000, 0x20000);
    hobs.AddFv3(0x300000, 0x20000, 0);
    hobs.AddRaw(EFI_HOB_TYPE_UEFI_CAPSULE, 16);
    hobs.AddRaw(EFI_HOB_TYPE_UNUSED, 8);
  }));
  return inputs;
}

}  // namespace fuzzinputs
