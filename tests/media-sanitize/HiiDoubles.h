// Small test doubles of the HII services, the form browser and the
// variable store the driver calls, until the platform stand-ins replace
// them: each really does its job for the calls the driver makes (package
// lists stored and exported, strings per language, the config-string
// grammar of OFFSET/WIDTH/VALUE elements).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "uefi/SystemTable.h"
#include "uefi/protocol/FormBrowser2.h"
#include "uefi/protocol/HiiConfigRouting.h"
#include "uefi/protocol/HiiDatabase.h"
#include "uefi/protocol/HiiString.h"

using Bytes = std::vector<UINT8>;

std::u16string U16(const std::string& ascii);
std::string Narrow(const CHAR16* text);

// Pool string of the booted foundation (the driver frees what it is given).
CHAR16* PoolString(const std::u16string& text);

struct HiiDoubles {
  EFI_HII_DATABASE_PROTOCOL Database{};
  EFI_HII_STRING_PROTOCOL Strings{};
  EFI_HII_CONFIG_ROUTING_PROTOCOL Routing{};
  EFI_FORM_BROWSER2_PROTOCOL Browser{};

  struct PackageList {
    Bytes Data;
    EFI_HANDLE DriverHandle;
    std::map<std::string, std::map<UINT16, std::u16string>> Texts;  // language → id → text
    std::vector<std::string> Languages;
  };
  // HII handles are the addresses of the map's keys' owners.
  std::map<UINTN, PackageList> Lists;
  UINTN NextHandle = 0x4800;
  int UpdateCount = 0;

  // The browser's copy of SanitizeSetup.
  Bytes BrowserData = Bytes(193, 0);
  bool BrowserHasData = true;

  HiiDoubles();
  void Install(EFI_BOOT_SERVICES* bs);
  PackageList* Find(EFI_HII_HANDLE handle);
  static HiiDoubles* Active;
};

// The config-string elements "OFFSET=…&WIDTH=…[&VALUE=…]" of a string.
struct ConfigElement {
  UINTN Offset, Width;
  Bytes Value;
  bool HasValue;
  std::u16string Request;  // "OFFSET=…&WIDTH=…" as written
};
// Parses the elements after the routing header; false when malformed.
bool ParseConfigElements(const std::u16string& text, std::vector<ConfigElement>* out, size_t* errorAt);
std::u16string ValueHex(const UINT8* bytes, UINTN width);

// EFI variables in host memory, GetTime from a settable clock.
struct VariableStore {
  struct Variable {
    UINT32 Attributes;
    Bytes Data;
  };
  std::map<std::pair<std::string, std::u16string>, Variable> Variables;
  EFI_TIME Now{2026, 12, 25, 10, 0, 0, 0, 0, 0, 0, 0};
  EFI_STATUS SetStatus = EFI_SUCCESS;  // forced result of SetVariable when not success
  int SetCount = 0;

  void Install(EFI_RUNTIME_SERVICES* rt);
  static std::string Key(const EFI_GUID& guid);
  Variable* Get(const EFI_GUID& guid, const std::u16string& name);
  static VariableStore* Active;
};
