/*
 * Every message, progress and password box goes through Box, which strips colour sequences,
 * records the texts in PopupLog and hands the finished drawing to Emit. Questions and password
 * entries first take the oldest entry of the script queue and read the console keyboard only when
 * the queue is empty. StartPopupServices resets the queue, the log and the sink before it installs
 * the protocol, and it needs the library globals set beforehand.
 */
#include "platform/popup/Popups.h"

#include "platform/common/StandIn.h"
#include "platform/common/WideText.h"
#include "support/MemoryLib.h"
#include "support/MemoryOps.h"
#include "uefi/protocol/SimpleTextIn.h"
#include "uefi/protocol/SimpleTextOut.h"

PopupRecord PopupLog = {};

namespace {

inline constexpr UINTN kScriptSlots = 32;
inline constexpr UINTN kBoxWidth = 60;

// Entries are taken strictly in order, whatever their kind, so a caller queues answers and texts
// in the order the prompts will come. An entry owns its Text, which is null for a yes/no answer.
struct ScriptEntry {
  bool IsText;
  bool Yes;
  CHAR16* Text;  // pool, wiped before it is freed
};

// The script is a queue; all of it is changed at TPL_NOTIFY.
ScriptEntry Script[kScriptSlots] = {};
UINTN ScriptHead = 0;
UINTN ScriptCount = 0;
PopupTextSink Sink = nullptr;
VOID* SinkContext = nullptr;
// Starts at 1 because a window number of 0 means that no window is open.
UINTN NextWindow = 1;

void Emit(const CHAR16* text) {
  if (Sink != nullptr) {
    Sink(text, SinkContext);
  } else if (LibSystemTable != nullptr && LibSystemTable->ConOut != nullptr) {
    LibSystemTable->ConOut->OutputString(LibSystemTable->ConOut, const_cast<CHAR16*>(text));
  }
}

// Copies `text` without "ESC [ ... m" colour sequences, which this text
// front end does not render.
void Plain(const CHAR16* text, CHAR16* out, UINTN capacity) {
  // The bound n + 1 < capacity keeps one place for the terminator, so longer text is cut. A null
  // text gives an empty string.
  UINTN n = 0;
  for (; text != nullptr && *text != 0 && n + 1 < capacity; ++text) {
    if (*text == 0x1B && text[1] == u'[') {
      const CHAR16* end = text + 2;
      while (*end != 0 && *end != u'm') ++end;
      // Only a sequence that reaches its 'm' is skipped; an unterminated one is copied as ordinary
      // text, so nothing after it is lost.
      if (*end == u'm') {
        text = end;
        continue;
      }
    }
    out[n++] = *text;
  }
  out[n] = 0;
}

// A rule is kBoxWidth + 2 = 62 characters wide, and Lines must produce the same width for the
// borders to meet.
void Rule(WideBuilder& out, CHAR16 corner, CHAR16 fill) {
  out.AppendChar(corner);
  for (UINTN i = 0; i < kBoxWidth; ++i) out.AppendChar(fill);
  out.AppendChar(corner);
  out.Append(u"\r\n");
}

// One boxed line per line of `text` ("\r\n" or "\n" separated), cut to
// the box width.
void Lines(WideBuilder& out, const CHAR16* text) {
  while (text != nullptr && *text != 0) {
    const CHAR16* end = text;
    while (*end != 0 && *end != u'\r' && *end != u'\n') ++end;
    UINTN n = static_cast<UINTN>(end - text);
    // At most 58 characters fit: two for the left border and space, 58 of text, one space of
    // padding and the right border make 62.
    if (n > kBoxWidth - 2) n = kBoxWidth - 2;
    out.Append(u"| ");
    out.Append(text, n);
    for (UINTN i = n; i < kBoxWidth - 1; ++i) out.AppendChar(u' ');
    out.Append(u"|\r\n");
    // Taking '\r' and then '\n' consumes "\r\n" as one break, while an empty line between two
    // breaks still gives a blank row.
    if (*end == u'\r') ++end;
    if (*end == u'\n') ++end;
    text = end;
  }
}

void Box(const CHAR16* title, const CHAR16* message, const CHAR16* footer) {
  CHAR16 plainTitle[128];
  Plain(title, plainTitle, 128);
  CopyMemory(PopupLog.LastTitle, plainTitle, sizeof plainTitle);
  // The message is stripped straight into the log, and the box is drawn from that copy, so the log
  // and the screen agree up to the cut at the box width.
  Plain(message, PopupLog.LastMessage, 512);
  WideBuilder out;
  Rule(out, u'+', u'-');
  Lines(out, plainTitle);
  Rule(out, u'+', u'-');
  Lines(out, PopupLog.LastMessage);
  if (footer != nullptr) Lines(out, footer);
  Rule(out, u'+', u'-');
  // The log is already updated here, so a drawing that could not be built is dropped but still
  // counts as the last text.
  if (!out.Failed()) Emit(out.Text());
}

bool TakeScript(ScriptEntry* entry) {
  ScopedTpl guard;
  if (ScriptCount == 0) return false;
  *entry = Script[ScriptHead];
  // Clearing the slot leaves the caller as sole owner of the text, which it must pass to Wipe.
  Script[ScriptHead] = {};
  ScriptHead = (ScriptHead + 1) % kScriptSlots;
  --ScriptCount;
  return true;
}

EFI_STATUS Queue(const ScriptEntry& entry) {
  ScopedTpl guard;
  if (ScriptCount == kScriptSlots) return EFI_OUT_OF_RESOURCES;
  // The free slot follows the last entry, modulo the queue size: with the head at 30 and 5 entries
  // it is (30 + 5) % 32 = 3. When the queue is full the caller keeps ownership of the text.
  Script[(ScriptHead + ScriptCount) % kScriptSlots] = entry;
  ++ScriptCount;
  return EFI_SUCCESS;
}

void Wipe(CHAR16* text) {
  if (text == nullptr) return;
  // The length comes from the terminator, so it has to be measured before the text is zeroed.
  ZeroMemory(text, WideLength(text) * sizeof(CHAR16));
  FreeLibPool(text);
}

// Waits for a key on the console; false when there is no console input.
bool ReadKey(EFI_INPUT_KEY* key) {
  if (LibSystemTable == nullptr || LibSystemTable->ConIn == nullptr) return false;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = LibSystemTable->ConIn;
  for (;;) {
    EFI_STATUS status = in->ReadKeyStroke(in, key);
    if (status == EFI_SUCCESS) return true;
    // Only EFI_NOT_READY leads to a wait and another try; other errors count as having no
    // keyboard, which keeps callers from looping forever.
    if (status != EFI_NOT_READY) return false;
    UINTN index = 0;
    if (in->WaitForKey == nullptr || EFI_ERROR(LibBootServices->WaitForEvent(1, &in->WaitForKey, &index))) {
      return false;
    }
  }
}

EFI_STATUS EFIAPI MessageBox(CHAR16* title, CHAR16* message, UINT8 type, UINT8* answer) {
  // Types other than yes/no are shown as notices, which take nothing from the script.
  bool question = type == kPopupYesNo;
  // A question needs somewhere to put the answer; a notice is shown anyway.
  UINT8 unused = 0;
  if (answer == nullptr) {
    if (question) return EFI_INVALID_PARAMETER;
    answer = &unused;
  }
  ++PopupLog.MessageBoxes;
  Box(title, message, question ? u"[Y] Yes   [N] No" : u"[Enter] OK");
  if (!question) {
    // A notice stays until a key is pressed, when there is a keyboard.
    *answer = 0;
    EFI_INPUT_KEY key;
    (void)ReadKey(&key);
    return EFI_SUCCESS;
  }
  ++PopupLog.Questions;
  ScriptEntry entry;
  if (TakeScript(&entry)) {
    Wipe(entry.Text);
    *answer = entry.Yes ? 0 : kPopupAnswerDeclined;
    return EFI_SUCCESS;
  }
  EFI_INPUT_KEY key;
  // Enter counts as yes, Esc as no, and unrelated keys are ignored. The loop also ends when no key
  // can be read, which gives the declined answer.
  while (ReadKey(&key)) {
    if (key.UnicodeChar == u'y' || key.UnicodeChar == u'Y' || key.UnicodeChar == CHAR_CARRIAGE_RETURN) {
      *answer = 0;
      return EFI_SUCCESS;
    }
    if (key.UnicodeChar == u'n' || key.UnicodeChar == u'N' || key.ScanCode == SCAN_ESC) break;
  }
  // No answer available: the safe one.
  *answer = kPopupAnswerDeclined;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ProgressBox(UINT8 action, CHAR16* title, CHAR16* message, VOID*, UINTN percentage, UINTN* window,
                              UINTN*) {
  if (window == nullptr) return EFI_INVALID_PARAMETER;
  switch (action) {
    case kProgressOpen:
      *window = NextWindow++;
      ++PopupLog.OpenWindows;
      break;
    case kProgressUpdate:
      // Zero is rejected because closing a window sets its number back to 0.
      if (*window == 0) return EFI_INVALID_PARAMETER;
      ++PopupLog.ProgressUpdates;
      break;
    case kProgressClose:
      if (*window == 0) return EFI_INVALID_PARAMETER;
      if (PopupLog.OpenWindows > 0) --PopupLog.OpenWindows;
      *window = 0;
      // Closing draws nothing and leaves the last percentage in the log.
      return EFI_SUCCESS;
    default: return EFI_INVALID_PARAMETER;
  }
  PopupLog.LastPercentage = percentage;
  CHAR16 footer[32];
  WideBuilder bar;
  bar.Append(u"Progress: ");
  bar.AppendDecimal(percentage);
  bar.Append(u"%");
  // At most 31 characters are copied so that the terminator fits in the footer; 45 percent gives
  // "Progress: 45%", 13 characters.
  UINTN n = bar.Length() < 31 ? bar.Length() : 31;
  CopyMemory(footer, bar.Text(), n * sizeof(CHAR16));
  footer[n] = 0;
  Box(title, message, footer);
  return EFI_SUCCESS;
}

// The text typed is never shown: the box shows one '*' per character.
EFI_STATUS EFIAPI PasswordPrompt(EFI_HII_HANDLE, UINT16 promptStringId, POPUP_PASSWORD_ENTRY* entries,
                                 UINTN entryCount, VOID*) {
  if (entries == nullptr || entryCount == 0) return EFI_INVALID_PARAMETER;
  ++PopupLog.PasswordPrompts;
  for (UINTN e = 0; e < entryCount; ++e) {
    POPUP_PASSWORD_ENTRY& entry = entries[e];
    if (entry.Buffer == nullptr) return EFI_INVALID_PARAMETER;
    // MaxLength excludes the terminator written below, so Buffer needs room for MaxLength + 1
    // characters.
    UINTN max = entry.MaxLength;
    UINTN n = 0;
    ScriptEntry scripted;
    if (TakeScript(&scripted)) {
      for (; scripted.Text != nullptr && scripted.Text[n] != 0 && n < max; ++n) entry.Buffer[n] = scripted.Text[n];
      Wipe(scripted.Text);
    } else {
      EFI_INPUT_KEY key;
      while (ReadKey(&key) && key.UnicodeChar != CHAR_CARRIAGE_RETURN) {
        if (key.ScanCode == SCAN_ESC) {
          // Esc gives up what was typed: the entry becomes an empty string, and the call goes on
          // to the next entry.
          n = 0;
          break;
        }
        if (key.UnicodeChar == CHAR_BACKSPACE) {
          if (n > 0) entry.Buffer[--n] = 0;
        } else if (key.UnicodeChar >= 0x20 && n < max) {
          entry.Buffer[n++] = key.UnicodeChar;
        }
        key = {};
      }
    }
    entry.Buffer[n] = 0;
    CHAR16 stars[80];
    // Capped to fit the array; 70 characters give 60 stars, of which the box draws 58.
    UINTN shown = n < 60 ? n : 60;
    for (UINTN i = 0; i < shown; ++i) stars[i] = u'*';
    stars[shown] = 0;
    WideBuilder title;
    title.Append(u"Password (prompt ");
    title.AppendDecimal(promptStringId);
    title.Append(u")");
    Box(title.Text(), stars, u"[Enter] OK");
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Unsupported() { return EFI_UNSUPPORTED; }

}  // namespace

POPUP_SERVICES_PROTOCOL PopupInstance = {
    {Unsupported, Unsupported, Unsupported, Unsupported},
    MessageBox,
    {Unsupported, Unsupported, Unsupported, Unsupported, Unsupported, Unsupported, Unsupported, Unsupported,
     Unsupported, Unsupported},
    ProgressBox,
    Unsupported,
    PasswordPrompt,
};

EFI_STATUS StartPopupServices(PopupTextSink sink, VOID* context) {
  // Runs first so that texts left from an earlier start are wiped and freed.
  ClearPopupScript();
  PopupLog = {};
  Sink = sink;
  SinkContext = context;
  NextWindow = 1;
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid = POPUP_SERVICES_PROTOCOL_GUID;
  return LibBootServices->InstallMultipleProtocolInterfaces(&handle, &guid, &PopupInstance, nullptr);
}

extern "C" EFI_STATUS EFIAPI PopupServicesEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  LibrarySetGlobals(imageHandle, systemTable);
  return StartPopupServices(nullptr, nullptr);
}

EFI_STATUS QueuePopupAnswer(bool yes) { return Queue({false, yes, nullptr}); }

EFI_STATUS QueuePopupText(const CHAR16* text) {
  CHAR16* copy = WideDuplicate(text, WideLength(text));
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS status = Queue({true, false, copy});
  // A full queue did not take the copy, so it is wiped here.
  if (EFI_ERROR(status)) Wipe(copy);
  return status;
}

void ClearPopupScript() {
  // Draining through TakeScript hands over each text exactly once for wiping.
  ScriptEntry entry;
  while (TakeScript(&entry)) Wipe(entry.Text);
  ScriptHead = ScriptCount = 0;
}

UINTN PendingPopupAnswers() { return ScriptCount; }
