// EFI_HII_CONFIG_ROUTING_PROTOCOL: routes <MultiConfigRequest> and
// <MultiConfigResp> strings to the EFI_HII_CONFIG_ACCESS_PROTOCOL of the
// handle whose device path the PATH element names.
#include "platform/common/WideText.h"
#include "platform/hii/ConfigString.h"
#include "platform/hii/HiiServices.h"
#include "support/DevicePathLib.h"
#include "support/Library.h"
#include "support/MemoryLib.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"
#include "uefi/protocol/HiiConfigAccess.h"

namespace {

// The end of one <ConfigRequest>/<ConfigResp> inside a multi string: the
// '&' before the next "GUID=", or the NUL.
const CHAR16* SectionEnd(const CHAR16* section) {
  // The scan starts one character in because a section itself begins with "GUID=", and it needs a
  // non-empty section. In "GUID=a&OFFSET=0&WIDTH=1&GUID=b" the '&' before OFFSET and WIDTH are
  // passed over and the one before the second GUID is returned.
  for (const CHAR16* p = section + 1; *p != 0; ++p) {
    if (*p == u'&' && WideStartsWith(p + 1, u"GUID=")) return p;
  }
  return section + WideLength(section);
}

// Finds the configuration-access instance of the handle whose device path
// is exactly the header's PATH.
EFI_STATUS AccessOf(const CHAR16* section, EFI_HII_CONFIG_ACCESS_PROTOCOL** access, const CHAR16** stop) {
  EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
  EFI_STATUS status = ParseConfigHeader(section, nullptr, nullptr, &path, stop);
  if (EFI_ERROR(status)) return status;
  EFI_GUID accessGuid = EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID;
  EFI_DEVICE_PATH_PROTOCOL* remaining = path;
  EFI_HANDLE handle = nullptr;
  // LocateDevicePath accepts the closest match and moves remaining past the part that matched. A
  // handle for a mere parent of the path therefore succeeds too, with nodes left over, and only a
  // remainder at the end node means the whole path matched.
  status = LibBootServices->LocateDevicePath(&accessGuid, &remaining, &handle);
  // This must be worked out before path is freed, since remaining points into the same allocation.
  bool exact = !EFI_ERROR(status) && IsDevicePathEnd(remaining);
  FreeLibPool(path);
  if (!exact) {
    *stop = section;
    return EFI_NOT_FOUND;
  }
  return LibBootServices->HandleProtocol(handle, &accessGuid, reinterpret_cast<VOID**>(access));
}

// Runs `call`(access, section copy, &progress) for each section; maps the
// driver's progress back into the caller's string.
template <typename Call>
EFI_STATUS ForEachSection(const CHAR16* multi, const CHAR16** progress, Call&& call) {
  // Each later section begins with "GUID=" because SectionEnd stops only there; for the first one
  // the callers check it. An empty string would run no call and succeed.
  const CHAR16* section = multi;
  while (*section != 0) {
    const CHAR16* end = SectionEnd(section);
    UINTN length = static_cast<UINTN>(end - section);
    EFI_HII_CONFIG_ACCESS_PROTOCOL* access = nullptr;
    const CHAR16* stop = section;
    EFI_STATUS status = AccessOf(section, &access, &stop);
    if (EFI_ERROR(status)) {
      *progress = stop;
      return status;
    }
    // The driver gets its own section as a NUL-terminated string, without the '&' and the sections
    // that follow it.
    CHAR16* copy = WideDuplicate(section, length);
    if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
    EFI_STRING driverProgress = copy;
    status = call(access, copy, &driverProgress);
    if (EFI_ERROR(status)) {
      // The driver's progress points into the copy, so it is turned into an offset before the copy
      // is freed. With the section at character 40 of the caller's string and the driver stopping
      // at copy + 12, the caller sees character 52. A pointer outside the copy, null included,
      // counts as offset 0, the start of the section.
      UINTN offset = driverProgress >= copy && driverProgress <= copy + length
                         ? static_cast<UINTN>(driverProgress - copy)
                         : 0;
      *progress = section + offset;
      FreeLibPool(copy);
      return status;
    }
    FreeLibPool(copy);
    // Skips the separator so that the next round starts on "GUID="; at the NUL, section stays
    // there and the loop ends.
    section = *end == u'&' ? end + 1 : end;
  }
  *progress = section;
  return EFI_SUCCESS;
}

// Asks the driver behind each section for its answer and joins the answers with '&' in request
// order. The first failing section ends the work: results stays null, even if earlier sections
// were answered, and progress tells where it stopped.
EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const EFI_STRING request,
                                EFI_STRING* progress, EFI_STRING* results) {
  if (request == nullptr || progress == nullptr || results == nullptr) return EFI_INVALID_PARAMETER;
  *progress = request;
  *results = nullptr;
  if (!WideStartsWith(request, u"GUID=")) return EFI_INVALID_PARAMETER;
  WideBuilder out;
  // Starting at request keeps progress inside the caller's string even when ForEachSection returns
  // without setting it, as it does when the copy cannot be allocated.
  const CHAR16* stop = request;
  EFI_STATUS status = ForEachSection(request, &stop, [&](EFI_HII_CONFIG_ACCESS_PROTOCOL* access, CHAR16* section,
                                                         EFI_STRING* driverProgress) {
    EFI_STRING answer = nullptr;
    EFI_STATUS s = access->ExtractConfig(access, section, driverProgress, &answer);
    if (EFI_ERROR(s)) return s;
    // A driver may succeed without an answer, and its section then adds neither text nor a
    // separator. The answer is pool memory handed over by the driver, so it is freed once its text
    // is appended.
    if (answer != nullptr) {
      if (out.Length() > 0) out.AppendChar(u'&');
      out.Append(answer);
      LibBootServices->FreePool(answer);
    }
    return EFI_SUCCESS;
  });
  *progress = const_cast<EFI_STRING>(stop);
  if (EFI_ERROR(status)) return status;
  *results = out.Take();
  return *results == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// Collects the current settings of every handle that carries the configuration-access protocol. A
// handle that fails or gives no answer is skipped, so one driver cannot stop the export of the
// others.
EFI_STATUS EFIAPI ExportConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, EFI_STRING* results) {
  if (results == nullptr) return EFI_INVALID_PARAMETER;
  *results = nullptr;
  EFI_GUID accessGuid = EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status = LibBootServices->LocateHandleBuffer(ByProtocol, &accessGuid, nullptr, &count, &handles);
  if (EFI_ERROR(status)) return status == EFI_NOT_FOUND ? EFI_NOT_FOUND : status;
  WideBuilder out;
  for (UINTN i = 0; i < count; ++i) {
    EFI_HII_CONFIG_ACCESS_PROTOCOL* access = nullptr;
    if (EFI_ERROR(LibBootServices->HandleProtocol(handles[i], &accessGuid, reinterpret_cast<VOID**>(&access)))) {
      continue;
    }
    EFI_STRING progress = nullptr;
    EFI_STRING answer = nullptr;
    // A null request asks the driver for its whole configuration. The progress it reports has no
    // caller's string to refer to and is dropped.
    if (EFI_ERROR(access->ExtractConfig(access, nullptr, &progress, &answer)) || answer == nullptr) continue;
    if (out.Length() > 0) out.AppendChar(u'&');
    out.Append(answer);
    LibBootServices->FreePool(answer);
  }
  LibBootServices->FreePool(handles);
  *results = out.Take();
  return *results == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// Hands each section to its driver in turn. Sections routed before a failing one have already been
// delivered and are not undone; progress then points into the section that failed.
EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const EFI_STRING configuration,
                              EFI_STRING* progress) {
  if (configuration == nullptr || progress == nullptr) return EFI_INVALID_PARAMETER;
  *progress = configuration;
  if (!WideStartsWith(configuration, u"GUID=")) return EFI_INVALID_PARAMETER;
  const CHAR16* stop = configuration;
  EFI_STATUS status = ForEachSection(configuration, &stop, [](EFI_HII_CONFIG_ACCESS_PROTOCOL* access,
                                                               CHAR16* section, EFI_STRING* driverProgress) {
    return access->RouteConfig(access, section, driverProgress);
  });
  *progress = const_cast<EFI_STRING>(stop);
  return status;
}

