// Test doubles of the form browser and of the variable store and clock the
// driver calls: each really does its job for the calls the driver makes
// (the config-string grammar of OFFSET/WIDTH/VALUE elements, variables in
// host memory), and lets a test set the clock and force a SetVariable
// result.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "uefi/SystemTable.h"
#include "uefi/protocol/FormBrowser2.h"

using Bytes = std::vector<UINT8>;

std::u16string U16(const std::string& ascii);
std::string Narrow(const CHAR16* text);

// Pool string of the booted foundation (the driver frees what it is given).
CHAR16* PoolString(const std::u16string& text);

// The form browser's side of BrowserCallback (no browser stand-in yet):
// the browser's copy of SanitizeSetup as OFFSET/WIDTH/VALUE strings.
struct BrowserDouble {
  EFI_FORM_BROWSER2_PROTOCOL Browser{};
  Bytes BrowserData = Bytes(193, 0);
  bool BrowserHasData = true;

  BrowserDouble();
  void Install(EFI_BOOT_SERVICES* bs);
  static BrowserDouble* Active;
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
