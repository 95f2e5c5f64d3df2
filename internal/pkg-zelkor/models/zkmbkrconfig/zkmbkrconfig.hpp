// What the agent needs to join the cloud's MQTT broker: the broker URIs, the
// broker login and password, and the device identity they were issued for.
// Kept enciphered in storage so credentials survive restarts.
#pragma once

#include <string>

#include "components/zkccrypto/zkccrypto.hpp"
#include "components/zkcser/zkcser.hpp"
#include "models/zkmdevice/zkmdevice.hpp"

namespace zkmbkrconfig {

inline constexpr const char* kObjectPath = "/broker/config";
// Storage name, under the enciphered storage folder.
inline constexpr const char* kFileName = "/bkrconfig.zkc";

class BkrConfig : public zkmdevice::DeviceObject {
  public:
    // Stored under `crypto`, which outlives the object; none: the storage key's AES cipher.
    explicit BkrConfig(const zkccrypto::Crypto* crypto = nullptr);

    std::string MqttUri;
    std::string MqttUriBackup;
    std::string MqttLogin;
    std::string MqttPasswd;
    std::string CfgOrigin;  // default login of the device the credentials belong to

    template <class F>
    void Fields(F& f) {
        f("MqttUri", MqttUri);
        f("MqttUriBackup", MqttUriBackup);
        f("MqttLogin", MqttLogin);
        f("MqttPasswd", MqttPasswd);
        f("CfgOrigin", CfgOrigin);
    }

    void Deserialize(const std::string& text) override;
    std::string GetObjectPath() const override { return kObjectPath; }
    // Names the first empty one of MqttLogin, MqttPasswd, MqttUri, CfgOrigin.
    void IsValid() const override;
    // True when a complete stored configuration of this device was loaded.
    // Otherwise false, with MqttLogin and CfgOrigin set to this device's
    // default login so that new credentials can be requested for it. Raises
    // only when the default login cannot be had.
    bool Load() override;
    void Save() override;
    std::string Serialize() const override;
    // The cloud's write: merges the given fields and saves at once.
    void Update(const zkcser::Json& value) override;

    // "ssl://" + the fallback broker host + ":" + the backup broker port.
    static std::string DefaultBackupUri();

  private:
    // Twelve upper-case hex digits from the flash key ELAN_MAC_ADDR.
    std::string getDefaultLogin() const;

    const zkccrypto::Crypto* crypto;
};

}  // namespace zkmbkrconfig
