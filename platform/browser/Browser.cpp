// The browser loop: render the current form, take a key, act on it.
#include "platform/browser/Browser.h"

#include "platform/PageBuildTrigger.h"
#include "platform/browser/FormSetView.h"
#include "platform/common/StandIn.h"
#include "platform/common/WideText.h"
#include "platform/hii/ConfigString.h"
#include "support/MemoryLib.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"
#include "uefi/Variable.h"
#include "uefi/protocol/HiiConfigRouting.h"
#include "uefi/protocol/HiiDatabase.h"
#include "uefi/protocol/HiiString.h"
#include "uefi/protocol/SimpleTextOut.h"

namespace {

// Limits both the items shown on a form and the question ids NotifyForm gathers. What lies beyond
// it is left out of both lists.
inline constexpr UINTN kMaxItems = 256;
// Capacity of the key ring, and of the buffer that QueueBrowserKeys parses a script into.
inline constexpr UINTN kMaxKeys = 512;
// Levels of nested forms, the first form included, so depth in Run goes from 0 to 15.
inline constexpr UINTN kMaxDepth = 16;
inline constexpr UINTN kLabelColumn = 36;

// Reads a little-endian value byte by byte, so p needs no alignment: the bytes 34 12 give 0x1234.
// IFR opcodes are packed, and their 16-bit fields can start at odd offsets.
UINT16 Read16(const UINT8* p) { return static_cast<UINT16>(p[0] | (p[1] << 8)); }

// Browser state. The browser runs on one thread at the caller's TPL; the
// key queue is also filled by tests between runs.
BrowserTextSink Sink = nullptr;
VOID* SinkContext = nullptr;
// A ring: KeyHead is the oldest key, and the KeyCount keys from there on, modulo kMaxKeys, are
// waiting. NextKey takes from the head and QueueBrowserKeys adds at the tail, both under a
// ScopedTpl.
EFI_INPUT_KEY Keys[kMaxKeys] = {};
UINTN KeyHead = 0;
UINTN KeyCount = 0;
CHAR16* Screen = nullptr;  // pool, last rendered
UINTN ScreenCount = 0;
FormSetView* Active = nullptr;  // the formset SendForm is showing (for BrowserCallback)

// One line of the rendered form. It holds an offset rather than a pointer, and the offset means
// something only for the IFR it was collected from, so Run collects the items again on every pass.
struct Item {
  UINT32 At;  // offset of the opcode in the IFR
  bool Selectable;
};

// Looks the protocol up on each call and gives nullptr when it is not installed, which callers
// have to check.
EFI_HII_STRING_PROTOCOL* Strings() {
  EFI_GUID guid = EFI_HII_STRING_PROTOCOL_GUID;
  EFI_HII_STRING_PROTOCOL* s = nullptr;
  return EFI_ERROR(LibBootServices->LocateProtocol(&guid, nullptr, reinterpret_cast<VOID**>(&s))) ? nullptr : s;
}

// The text of a string id in the platform language, else in the package's
// first language; "" when there is none.
void AppendString(WideBuilder& out, EFI_HII_HANDLE hii, EFI_STRING_ID id) {
  EFI_HII_STRING_PROTOCOL* s = Strings();
  if (s == nullptr || id == 0) return;
  CHAR8 languages[128] = {};
  CHAR8 platform[32] = {};
  // Holding back one byte of the zeroed buffer keeps a terminator at its end, whatever GetVariable
  // fills in. The languages buffer below is handled the same way.
  UINTN size = sizeof platform - 1;
  EFI_GUID global = EFI_GLOBAL_VARIABLE_GUID;
  CHAR16 name[] = u"PlatformLang";
  bool havePlatform = LibRuntimeServices != nullptr &&
                      LibRuntimeServices->GetVariable(name, &global, nullptr, &size, platform) == EFI_SUCCESS;
  size = sizeof languages - 1;
  if (EFI_ERROR(s->GetLanguages(s, hii, languages, &size))) languages[0] = 0;
  // Each ';' becomes a terminator, so "en-US;fr-FR" reads as "en-US" from the start of the buffer.
  for (UINTN i = 0; languages[i] != 0; ++i) {
    if (languages[i] == ';') languages[i] = 0;  // keeps the first language only
  }
  const CHAR8* tries[2] = {havePlatform ? platform : nullptr, languages};
  for (const CHAR8* language : tries) {
    if (language == nullptr || language[0] == 0) continue;
    UINTN bytes = 0;
    // A probe with a zero size: EFI_BUFFER_TOO_SMALL means the string exists in this language and
    // bytes now holds its size. With another status the next language is tried.
    if (s->GetString(s, language, hii, id, nullptr, &bytes, nullptr) != EFI_BUFFER_TOO_SMALL) continue;
    auto* text = static_cast<CHAR16*>(AllocateBootData(bytes));
    if (text == nullptr) return;
    if (s->GetString(s, language, hii, id, text, &bytes, nullptr) == EFI_SUCCESS) out.Append(text);
    FreeLibPool(text);
    return;
  }
}

// Counts the characters after the last line feed, which is the current column because Render ends
// its lines with "\r\n".
UINTN LineLength(const WideBuilder& out) {
  UINTN n = 0;
  const CHAR16* text = out.Text();
  for (UINTN i = out.Length(); i > 0 && text[i - 1] != u'\n'; --i) ++n;
  return n;
}

// Writes at least one space, so a long prompt stays apart from its value. From column 10 to 36 it
// adds 26 spaces; at column 40 it adds one.
void PadTo(WideBuilder& out, UINTN column) {
  UINTN n = LineLength(out);
  do {
    out.AppendChar(u' ');
  } while (++n < column);
}

// The option text of a one-of's current value, "?" when no option has it.
void AppendOneOfValue(WideBuilder& out, FormSetView* view, UINT32 at) {
  const UINT8* op = view->Ifr + at;
  UINT64 value = QuestionValue(view, FindQuestion(view, Read16(op + 6)));
  // The options follow the one-of opcode directly, and the first END opcode stops the search, so
  // options of a later question are not looked at.
  for (UINT32 p = at + IfrOpLength(op); p + 2 <= view->IfrLength;) {
    const UINT8* o = view->Ifr + p;
    if (o[0] == EFI_IFR_END_OP || IfrOpLength(o) < 2) break;
    if (o[0] == EFI_IFR_ONE_OF_OPTION_OP) {
      UINT64 v = 0;
      // The option's value starts at offset 6 and runs to the end of the opcode, capped at 8
      // bytes. Because v starts at zero and the bytes are little-endian, a 7-byte opcode with
      // value byte 3 gives 3.
      CopyMemory(&v, o + 6, IfrOpLength(o) - 6u < 8u ? IfrOpLength(o) - 6u : 8u);
      if (v == value) {
        AppendString(out, view->Hii, Read16(o + 2));
        return;
      }
    }
    p += IfrOpLength(o);
  }
  out.AppendChar(u'?');
}

// Visible items of a form: walks its opcodes, evaluating the conditions
// that wrap them. Suppressed and disabled statements are left out; grayed
// out ones are shown but not selectable.
UINTN CollectItems(FormSetView* view, const FormInfo* form, Item* items) {
  // What one open scope adds to the hidden and grayed counters, kept so that its END opcode can
  // take back the same amount.
  struct Scope {
    bool Hides;
    bool Grays;
  };
  Scope scopes[64];
  UINTN depth = 0;
  // Counters rather than flags, because conditions nest. With two true suppress-ifs open, hidden
  // is 2; the inner END brings it to 1 and the statements after it stay hidden.
  UINTN hidden = 0, grayed = 0;  // how many open scopes hide / gray
  UINTN count = 0;
  for (UINT32 at = form->Body; at < form->End && at + 2 <= view->IfrLength;) {
    const UINT8* op = view->Ifr + at;
    UINT8 length = IfrOpLength(op);
    if (length < 2) break;
    UINT8 opcode = op[0];
    if (opcode == EFI_IFR_END_OP) {
      // An END with no scope open inside the form belongs to the form itself, so the walk is done.
      if (depth == 0) break;
      --depth;
      hidden -= scopes[depth].Hides;
      grayed -= scopes[depth].Grays;
      at += length;
      continue;
    }
    UINT32 next = at + length;
    Scope scope = {false, false};
    // Conditions are handled even inside a hidden scope, since their scopes still have to be
    // pushed to match the END opcodes that follow.
    if (opcode == EFI_IFR_SUPPRESS_IF_OP || opcode == EFI_IFR_DISABLE_IF_OP || opcode == EFI_IFR_GRAY_OUT_IF_OP) {
      // next goes in as the start of the expression and is also passed by address; the walk
      // resumes wherever it points afterwards.
      bool truth = EvaluateCondition(view, next, &next);
      scope = {truth && opcode != EFI_IFR_GRAY_OUT_IF_OP, truth && opcode == EFI_IFR_GRAY_OUT_IF_OP};
    } else if (hidden == 0 && count < kMaxItems) {
      bool shown = opcode == EFI_IFR_SUBTITLE_OP || opcode == EFI_IFR_TEXT_OP || opcode == EFI_IFR_REF_OP ||
                   opcode == EFI_IFR_ONE_OF_OP || opcode == EFI_IFR_CHECKBOX_OP || opcode == EFI_IFR_NUMERIC_OP ||
                   opcode == EFI_IFR_ACTION_OP || opcode == EFI_IFR_STRING_OP || opcode == EFI_IFR_PASSWORD_OP;
      // The question flags are the byte at offset 12. An opcode shorter than 13 bytes has none,
      // and reading there would pick up the following opcode, so the length is tested first.
      bool selectable = shown && opcode != EFI_IFR_SUBTITLE_OP && opcode != EFI_IFR_TEXT_OP && grayed == 0 &&
                        (length < 13 || (op[12] & EFI_IFR_FLAG_READ_ONLY) == 0);
      if (shown) items[count++] = {at, selectable};
    }
    // Scopes that neither hide nor gray, such as a one-of's, are pushed too. Otherwise their END
    // would close an enclosing condition early.
    if (IfrOpScope(op)) {
      if (depth == 64) break;
      scopes[depth++] = scope;
      hidden += scope.Hides;
      grayed += scope.Grays;
    }
    at = next;
  }
  return count;
}

// Builds the whole screen as one text, then makes it the current Screen and hands it to the sink,
// or to the console when there is no sink. The items must come from the IFR that view holds now,
// as their offsets are used directly.
void Render(FormSetView* view, const FormInfo* form, const Item* items, UINTN count, UINTN cursor) {
  WideBuilder out;
  out.Append(u"== ");
  AppendString(out, view->Hii, form->Title);
  out.Append(u" ==\r\n");
  for (UINTN i = 0; i < count; ++i) {
    const UINT8* op = view->Ifr + items[i].At;
    out.Append(i == cursor && items[i].Selectable ? u"> " : u"  ");
    // Offset 2 of a statement is its prompt string id, offset 4 its help string id, and for
    // questions offset 6 is the question id.
    AppendString(out, view->Hii, Read16(op + 2));
    switch (op[0]) {
      case EFI_IFR_TEXT_OP:
        // A text statement can have a second string at offset 6; id 0 means there is none, and
        // then no padding is written either.
        if (Read16(op + 6) != 0) {
          PadTo(out, kLabelColumn);
          AppendString(out, view->Hii, Read16(op + 6));
        }
        break;
      case EFI_IFR_ONE_OF_OP:
        PadTo(out, kLabelColumn);
        out.AppendChar(u'[');
        AppendOneOfValue(out, view, items[i].At);
        out.AppendChar(u']');
        break;
      case EFI_IFR_CHECKBOX_OP:
        PadTo(out, kLabelColumn);
        out.Append(QuestionValue(view, FindQuestion(view, Read16(op + 6))) ? u"[X]" : u"[ ]");
        break;
      case EFI_IFR_NUMERIC_OP:
        PadTo(out, kLabelColumn);
        out.AppendChar(u'[');
        out.AppendDecimal(QuestionValue(view, FindQuestion(view, Read16(op + 6))));
        out.AppendChar(u']');
        break;
      case EFI_IFR_STRING_OP: {
        PadTo(out, kLabelColumn);
        CHAR16 text[128];
        QuestionText(view, FindQuestion(view, Read16(op + 6)), text, 128);
        out.AppendChar(u'[');
        out.Append(text);
        out.AppendChar(u']');
        break;
      }
      case EFI_IFR_PASSWORD_OP:
        // Neither the password nor its length is shown.
        PadTo(out, kLabelColumn);
        out.Append(u"[********]");
        break;
      case EFI_IFR_REF_OP: out.Append(u" >"); break;
      default: break;
    }
    // Subtitles and texts cannot be selected by nature, so the mark goes to questions that are
    // grayed out or read-only.
    if (!items[i].Selectable && op[0] != EFI_IFR_SUBTITLE_OP && op[0] != EFI_IFR_TEXT_OP) out.Append(u" (locked)");
    out.Append(u"\r\n");
  }
  // The help text of the selected item goes below the list. The cursor equals count when nothing
  // on the form can be selected.
  if (cursor < count && items[cursor].Selectable) {
    out.Append(u"--\r\n");
    AppendString(out, view->Hii, Read16(view->Ifr + items[cursor].At + 4));
    out.Append(u"\r\n");
  }
  out.Append(u"Up/Down: select  Enter: choose  +/-: change  F9: defaults  F10: save  Esc: back\r\n");
  CHAR16* text = out.Take();
  // Without a finished text the previous Screen and ScreenCount stay as they are, and nothing is
  // output.
  if (text == nullptr) return;
  // The old text is released once the new one is in hand. A pointer obtained earlier from
  // BrowserScreen is invalid from here on.
  FreeLibPool(Screen);
  Screen = text;
  ++ScreenCount;
  if (Sink != nullptr) {
    Sink(Screen, SinkContext);
  } else if (LibSystemTable != nullptr && LibSystemTable->ConOut != nullptr) {
    LibSystemTable->ConOut->ClearScreen(LibSystemTable->ConOut);
    LibSystemTable->ConOut->OutputString(LibSystemTable->ConOut, Screen);
  }
}

// Queued keys come first, then the console. False means there is no more input, which makes Run
// return and ReadText cancel.
bool NextKey(EFI_INPUT_KEY* key) {
  {
    // The inner braces end the guard before the console part. WaitForEvent may be called only at
    // TPL_APPLICATION, so the guard must not last into the wait.
    ScopedTpl guard;
    if (KeyCount > 0) {
      *key = Keys[KeyHead];
      KeyHead = (KeyHead + 1) % kMaxKeys;
      --KeyCount;
      return true;
    }
  }
  // With no console input the browser ends as soon as the queue is empty, so a run driven by
  // queued keys does not hang.
  if (LibSystemTable == nullptr || LibSystemTable->ConIn == nullptr) return false;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = LibSystemTable->ConIn;
  for (;;) {
    EFI_STATUS status = in->ReadKeyStroke(in, key);
    if (status == EFI_SUCCESS) return true;
    // EFI_NOT_READY just means that no key is waiting, so the loop sleeps on the key event and
    // reads again. Other errors end the input.
    if (status != EFI_NOT_READY || in->WaitForKey == nullptr) return false;
    UINTN index;
    if (EFI_ERROR(LibBootServices->WaitForEvent(1, &in->WaitForKey, &index))) return false;
  }
}

// Calls the driver's Callback for a question; EFI_UNSUPPORTED counts as
// "no objection".
EFI_STATUS Callback(FormSetView* view, EFI_BROWSER_ACTION action, const UINT8* op, UINT8 type,
                    EFI_IFR_TYPE_VALUE* value, EFI_BROWSER_ACTION_REQUEST* request) {
  *request = EFI_BROWSER_ACTION_REQUEST_NONE;
  // The request was reset first, so the caller finds NONE there on these early returns too. A
  // formset without a driver callback, or a question without the callback flag, accepts the
  // change.
  if (view->Access == nullptr || view->Access->Callback == nullptr) return EFI_SUCCESS;
  if (IfrOpLength(op) < 13 || (op[12] & EFI_IFR_FLAG_CALLBACK) == 0) return EFI_SUCCESS;
  EFI_STATUS status = view->Access->Callback(view->Access, action, Read16(op + 6), type, value, request);
  return status == EFI_UNSUPPORTED ? EFI_SUCCESS : status;
}

// Maps a storage width in bytes to the numeric type given to the driver. Widths other than 1, 2
// and 4 are passed as 64-bit.
UINT8 ValueType(UINT8 width) {
  switch (width) {
    case 1: return EFI_IFR_TYPE_NUM_SIZE_8;
    case 2: return EFI_IFR_TYPE_NUM_SIZE_16;
    case 4: return EFI_IFR_TYPE_NUM_SIZE_32;
    default: return EFI_IFR_TYPE_NUM_SIZE_64;
  }
}

// The option value after (step +1) or before (-1) the current one.
bool StepOneOf(FormSetView* view, UINT32 at, int step, UINT64* value) {
  const UINT8* op = view->Ifr + at;
  UINT64 current = QuestionValue(view, FindQuestion(view, Read16(op + 6)));
  UINT64 values[64];
  // When no option matches the current value, index stays 0: a step forward then picks the second
  // option and a step back the last.
  UINTN count = 0, index = 0;
  for (UINT32 p = at + IfrOpLength(op); p + 2 <= view->IfrLength && count < 64;) {
    const UINT8* o = view->Ifr + p;
    if (o[0] == EFI_IFR_END_OP || IfrOpLength(o) < 2) break;
    if (o[0] == EFI_IFR_ONE_OF_OPTION_OP) {
      UINT64 v = 0;
      CopyMemory(&v, o + 6, IfrOpLength(o) - 6u < 8u ? IfrOpLength(o) - 6u : 8u);
      if (v == current) index = count;
      values[count++] = v;
    }
    p += IfrOpLength(o);
  }
  if (count == 0) return false;
  // Wraps at both ends. With three options and index 2, a step forward gives 3 % 3 = 0; from index
  // 0 a step back gives (0 + 3 - 1) % 3 = 2. Adding count first keeps the unsigned subtraction
  // from wrapping below zero.
  index = step > 0 ? (index + 1) % count : (index + count - 1) % count;
  *value = values[index];
  // False when the step lands on the same value, as with a single option, so the driver is not
  // called for a change that is none.
  return *value != current;
}

// Changes a question's value through the driver: CHANGING first (an error
// refuses the change), then the new value, then CHANGED.
void ChangeValue(FormSetView* view, const UINT8* op, UINT64 newValue, EFI_BROWSER_ACTION_REQUEST* request) {
  const QuestionInfo* q = FindQuestion(view, Read16(op + 6));
  if (q == nullptr) return;
  EFI_IFR_TYPE_VALUE value{};
  value.u64 = newValue;
  // A checkbox is reported as a boolean, although its storage width alone would make it an 8-bit
  // number.
  UINT8 type = op[0] == EFI_IFR_CHECKBOX_OP ? EFI_IFR_TYPE_BOOLEAN : ValueType(q->Width);
  if (EFI_ERROR(Callback(view, EFI_BROWSER_ACTION_CHANGING, op, type, &value, request))) return;
  SetQuestionValue(view, q, newValue);
  // CHANGED gets a request of its own because Callback resets the one it is given. Passing the
  // caller's would erase what the driver asked for during CHANGING.
  EFI_BROWSER_ACTION_REQUEST ignored;
  (void)Callback(view, EFI_BROWSER_ACTION_CHANGED, op, type, &value, &ignored);
}

// Reads typed characters until Enter (true) or Esc / no more keys (false).
bool ReadText(CHAR16* text, UINTN max) {
  // text must have room for max + 1 characters. n is the current length, and text[n] is kept zero
  // after each edit.
  UINTN n = 0;
  text[0] = 0;
  EFI_INPUT_KEY key;
  while (NextKey(&key)) {
    if (key.UnicodeChar == CHAR_CARRIAGE_RETURN) return true;
    if (key.ScanCode == SCAN_ESC) break;
    // Backspace is tested before the printable range, and does nothing on empty text. Other
    // control characters, and characters beyond max, are dropped while reading goes on.
    if (key.UnicodeChar == CHAR_BACKSPACE) {
      if (n > 0) text[--n] = 0;
    } else if (key.UnicodeChar >= 0x20 && n < max) {
      text[n++] = key.UnicodeChar;
      text[n] = 0;
    }
  }
  // Esc and the end of input both arrive here. The whole buffer is cleared, terminator included,
  // so a cancelled password does not stay in the caller's memory.
  ZeroMemory(text, (max + 1) * sizeof(CHAR16));
  return false;
}

// A string or password typed in: the driver sees it first (CHANGING, as a
// new string of the package in the first language), then it is stored.
// The typed text is wiped afterwards.
void EditText(FormSetView* view, const UINT8* op, EFI_BROWSER_ACTION_REQUEST* request) {
  const QuestionInfo* q = FindQuestion(view, Read16(op + 6));
  if (q == nullptr || q->Width < 2) return;
  // Width is in bytes and a character takes two, so a 40-byte question takes up to 20 characters.
  // The cap of 255 leaves room for the terminator in text.
  UINTN max = q->Width / 2u;
  if (max > 255) max = 255;
  CHAR16 text[256];
  if (!ReadText(text, max)) return;
  EFI_IFR_TYPE_VALUE value{};
  EFI_HII_STRING_PROTOCOL* s = Strings();
  CHAR8 languages[64] = {};
  UINTN size = sizeof languages - 1;
  if (s != nullptr && !EFI_ERROR(s->GetLanguages(s, view->Hii, languages, &size))) {
    for (UINTN i = 0; languages[i] != 0; ++i) {
      if (languages[i] == ';') languages[i] = 0;
    }
    // The id stays 0 when the string cannot be created; the driver is still asked, with
    // value.string 0.
    EFI_STRING_ID id = 0;
    if (!EFI_ERROR(s->NewString(s, view->Hii, &id, languages, nullptr, text, nullptr))) value.string = id;
  }
  // An error from the driver refuses the text, and the stored value stays as it was. The wipe
  // below runs in both cases.
  if (!EFI_ERROR(Callback(view, EFI_BROWSER_ACTION_CHANGING, op, EFI_IFR_TYPE_STRING, &value, request))) {
    SetQuestionText(view, q, text);
  }
  ZeroMemory(text, sizeof text);
}

// Tells the driver a form opens or closes: one call per question of the
// form that has the callback flag, with its current value.
void NotifyForm(FormSetView* view, EFI_FORM_ID id, EFI_BROWSER_ACTION action) {
  // The walk over this form ignores conditions, so questions that are currently suppressed or
  // grayed out are reported as well.
  const FormInfo* form = FindForm(view, id);
  if (form == nullptr) return;
  // Question ids first: a callback may rebuild the forms under us.
  EFI_QUESTION_ID ids[kMaxItems];
  UINTN count = 0;
  for (UINT32 at = form->Body; at < form->End && at + 2 <= view->IfrLength && count < kMaxItems;) {
    const UINT8* op = view->Ifr + at;
    UINT8 length = IfrOpLength(op);
    if (length < 2) break;
    const QuestionInfo* q = length >= 13 ? FindQuestion(view, Read16(op + 6)) : nullptr;
    // Offset 6 holds a question id only in question opcodes. Comparing the opcode with the one
    // recorded for that question rejects other statements whose bytes there happen to equal an id.
    if (q != nullptr && q->OpCode == op[0] && (op[12] & EFI_IFR_FLAG_CALLBACK) != 0) ids[count++] = q->Id;
    at += length;
  }
  for (UINTN i = 0; i < count; ++i) {
    // Looked up again for each id, since the callback before it may have removed the question.
    const QuestionInfo* q = FindQuestion(view, ids[i]);
    if (q == nullptr || view->Access == nullptr || view->Access->Callback == nullptr) continue;
    EFI_IFR_TYPE_VALUE value{};
    value.u64 = QuestionValue(view, q);
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    UINT8 type = q->OpCode == EFI_IFR_REF_OP      ? EFI_IFR_TYPE_REF
                 : q->OpCode == EFI_IFR_ACTION_OP ? EFI_IFR_TYPE_ACTION
                                                  : ValueType(static_cast<UINT8>(q->Width));
    (void)view->Access->Callback(view->Access, action, q->Id, type, &value, &request);
  }
  // The GUID is copied because the view it sits in is the one being reloaded. After this call,
  // FormInfo and QuestionInfo pointers that a caller took earlier must be looked up again.
  EFI_GUID guid = view->Guid;
  (void)LoadFormSet(view, view->Hii, &guid);
}

// Runs the form loop until the user leaves the first form.
void Run(FormSetView* view, EFI_FORM_ID firstForm) {
  // The path of open forms, with stack[depth] on screen. cursors runs in parallel, so going back
  // returns to the line the user left.
  EFI_FORM_ID stack[kMaxDepth];
  UINTN cursors[kMaxDepth];
  UINTN depth = 0;
  stack[0] = firstForm;
  cursors[0] = 0;
  Item items[kMaxItems];
  EFI_FORM_ID opened = 0;  // the form the driver was last told is open
  // Sends the close notice on each way out of Run. It holds a pointer to opened, so it sees the
  // form that is open at that moment and not the initial 0.
  struct CloseOnReturn {
    FormSetView* View;
    EFI_FORM_ID* Opened;
    ~CloseOnReturn() {
      if (*Opened != 0) NotifyForm(View, *Opened, EFI_BROWSER_ACTION_FORM_CLOSE);
    }
  } closer{view, &opened};
  for (;;) {
    // A change of form is noticed here, whether it came from a reference, Esc or a driver request.
    // The old form is closed before the new one is opened, and redrawing the same form sends
    // nothing.
    if (opened != stack[depth]) {
      if (opened != 0) NotifyForm(view, opened, EFI_BROWSER_ACTION_FORM_CLOSE);
      opened = stack[depth];
      NotifyForm(view, opened, EFI_BROWSER_ACTION_FORM_OPEN);
    }
    // This lookup has to follow the notices, because NotifyForm reloads the formset.
    const FormInfo* form = FindForm(view, stack[depth]);
    if (form == nullptr) return;
    UINTN count = CollectItems(view, form, items);
    UINTN& cursor = cursors[depth];
    // A changed value can hide or gray out the line under the cursor. The cursor then moves to the
    // first selectable item, or to count if there is none.
    if (cursor >= count || !items[cursor].Selectable) {
      cursor = 0;
      while (cursor < count && !items[cursor].Selectable) ++cursor;
    }
    Render(view, form, items, count, cursor);
    EFI_INPUT_KEY key;
    if (!NextKey(&key)) return;
    if (key.ScanCode == SCAN_ESC) {
      // Esc on the first form leaves without submitting.
      if (depth == 0) return;
      --depth;
      continue;
    }
    if (key.ScanCode == SCAN_F9) {
      LoadDefaults(view);
      // The driver may supply its own default for a callback question.
      for (UINTN i = 0; i < view->QuestionCount; ++i) {
        // A copy, because the callback may rebuild the forms while this question is still in use.
        const QuestionInfo q = view->Questions[i];
        // The value travels in a 64-bit field, so questions without storage or wider than 8 bytes,
        // such as longer strings, are skipped.
        if (q.Width == 0 || q.Width > 8 || view->Access == nullptr || view->Access->Callback == nullptr) continue;
        EFI_IFR_TYPE_VALUE value{};
        value.u64 = QuestionValue(view, &q);
        EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
        // Calls the driver directly instead of through Callback, which turns EFI_UNSUPPORTED into
        // success. Here success has to mean that the driver supplied a value.
        if (view->Access->Callback(view->Access, EFI_BROWSER_ACTION_DEFAULT_STANDARD, q.Id,
                                   ValueType(static_cast<UINT8>(q.Width)), &value, &request) == EFI_SUCCESS) {
          SetQuestionValue(view, &q, value.u64);
        }
      }
      continue;
    }
    if (key.ScanCode == SCAN_F10) {
      // The driver hears SUBMITTED after the submit has succeeded; on an error the form is simply
      // drawn again.
      if (!EFI_ERROR(SubmitFormSet(view))) NotifyForm(view, stack[depth], EFI_BROWSER_ACTION_SUBMITTED);
      continue;
    }
    if (key.ScanCode == SCAN_UP || key.ScanCode == SCAN_DOWN) {
      int step = key.ScanCode == SCAN_UP ? -1 : 1;
      for (UINTN tries = 0, at = cursor; tries < count; ++tries) {
        // The step of -1 becomes a huge unsigned number, and the sum wraps back. With 5 items, up
        // from 0 gives (0 + 5 - 1) % 5 = 4, and down from 4 gives 10 % 5 = 0. After count tries
        // without a selectable item the cursor stays put.
        at = (at + count + static_cast<UINTN>(step)) % count;
        if (items[at].Selectable) {
          cursor = at;
          break;
        }
      }
      continue;
    }
    if (cursor >= count || !items[cursor].Selectable) continue;
    const UINT8* op = view->Ifr + items[cursor].At;
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    bool enter = key.UnicodeChar == CHAR_CARRIAGE_RETURN;
    bool plus = key.ScanCode == SCAN_RIGHT || key.UnicodeChar == u'+';
    bool minus = key.ScanCode == SCAN_LEFT || key.UnicodeChar == u'-';
    // The form to enter next. It is just noted in the switch, because the forms are reloaded
    // before the move is made.
    EFI_FORM_ID target = 0;
    switch (op[0]) {
      case EFI_IFR_REF_OP: {
        if (!enter) break;
        EFI_IFR_TYPE_VALUE value{};
        value.ref.FormId = Read16(op + 13);
        value.ref.FormSetGuid = view->Guid;
        if (!EFI_ERROR(Callback(view, EFI_BROWSER_ACTION_CHANGING, op, EFI_IFR_TYPE_REF, &value, &request))) {
          target = Read16(op + 13);
        }
        break;
      }
      case EFI_IFR_ACTION_OP: {
        if (!enter) break;
        EFI_IFR_TYPE_VALUE value{};
        // An action opcode of 15 bytes or more carries a string id at offset 13; a shorter one
        // ends before it, and 0 is passed.
        value.string = IfrOpLength(op) >= 15 ? Read16(op + 13) : 0;
        (void)Callback(view, EFI_BROWSER_ACTION_CHANGING, op, EFI_IFR_TYPE_ACTION, &value, &request);
        break;
      }
      case EFI_IFR_ONE_OF_OP: {
        UINT64 next;
        // Enter steps forward like plus, so repeated Enter goes round the options.
        if ((enter || plus || minus) && StepOneOf(view, items[cursor].At, minus ? -1 : 1, &next)) {
          ChangeValue(view, op, next, &request);
        }
        break;
      }
      case EFI_IFR_STRING_OP:
      case EFI_IFR_PASSWORD_OP:
        if (enter) EditText(view, op, &request);
        break;
      case EFI_IFR_CHECKBOX_OP:
        if (enter || plus || minus) {
          ChangeValue(view, op, QuestionValue(view, FindQuestion(view, Read16(op + 6))) ? 0 : 1, &request);
        }
        break;
      case EFI_IFR_NUMERIC_OP: {
        if (!plus && !minus) break;
        const QuestionInfo* q = FindQuestion(view, Read16(op + 6));
        UINT8 width = static_cast<UINT8>(q ? q->Width : 1);
        UINT64 min = 0, max = 0, step = 0;
        // Minimum, maximum and step follow offset 14, each as wide as the question: for width 2
        // they are at 14, 16 and 18. The variables start at zero because just the low bytes are
        // copied.
        CopyMemory(&min, op + 14, width);
        CopyMemory(&max, op + 14 + width, width);
        CopyMemory(&step, op + 14 + 2 * width, width);
        // A step of 0 would leave the value where it is, so it counts as 1.
        if (step == 0) step = 1;
        UINT64 v = QuestionValue(view, q);
        // Clamps to the range. With 0 to 10 and step 4, plus on 8 gives 10 because 12 is too high,
        // and minus on 2 gives 0 because 2 < 0 + 4. The lower test adds to min so that v - step
        // cannot go below zero. A max of 0 means no upper limit.
        UINT64 next = plus ? (v + step > max && max != 0 ? max : v + step) : (v < min + step ? min : v - step);
        if (next != v) ChangeValue(view, op, next, &request);
        break;
      }
      default: break;
    }
    // The driver may have rebuilt its forms during the callback.
    EFI_GUID guid = view->Guid;
    // The reload also makes op and the item offsets stale; request and target are plain values and
    // carry over. If the formset cannot be loaded any more, the browser closes.
    if (EFI_ERROR(LoadFormSet(view, view->Hii, &guid))) return;
    if (request == EFI_BROWSER_ACTION_REQUEST_SUBMIT || request == EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT) {
      (void)SubmitFormSet(view);
    }
    // EXIT leaves the whole formset, while the two form-level requests below go back one form and
    // leave just from the first.
    if (request == EFI_BROWSER_ACTION_REQUEST_EXIT) return;
    if (request == EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT ||
        request == EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT) {
      if (depth == 0) return;
      --depth;
      continue;
    }
    // The target is checked against the reloaded forms, as the driver may have removed it. At the
    // deepest level the reference is ignored and the current form stays.
    if (target != 0 && FindForm(view, target) != nullptr && depth + 1 < kMaxDepth) {
      stack[++depth] = target;
      cursors[depth] = 0;
    }
  }
}

// Shows one formset and returns when the user leaves it. The handles are tried in order, and
// formId 0 starts at the first form. The view belongs to this call and is freed before it returns.
EFI_STATUS EFIAPI SendForm(const EFI_FORM_BROWSER2_PROTOCOL*, EFI_HII_HANDLE* handles, UINTN handleCount,
                           EFI_GUID* formSetGuid, EFI_FORM_ID formId, const EFI_SCREEN_DESCRIPTOR*,
                           EFI_BROWSER_ACTION_REQUEST* actionRequest) {
  if (handles == nullptr || handleCount == 0) return EFI_INVALID_PARAMETER;
  // One formset at a time. This also refuses a driver that calls SendForm from inside its own
  // callback.
  if (Active != nullptr) return EFI_ALREADY_STARTED;
  auto* view = static_cast<FormSetView*>(AllocateZeroedPool(EfiBootServicesData, sizeof(FormSetView)));
  if (view == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS status = EFI_NOT_FOUND;
  // The search goes on while a handle reports EFI_NOT_FOUND; success or a different error stops
  // it.
  for (UINTN i = 0; i < handleCount && status == EFI_NOT_FOUND; ++i) status = LoadFormSet(view, handles[i], formSetGuid);
  if (!EFI_ERROR(status)) {
    EFI_FORM_ID first = formId != 0 ? formId : (view->FormCount > 0 ? view->Forms[0].Id : 0);
    // Set just for the duration of Run, so that BrowserCallback can reach the values being edited
    // and finds nothing at other times.
    Active = view;
    Run(view, first);
    Active = nullptr;
  }
  FreeFormSet(view);
  FreeLibPool(view);
  if (actionRequest != nullptr) *actionRequest = EFI_BROWSER_ACTION_REQUEST_NONE;
  return status;
}

// Finds the first varstore of the shown formset that matches and has a buffer. A null guid or name
// matches any store, so with both null it is the first buffered one.
VarStoreInfo* ActiveStore(const EFI_GUID* guid, const CHAR16* name) {
  if (Active == nullptr) return nullptr;
  for (UINTN i = 0; i < Active->VarStoreCount; ++i) {
    VarStoreInfo& store = Active->VarStores[i];
    if (guid != nullptr && !GuidEqual(store.Guid, *guid)) continue;
    if (name != nullptr && WideCompareN(store.Name, name, kViewNameChars) != 0) continue;
    if (store.Buffer != nullptr) return &store;
  }
  return nullptr;
}

// Retrieve: the varstore's values as "OFFSET=0&WIDTH=<size>&VALUE=<hex>"
// (no routing header), size counted in bytes with the NUL. Set: the
// elements of the string are written into the varstore.
EFI_STATUS EFIAPI BrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL*, UINTN* resultsDataSize, EFI_STRING resultsData,
                                  BOOLEAN retrieveData, const EFI_GUID* variableGuid, const CHAR16* variableName) {
  if (resultsDataSize == nullptr) return EFI_INVALID_PARAMETER;
  VarStoreInfo* store = ActiveStore(variableGuid, variableName);
  if (store == nullptr) return EFI_NOT_FOUND;
  if (!retrieveData) {
    if (resultsData == nullptr) return EFI_INVALID_PARAMETER;
    UINTN size = store->Size;
    const CHAR16* progress = nullptr;
    return ConfigToBlockString(resultsData, store->Buffer, &size, &progress);
  }
  WideBuilder request;
  request.Append(u"OFFSET=0&WIDTH=");
  // The width is written in hexadecimal, so a 16-byte store asks for 10.
  request.AppendHexNumber(store->Size);
  CHAR16* config = nullptr;
  const CHAR16* progress = nullptr;
  if (request.Failed()) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS status = BlockToConfigString(request.Text(), store->Buffer, store->Size, &config, &progress);
  if (EFI_ERROR(status)) return status;
  UINTN bytes = (WideLength(config) + 1) * sizeof(CHAR16);
  // Callers can ask for the size with a null or short buffer: they get the needed byte count and
  // EFI_BUFFER_TOO_SMALL, and can call again.
  if (*resultsDataSize < bytes || resultsData == nullptr) {
    *resultsDataSize = bytes;
    FreeLibPool(config);
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyMemory(resultsData, config, bytes);
  *resultsDataSize = bytes;
  FreeLibPool(config);
  return EFI_SUCCESS;
}

struct KeyName {
  const CHAR8* Name;
  EFI_INPUT_KEY Key;
};
// Names accepted by ParseKeyScript. Cursor and function keys have a scan code and no character,
// the others a character and no scan code, matching what Run and ReadText test for.
constexpr KeyName kKeyNames[] = {
    {"up", {SCAN_UP, 0}},         {"down", {SCAN_DOWN, 0}},   {"left", {SCAN_LEFT, 0}},
    {"right", {SCAN_RIGHT, 0}},   {"enter", {0, CHAR_CARRIAGE_RETURN}}, {"esc", {SCAN_ESC, 0}},
    {"f9", {SCAN_F9, 0}},         {"f10", {SCAN_F10, 0}},       {"+", {0, u'+'}},           {"-", {0, u'-'}},
    {"space", {0, u' '}},         {"backspace", {0, CHAR_BACKSPACE}},
};

}  // namespace

EFI_STATUS EFIAPI ShowFormSetService(const EFI_GUID* formSetGuid) {
  return formSetGuid == nullptr ? EFI_INVALID_PARAMETER : ShowSetupFormSet(formSetGuid);
}

// Installed by address in StartFormBrowser, so both instances need static storage.
EFI_FORM_BROWSER2_PROTOCOL FormBrowserInstance = {SendForm, BrowserCallback};
SetupFrontEndProtocol SetupFrontEndInstance = {1, ShowFormSetService};

// Resets the browser's state before installing the two protocols, so that a key or screen left
// from an earlier start cannot show up in this one. The null handle makes the boot services create
// a new one for both.
EFI_STATUS StartFormBrowser(BrowserTextSink sink, VOID* context) {
  Sink = sink;
  SinkContext = context;
  KeyHead = KeyCount = 0;
  Screen = nullptr;  // the previous boot's pool is gone
  ScreenCount = 0;
  Active = nullptr;
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid = EFI_FORM_BROWSER2_PROTOCOL_GUID;
  EFI_GUID frontEnd = SetupFrontEndProtocolGuid;
  return LibBootServices->InstallMultipleProtocolInterfaces(&handle, &guid, &FormBrowserInstance, &frontEnd,
                                                            &SetupFrontEndInstance, nullptr);
}

// The library globals come first, since StartFormBrowser already uses the boot services. With no
// sink, screens go to the console.
extern "C" EFI_STATUS EFIAPI FormBrowserEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  LibrarySetGlobals(imageHandle, systemTable);
  return StartFormBrowser(nullptr, nullptr);
}

