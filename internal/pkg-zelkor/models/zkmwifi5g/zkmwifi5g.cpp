#include "models/zkmwifi5g/zkmwifi5g.hpp"

#include "components/zkcerror/zkcerror.hpp"
#include "components/zkcsystem/zkcsystem.hpp"

namespace zkmwifi5g {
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

void Wifi5GInfo::Deserialize(const std::string& text) {
    zkcser::JsonSerDes::Deserialize(text, *this);
}

void Wifi5GInfo::IsValid() const {
    if (SSID.empty()) throw zkcerror::TextError("Invalid 5G SSID value");
    if (Password.empty()) throw zkcerror::TextError("Invalid 5G Password value");
}

bool Wifi5GInfo::Load() {
    SSID = readDataOrBlank("SSID");
    Password = readDataOrBlank("WLAN_WPA_PSK");
    return true;
}

// No band-steering field: that setting belongs to the 2.4 GHz object.
zkchttpboa::Form Wifi5GInfo::Form() const {
    return {
        {"confpass5", {Password}}, {"en_high_wlan5G_security", {"0"}},
        {"newpass5", {Password}},  {"save", {"Apply Changes"}},
        {"ssid5g1", {SSID}},       {"submit-url", {"/wlbandsteering.asp"}},
    };
}

Wifi5GInfo::Wifi5GInfo(const zkchttpboa::BoaServer* web) : web(web) {
    static const zkchttpboa::BoaServer ownClient;
    if (!this->web) this->web = &ownClient;
}

void Wifi5GInfo::Save() {
    web->Post("/boaform/admin/formWlbandsteering", Form());
}

std::string Wifi5GInfo::Serialize() const {
    return zkcser::JsonSerDes::Serialize(*this);
}

void Wifi5GInfo::Update(const zkcser::Json& value) {
    Deserialize(zkcser::JsonSerDes::Serialize(value));
    Save();
    Load();
}

}  // namespace zkmwifi5g
