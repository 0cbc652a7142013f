// ChangeSpace: add, free, remove, set attributes and set capabilities over
// a range of one GCD map.
#include "foundation/memory/GcdInternal.h"

namespace {

GcdSpace SpaceOf(GcdOperation operation) {
  switch (operation) {
    case GcdOperation::AddIo:
    case GcdOperation::FreeIo:
    case GcdOperation::RemoveIo:
      return GcdSpace::Io;
    default:
      return GcdSpace::Memory;
  }
}

bool PageAligned(UINT64 base, UINT64 length) {
  return ((base | length) & EFI_PAGE_MASK) == 0;
}

// The part of an attribute request the processor must apply: the
// protection bits as a whole, and only the first requested cache type.
UINT64 ProcessorRelevant(UINT64 attributes) {
  constexpr UINT64 kCacheOrder[] = {EFI_MEMORY_UC, EFI_MEMORY_WC,  EFI_MEMORY_WT,
                                    EFI_MEMORY_WB, EFI_MEMORY_UCE, EFI_MEMORY_WP};
  UINT64 relevant = attributes & kCpuProtectionBits;
  for (UINT64 cache : kCacheOrder) {
    if ((attributes & cache) != 0) return relevant | cache;
  }
  return relevant;
}

struct Request {
  GcdOperation Operation;
  EFI_GCD_MEMORY_TYPE MemoryType;
  EFI_GCD_IO_TYPE IoType;
  UINT64 Base;
  UINT64 Length;
  UINT64 Capabilities;
  UINT64 Attributes;
};

EFI_STATUS CheckEntry(const Request& request, const GcdRange& range) {
  const bool owned = range.ImageHandle != nullptr;
  switch (request.Operation) {
    case GcdOperation::AddMemory:
      return range.GcdMemoryType == EfiGcdMemoryTypeNonExistent && !owned ? EFI_SUCCESS : EFI_ACCESS_DENIED;
    case GcdOperation::AddIo:
      return range.GcdIoType == EfiGcdIoTypeNonExistent && !owned ? EFI_SUCCESS : EFI_ACCESS_DENIED;
    case GcdOperation::FreeMemory:
    case GcdOperation::FreeIo:
      return owned ? EFI_SUCCESS : EFI_NOT_FOUND;
    case GcdOperation::RemoveMemory:
      if (range.GcdMemoryType == EfiGcdMemoryTypeNonExistent) return EFI_NOT_FOUND;
      return owned ? EFI_ACCESS_DENIED : EFI_SUCCESS;
    case GcdOperation::RemoveIo:
      if (range.GcdIoType == EfiGcdIoTypeNonExistent) return EFI_NOT_FOUND;
      return owned ? EFI_ACCESS_DENIED : EFI_SUCCESS;
    case GcdOperation::SetAttributes:
      if ((request.Attributes & EFI_MEMORY_RUNTIME) != 0 && !PageAligned(request.Base, request.Length)) {
        return EFI_INVALID_PARAMETER;
      }
      return (request.Attributes & ~range.Capabilities) == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
    case GcdOperation::SetCapabilities:
      if (!PageAligned(request.Base, request.Length)) return EFI_INVALID_PARAMETER;
      return (range.Attributes & ~request.Capabilities) == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
  return EFI_INVALID_PARAMETER;
}

void UpdateEntry(const Request& request, UINT64 processorBits, GcdRange& range) {
  switch (request.Operation) {
    case GcdOperation::AddMemory:
      range.GcdMemoryType = request.MemoryType;
      range.Capabilities = request.Capabilities | EFI_MEMORY_RUNTIME;
      if (request.MemoryType == EfiGcdMemoryTypeMemoryMappedIo) range.Capabilities |= kGcdPortSpace;
      break;
    case GcdOperation::AddIo:
      range.GcdIoType = request.IoType;
      break;
    case GcdOperation::FreeMemory:
    case GcdOperation::FreeIo:
      range.ImageHandle = nullptr;
      range.DeviceHandle = nullptr;
      break;
    case GcdOperation::RemoveMemory:
      // The attributes go too: space added here later must not start with
      // a cache type or runtime mark it never had, and the removed range
      // merges with the non-existent space around it.
      range.GcdMemoryType = EfiGcdMemoryTypeNonExistent;
      range.Capabilities = 0;
      range.Attributes = 0;
      break;
    case GcdOperation::RemoveIo:
      range.GcdIoType = EfiGcdIoTypeNonExistent;
      break;
    case GcdOperation::SetAttributes:
      // A request the processor need not see (only RUNTIME, NV, ...) keeps
      // the cache and protection bits each entry had; each entry keeps its
      // own, never those of another entry of the same request.
      range.Attributes =
          processorBits != 0 ? request.Attributes : request.Attributes | (range.Attributes & kCacheAndProtectionBits);
      break;
    case GcdOperation::SetCapabilities:
      range.Capabilities = request.Capabilities;
      break;
  }
}

template <typename Visit>
EFI_STATUS ForEachInRange(GcdRange* first, GcdRange* last, Visit&& visit) {
  for (ListEntry* link = &first->Link;; link = link->Forward) {
    GcdRange* range = GcdRangeOf(link);
    EFI_STATUS status = visit(*range);
    if (EFI_ERROR(status)) return status;
    if (range == last) return EFI_SUCCESS;
  }
}

EFI_STATUS ChangeLocked(const Request& request, ListEntry& map, GcdSpares& spares) {
  const UINT64 end = request.Base + request.Length - 1;
  // A range that wraps around the top of the address space lies outside it.
  if (end < request.Base) return EFI_UNSUPPORTED;
  GcdRange* first = FindGcdRange(map, request.Base);
  GcdRange* last = FindGcdRange(map, end);
  if (first == nullptr || last == nullptr) return EFI_UNSUPPORTED;

  EFI_STATUS status = ForEachInRange(first, last, [&](GcdRange& range) { return CheckEntry(request, range); });
  if (EFI_ERROR(status)) return status;
  if (!spares.Complete()) return EFI_OUT_OF_RESOURCES;

  UINT64 processorBits = 0;
  if (request.Operation == GcdOperation::SetAttributes) {
    processorBits = ProcessorRelevant(request.Attributes);
    if (processorBits != 0) {
      status = PushCpuAttributes(request.Base, request.Length, processorBits);
      if (EFI_ERROR(status)) return status;
    }
  }

  SplitAtRange(first, last, request.Base, end, spares);
  (void)ForEachInRange(first, last, [&](GcdRange& range) {
    UpdateEntry(request, processorBits, range);
    return EFI_SUCCESS;
  });
  MergeRange(map, first, last);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ChangeSpace(GcdOperation operation, EFI_GCD_MEMORY_TYPE memoryType, EFI_GCD_IO_TYPE ioType, UINT64 base,
                       UINT64 length, UINT64 capabilities, UINT64 attributes) {
  if (length == 0) return EFI_INVALID_PARAMETER;
  const Request request{operation, memoryType, ioType, base, length, capabilities, attributes};
  const GcdSpace space = SpaceOf(operation);
  GcdSpares spares = TakeSpares();
  EFI_STATUS status;
  {
    TplGuard guard(GcdLockOf(space));
    status = ChangeLocked(request, GcdMapOf(space), spares);
  }
  ReleaseSpares(spares);
  return status;
}