// Splits the script at blanks, line ends and commas. "down, enter text:42 f10" gives five keys:
// down, enter, 4, 2 and f10. On an error, count keeps the number of keys already written.
EFI_STATUS ParseKeyScript(const CHAR8* script, EFI_INPUT_KEY* keys, UINTN capacity, UINTN* count) {
  *count = 0;
  const CHAR8* p = script;
  while (*p != 0) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == ',') ++p;
    if (*p == 0) break;
    const CHAR8* start = p;
    while (*p != 0 && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ',') ++p;
    UINTN length = static_cast<UINTN>(p - start);
    // A bare "text:" has length 5, fails this test, is not in the table either, and so ends in
    // EFI_INVALID_PARAMETER. Blanks and commas end a token, so a space within typed text has to be
    // given as "space".
    if (length > 5 && AsciiEqualNoCase(start, "text:", 5)) {
      for (const CHAR8* c = start + 5; c < p; ++c) {
        if (*count == capacity) return EFI_BUFFER_TOO_SMALL;
        // Going through UINT8 avoids sign extension where CHAR8 is signed: the byte E9 becomes
        // 0x00E9 and not 0xFFE9.
        keys[(*count)++] = {0, static_cast<CHAR16>(static_cast<UINT8>(*c))};
      }
      continue;
    }
    bool known = false;
    for (const KeyName& k : kKeyNames) {
      // The lengths are compared first, so "f1" does not match as the beginning of "f10". Case is
      // ignored.
      if (AsciiLength(k.Name) == length && AsciiEqualNoCase(start, k.Name, length)) {
        if (*count == capacity) return EFI_BUFFER_TOO_SMALL;
        keys[(*count)++] = k.Key;
        known = true;
        break;
      }
    }
    if (!known) return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// Adds the whole script or nothing: it is parsed into a local buffer first, so a bad name or a
