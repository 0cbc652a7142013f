// Parsing a formset out of an exported package list, its varstores'
// values, and condition expressions.
#include "platform/browser/FormSetView.h"

#include "platform/common/StandIn.h"
#include "platform/common/WideText.h"
#include "platform/hii/ConfigString.h"
#include "support/DevicePathLib.h"
#include "support/MemoryLib.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"
#include "uefi/protocol/HiiConfigRouting.h"
#include "uefi/protocol/HiiDatabase.h"

namespace {

// Builds the value byte by byte, low byte first, since operands in the package sit at any
// alignment: bytes 34 12 give 0x1234.
UINT16 Read16(const UINT8* p) { return static_cast<UINT16>(p[0] | (p[1] << 8)); }

template <typename T>
T Read(const UINT8* p) {
  T value;
  CopyMemory(&value, p, sizeof value);
  return value;
}

EFI_HII_DATABASE_PROTOCOL* Database() {
  EFI_GUID guid = EFI_HII_DATABASE_PROTOCOL_GUID;
  EFI_HII_DATABASE_PROTOCOL* db = nullptr;
  return EFI_ERROR(LibBootServices->LocateProtocol(&guid, nullptr, reinterpret_cast<VOID**>(&db))) ? nullptr : db;
}

EFI_HII_CONFIG_ROUTING_PROTOCOL* Routing() {
  EFI_GUID guid = EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID;
  EFI_HII_CONFIG_ROUTING_PROTOCOL* r = nullptr;
  return EFI_ERROR(LibBootServices->LocateProtocol(&guid, nullptr, reinterpret_cast<VOID**>(&r))) ? nullptr : r;
}

// Asks for the size first with a null buffer; an answer other than EFI_BUFFER_TOO_SMALL is taken
// as nothing to export. The caller owns the returned list and frees it with FreeLibPool.
UINT8* ExportList(EFI_HII_DATABASE_PROTOCOL* db, EFI_HII_HANDLE hii) {
  UINTN size = 0;
  if (db->ExportPackageLists(db, hii, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return nullptr;
  auto* list = static_cast<UINT8*>(AllocateBootData(size));
  if (list == nullptr) return nullptr;
  if (EFI_ERROR(db->ExportPackageLists(db, hii, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list)))) {
    FreeLibPool(list);
    return nullptr;
  }
  return list;
}

// Gives the bytes a question's value takes in its varstore, or 0 when the opcode is too short or
// has no width worked out here; QuestionValue then reads 0 and SetQuestionValue does nothing. The
// low flag bits of a one-of or numeric are a power of two: 2 gives 1 << 2 = 4 bytes. A string's
// maximum counts characters, so 20 gives 40 bytes.
UINT16 WidthOf(UINT8 opcode, const UINT8* op, UINT8 length) {
  switch (opcode) {
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_NUMERIC_OP: return length >= 14 ? static_cast<UINT16>(1u << (op[13] & EFI_IFR_NUMERIC_SIZE)) : 0;
    case EFI_IFR_CHECKBOX_OP: return 1;
    case EFI_IFR_STRING_OP: return length >= 16 ? static_cast<UINT16>(op[14] * 2) : 0;
    case EFI_IFR_PASSWORD_OP: {
      UINT32 bytes = length >= 17 ? Read16(op + 15) * 2u : 0;
      return static_cast<UINT16>(bytes > 0xFFFF ? 0xFFFF : bytes);
    }
    default: return 0;
  }
}

// Index reads id, varstore and offset at the same places for all of these, so an opcode belongs
// here only if it starts with the standard question header.
bool IsQuestion(UINT8 opcode) {
  switch (opcode) {
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_NUMERIC_OP:
    case EFI_IFR_CHECKBOX_OP:
    case EFI_IFR_STRING_OP:
    case EFI_IFR_PASSWORD_OP:
    case EFI_IFR_ACTION_OP:
    case EFI_IFR_REF_OP:
    case EFI_IFR_ORDERED_LIST_OP:
    case EFI_IFR_DATE_OP:
    case EFI_IFR_TIME_OP: return true;
    default: return false;
  }
}

// Walks the forms package from the formset opcode at `start` to its END,
// filling forms, questions and varstores.
void Index(FormSetView* view, UINT32 start, VarStoreInfo* previous, UINTN previousCount) {
  // Counts open scopes. The formset opcode raises it to 1; a form directly inside is recorded with
  // formDepth 1 and raises it to 2. The END that brings it back to 1 closes that form, and the END
  // that reaches 0 closes the formset.
  UINT32 depth = 0;
  FormInfo* form = nullptr;
  UINT32 formDepth = 0;
  for (UINT32 at = start; at + 2 <= view->IfrLength;) {
    const UINT8* op = view->Ifr + at;
    UINT8 opcode = op[0];
    UINT8 length = IfrOpLength(op);
    // A length of 0 would loop forever, and one past the package would read outside it. What was
    // indexed so far stays.
    if (length < 2 || at + length > view->IfrLength) return;
    if (opcode == EFI_IFR_END_OP) {
      if (depth == 0) return;
      --depth;
      if (form != nullptr && depth == formDepth) {
        form->End = at;
        form = nullptr;
      }
      if (depth == 0) return;  // end of the formset
    } else {
      if (opcode == EFI_IFR_FORM_OP && length >= 6 && view->FormCount < kViewMaxForms) {
        form = &view->Forms[view->FormCount++];
        *form = {Read16(op + 2), Read16(op + 4), at + length, at + length};
        formDepth = depth;
      } else if (opcode == EFI_IFR_VARSTORE_OP && length >= 23 && view->VarStoreCount < kViewMaxVarStores) {
        VarStoreInfo& v = view->VarStores[view->VarStoreCount++];
        v = {};
        CopyMemory(&v.Guid, op + 2, sizeof(EFI_GUID));
        v.Id = Read16(op + 18);
        v.Size = Read16(op + 20);
        for (UINTN i = 0; i + 1 < kViewNameChars && 22 + i < length && op[22 + i] != 0; ++i) v.Name[i] = op[22 + i];
        // Takes over the buffer of an earlier store with the same id and size, and clears the old
        // pointer so that LoadFormSet does not free it. Neither GUID nor name is compared, so a
        // view must go through FreeFormSet before it takes another formset.
        for (UINTN k = 0; k < previousCount; ++k) {
          if (previous[k].Id == v.Id && previous[k].Size == v.Size && previous[k].Buffer != nullptr) {
            v.Buffer = previous[k].Buffer;
            previous[k].Buffer = nullptr;
          }
        }
      } else if (IsQuestion(opcode) && length >= 13 && view->QuestionCount < kViewMaxQuestions) {
        QuestionInfo& q = view->Questions[view->QuestionCount++];
        q = {Read16(op + 6), Read16(op + 8), Read16(op + 10), WidthOf(opcode, op, length), opcode};
      }
      // Counted also for opcodes passed over above, such as a form beyond the table's limit;
      // otherwise their ENDs would close the wrong scope.
      if (IfrOpScope(op)) ++depth;
    }
    at += length;
  }
}

// Applies the IFR defaults (options marked default, checkbox default flags)
// to one varstore's buffer.
void ApplyDefaults(FormSetView* view, VarStoreInfo* store) {
  const QuestionInfo* current = nullptr;
  for (UINT32 at = 4; at + 2 <= view->IfrLength;) {  // opcodes follow the package header
    const UINT8* op = view->Ifr + at;
    UINT8 length = IfrOpLength(op);
    if (length < 2 || at + length > view->IfrLength) return;
    if (op[0] == EFI_IFR_ONE_OF_OP && length >= 13) {
      current = FindQuestion(view, Read16(op + 6));
    } else if (op[0] == EFI_IFR_ONE_OF_OPTION_OP && length >= 7 && current != nullptr &&
               current->VarStoreId == store->Id && (op[4] & EFI_IFR_OPTION_DEFAULT) != 0) {
      UINT64 value = 0;
      // The value starts at byte 6 and runs to the end of the opcode, at most 8 bytes: an option
      // of length 8 supplies 2 bytes, and the zeroed rest extends them.
      CopyMemory(&value, op + 6, length - 6 < 8 ? length - 6 : 8);
      SetQuestionValue(view, current, value);
    } else if (op[0] == EFI_IFR_CHECKBOX_OP && length >= 14) {
      // Writes 0 as well as 1: a checkbox without the default flag is cleared, whereas a one-of
      // with no default option, a number or a string keeps its value.
      const QuestionInfo* q = FindQuestion(view, Read16(op + 6));
      if (q != nullptr && q->VarStoreId == store->Id) SetQuestionValue(view, q, op[13] & EFI_IFR_CHECKBOX_DEFAULT);
    }
    at += length;
  }
}

// "GUID=..&NAME=..&PATH=<driver path>" of a varstore.
void Header(WideBuilder& out, FormSetView* view, const VarStoreInfo& store) {
  EFI_DEVICE_PATH_PROTOCOL* path = view->Driver ? GetDevicePath(view->Driver) : nullptr;
  AppendConfigHeader(out, store.Guid, store.Name, path);
}

// Fills a new store in layers, each over the last: zeroes, the IFR defaults, then what the driver
// reports. A missing or failing driver thus still leaves the defaults.
void LoadValues(FormSetView* view, VarStoreInfo* store) {
  store->Buffer = static_cast<UINT8*>(AllocateZeroedPool(EfiBootServicesData, store->Size ? store->Size : 1));
  if (store->Buffer == nullptr) return;
  ApplyDefaults(view, store);
  EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = Routing();
  if (view->Access == nullptr || routing == nullptr || store->Size == 0) return;
  WideBuilder request;
  Header(request, view, *store);
  request.Append(u"&OFFSET=0&WIDTH=");
  request.AppendHexNumber(store->Size);
  if (request.Failed()) return;
  EFI_STRING progress = nullptr;
  EFI_STRING results = nullptr;
  EFI_STATUS status =
      view->Access->ExtractConfig(view->Access, const_cast<CHAR16*>(request.Text()), &progress, &results);
  if (EFI_ERROR(status) || results == nullptr) return;  // the defaults stand
  UINTN size = store->Size;
  (void)routing->ConfigToBlock(routing, results, store->Buffer, &size, &progress);
  LibBootServices->FreePool(results);
}

}  // namespace

// Returns the first match, or null. The pointer leads into the view's own table, which the next
// LoadFormSet refills, so look the question up again after a reload.
const QuestionInfo* FindQuestion(const FormSetView* view, EFI_QUESTION_ID id) {
  for (UINTN i = 0; i < view->QuestionCount; ++i) {
    if (view->Questions[i].Id == id) return &view->Questions[i];
  }
  return nullptr;
}

VarStoreInfo* FindVarStore(FormSetView* view, EFI_VARSTORE_ID id) {
  for (UINTN i = 0; i < view->VarStoreCount; ++i) {
    if (view->VarStores[i].Id == id) return &view->VarStores[i];
  }
  return nullptr;
}

const FormInfo* FindForm(const FormSetView* view, EFI_FORM_ID id) {
  for (UINTN i = 0; i < view->FormCount; ++i) {
    if (view->Forms[i].Id == id) return &view->Forms[i];
  }
  return nullptr;
}

// Reads Width bytes, zero-extended. A null question, a missing store, a range outside the store or
// a width above 8 reads as 0, which a caller cannot tell from a stored 0.
UINT64 QuestionValue(FormSetView* view, const QuestionInfo* q) {
  if (q == nullptr || q->Width == 0 || q->Width > 8) return 0;
  VarStoreInfo* store = FindVarStore(view, q->VarStoreId);
  if (store == nullptr || store->Buffer == nullptr || q->Offset + q->Width > store->Size) return 0;
  UINT64 value = 0;
  CopyMemory(&value, store->Buffer + q->Offset, q->Width);
  return value;
}

// Keeps the low Width bytes: 0x1234 set on a one-byte question stores 0x34. A question that fails
// the checks is left alone without any report.
void SetQuestionValue(FormSetView* view, const QuestionInfo* q, UINT64 value) {
  if (q == nullptr || q->Width == 0 || q->Width > 8) return;
  VarStoreInfo* store = FindVarStore(view, q->VarStoreId);
  if (store == nullptr || store->Buffer == nullptr || q->Offset + q->Width > store->Size) return;
  CopyMemory(store->Buffer + q->Offset, &value, q->Width);
}

void QuestionText(FormSetView* view, const QuestionInfo* q, CHAR16* out, UINTN capacity) {
  out[0] = 0;
  if (q == nullptr || capacity == 0) return;
  VarStoreInfo* store = FindVarStore(view, q->VarStoreId);
  if (store == nullptr || store->Buffer == nullptr || q->Offset + q->Width > store->Size) return;
  UINTN n = 0;
  // Stops at Width / 2 characters, since text that fills the field has no terminator in the store,
  // and keeps one place in out for it: Width 40 and capacity 16 copy at most 15.
  for (; n + 1 < capacity && n < q->Width / 2u; ++n) {
    CHAR16 c;
    CopyMemory(&c, store->Buffer + q->Offset + 2 * n, 2);
    if (c == 0) break;
    out[n] = c;
  }
  out[n] = 0;
}

void SetQuestionText(FormSetView* view, const QuestionInfo* q, const CHAR16* text) {
  if (q == nullptr) return;
  VarStoreInfo* store = FindVarStore(view, q->VarStoreId);
  if (store == nullptr || store->Buffer == nullptr || q->Offset + q->Width > store->Size) return;
  // Cleared first, so a shorter text leaves no tail of the old one. Longer text is cut and stored
  // with no terminator: Width 8 keeps abcd of abcde.
  ZeroMemory(store->Buffer + q->Offset, q->Width);
  for (UINTN n = 0; text[n] != 0 && n < q->Width / 2u; ++n) CopyMemory(store->Buffer + q->Offset + 2 * n, &text[n], 2);
}

// Exports the list, finds the formset, indexes it, then loads the stores that carried no buffer
// over. The view must be zeroed or hold an earlier load, since its counts and List are read first.
// A failure before the old list is freed leaves the view untouched; a later one leaves it with no
// stores, forms or questions.
EFI_STATUS LoadFormSet(FormSetView* view, EFI_HII_HANDLE hii, const EFI_GUID* guid) {
  EFI_HII_DATABASE_PROTOCOL* db = Database();
  if (db == nullptr) return EFI_NOT_FOUND;
  UINT8* list = ExportList(db, hii);
  if (list == nullptr) return EFI_NOT_FOUND;
  VarStoreInfo previous[kViewMaxVarStores];
  UINTN previousCount = view->VarStoreCount;
  CopyMemory(previous, view->VarStores, sizeof previous);
  // Pointers and offsets that a caller took from the old list are invalid from here on.
  FreeLibPool(view->List);
  view->List = list;
  view->Hii = hii;
  view->QuestionCount = view->VarStoreCount = view->FormCount = 0;
  view->Ifr = nullptr;
  if (EFI_ERROR(db->GetPackageListHandle(db, hii, &view->Driver))) view->Driver = nullptr;
  view->Access = nullptr;
  if (view->Driver != nullptr) {
    EFI_GUID accessGuid = EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID;
    if (EFI_ERROR(LibBootServices->HandleProtocol(view->Driver, &accessGuid, reinterpret_cast<VOID**>(&view->Access)))) {
      view->Access = nullptr;
    }
  }
  // Find the forms package and the formset in it.
  auto* header = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list);
  UINT32 formSetAt = 0;
  for (UINT32 at = sizeof(EFI_HII_PACKAGE_LIST_HEADER); at + 4 <= header->PackageLength && view->Ifr == nullptr;) {
    const UINT8* package = list + at;
    UINT32 length = HiiPackageLength(package);
    if (length < 4 || HiiPackageType(package) == EFI_HII_PACKAGE_END) break;
    if (HiiPackageType(package) == EFI_HII_PACKAGE_FORMS) {
      for (UINT32 op = 4; op + 2 <= length;) {
        UINT8 opLength = IfrOpLength(package + op);
        if (opLength < 2 || op + opLength > length) break;
        if (package[op] == EFI_IFR_FORM_SET_OP && opLength >= 23 &&
            (guid == nullptr || CompareMemory(package + op + 2, guid, sizeof(EFI_GUID)) == 0)) {
          view->Ifr = package;
          view->IfrLength = length;
          formSetAt = op;
          break;
        }
        op += opLength;
      }
    }
    at += length;
  }
  for (UINTN k = 0; view->Ifr == nullptr && k < previousCount; ++k) FreeLibPool(previous[k].Buffer);
  if (view->Ifr == nullptr) return EFI_NOT_FOUND;
  CopyMemory(&view->Guid, view->Ifr + formSetAt + 2, sizeof(EFI_GUID));
  view->Title = Read16(view->Ifr + formSetAt + 18);
  Index(view, formSetAt, previous, previousCount);
  for (UINTN k = 0; k < previousCount; ++k) FreeLibPool(previous[k].Buffer);  // stores no longer declared
  for (UINTN i = 0; i < view->VarStoreCount; ++i) {
    // Carried buffers are not loaded again, so edits not yet saved survive a reload.
    if (view->VarStores[i].Buffer == nullptr) LoadValues(view, &view->VarStores[i]);
  }
  return EFI_SUCCESS;
}