EFI_STATUS EFIAPI BlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const EFI_STRING configRequest,
                                const UINT8* block, const UINTN blockSize, EFI_STRING* config,
                                EFI_STRING* progress) {
  // The conversion needs a place for its progress, while the caller may pass null here, so a local
  // takes it. It starts at the request because the conversion can return before setting it.
  const CHAR16* stop = configRequest;
  EFI_STATUS status = BlockToConfigString(configRequest, block, blockSize, config, &stop);
  if (progress != nullptr) *progress = const_cast<EFI_STRING>(stop);
  return status;
}

EFI_STATUS EFIAPI ConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const EFI_STRING configResp, UINT8* block,
                                UINTN* blockSize, EFI_STRING* progress) {
  // As in BlockToConfig, progress is optional for the caller but not for the conversion. It is
  // passed on for failures too, to show the element at fault.
  const CHAR16* stop = configResp;
  EFI_STATUS status = ConfigToBlockString(configResp, block, blockSize, &stop);
  if (progress != nullptr) *progress = const_cast<EFI_STRING>(stop);
  return status;
}

// Alternative configurations ("&ALTCFG=" sections) are not produced by any
// driver of this platform; none is ever found.
EFI_STATUS EFIAPI GetAltConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const EFI_STRING configResp, const EFI_GUID*,
                               const EFI_STRING, const EFI_DEVICE_PATH_PROTOCOL*, const UINT16*,
                               EFI_STRING* altCfgResp) {
  if (configResp == nullptr || altCfgResp == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_NOT_FOUND;
}

}  // namespace

// The initializer is positional, so the functions must stay in the order of the protocol's
// members.
EFI_HII_CONFIG_ROUTING_PROTOCOL HiiConfigRoutingInstance = {ExtractConfig, ExportConfig,  RouteConfig,
                                                            BlockToConfig, ConfigToBlock, GetAltConfig};
