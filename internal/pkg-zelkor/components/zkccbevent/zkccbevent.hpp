// The in-process event bus: named events, every handler on a thread of its own.
//
// Handlers are registered only on the start-up thread before any event is
// fired; after that the map is only read, which is why it has no lock.
//
// The handler threads belong to the bus: destroying a bus asks them to stop
// and waits for them. The process-wide bus is never destroyed.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "components/zkctask/zkctask.hpp"

namespace zkccbevent {

// Handler of an event: the event name and the payload (empty when nothing).
// One payload object is shared by all handlers of one firing; none may change it.
using CallbackFunction = std::function<void(const std::string& name, const std::any& payload)>;

class CallbackEvent {
  public:
    virtual ~CallbackEvent() = default;
    // Starts one thread per handler bound to `name` and returns at once.
    // Throws TextError "Event not found, impossible to notify '<name>'".
    virtual void NotifyCallbackEvent(const std::string& name, std::any payload) = 0;
    virtual void RegisterCallbackEvent(const std::string& name, CallbackFunction callback) = 0;
};

class zelkorCallbackEvent : public CallbackEvent {
  public:
    void NotifyCallbackEvent(const std::string& name, std::any payload) override;
    void RegisterCallbackEvent(const std::string& name, CallbackFunction callback) override;

    // The handler threads, each named after its event.
    zkctask::TaskGroup& Tasks() { return tasks; }

  private:
    std::map<std::string, std::vector<CallbackFunction>> bind;
    // Last, so the handlers end before the map goes.
    zkctask::TaskGroup tasks{"event-bus"};
};

// The process-wide bus, created on first use.
CallbackEvent& GetCallbackEvent();

}  // namespace zkccbevent
