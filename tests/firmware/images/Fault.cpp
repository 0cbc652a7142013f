// The fault fixtures: images whose entry point raises one processor
// exception, built once per kind (FAULT_KIND): 1 an invalid opcode (ud2),
// 2 a divide error, 3 a page fault (a store to an unmapped address). The
// exception comes right after the entry is noted in the mailbox; a handler
// that resumes the image lets it note that and return EFI_SUCCESS.
#include "tests/firmware/images/Fault.h"
#include "uefi/SystemTable.h"

namespace {

EFI_GUID MailboxGuid = kFaultMailboxGuid;
// Read through volatile objects, so the compiler can neither fold the
// division nor see the store's target.
#if FAULT_KIND == 2
volatile UINT32 Divisor = 0;
volatile UINT32 Quotient = 0;
#elif FAULT_KIND == 3
volatile UINT32* volatile Unmapped = reinterpret_cast<volatile UINT32*>(kFaultUnmappedAddress);
#endif

__attribute__((noinline)) void RaiseTheException() {
#if FAULT_KIND == 1
  __asm__ volatile("ud2");
#elif FAULT_KIND == 2
  Quotient = 1000u / Divisor;
#elif FAULT_KIND == 3
  *Unmapped = kFaultStoredValue;
#else
#error "FAULT_KIND selects the exception"
#endif
}

}  // namespace

extern "C" EFI_STATUS EFIAPI FaultEntry(EFI_HANDLE, EFI_SYSTEM_TABLE* system) {
  VOID* found = nullptr;
  FaultMailbox* mailbox = nullptr;
  if (!EFI_ERROR(system->BootServices->LocateProtocol(&MailboxGuid, nullptr, &found))) {
    mailbox = static_cast<FaultMailbox*>(found);
  }
  if (mailbox != nullptr) ++mailbox->Entered;
  RaiseTheException();
  if (mailbox != nullptr) ++mailbox->Resumed;
  return EFI_SUCCESS;
}
