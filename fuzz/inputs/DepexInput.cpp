// Dependency-expression evaluation on arbitrary bytes: the dispatcher's
// EvaluateDepex against a plain reading of the same rules, twice, with a
// chosen set of protocols installed.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Depex.h"
#include "FoundationHost.h"
#include "FuzzInputs.h"
#include "foundation/handles/Handles.h"
#include "foundation/volumes/Dispatcher.h"
#include "pi/Depex.h"

namespace fuzzinputs {
namespace {

// The protocols an input may ask to be installed (bit n of its first byte).
EFI_GUID ProtocolNumber(unsigned n) {
  return EFI_GUID{0x5e1ec7ed, 0x0d0d, 0x4e00, {0x80, 0, 0, 0, 0, 0, 0, static_cast<UINT8>(n)}};
}
constexpr unsigned kProtocols = 8;

// The rules as written, on a copy (the protocol database answers the
// lookups): BEFORE/AFTER/SOR only as the first byte
// (BEFORE/AFTER there only with a whole anchor, which makes the driver
// anchored and the value FALSE), PUSH and the found marker with a whole
// GUID, END pops the result; anything else is FALSE.
bool Reference(const Bytes& code) {
  if (!code.empty() && (code[0] == EFI_DEP_BEFORE || code[0] == EFI_DEP_AFTER)) return false;
  std::vector<bool> stack;
  auto pop = [&](bool* value) {
    if (stack.empty()) return false;
    *value = stack.back();
    stack.pop_back();
    return true;
  };
  for (size_t at = 0; at < code.size();) {
    UINT8 op = code[at];
    bool a = false, b = false;
    if (op == EFI_DEP_SOR && at == 0) {
      ++at;
    } else if (op == EFI_DEP_PUSH || op == 0xFF) {
      if (code.size() - at - 1 < sizeof(EFI_GUID)) return false;
      bool found = op == 0xFF;
      if (!found) {
        EFI_GUID guid;
        std::memcpy(&guid, &code[at + 1], sizeof(guid));
        VOID* interface = nullptr;
        found = !EFI_ERROR(LocateProtocol(&guid, nullptr, &interface));
      }
      stack.push_back(found);
      at += 1 + sizeof(EFI_GUID);
    } else if (op == EFI_DEP_AND || op == EFI_DEP_OR) {
      if (!pop(&a) || !pop(&b)) return false;
      stack.push_back(op == EFI_DEP_AND ? (a && b) : (a || b));
      ++at;
    } else if (op == EFI_DEP_NOT) {
      if (!pop(&a)) return false;
      stack.push_back(!a);
      ++at;
    } else if (op == EFI_DEP_TRUE || op == EFI_DEP_FALSE) {
      stack.push_back(op == EFI_DEP_TRUE);
      ++at;
    } else if (op == EFI_DEP_END) {
      return pop(&a) && a;
    } else {
      return false;
    }
  }
  return false;
}

}  // namespace

bool RunDepexInput(const uint8_t* data, size_t size) {
  if (size == 0) return false;
  const unsigned installed = data[0];
  const Bytes code(data + 1, data + size);
  EnsureFoundation();
  static UINT8 interfaces[kProtocols];
  for (unsigned n = 0; n < kProtocols; ++n) {
    if ((installed & (1u << n)) == 0) continue;
    EFI_HANDLE handle = nullptr;
    EFI_GUID guid = ProtocolNumber(n);
    Expect(InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &interfaces[n]) == EFI_SUCCESS,
           "a test protocol installs");
  }

  // The expression in host memory of exactly its size, so a read past it is
  // a sanitizer report.
  auto* depex = static_cast<UINT8*>(std::malloc(code.empty() ? 1 : code.size()));
  if (!code.empty()) std::memcpy(depex, code.data(), code.size());
  DriverRecord driver{};
  driver.Signature = kDriverRecordSignature;
  driver.Depex = code.empty() ? nullptr : depex;
  driver.DepexSize = code.size();
  driver.Dependent = 1;
  // As LoadDepex leaves an anchored driver.
  if (code.size() >= 17 && (code[0] == EFI_DEP_BEFORE || code[0] == EFI_DEP_AFTER)) {
    driver.RunsBefore = code[0] == EFI_DEP_BEFORE;
    driver.RunsAfter = code[0] == EFI_DEP_AFTER;
  }

  bool result = false;
  if (driver.Depex != nullptr) {
    const bool expected = Reference(code);
    result = EvaluateDepex(driver);
    Expect(result == expected, "EvaluateDepex agrees with the rules");
    // Only PUSH opcodes of installed protocols may have become the marker,
    // and evaluating again (nothing installed since) gives the same value.
    for (size_t i = 0; i < code.size(); ++i) {
      Expect(depex[i] == code[i] || (code[i] == EFI_DEP_PUSH && depex[i] == 0xFF), "only PUSH becomes the marker");
    }
    Expect(EvaluateDepex(driver) == result, "a second evaluation gives the same value");
  }
  std::free(depex);
  Expect(CheckDriverList() == nullptr, "the driver list stays sound");
  InputDone();
  return result;
}

std::vector<std::pair<std::string, Bytes>> StartingDepexes() {
  const fvbuild::GuidNames names;
  const fvbuild::Location where{"<fuzz>", 0};
  std::string p0 = "5e1ec7ed-0d0d-4e00-8000-000000000000";
  std::string p1 = "5e1ec7ed-0d0d-4e00-8000-000000000001";
  std::string p2 = "5e1ec7ed-0d0d-4e00-8000-000000000002";
  struct Recipe {
    const char* name;
    UINT8 installed;
    std::string expression;
  } recipes[] = {
      {"true", 0, "TRUE"},
      {"push-and", 0x03, p0 + " AND " + p1},
      {"push-or-not", 0x01, p0 + " OR NOT " + p2},
      {"sor", 0x04, "SOR " + p2},
      {"before", 0, "BEFORE " + p1},
      {"nested", 0x05, "(" + p0 + " OR " + p1 + ") AND NOT (" + p2 + " AND FALSE)"},
  };
  std::vector<std::pair<std::string, Bytes>> inputs;
  for (const Recipe& recipe : recipes) {
    Bytes input{recipe.installed};
    Bytes code = fvbuild::CompileDepex(recipe.expression, names, where);
    input.insert(input.end(), code.begin(), code.end());
    inputs.emplace_back(recipe.name, std::move(input));
  }
  return inputs;
}

}  // namespace fuzzinputs
