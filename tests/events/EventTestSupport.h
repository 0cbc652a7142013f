// Fixture and probes for the event tests: every test boots a fresh
// foundation and ends with the event database consistency check.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/TestBoot.h"
#include "foundation/events/ArchProtocols.h"
#include "foundation/events/Event.h"

// A notify function's context: records each call in a shared log, with the
// level the call ran at, and runs an optional action.
struct Probe {
  std::string Name;
  std::vector<std::string>* Log = nullptr;
  std::function<void(EFI_EVENT)> Action;
  int Calls = 0;
  EFI_TPL SeenTpl = 0;
  UINT32 SeenLockState = 0;
};

inline VOID EFIAPI ProbeNotify(EFI_EVENT event, VOID* context) {
  auto* probe = static_cast<Probe*>(context);
  ++probe->Calls;
  probe->SeenTpl = ActiveTpl;
  probe->SeenLockState = static_cast<UINT32>(EventLock.State);
  if (probe->Log != nullptr) probe->Log->push_back(probe->Name);
  if (probe->Action) probe->Action(event);
}

inline EventRecord& Record(EFI_EVENT event) {
  return *static_cast<EventRecord*>(event);
}

inline std::vector<EventRecord*> GroupListEvents() {
  std::vector<EventRecord*> events;
  for (ListEntry* link : ListRange{&GroupList}) events.push_back(LIST_RECORD(link, EventRecord, GroupLink));
  return events;
}

inline std::vector<EventRecord*> RuntimeListEvents() {
  std::vector<EventRecord*> events;
  for (ListEntry* link : ListRange{&RuntimeArch->EventHead}) {
    auto* entry = LIST_RECORD(link, EFI_RUNTIME_EVENT_ENTRY, Link);
    events.push_back(reinterpret_cast<EventRecord*>(entry->Event));
  }
  return events;
}

inline constexpr EFI_GUID kGroupA = {0x1b7a3f51, 0x24c3, 0x4d1e, {0x8a, 0x55, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};
inline constexpr EFI_GUID kGroupB = {0x1b7a3f51, 0x24c3, 0x4d1e, {0x8a, 0x55, 0x01, 0x02, 0x03, 0x04, 0x05, 0x07}};

class EventTest : public FoundationTest {
 protected:
  void TearDown() override {
    const char* fault = CheckEventDatabase();
    EXPECT_EQ(fault, nullptr) << fault;
  }

  // A probe that logs into this test's Log.
  Probe& NewProbe(const std::string& name) {
    Probes.push_back(std::make_unique<Probe>());
    Probe& probe = *Probes.back();
    probe.Name = name;
    probe.Log = &Log;
    return probe;
  }

  // Creates an event whose notify function is a new probe; fails the test
  // when creation fails.
  EFI_EVENT Make(UINT32 type, EFI_TPL tpl, const std::string& name, const EFI_GUID* group = nullptr,
                 Probe** probeOut = nullptr) {
    Probe& probe = NewProbe(name);
    if (probeOut != nullptr) *probeOut = &probe;
    EFI_EVENT event = nullptr;
    EFI_STATUS status = CreateEventEx(type, tpl, &ProbeNotify, &probe, group, &event);
    EXPECT_EQ(status, EFI_SUCCESS) << "creating " << name;
    return event;
  }

  std::vector<std::string> Log;
  std::vector<std::unique_ptr<Probe>> Probes;
};
