// The package-list rewrite behind UpdateFormAtLabels, kept apart from the
// HII database calls so that it can be driven by any byte string: it reads
// every length it meets against the bytes it was given.
#pragma once

#include "uefi/hii/HiiPackage.h"

namespace sanitize {

inline constexpr UINTN kPackageListHeaderSize = 20;  // GUID + 32-bit length
inline constexpr UINTN kPackageHeaderSize = 4;       // 24-bit length + type

struct FormRewrite {
  UINT16 FormId;
  const UINT8* Start;  // begins with the start label
  UINTN StartLength;
  const UINT8* End;    // begins with the end label; NULL: insert after the start label
  UINTN EndLength;
};

// Copies the package list `list` (`listSize` bytes) into `out` (`outRoom`
// bytes), replacing what lies between the two labels of the requested form
// of the driver's formset. Returns true, with *outSize set and the package
// and list lengths fixed, when a form was updated; false when no start
// label with its end label was found or `out` is too small.
// `listSize + request.StartLength` bytes of room always suffice.
[[nodiscard]] bool RewritePackageList(const UINT8* list, UINTN listSize, const FormRewrite& request, UINT8* out,
                                      UINTN outRoom, UINTN* outSize);

}  // namespace sanitize