void FreeFormSet(FormSetView* view) {
  // Question values may hold passwords: wiped before the pool goes back.
  for (UINTN i = 0; i < view->VarStoreCount; ++i) {
    if (view->VarStores[i].Buffer != nullptr) ZeroMemory(view->VarStores[i].Buffer, view->VarStores[i].Size);
    FreeLibPool(view->VarStores[i].Buffer);
  }
  FreeLibPool(view->List);
  *view = {};
}

// Runs a postfix expression on a small stack: operands push, operators pop theirs and push 0 or 1.
// If question 5 holds 1, then EQ_ID_VAL 5 1, FALSE, OR pushes 1, pushes 0, pops both and pushes 1,
// so the result is true. Scopes are not tracked: the first opcode without a case below, an END
// included, stops it, and *next points there.
bool EvaluateCondition(FormSetView* view, UINT32 at, UINT32* next) {
  UINT64 stack[16];
  UINTN depth = 0;
  // A push on a full stack is dropped and a pop on an empty one gives 0, so a malformed expression
  // stays inside the array.
  auto push = [&](UINT64 v) {
    if (depth < 16) stack[depth++] = v;
  };
  auto pop = [&]() -> UINT64 { return depth > 0 ? stack[--depth] : 0; };
  while (at + 2 <= view->IfrLength) {
    const UINT8* op = view->Ifr + at;
    UINT8 length = IfrOpLength(op);
    if (length < 2 || at + length > view->IfrLength) break;
    bool expression = true;
    switch (op[0]) {
      case EFI_IFR_EQ_ID_VAL_OP:
        // An unknown question reads as 0 and therefore equals a compared value of 0.
        push(length >= 6 && QuestionValue(view, FindQuestion(view, Read16(op + 2))) == Read16(op + 4));
        break;
      case EFI_IFR_EQ_ID_ID_OP:
        push(length >= 6 && QuestionValue(view, FindQuestion(view, Read16(op + 2))) ==
                                QuestionValue(view, FindQuestion(view, Read16(op + 4))));
        break;
      case EFI_IFR_EQ_ID_VAL_LIST_OP: {
        UINT64 value = QuestionValue(view, FindQuestion(view, Read16(op + 2)));
        UINT16 count = length >= 6 ? Read16(op + 4) : 0;
        bool hit = false;
        // Takes a listed value only if it lies wholly inside the opcode: with length 10, entries 0
        // and 1 are compared even if count says 5.
        for (UINT16 i = 0; i < count && 6u + 2u * i + 2u <= length; ++i) hit = hit || Read16(op + 6 + 2 * i) == value;
        push(hit);
        break;
      }
      case EFI_IFR_QUESTION_REF1_OP: push(QuestionValue(view, FindQuestion(view, Read16(op + 2)))); break;
      case EFI_IFR_UINT8_OP: push(op[2]); break;
      case EFI_IFR_UINT16_OP: push(Read16(op + 2)); break;
      case EFI_IFR_UINT32_OP: push(Read<UINT32>(op + 2)); break;
      case EFI_IFR_UINT64_OP: push(Read<UINT64>(op + 2)); break;
      case EFI_IFR_TRUE_OP:
      case EFI_IFR_ONE_OP: push(1); break;
      case EFI_IFR_FALSE_OP:
      case EFI_IFR_ZERO_OP: push(0); break;
      case EFI_IFR_NOT_OP: push(pop() == 0); break;
      case EFI_IFR_AND_OP: {
        UINT64 b = pop(), a = pop();
        push(a != 0 && b != 0);
        break;
      }
      case EFI_IFR_OR_OP: {
        UINT64 b = pop(), a = pop();
        push(a != 0 || b != 0);
        break;
      }
      case EFI_IFR_EQUAL_OP: push(pop() == pop()); break;
      case EFI_IFR_NOT_EQUAL_OP: push(pop() != pop()); break;
      case EFI_IFR_GREATER_THAN_OP: {
        // The later operand is on top: pushing 5 and then 3 gives b = 3 and a = 5, so 5 > 3 holds.
        UINT64 b = pop(), a = pop();
        push(a > b);
        break;
      }
      case EFI_IFR_LESS_THAN_OP: {
        UINT64 b = pop(), a = pop();
        push(a < b);
        break;
      }
      default: expression = false; break;
    }
    if (!expression) break;
    at += length;
  }
  *next = at;
  return depth > 0 && stack[depth - 1] != 0;
}

