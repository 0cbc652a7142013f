// The generic, variable-backed ExtractConfig and RouteConfig members of the
// configuration access: every varstore of the formset is an EFI variable of
// the varstore's GUID and name.
#include "drivers/media-sanitize/ConfigString.h"
#include "drivers/media-sanitize/Driver.h"
#include "drivers/media-sanitize/Text.h"
#include "support/DevicePathLib.h"
#include "support/MemoryLib.h"
#include "support/MemoryOps.h"
#include "support/Print.h"
#include "uefi/Guids.h"
#include "uefi/Variable.h"

namespace sanitize {
namespace {

// Translates between configuration strings and EFI variables in both directions. Extraction
// without a request finds the node of the access, walks its exported form packages and joins one
// result per readable varstore; with a request it checks the header and converts the SanitizeSetup
// variable through BlockToConfig. Routing overlays the string on the variable's current contents
// with ConfigToBlock and stores the whole block again. Both directions read through ReadVariable,
// whose buffer the caller frees, and both depend on the protocols held in Driver.
constexpr UINTN kVarstoreFixedLength = 2 + sizeof(EFI_GUID) + 2 + 2;  // header, GUID, id, size
// Allows four enlargements of the block, hence at most five ConfigToBlock calls.
constexpr UINTN kMaxConfigBlockRetries = 4;

// Nodes are matched by the address of their access protocol; the list head is not touched before
// its ready flag is set.
ConfigAccessNode* FindNode(const EFI_HII_CONFIG_ACCESS_PROTOCOL* access) {
  if (!Driver.ConfigAccessListReady) return nullptr;
  for (ListEntry* link : ListRange{&Driver.ConfigAccessList}) {
    auto* node = LIST_RECORD(link, ConfigAccessNode, Link);
    if (node->ConfigAccess == access) return node;
  }
  return nullptr;
}

// A pool copy of the package list of `node` as the database exports it.
EFI_HII_PACKAGE_LIST_HEADER* ExportNodePackageList(const ConfigAccessNode* node) {
  EFI_HII_DATABASE_PROTOCOL* db = Driver.HiiDatabase;
  if (db == nullptr) return nullptr;
  UINTN length = 0;
  // A query with length 0 can only report the needed bytes, so any status other than
  // EFI_BUFFER_TOO_SMALL means there is nothing to list.
  if (db->ListPackageLists(db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &length, nullptr) != EFI_BUFFER_TOO_SMALL) {
    return nullptr;
  }
  auto* handles = static_cast<EFI_HII_HANDLE*>(AllocateBootData(length));
  if (handles == nullptr) return nullptr;
  EFI_HII_HANDLE match = nullptr;
  if (!EFI_ERROR(db->ListPackageLists(db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &length, handles))) {
    for (UINTN i = 0; i < length / sizeof(EFI_HII_HANDLE); ++i) {
      EFI_HANDLE owner = nullptr;
      // The stored handle must still be in the database and still belong to the node's driver; a
      // removed or reassigned handle is not exported.
      if (handles[i] == node->HiiHandle && !EFI_ERROR(db->GetPackageListHandle(db, handles[i], &owner)) &&
          owner == node->DriverHandle) {
        match = handles[i];
        break;
      }
    }
  }
  FreeLibPool(handles);
  if (match == nullptr) return nullptr;
  UINTN size = 0;
  if (db->ExportPackageLists(db, match, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return nullptr;
  auto* list = static_cast<EFI_HII_PACKAGE_LIST_HEADER*>(AllocateBootData(size));
  if (list == nullptr) return nullptr;
  // ExtractAll uses PackageLength as the bound of its walk, so a length larger than the exported
  // buffer is refused here.
  if (EFI_ERROR(db->ExportPackageLists(db, match, &size, list)) || size < sizeof(*list) ||
      list->PackageLength > size) {
    FreeLibPool(list);
    return nullptr;
  }
  return list;
}

// Appends `piece` to the joined results (pool; "&" between pieces).
bool JoinResult(CHAR16** joined, const CHAR16* piece) {
  // Joining a 3-character string and a 5-character piece takes 3 + 1 + 5 + 1 = 10 characters,
  // counting the "&" and the terminator. The first piece gets no "&".
  UINTN oldLength = *joined ? StrLen16(*joined) : 0;
  UINTN pieceLength = StrLen16(piece);
  UINTN total = oldLength + (oldLength ? 1 : 0) + pieceLength + 1;
  auto* grown = static_cast<CHAR16*>(AllocateBootData(total * sizeof(CHAR16)));
  if (grown == nullptr) return false;
  UINTN at = 0;
  if (*joined) {
    CopyMemory(grown, *joined, oldLength * sizeof(CHAR16));
    at = oldLength;
    grown[at++] = u'&';
  }
  CopyMemory(grown + at, piece, (pieceLength + 1) * sizeof(CHAR16));
  // The old string goes only after its characters are copied; when the allocation above fails, the
  // earlier results stay intact.
  FreeLibPool(*joined);
  *joined = grown;
  return true;
}

// The results of one varstore opcode, or NULL.
CHAR16* ExtractVarstore(const UINT8* op, UINTN length, const ConfigAccessNode* node) {
  // The opcode holds the GUID at byte 2, the size at byte 20 and an 8-bit name from byte 22. The
  // GUID is copied out because opcodes have no alignment.
  EFI_GUID guid;
  CopyMemory(&guid, op + 2, sizeof(guid));
  // Little endian: bytes 34 12 give 0x1234.
  UINT16 size = static_cast<UINT16>(op[20] | (op[21] << 8));
  UINTN nameLength = 0;
  while (kVarstoreFixedLength + nameLength < length && op[kVarstoreFixedLength + nameLength] != 0) ++nameLength;
  // The name must be non-empty and end inside the opcode. With a length of 27, five bytes remain:
  // at most four characters and the terminator.
  if (kVarstoreFixedLength + nameLength >= length || nameLength == 0) return nullptr;
  auto* name = static_cast<CHAR16*>(AllocateBootData((nameLength + 1) * sizeof(CHAR16)));
  if (name == nullptr) return nullptr;
  // The opcode's name has one byte per character, while variable names are CHAR16.
  for (UINTN i = 0; i < nameLength; ++i) name[i] = op[kVarstoreFixedLength + i];
  name[nameLength] = 0;

  CHAR16* result = nullptr;
  CHAR16* header = BuildRequestHeader(guid, name, GetDevicePath(node->DriverHandle));
  UINT8* data = nullptr;
  UINTN dataSize = 0;
  if (header != nullptr && !EFI_ERROR(ReadVariable(name, guid, &data, &dataSize, nullptr))) {
    // The suffix takes 16 characters of text, 16 digits and a terminator, 33 in all, so 40 leaves
    // room.
    UINTN characters = StrLen16(header) + 40;
    auto* request = static_cast<CHAR16*>(AllocateBootData(characters * sizeof(CHAR16)));
    if (request != nullptr) {
      // The width is the size declared in the opcode, not the size of the variable just read;
      // 0x120 becomes 0000000000000120.
      PrintToBufferWide(request, characters * sizeof(CHAR16), u"%s&OFFSET=0&WIDTH=%016LX", header,
                        static_cast<UINT64>(size));
      EFI_STRING progress = nullptr;
      if (EFI_ERROR(Driver.HiiConfigRouting->BlockToConfig(Driver.HiiConfigRouting, request, data, dataSize, &result,
                                                           &progress))) {
        result = nullptr;
      }
      FreeLibPool(request);
    }
  }
  FreeLibPool(data);
  FreeLibPool(header);
  FreeLibPool(name);
  return result;
}

// Collects the results of the varstores in the node's formset. A varstore that yields nothing is
// skipped; EFI_NOT_FOUND is returned when none yields a result. The joined string passes to the
// caller.
EFI_STATUS ExtractAll(const EFI_HII_CONFIG_ACCESS_PROTOCOL* access, EFI_STRING* results) {
  ConfigAccessNode* node = FindNode(access);
  if (node == nullptr || Driver.HiiConfigRouting == nullptr) return EFI_NOT_FOUND;
  EFI_HII_PACKAGE_LIST_HEADER* list = ExportNodePackageList(node);
  if (list == nullptr) return EFI_NOT_FOUND;
  const auto* bytes = reinterpret_cast<const UINT8*>(list);
  CHAR16* joined = nullptr;
  UINTN offset = sizeof(*list);
  while (offset + sizeof(EFI_HII_PACKAGE_HEADER) <= list->PackageLength) {
    UINTN packageLength = HiiPackageLength(bytes + offset);
    // A length below the header size could stop the walk from advancing, and one beyond the rest
    // of the list would read past its end.
    if (packageLength < sizeof(EFI_HII_PACKAGE_HEADER) || packageLength > list->PackageLength - offset) break;
    if (HiiPackageType(bytes + offset) == EFI_HII_PACKAGE_FORMS) {
      const UINT8* package = bytes + offset;
      bool inFormSet = false;
      for (UINTN at = sizeof(EFI_HII_PACKAGE_HEADER); at + 2 <= packageLength;) {
        const UINT8* op = package + at;
        // The low seven bits are the length and the top bit marks a scope: 0x9A means 26 bytes.
        UINTN length = op[1] & 0x7F;
        if (length < 2 || length > packageLength - at) break;
        // 18 bytes are the opcode header and the formset GUID, the part read here.
        if (op[0] == EFI_IFR_FORM_SET_OP && length >= 18) {
          EFI_GUID guid;
          CopyMemory(&guid, op + 2, sizeof(guid));
          // A package list may hold other formsets; their varstores are passed over until the
          // node's own GUID is seen.
          inFormSet = GuidEqual(guid, node->FormsetGuid);
        } else if (inFormSet && op[0] == EFI_IFR_END_OP) {
          inFormSet = false;  // varstores are declared before the first end
        } else if (inFormSet && op[0] == EFI_IFR_VARSTORE_OP && length > kVarstoreFixedLength) {
          CHAR16* piece = ExtractVarstore(op, length, node);
          if (piece != nullptr) {
            (void)JoinResult(&joined, piece);
            FreeLibPool(piece);
          }
        }
        at += length;
      }
    }
    offset += packageLength;
  }
  FreeLibPool(list);
  if (joined == nullptr) return EFI_NOT_FOUND;
  *results = joined;
  return EFI_SUCCESS;
}

// Answers a request for the SanitizeSetup varstore. Progress ends at the faulty character for a
// malformed header, at the start of the request when the varstore is another one or cannot be
// read, and at the terminator on success.
EFI_STATUS ExtractRequest(const EFI_STRING request, EFI_STRING* progress, EFI_STRING* results) {
  HeaderCheck check = CheckVarstoreHeader(request);
  if (check.Status == EFI_NOT_FOUND) {
    *progress = request;
    return EFI_NOT_FOUND;
  }
  if (EFI_ERROR(check.Status)) {
    *progress = const_cast<EFI_STRING>(check.Progress);
    return check.Status;
  }
  if (Driver.HiiConfigRouting == nullptr) {
    *progress = request;
    return EFI_NOT_FOUND;
  }
  UINT8* data = nullptr;
  UINTN size = 0;
  // The variable is read before the PATH element is examined, so a missing variable is reported
  // first.
  EFI_STATUS status = ReadVariable(kVarstoreName, kVarstoreGuid, &data, &size, nullptr);
  if (EFI_ERROR(status)) {
    *progress = request;
    return status;
  }
  const CHAR16* after = nullptr;
  // The path must be followed by the end of the string or by an offset. With no PATH element,
  // after is still null and progress falls back to the end of the name.
  if (!SkipPathElement(check.AfterName, &after) || (*after != 0 && !StartsWith16(after, "&OFFSET="))) {
    *progress = const_cast<EFI_STRING>(after != nullptr ? after : check.AfterName);
    FreeLibPool(data);
    return EFI_INVALID_PARAMETER;
  }
  // Only the header: the whole record is asked for.
  EFI_STRING full = request;
  UINTN requestLength = StrLen16(request);
  if (*after == 0) {
    // The suffix needs 16 characters, at most 8 hex digits and a terminator, 25 together.
    UINTN characters = requestLength + 40;
    full = static_cast<EFI_STRING>(AllocateBootData(characters * sizeof(CHAR16)));
    if (full == nullptr) {
      FreeLibPool(data);
      *progress = request;
      return EFI_OUT_OF_RESOURCES;
    }
    // The print engine writes upper-case hex; the width is appended in lower case.
    UINTN length = PrintToBufferWide(full, characters * sizeof(CHAR16), u"%s&OFFSET=0&WIDTH=%x", request,
                                     static_cast<UINT32>(size));
    // For a 100-character request the digits begin at index 116; a size of 427 is printed as 1AB
    // and becomes 1ab.
    for (UINTN i = requestLength + 16; i < length; ++i) {  // the digits after "&OFFSET=0&WIDTH="
      if (full[i] >= u'A' && full[i] <= u'F') full[i] = static_cast<CHAR16>(full[i] - u'A' + u'a');
    }
  }
  // Starts at a valid position, so the arithmetic below holds even if the router leaves it unset.
  EFI_STRING innerProgress = full;
  status = Driver.HiiConfigRouting->BlockToConfig(Driver.HiiConfigRouting, full, data, size, results, &innerProgress);
  FreeLibPool(data);
  // With a 100-character request, a failure at index 40 of the copy maps to request + 40, while
  // one at index 108, inside the added suffix, is cut back to request + 100.
  if (full != request) {
    // Progress must point into the caller's string, never into our copy.
    UINTN reached = innerProgress >= full ? static_cast<UINTN>(innerProgress - full) : 0;
    *progress = request + (EFI_ERROR(status) && reached < requestLength ? reached : requestLength);
    FreeLibPool(full);
  } else {
    *progress = EFI_ERROR(status) ? innerProgress : request + requestLength;
  }
  return status;
}

}  // namespace

// Reads a variable in two steps, first its size and then its data. On failure data is null and
// size is 0; on success the caller owns the pool buffer.
EFI_STATUS ReadVariable(const CHAR16* name, const EFI_GUID& guid, UINT8** data, UINTN* size, UINT32* attributes) {
  *data = nullptr;
  *size = 0;
  EFI_RUNTIME_SERVICES* rt = Driver.RuntimeServices;
  UINTN needed = 0;
  UINT32 attr = 0;
  EFI_STATUS status = rt->GetVariable(const_cast<CHAR16*>(name), const_cast<EFI_GUID*>(&guid), &attr, &needed, nullptr);
  // A success with no buffer means there are no bytes to return and is reported as EFI_NOT_FOUND.
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
  // At least one byte is requested, so a null result can only mean that memory ran out.
  auto* buffer = static_cast<UINT8*>(AllocateBootData(needed ? needed : 1));
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  status = rt->GetVariable(const_cast<CHAR16*>(name), const_cast<EFI_GUID*>(&guid), &attr, &needed, buffer);
  // The variable may have changed since the size was taken; the second status decides, and a
  // failed read hands out no buffer.
  if (EFI_ERROR(status)) {
    FreeLibPool(buffer);
    return status;
  }
  *data = buffer;
  *size = needed;
  if (attributes != nullptr) *attributes = attr;
  return EFI_SUCCESS;
}

// A null Request asks for everything the formset stores; any other is answered from the one
// SanitizeSetup variable.
EFI_STATUS EFIAPI GenericExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const EFI_STRING Request,
                                       EFI_STRING* Progress, EFI_STRING* Results) {
  if (This == nullptr || Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Request;
  if (Request == nullptr) return ExtractAll(This, Results);
  return ExtractRequest(Request, Progress, Results);
}

// Stores a configuration string in the SanitizeSetup variable. The path is resolved before the
// varstore name is checked, and nothing is written until the router has converted the whole
// string.
EFI_STATUS EFIAPI GenericRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const EFI_STRING Configuration,
                                     EFI_STRING* Progress) {
  if (This == nullptr || Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Configuration;
  if (!StartsWith16(Configuration, "GUID=")) return EFI_INVALID_PARAMETER;
  EFI_DEVICE_PATH_PROTOCOL* path = DecodePathElement(Configuration);
  if (path == nullptr) return EFI_NOT_FOUND;
  EFI_DEVICE_PATH_PROTOCOL* remaining = path;
  EFI_HANDLE handle = nullptr;
  // The call advances remaining, so path keeps the start of the allocation for the free below.
  // Whether a handle is found is what counts; the handle itself is not used.
  EFI_STATUS status = Driver.BootServices->LocateDevicePath(const_cast<EFI_GUID*>(&EFI_DEVICE_PATH_PROTOCOL_GUID),
                                                            &remaining, &handle);
  FreeLibPool(path);
  if (EFI_ERROR(status)) return EFI_NOT_FOUND;
  HeaderCheck check = CheckVarstoreHeader(Configuration);
  if (check.Status == EFI_NOT_FOUND) return EFI_NOT_FOUND;
  if (EFI_ERROR(check.Status)) {
    *Progress = const_cast<EFI_STRING>(check.Progress);
    return check.Status;
  }
  // At least one more element must follow the name; the router parses the rest.
  if (*check.AfterName != u'&') {
    *Progress = const_cast<EFI_STRING>(check.AfterName);
    return EFI_INVALID_PARAMETER;
  }
  if (Driver.HiiConfigRouting == nullptr) return EFI_NOT_FOUND;

  UINT8* block = nullptr;
  UINTN blockSize = 0;
  UINT32 attributes = 0;
  // The current contents are the base, so bytes the string does not mention keep their values and
  // the attributes stay as they were. Without a readable variable the block starts empty with
  // default attributes.
  if (EFI_ERROR(ReadVariable(kVarstoreName, kVarstoreGuid, &block, &blockSize, &attributes))) {
    block = nullptr;
    blockSize = 0;
    attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  }
  for (UINTN attempt = 0;; ++attempt) {
    // Carries the available size in and the required size out. Starting from no block, a reply of
    // 64 leads to a 64-byte block and a second pass.
    UINTN needed = blockSize;
    status = Driver.HiiConfigRouting->ConfigToBlock(Driver.HiiConfigRouting, Configuration, block, &needed, Progress);
    // Without a block the router may answer EFI_INVALID_PARAMETER, which here also counts as a
    // request for space.
    bool tooSmall = status == EFI_DEVICE_ERROR || (status == EFI_INVALID_PARAMETER && block == nullptr);
    // Retry only while the block really grows, so a confused router cannot
    // keep us here.
    if (!tooSmall || needed <= blockSize || attempt == kMaxConfigBlockRetries) break;
    // Kept in a second pointer, so a failed resize does not overwrite block, which is still freed
    // at the end.
    auto* grown = static_cast<UINT8*>(ResizePool(blockSize, needed, block));
    if (grown == nullptr) {
      status = EFI_OUT_OF_RESOURCES;
      break;
    }
    block = grown;
    blockSize = needed;
  }
  if (!EFI_ERROR(status)) {
    // Writes blockSize bytes rather than needed, so the variable covers the full block and not
    // just the part the router reported.
    status = Driver.RuntimeServices->SetVariable(const_cast<CHAR16*>(kVarstoreName),
                                                 const_cast<EFI_GUID*>(&kVarstoreGuid), attributes, blockSize, block);
    if (status == EFI_SECURITY_VIOLATION) status = EFI_ACCESS_DENIED;
  }
  FreeLibPool(block);
  return status;
}

// Takes the callback slot of an access that handles no questions; it refuses each action without
// looking at its arguments.
EFI_STATUS EFIAPI UnsupportedCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, EFI_BROWSER_ACTION, EFI_QUESTION_ID, UINT8,
                                      EFI_IFR_TYPE_VALUE*, EFI_BROWSER_ACTION_REQUEST*) {
  return EFI_UNSUPPORTED;
}

}  // namespace sanitize
