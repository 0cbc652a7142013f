// The browser's parsed view of one formset: where its forms, questions and
// varstores are in the IFR, and the varstores' current values.
#pragma once

#include "uefi/hii/Ifr.h"
#include "uefi/protocol/HiiConfigAccess.h"

inline constexpr UINTN kViewMaxQuestions = 1024;
inline constexpr UINTN kViewMaxVarStores = 16;
inline constexpr UINTN kViewMaxForms = 64;
inline constexpr UINTN kViewNameChars = 64;

struct QuestionInfo {
  EFI_QUESTION_ID Id;
  EFI_VARSTORE_ID VarStoreId;  // 0: no storage
  UINT16 Offset;
  UINT16 Width;  // bytes of the value in the varstore (strings: 2 per character)
  UINT8 OpCode;
};

struct VarStoreInfo {
  EFI_VARSTORE_ID Id;
  EFI_GUID Guid;
  CHAR16 Name[kViewNameChars];
  UINT16 Size;
  UINT8* Buffer;  // pool; kept across reloads of the same formset
};

struct FormInfo {
  EFI_FORM_ID Id;
  EFI_STRING_ID Title;
  UINT32 Body;  // first opcode after EFI_IFR_FORM, offset into Ifr
  UINT32 End;   // the form's EFI_IFR_END
};

struct FormSetView {
  EFI_HII_HANDLE Hii;
  EFI_HANDLE Driver;
  EFI_HII_CONFIG_ACCESS_PROTOCOL* Access;  // NULL when the driver has none
  EFI_GUID Guid;
  EFI_STRING_ID Title;
  UINT8* List;  // the exported package list (pool)
  const UINT8* Ifr;  // the forms package holding the formset
  UINT32 IfrLength;
  QuestionInfo Questions[kViewMaxQuestions];
  UINTN QuestionCount;
  VarStoreInfo VarStores[kViewMaxVarStores];
  UINTN VarStoreCount;
  FormInfo Forms[kViewMaxForms];
  UINTN FormCount;
};

// (Re)reads the formset `guid` of `hii` from the database; varstore
// buffers already in `view` are kept by id, new ones are loaded from the
// driver (ExtractConfig), or from the IFR defaults when that fails.
[[nodiscard]] EFI_STATUS LoadFormSet(FormSetView* view, EFI_HII_HANDLE hii, const EFI_GUID* guid);
void FreeFormSet(FormSetView* view);

const QuestionInfo* FindQuestion(const FormSetView* view, EFI_QUESTION_ID id);
VarStoreInfo* FindVarStore(FormSetView* view, EFI_VARSTORE_ID id);
const FormInfo* FindForm(const FormSetView* view, EFI_FORM_ID id);
UINT64 QuestionValue(FormSetView* view, const QuestionInfo* q);
void SetQuestionValue(FormSetView* view, const QuestionInfo* q, UINT64 value);
// A string question's text (at most Width / 2 characters) into `out`
// (capacity characters, NUL-terminated), and back (zero-filled).
void QuestionText(FormSetView* view, const QuestionInfo* q, CHAR16* out, UINTN capacity);
void SetQuestionText(FormSetView* view, const QuestionInfo* q, const CHAR16* text);

// Evaluates the condition expression starting at `at` (the opcode after a
// SUPPRESS_IF / GRAY_OUT_IF / DISABLE_IF). Returns the truth value and
// sets *next to the first opcode after the expression.
bool EvaluateCondition(FormSetView* view, UINT32 at, UINT32* next);

// The IFR's standard defaults (options marked default, checkbox default
// flags) over the current values of every varstore.
void LoadDefaults(FormSetView* view);

// Saves every varstore through the driver (RouteConfig).
[[nodiscard]] EFI_STATUS SubmitFormSet(FormSetView* view);
