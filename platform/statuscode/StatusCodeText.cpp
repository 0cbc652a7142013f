#include "platform/statuscode/StatusCodeText.h"

#include "support/Print.h"

namespace {

struct CodeName {
  EFI_STATUS_CODE_VALUE Value;
  const char* Name;
};
constexpr CodeName kNames[] = {
    {0x03041000, "DXE foundation entry point / architectural protocol missing"},
    {0x03041001, "hand-off to boot device selection"},
    {0x03040002, "driver start begins"},
    {0x03040003, "driver start ends"},
    {0x03101019, "ExitBootServices"},
    {0x03111000, "runtime service not ready"},
    {0x03051006, "OS loader starts"},
    {EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_CU_HP_EC_TIMER_EXPIRED, "watchdog timer expired"},
};

const char* NameOf(EFI_STATUS_CODE_VALUE value) {
  for (const CodeName& entry : kNames) {
    if (entry.Value == value) return entry.Name;
  }
  return nullptr;
}

const char* TypeOf(EFI_STATUS_CODE_TYPE type) {
  switch (type & EFI_STATUS_CODE_TYPE_MASK) {
    case EFI_PROGRESS_CODE: return "progress";
    case EFI_ERROR_CODE:
      switch (type & EFI_STATUS_CODE_SEVERITY_MASK) {
        case EFI_ERROR_MINOR: return "error (minor)";
        case EFI_ERROR_MAJOR: return "error (major)";
        case EFI_ERROR_UNRECOVERED: return "error (unrecovered)";
        case EFI_ERROR_UNCONTAINED: return "error (uncontained)";
        default: return "error";
      }
    case EFI_DEBUG_CODE: return "debug";
    default: return "code";
  }
}

}  // namespace

void FormatStatusCode(CHAR8* line, UINTN size, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                      UINT32 instance) {
  const char* name = NameOf(value);
  PrintToBuffer(line, size, 0, "status code: %a 0x%08x%a%a%a instance %u", TypeOf(type), value,
                name != nullptr ? " (" : "", name != nullptr ? name : "", name != nullptr ? ")" : "", instance);
}
