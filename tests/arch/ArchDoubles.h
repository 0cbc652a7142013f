// Minimal stand-ins for the architectural protocols the foundation hooks up
// (CPU, timer, BDS, runtime), a status-code recorder, and a CRC32 a test can
// put in the CalculateCrc32 slot. Each double records what the foundation
// asked of it.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "foundation/handles/Handles.h"
#include "foundation/start/Globals.h"
#include "pi/BdsArch.h"
#include "pi/CpuArch.h"
#include "pi/RuntimeArch.h"
#include "pi/StatusCode.h"
#include "pi/TimerArch.h"
#include "support/StatusCode.h"
#include "uefi/Guids.h"

// Reflected CRC32 of the UEFI specification (polynomial 0xEDB88320).
inline UINT32 ReferenceCrc32(const VOID* data, UINTN size) {
  UINT32 crc = 0xFFFFFFFF;
  auto* bytes = static_cast<const UINT8*>(data);
  for (UINTN i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

inline EFI_STATUS EFIAPI TestCalculateCrc32(VOID* data, UINTN size, UINT32* crc) {
  if (data == nullptr || size == 0 || crc == nullptr) return EFI_INVALID_PARAMETER;
  *crc = ReferenceCrc32(data, size);
  return EFI_SUCCESS;
}

// The CRC a header must carry: computed with its own CRC field as 0.
inline UINT32 ExpectedHeaderCrc(const EFI_TABLE_HEADER* header) {
  std::vector<UINT8> copy(reinterpret_cast<const UINT8*>(header),
                          reinterpret_cast<const UINT8*>(header) + header->HeaderSize);
  reinterpret_cast<EFI_TABLE_HEADER*>(copy.data())->CRC32 = 0;
  return ReferenceCrc32(copy.data(), copy.size());
}

// Installs `interface` under `guid` on a new handle, as a driver would.
inline EFI_HANDLE InstallArch(const EFI_GUID& guid, VOID* interface) {
  EFI_HANDLE handle = nullptr;
  EFI_GUID copy = guid;
  EXPECT_EQ(InstallProtocolInterface(&handle, &copy, EFI_NATIVE_INTERFACE, interface), EFI_SUCCESS);
  return handle;
}

struct TimerDouble {
  EFI_TIMER_ARCH_PROTOCOL Protocol{&RegisterHandler, &SetTimerPeriod, &GetTimerPeriod, &GenerateSoftInterrupt};
  std::vector<EFI_TIMER_NOTIFY> Handlers;  // every RegisterHandler call
  std::vector<UINT64> Periods;             // every SetTimerPeriod call
  UINT64 Period = 100000;

  static TimerDouble& Of(EFI_TIMER_ARCH_PROTOCOL* p) { return *reinterpret_cast<TimerDouble*>(p); }
  static EFI_STATUS EFIAPI RegisterHandler(EFI_TIMER_ARCH_PROTOCOL* self, EFI_TIMER_NOTIFY notify) {
    Of(self).Handlers.push_back(notify);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetTimerPeriod(EFI_TIMER_ARCH_PROTOCOL* self, UINT64 period) {
    Of(self).Periods.push_back(period);
    Of(self).Period = period;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetTimerPeriod(EFI_TIMER_ARCH_PROTOCOL* self, UINT64* period) {
    *period = Of(self).Period;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GenerateSoftInterrupt(EFI_TIMER_ARCH_PROTOCOL*) { return EFI_SUCCESS; }
};
static_assert(offsetof(TimerDouble, Protocol) == 0);

struct CpuDouble {
  EFI_CPU_ARCH_PROTOCOL Protocol{};
  int Enables = 0;
  int Disables = 0;
  std::vector<char> Switches;  // 'E' and 'D' in call order
  struct Attributes {
    EFI_PHYSICAL_ADDRESS Base;
    UINT64 Length;
    UINT64 Attributes;
  };
  std::vector<Attributes> SetAttributes;

  CpuDouble() {
    Protocol.EnableInterrupt = [](EFI_CPU_ARCH_PROTOCOL* self) EFIAPI -> EFI_STATUS {
      ++Of(self).Enables;
      Of(self).Switches.push_back('E');
      return EFI_SUCCESS;
    };
    Protocol.DisableInterrupt = [](EFI_CPU_ARCH_PROTOCOL* self) EFIAPI -> EFI_STATUS {
      ++Of(self).Disables;
      Of(self).Switches.push_back('D');
      return EFI_SUCCESS;
    };
    Protocol.SetMemoryAttributes = [](EFI_CPU_ARCH_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                      UINT64 attributes) EFIAPI -> EFI_STATUS {
      Of(self).SetAttributes.push_back({base, length, attributes});
      return EFI_SUCCESS;
    };
  }
  static CpuDouble& Of(EFI_CPU_ARCH_PROTOCOL* p) { return *reinterpret_cast<CpuDouble*>(p); }
};
static_assert(offsetof(CpuDouble, Protocol) == 0);

struct BdsDouble {
  EFI_BDS_ARCH_PROTOCOL Protocol{&Entry};
  std::vector<EFI_BDS_ARCH_PROTOCOL*> Calls;  // the argument of every Entry call
  static VOID EFIAPI Entry(EFI_BDS_ARCH_PROTOCOL* self) { reinterpret_cast<BdsDouble*>(self)->Calls.push_back(self); }
};
static_assert(offsetof(BdsDouble, Protocol) == 0);

// A runtime protocol as the runtime driver would install it: empty lists.
struct RuntimeDouble {
  EFI_RUNTIME_ARCH_PROTOCOL Protocol{};
  RuntimeDouble() {
    InitializeList(&Protocol.ImageHead);
    InitializeList(&Protocol.EventHead);
    Protocol.MemoryDescriptorSize = 48;
    Protocol.MemoryDescriptorVersion = 1;
  }
  RuntimeDouble(const RuntimeDouble&) = delete;
};

// Records every status code; installed as the status-code protocol.
struct StatusRecorder {
  struct Code {
    EFI_STATUS_CODE_TYPE Type;
    EFI_STATUS_CODE_VALUE Value;
  };
  EFI_STATUS_CODE_PROTOCOL Protocol{&Report};
  std::vector<Code> Codes;
  inline static StatusRecorder* Active = nullptr;
  ~StatusRecorder() {
    if (Active == this) Active = nullptr;
  }

  static EFI_STATUS EFIAPI Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32, const EFI_GUID*,
                                  EFI_STATUS_CODE_DATA*);
  void Install() {
    Active = this;
    InstallArch(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &Protocol);
    ResetStatusCodeCache();
  }
  bool Saw(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) const {
    for (const Code& c : Codes) {
      if (c.Type == type && c.Value == value) return true;
    }
    return false;
  }
};
static_assert(offsetof(StatusRecorder, Protocol) == 0);
inline EFI_STATUS EFIAPI StatusRecorder::Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32,
                                                const EFI_GUID*, EFI_STATUS_CODE_DATA*) {
  // ReportStatusCode has no This argument: the live recorder is Active.
  if (Active != nullptr) Active->Codes.push_back({type, value});
  return EFI_SUCCESS;
}
