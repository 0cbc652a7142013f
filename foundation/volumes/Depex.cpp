// LoadDepex and EvaluateDepex: a driver's dependency expression, read once
// and interpreted on every pass, with found protocols remembered in the
// expression itself.
#include "foundation/handles/Handles.h"
#include "foundation/start/ArchProtocolTable.h"
#include "foundation/memory/Memory.h"
#include "foundation/volumes/Dispatcher.h"
#include "pi/Depex.h"
#include "pi/FirmwareSection.h"
#include "support/Debug.h"
#include "support/MemoryOps.h"

namespace {

// Written over a PUSH whose protocol was found: later passes push TRUE
// without a lookup.
constexpr UINT8 kFoundMarker = 0xFF;
constexpr UINTN kDepexStackGrowth = 4096;

// A byte stack of BOOLEANs, allocated at the first push and only grown.
struct DepexStackState {
  UINT8* Base;
  UINT8* End;
  UINT8* Top;
};
DepexStackState DepexStack = {nullptr, nullptr, nullptr};

bool Push(BOOLEAN value) {
  if (DepexStack.Top == DepexStack.End) {
    UINTN used = static_cast<UINTN>(DepexStack.Top - DepexStack.Base);
    UINTN capacity = static_cast<UINTN>(DepexStack.End - DepexStack.Base) + kDepexStackGrowth;
    auto* grown = static_cast<UINT8*>(AllocateBootServicesPool(capacity));
    if (grown == nullptr) return false;
    if (used != 0) CopyMemory(grown, DepexStack.Base, used);
    if (DepexStack.Base != nullptr) (void)FreePool(DepexStack.Base);
    DepexStack = {grown, grown + capacity, grown + used};
  }
  *DepexStack.Top++ = value;
  return true;
}

bool Pop(BOOLEAN* value) {
  if (DepexStack.Top == DepexStack.Base) return false;
  *value = *--DepexStack.Top;
  return true;
}

bool ProtocolInstalled(const UINT8* guidBytes) {
  EFI_GUID guid;
  CopyMemory(&guid, guidBytes, sizeof(guid));
  VOID* interface = nullptr;
  return !EFI_ERROR(LocateProtocol(&guid, nullptr, &interface));
}

}  // namespace

void LoadDepex(DriverRecord& driver) {
  VOID* buffer = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  EFI_STATUS status = driver.Volume->ReadSection(driver.Volume, &driver.FileGuid, EFI_SECTION_DXE_DEPEX, 0, &buffer,
                                                 &size, &authentication);
  if (EFI_ERROR(status) && buffer != nullptr) {
    (void)FreePool(buffer);
    buffer = nullptr;
  }
  if (status == EFI_OUT_OF_RESOURCES) {
    DebugPrint(DEBUG_ERROR, "dispatcher: no memory to read the dependency expression of %g; tried again later\n",
               &driver.FileGuid);
  }
  TplGuard guard(DriverListLock);
  // Inside an encapsulation nobody can extract yet, or no memory to read it
  // now: read again on a later pass. Taking it for absent would start the
  // driver before what it depends on.
  if (status == EFI_PROTOCOL_ERROR || status == EFI_OUT_OF_RESOURCES) {
    driver.DepexRetry = 1;
    return;
  }
  driver.DepexRetry = 0;
  if (EFI_ERROR(status)) {
    driver.Depex = nullptr;
    driver.DepexSize = 0;
    driver.Dependent = 1;
    return;
  }
  driver.Depex = static_cast<UINT8*>(buffer);
  driver.DepexSize = size;
  UINT8 first = size != 0 ? driver.Depex[0] : EFI_DEP_END;
  if (first == EFI_DEP_SOR) {
    driver.Unrequested = 1;
  } else {
    driver.Dependent = 1;
  }
  // An anchor cut short by the end of the section is no anchor; the
  // expression then fails when it is evaluated.
  if ((first == EFI_DEP_BEFORE || first == EFI_DEP_AFTER) && size >= 1 + sizeof(EFI_GUID)) {
    driver.RunsBefore = first == EFI_DEP_BEFORE ? 1 : 0;
    driver.RunsAfter = first == EFI_DEP_AFTER ? 1 : 0;
    CopyMemory(&driver.AnchorGuid, driver.Depex + 1, sizeof(EFI_GUID));
  }
}

bool EvaluateDepex(DriverRecord& driver) {
  // Queued only through their anchor.
  if (driver.RunsBefore != 0 || driver.RunsAfter != 0) return false;
  if (driver.Depex == nullptr) return AllArchProtocolsPresent();

  DepexStack.Top = DepexStack.Base;
  UINT8* const expression = driver.Depex;
  const UINT64 size = driver.DepexSize;
  for (UINT64 position = 0; position < size;) {
    const UINT8 opcode = expression[position];
    BOOLEAN a = FALSE, b = FALSE;
    switch (opcode) {
      case EFI_DEP_BEFORE:
      case EFI_DEP_AFTER:
        // Reached only when the anchor GUID was cut short (a whole one
        // returned above): malformed.
        return false;
      case EFI_DEP_SOR:
        if (position != 0) return false;
        ++position;
        break;
      case EFI_DEP_PUSH:
      case kFoundMarker: {
        // The operand is outside input too: a GUID cut short by the end of
        // the section is malformed, not read past the buffer.
        if (size - position - 1 < sizeof(EFI_GUID)) return false;
        bool found = opcode == kFoundMarker;
        if (!found && ProtocolInstalled(expression + position + 1)) {
          expression[position] = kFoundMarker;
          found = true;
        }
        if (!Push(found ? TRUE : FALSE)) return false;
        position += 1 + sizeof(EFI_GUID);
        break;
      }
      case EFI_DEP_AND:
      case EFI_DEP_OR:
        if (!Pop(&a) || !Pop(&b)) return false;
        if (!Push(opcode == EFI_DEP_AND ? (a && b) : (a || b))) return false;
        ++position;
        break;
      case EFI_DEP_NOT:
        if (!Pop(&a) || !Push(!a)) return false;
        ++position;
        break;
      case EFI_DEP_TRUE:
      case EFI_DEP_FALSE:
        if (!Push(opcode == EFI_DEP_TRUE)) return false;
        ++position;
        break;
      case EFI_DEP_END:
        // Anything left below the result is ignored.
        return Pop(&a) && a != FALSE;
      default:
        return false;
    }
  }
  return false;  // ran off the end without END
}

void ResetDepexStack() {
  DepexStack = {nullptr, nullptr, nullptr};
}

UINTN DepexStackCapacity() {
  return static_cast<UINTN>(DepexStack.End - DepexStack.Base);
}
