// Test doubles around the boot-service slots of a booted foundation: spies
// that forward to the real service and record what passed, and fakes for
// services whose behaviour a test must script exactly. Each restores the
// slots it replaced when it goes out of scope.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include "foundation/start/Globals.h"
#include "support/Library.h"

// Records every AllocatePool/FreePool passing through the boot-services
// table, forwarding to the foundation's pool. `Fail` can refuse chosen
// allocations; `Provide` can hand out a buffer the test owns instead.
class PoolSpy {
 public:
  struct Allocation {
    EFI_MEMORY_TYPE Type;
    UINTN Size;
    VOID* Buffer;
  };
  std::vector<Allocation> Allocations;
  std::vector<VOID*> Frees;
  std::function<bool(EFI_MEMORY_TYPE, UINTN)> Fail;
  std::function<VOID*(EFI_MEMORY_TYPE, UINTN)> Provide;

  PoolSpy() : SavedAllocate(BootServicesTable.AllocatePool), SavedFree(BootServicesTable.FreePool) {
    Active = this;
    BootServicesTable.AllocatePool = &SpyAllocate;
    BootServicesTable.FreePool = &SpyFree;
  }
  ~PoolSpy() {
    BootServicesTable.AllocatePool = SavedAllocate;
    BootServicesTable.FreePool = SavedFree;
    Active = nullptr;
  }
  PoolSpy(const PoolSpy&) = delete;
  PoolSpy& operator=(const PoolSpy&) = delete;

  // Allocations not freed since the spy was made (or since Clear).
  size_t Live() const { return Outstanding.size(); }
  bool WasFreed(const VOID* buffer) const { return std::find(Frees.begin(), Frees.end(), buffer) != Frees.end(); }
  void Clear() {
    Allocations.clear();
    Frees.clear();
    Outstanding.clear();
  }

 private:
  static inline PoolSpy* Active = nullptr;

  EFI_ALLOCATE_POOL SavedAllocate;
  EFI_FREE_POOL SavedFree;
  std::set<VOID*> Outstanding;  // allocated since Clear and not freed yet

  static EFI_STATUS EFIAPI SpyAllocate(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
    PoolSpy& spy = *Active;
    if (spy.Fail && spy.Fail(type, size)) return EFI_OUT_OF_RESOURCES;
    EFI_STATUS status = EFI_SUCCESS;
    if (spy.Provide) {
      *buffer = spy.Provide(type, size);
    } else {
      status = spy.SavedAllocate(type, size, buffer);
    }
    if (!EFI_ERROR(status)) {
      spy.Allocations.push_back({type, size, *buffer});
      spy.Outstanding.insert(*buffer);
    }
    return status;
  }
  static EFI_STATUS EFIAPI SpyFree(VOID* buffer) {
    PoolSpy& spy = *Active;
    spy.Frees.push_back(buffer);
    spy.Outstanding.erase(buffer);
    if (spy.Provide) return EFI_SUCCESS;  // the test owns provided buffers
    return spy.SavedFree(buffer);
  }
};
