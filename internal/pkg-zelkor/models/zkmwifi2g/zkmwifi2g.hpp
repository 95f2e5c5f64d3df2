// The 2.4 GHz Wi-Fi settings as a device object: network name, passphrase and
// band steering. Read from the flash store, written through the gateway's
// band-steering web form, and read back after every write so the object shows
// what the gateway really stored.
#pragma once

#include <string>

#include "components/zkchttpboa/zkchttpboa.hpp"
#include "components/zkcser/zkcser.hpp"
#include "models/zkmdevice/zkmdevice.hpp"

namespace zkmwifi2g {

inline constexpr const char* kObjectPath = "/device/wlan2g";

class Wifi2GInfo : public zkmdevice::DeviceObject {
  public:
    // Posts its form through `web`, which outlives the object; none: a client of its own.
    explicit Wifi2GInfo(const zkchttpboa::BoaServer* web = nullptr);

    std::string SSID;
    std::string Password;
    std::string BandSteering;

    template <class F>
    void Fields(F& f) {
        f("SSID", SSID);
        f("Password", Password);
        f("BandSteering", BandSteering);
    }

    void Deserialize(const std::string& text) override;
    std::string GetObjectPath() const override { return kObjectPath; }
    void IsValid() const override;
    // Unreadable flash values become empty texts; always true.
    bool Load() override;
    // Posts the form; any answer of the server counts as done.
    void Save() override;
    std::string Serialize() const override;
    // Merges the cloud's fields, posts them as they are (the web server
    // decides), then reloads everything from the flash store.
    void Update(const zkcser::Json& value) override;

    // The band-steering form built from the current fields.
    zkchttpboa::Form Form() const;

  private:
    const zkchttpboa::BoaServer* web;
};

}  // namespace zkmwifi2g
