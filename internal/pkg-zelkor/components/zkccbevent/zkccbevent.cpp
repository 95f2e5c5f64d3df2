#include "components/zkccbevent/zkccbevent.hpp"

#include <memory>

#include "components/zkcerror/zkcerror.hpp"

namespace zkccbevent {

void zelkorCallbackEvent::RegisterCallbackEvent(const std::string& name, CallbackFunction callback) {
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
    static CallbackEvent* bus = nullptr;
    if (bus == nullptr) bus = new zelkorCallbackEvent();
    return *bus;
}

}  // namespace zkccbevent
