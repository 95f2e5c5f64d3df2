/*
 * Listens for the end of a sync and checks only that the payload has the expected type. A matching
 * payload is accepted without further action; another one is turned into readable text, thrown and
 * logged inside the same handler.
 */
#include "srvmanager/srvmandev/srvmandev.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "components/zkccbevent/zkccbevent.hpp"
#include "components/zkcerror/zkcerror.hpp"
#include "models/zkmdevice/zkmdevice.hpp"

namespace srvmandev {
namespace {

std::string typeName(const std::type_info& type) {
    int status = 0;
    // The demangled name is allocated with malloc, hence the free deleter. If demangling fails,
    // the raw name is returned.
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? name.get() : type.name();
}

// The payload as a message can show it.
std::string describe(const std::any& payload) {
    if (!payload.has_value()) return "<nil>";
    // any_cast matches the exact stored type, so text held as std::string and as const char* needs
    // separate branches.
    if (const auto* s = std::any_cast<std::string>(&payload)) return *s;
    if (const auto* s = std::any_cast<const char*>(&payload)) return *s ? *s : "<nil>";
    if (const auto* n = std::any_cast<int>(&payload)) return std::to_string(*n);
    if (const auto* b = std::any_cast<bool>(&payload)) return *b ? "true" : "false";
    std::string shown = "{";
    shown += typeName(payload.type());
    shown += '}';
    return shown;
}

}  // namespace

void registerAllCallbackEvent() {
    zkccbevent::GetCallbackEvent().RegisterCallbackEvent(kEventSyncStateFinished,
                                                         cbeSyncStateFinished);
}

void cbeSyncStateFinished(const std::string& name, const std::any& payload) {
    zkcerror::CatchAll(
        [&] {
            // The pointer form yields null on a mismatch instead of throwing bad_any_cast, which
            // leaves room for the fuller message.
            if (!std::any_cast<zkmdevice::EventSyncStateChanged>(&payload)) {
                throw zkcerror::TextError("Impossible to handle event '" + name + "' with data '" +
                                          describe(payload) + "'");
            }
        },
        zkcerror::LogError);
}

}  // namespace srvmandev
