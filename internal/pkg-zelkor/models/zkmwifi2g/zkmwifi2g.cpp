#include "models/zkmwifi2g/zkmwifi2g.hpp"

#include "components/zkcerror/zkcerror.hpp"
#include "components/zkcsystem/zkcsystem.hpp"

namespace zkmwifi2g {
namespace {

// A flash value, or the empty text when the flash tool fails.
std::string readDataOrBlank(const std::string& key) {
    try {
        return zkcsystem::CmdFlashGet(key);
    } catch (...) {
        // A key the store does not hold reads as empty; the object shows
        // what the gateway has, and the cloud sees the gap.
        return "";
    }
}

}  // namespace

void Wifi2GInfo::Deserialize(const std::string& text) {
    zkcser::JsonSerDes::Deserialize(text, *this);
}

void Wifi2GInfo::IsValid() const {
    if (BandSteering != "0" && BandSteering != "1") {
        throw zkcerror::TextError("Invalid 2G BandSteering value");
    }
    if (SSID.empty()) throw zkcerror::TextError("Invalid 2G SSID value");
    if (Password.empty()) throw zkcerror::TextError("Invalid 2G Password value");
}

bool Wifi2GInfo::Load() {
    SSID = readDataOrBlank("WLAN1_SSID");
    Password = readDataOrBlank("WLAN1_WPA_PSK");
    BandSteering = readDataOrBlank("WIFI_STA_CONTROL");
    return true;
}

zkchttpboa::Form Wifi2GInfo::Form() const {
    return {
        {"confpass24", {Password}},
        {"en_high_wlan2G_security", {"0"}},
        {"newpass24", {Password}},
        {"save", {"Apply Changes"}},
        {"ssid24g1", {SSID}},
        {"sta_control", {BandSteering}},
        {"submit-url", {"/wlbandsteering.asp"}},
    };
}

Wifi2GInfo::Wifi2GInfo(const zkchttpboa::BoaServer* web) : web(web) {
    static const zkchttpboa::BoaServer ownClient;
    if (!this->web) this->web = &ownClient;
}

void Wifi2GInfo::Save() {
    web->Post("/boaform/admin/formWlbandsteering", Form());
}

std::string Wifi2GInfo::Serialize() const {
    return zkcser::JsonSerDes::Serialize(*this);
}

void Wifi2GInfo::Update(const zkcser::Json& value) {
    Deserialize(zkcser::JsonSerDes::Serialize(value));
    Save();
    Load();
}

}  // namespace zkmwifi2g
