/*
 * Holds the registered objects in a map keyed by path, each with its sync state and priority mark,
 * and turns them into payloads with a digest. RegisterDeviceObject adds or replaces entries, the
 * setters change states and marks by path, and the GetAll methods return copies. GetDeviceObject
 * hands out the shared object itself, so a change made through it shows in the next
 * SerializeObjects, which takes the text anew at each call.
 */
#include "models/zkmdevice/zkmdevice.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "components/zkcerror/zkcerror.hpp"
#include "components/zkctrace/zkctrace.hpp"

namespace zkmdevice {

std::string Sha1Hex(const std::string& text) {
    // Sized for the largest digest OpenSSL can produce; len then receives the 20 bytes SHA-1
    // really uses.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr) != 1) {
        throw std::runtime_error("sha1: digest failed");
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        // High half first: the byte 0xa9 becomes "a9".
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0xF];
    }
    return out;
}

void Device::RegisterDeviceObject(std::shared_ptr<DeviceObject> object, Initialiser init) {
    if (!object) throw zkcerror::TextError("Invalid Device Object (none given)");
    if (!object->Load() && init) {
        init(*object);
        object->Save();
    }
    object->IsValid();
    // Taken before the next line moves the pointer away.
    const std::string path = object->GetObjectPath();
    // Replaces the whole entry, so an object registered again under the same path loses its old
    // state and mark.
    arrDevObj[path] = deviceContainer{std::move(object), 0, kNoSync};
}

std::shared_ptr<DeviceObject> Device::GetDeviceObject(const std::string& path) const {
    auto it = arrDevObj.find(path);
    if (it == arrDevObj.end()) throw zkcerror::TextError("Invalid Device Object " + path);
    return it->second.devObj;
}

std::vector<std::string> Device::GetAllPathObject() const {
    std::vector<std::string> paths;
    paths.reserve(arrDevObj.size());
    for (const auto& [path, _] : arrDevObj) paths.push_back(path);
    return paths;
}

std::map<std::string, SyncState> Device::GetAllSyncObject() const {
    std::map<std::string, SyncState> states;
    for (const auto& [path, c] : arrDevObj) states[path] = c.SyncState;
    return states;
}

std::vector<Device::Mark> Device::GetAllMarks() const {
    std::vector<Mark> marks;
    marks.reserve(arrDevObj.size());
    for (const auto& [path, c] : arrDevObj) marks.push_back({path, c.SyncState, c.Prior});
    return marks;
}

void Device::SetPriorObjects(const std::vector<std::string>& paths, int32_t prior) {
    for (const auto& p : paths) {
        auto it = arrDevObj.find(p);
        if (it != arrDevObj.end()) it->second.Prior = prior;
    }
}

void Device::SetSyncStateObjects(const std::vector<std::string>& paths, const SyncState& state) {
    for (const auto& p : paths) {
        auto it = arrDevObj.find(p);
        if (it != arrDevObj.end()) it->second.SyncState = state;
    }
}

bool Device::HasFinishedToSyncObjects() const {
    // An empty registry counts as finished, since all_of holds for an empty range.
    return std::all_of(arrDevObj.begin(), arrDevObj.end(), [](const auto& entry) {
        const SyncState& s = entry.second.SyncState;
        return s == kSynced || s == kReadFailed || s == kWriteFailed;
    });
}

// Kept out of line: the error report's trace names this operation.
[[gnu::noinline]] SerializedObjects Device::SerializeObjects(const std::vector<std::string>& paths,
                                                             bool withData) const {
    const bool all = paths.empty();
    // A copy, because matched paths are erased from it and what remains is the list of paths not
    // found.
    std::vector<std::string> wanted = paths;
    SerializedObjects out;
    for (const auto& [path, c] : arrDevObj) {
        auto hit = std::find(wanted.begin(), wanted.end(), path);
        if (all || hit != wanted.end()) {
            const std::string text = c.devObj->Serialize();
            DeviceObjectPayload p;
            p.Hash = Sha1Hex(text);
            p.Path = path;
            p.Prior = c.Prior;
            if (withData) zkcser::JsonSerDes::Deserialize(text, p.Data);
            out.payloads.push_back(std::move(p));
            out.found.push_back(path);
        }
        if (!all && hit != wanted.end()) {
            // Removes one occurrence only. For {"/x", "/x"} the second stays behind and is
            // reported as not found, since the map visits each path once.
            wanted.erase(hit);
            if (wanted.empty()) break;
        }
    }
    if (!all && !wanted.empty()) {
        // The limit of 1 keeps the trace to this function's own entry.
        out.error = ErrorInfoPayload{"Device Objects not found", zkcser::Json(wanted),
                                     zkctrace::GetTraceString(1)};
    }
    return out;
}

Device& GetDevice() {
    static Device device;
    return device;
}

}  // namespace zkmdevice
