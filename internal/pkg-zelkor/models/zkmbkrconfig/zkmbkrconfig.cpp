#include "models/zkmbkrconfig/zkmbkrconfig.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <regex>

#include "components/zkccrypto/zkccrypto.hpp"
#include "components/zkcerror/zkcerror.hpp"
#include "components/zkcsettings/zkcsettings.hpp"
#include "components/zkcstorage/zkcstorage.hpp"
#include "components/zkcsystem/zkcsystem.hpp"

namespace zkmbkrconfig {

std::string BkrConfig::DefaultBackupUri() {
    const auto& s = zkcsettings::Current();
    return "ssl://" + s.access_fallback_host + ":" + std::to_string(s.backup_broker_port);
}

std::string BkrConfig::getDefaultLogin() const {
    static const std::regex run("([0-9A-Fa-f]{12})");
    const std::string value = zkcsystem::CmdFlashGet("ELAN_MAC_ADDR");
    std::smatch m;
    if (!std::regex_search(value, m, run)) {
        throw zkcerror::TextError("Impossible to get MAC from ELAN_MAC_ADDR");
    }
    std::string login = m[1].str();
    std::transform(login.begin(), login.end(), login.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return login;
}

void BkrConfig::Deserialize(const std::string& text) {
    zkcser::JsonSerDes::Deserialize(text, *this);
}

BkrConfig::BkrConfig(const zkccrypto::Crypto* crypto) : crypto(crypto) {
    static const zkccrypto::AESCrypto storageCipher;
    if (!this->crypto) this->crypto = &storageCipher;
}

void BkrConfig::IsValid() const {
    if (MqttLogin.empty()) throw zkcerror::TextError("Invalid BkrConfig.MqttLogin");
    if (MqttPasswd.empty()) throw zkcerror::TextError("Invalid BkrConfig.MqttPasswd");
    if (MqttUri.empty()) throw zkcerror::TextError("Invalid BkrConfig.MqttUri");
    if (CfgOrigin.empty()) throw zkcerror::TextError("Invalid BkrConfig.CfgOrigin");
}

bool BkrConfig::Load() {
    try {
        Deserialize(zkcstorage::ReadFileEncrypted(kFileName, *crypto));
        if (MqttUriBackup.empty()) MqttUriBackup = DefaultBackupUri();
        if (CfgOrigin.empty()) {
            CfgOrigin = getDefaultLogin();
            Save();
        }
        if (getDefaultLogin() != CfgOrigin) {
            std::fputs("BkrConfig::Invalid CfgOrigin\n", stdout);
            std::fflush(stdout);
            throw zkcerror::TextError("BkrConfig::Invalid CfgOrigin");
        }
        // An incomplete stored configuration would fail validation at every
        // start and never be replaced: treat it as no configuration at all,
        // so that new credentials are requested.
        IsValid();
        return true;
    } catch (...) {
        // No usable stored configuration, whatever the reason (no file, a
        // file that does not decipher or decode, another device's): new
        // credentials are requested, which is the remedy for all of them.
        MqttLogin = getDefaultLogin();
        CfgOrigin = MqttLogin;
        return false;
    }
}

void BkrConfig::Save() {
    zkcstorage::WriteFileEncrypted(kFileName, Serialize(), *crypto);
}

std::string BkrConfig::Serialize() const {
    return zkcser::JsonSerDes::Serialize(*this);
}

void BkrConfig::Update(const zkcser::Json& value) {
    Deserialize(zkcser::JsonSerDes::Serialize(value));
    Save();
}

}  // namespace zkmbkrconfig