void LoadDefaults(FormSetView* view) {
  for (UINTN i = 0; i < view->VarStoreCount; ++i) {
    if (view->VarStores[i].Buffer != nullptr) ApplyDefaults(view, &view->VarStores[i]);
  }
}

// A store that fails to convert or route does not stop the others; the last such error is
// returned, and the stores that went through stay saved. Running out of memory for a request ends
// the loop at once.
EFI_STATUS SubmitFormSet(FormSetView* view) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = Routing();
  if (view->Access == nullptr || routing == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS result = EFI_SUCCESS;
  for (UINTN i = 0; i < view->VarStoreCount; ++i) {
    VarStoreInfo& store = view->VarStores[i];
    if (store.Buffer == nullptr || store.Size == 0) continue;
    WideBuilder request;
    Header(request, view, store);
    request.Append(u"&OFFSET=0&WIDTH=");
    request.AppendHexNumber(store.Size);
    if (request.Failed()) return EFI_OUT_OF_RESOURCES;
    EFI_STRING config = nullptr;
    EFI_STRING progress = nullptr;
    EFI_STATUS status = routing->BlockToConfig(routing, const_cast<CHAR16*>(request.Text()), store.Buffer, store.Size,
                                               &config, &progress);
    if (!EFI_ERROR(status)) {
      status = view->Access->RouteConfig(view->Access, config, &progress);
      LibBootServices->FreePool(config);
    }
    if (EFI_ERROR(status)) result = status;
  }
  return result;
}
