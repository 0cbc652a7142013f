// Building device paths byte by byte for tests.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "uefi/DevicePath.h"

using Bytes = std::vector<UINT8>;

// A node of `type`/`subtype` around `payload`; `length` overrides the
// length field (0: the true length).
inline Bytes Node(UINT8 type, UINT8 subtype, const Bytes& payload = {}, UINT16 length = 0) {
  UINT16 actual = static_cast<UINT16>(payload.size() + 4);
  if (length == 0) length = actual;
  Bytes node = {type, subtype, static_cast<UINT8>(length), static_cast<UINT8>(length >> 8)};
  node.insert(node.end(), payload.begin(), payload.end());
  return node;
}

inline Bytes EndNode(UINT16 length = 4) {
  Bytes node = Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, Bytes(length > 4 ? length - 4 : 0), length);
  return node;
}
inline Bytes EndInstanceNode(UINT16 length = 4) {
  return Node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, Bytes(length > 4 ? length - 4 : 0), length);
}

inline Bytes GuidBytes(const EFI_GUID& guid) {
  auto* p = reinterpret_cast<const UINT8*>(&guid);
  return Bytes(p, p + sizeof(guid));
}

inline Bytes VendorNode(const EFI_GUID& guid) { return Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, GuidBytes(guid)); }
inline Bytes FvFileNode(const EFI_GUID& name) { return Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, GuidBytes(name)); }

// UCS-2 text, NUL-terminated unless `terminate` is false.
inline Bytes FilePathNode(const std::u16string& name, bool terminate = true) {
  Bytes payload;
  for (char16_t c : name) {
    payload.push_back(static_cast<UINT8>(c));
    payload.push_back(static_cast<UINT8>(c >> 8));
  }
  if (terminate) payload.insert(payload.end(), {0, 0});
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, payload);
}

// The nodes in order; an end node is not added.
inline Bytes Path(std::initializer_list<Bytes> nodes) {
  Bytes path;
  for (const auto& n : nodes) path.insert(path.end(), n.begin(), n.end());
  return path;
}

inline EFI_DEVICE_PATH_PROTOCOL* AsPath(Bytes& bytes) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());
}
