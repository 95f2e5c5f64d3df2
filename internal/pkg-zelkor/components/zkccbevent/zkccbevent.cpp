#include "components/zkccbevent/zkccbevent.hpp"

#include <cstdlib>
#include <memory>

#include "components/zkcerror/zkcerror.hpp"

namespace zkccbevent {

void zelkorCallbackEvent::RegisterCallbackEvent(const std::string& name,
                                                CallbackFunction callback) {
    bind[name].push_back(std::move(callback));
}

void zelkorCallbackEvent::NotifyCallbackEvent(const std::string& name, std::any payload) {
    auto it = bind.find(name);
    if (it == bind.end()) {
        throw zkcerror::TextError("Event not found, impossible to notify '" + name + "'");
    }
    auto shared = std::make_shared<const std::any>(std::move(payload));
    for (const auto& callback : it->second) {
        // Handlers arm their own catch-alls; the group's only keeps a stray
        // failure from ending the process. A bus being destroyed starts nothing.
        tasks.Spawn(name, [callback, name, shared](std::stop_token) { callback(name, *shared); });
    }
}

CallbackEvent& GetCallbackEvent() {
    // The process's bus is never destroyed: a handler may still run while the
    // process exits. The threads of handlers that have returned are joined at
    // exit, so that none is left behind unjoined.
    static zelkorCallbackEvent* bus = [] {
        auto* b = new zelkorCallbackEvent();
        std::atexit([] { bus->Tasks().Reap(); });
        return b;
    }();
    return *bus;
}

}  // namespace zkccbevent