// full ring leaves the queue unchanged.
EFI_STATUS QueueBrowserKeys(const CHAR8* script) {
  EFI_INPUT_KEY parsed[kMaxKeys];
  UINTN count = 0;
  EFI_STATUS status = ParseKeyScript(script, parsed, kMaxKeys, &count);
  if (EFI_ERROR(status)) return status;
  // Held over the room check and the copying, so KeyHead and KeyCount cannot change in between.
  ScopedTpl guard;
  if (KeyCount + count > kMaxKeys) return EFI_OUT_OF_RESOURCES;
  // The tail index wraps: with KeyHead 510 and 3 keys waiting, the next one goes to 513 % 512 = 1.
  for (UINTN i = 0; i < count; ++i) Keys[(KeyHead + KeyCount++) % kMaxKeys] = parsed[i];
  return EFI_SUCCESS;
}

void ClearBrowserKeys() {
  ScopedTpl guard;
  KeyHead = KeyCount = 0;
}

// Gives an empty string before the first render. The text still belongs to the browser and is
// freed by the next successful render, so callers that need it longer must copy it.
const CHAR16* BrowserScreen() { return Screen != nullptr ? Screen : u""; }
UINTN BrowserScreenCount() { return ScreenCount; }

// Installs the trigger, asks the HII database for the handles that have form packages, and runs
// SendForm on them. The trigger comes before the listing so that pages built in response to it can
// be found.
EFI_STATUS ShowSetupFormSet(const EFI_GUID* formSetGuid) {
  // Each installation tells drivers their pages are about to be shown.
  EFI_HANDLE trigger = nullptr;
  EFI_GUID triggerGuid = PAGE_BUILD_TRIGGER_GUID;
  EFI_STATUS status =
      LibBootServices->InstallMultipleProtocolInterfaces(&trigger, &triggerGuid, nullptr, nullptr);
  // Nothing was installed in this case, so there is nothing to take back; later failures run on to
  // the uninstall at the end.
  if (EFI_ERROR(status)) return status;
  EFI_GUID dbGuid = EFI_HII_DATABASE_PROTOCOL_GUID;
  EFI_HII_DATABASE_PROTOCOL* db = nullptr;
  status = LibBootServices->LocateProtocol(&dbGuid, nullptr, reinterpret_cast<VOID**>(&db));
  if (!EFI_ERROR(status)) {
    UINTN size = 0;
    // Called with size 0 to learn the bytes needed, then again with a buffer of that size. The
    // byte count divided by the handle size gives SendForm its number of handles.
    status = db->ListPackageLists(db, EFI_HII_PACKAGE_FORMS, nullptr, &size, nullptr);
    if (status == EFI_BUFFER_TOO_SMALL) {
      auto* handles = static_cast<EFI_HII_HANDLE*>(AllocateBootData(size));
      status = handles == nullptr ? EFI_OUT_OF_RESOURCES
                                  : db->ListPackageLists(db, EFI_HII_PACKAGE_FORMS, nullptr, &size, handles);
      if (!EFI_ERROR(status)) {
        EFI_GUID guid = *formSetGuid;
        status = SendForm(&FormBrowserInstance, handles, size / sizeof(EFI_HII_HANDLE), &guid, 0, nullptr, nullptr);
      }
      FreeLibPool(handles);
    }
  }
  (void)LibBootServices->UninstallMultipleProtocolInterfaces(trigger, &triggerGuid, nullptr, nullptr);
  // The result of the listing or of SendForm; the outcome of the uninstall does not alter it.
  return status;
}
