#include "models/zkmdevinfo/zkmdevinfo.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <regex>

#include "components/zkcerror/zkcerror.hpp"
#include "components/zkcsettings/zkcsettings.hpp"
#include "components/zkcsystem/zkcsystem.hpp"

namespace zkmdevinfo {
namespace {

// A flash value, or "-" when the flash tool fails.
std::string readDataOrBlank(const std::string& key) {
    try {
        return zkcsystem::CmdFlashGet(key);
    } catch (...) {
        // A key the store does not hold, or a flash tool that fails, shows as
        // "-": the cloud sees the gap, and there is nothing to retry here.
        return kBlank;
    }
}

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// Present unless the status query says there is no such file: a path whose
// query fails for another reason still counts.
bool present(const std::string& fixed) {
    struct stat st;
    if (::stat(zkcsettings::Current().Path(fixed).c_str(), &st) == 0) return true;
    return errno != ENOENT;
}

// The MAC address part of an upper-cased flash value: its first run of twelve
// hex digits, or the text unchanged when it holds none (separators, "-").
std::string parseMacAddress(const std::string& text) {
    static const std::regex run("([0-9A-F]{12})");
    std::smatch m;
    if (std::regex_search(text, m, run)) return m[1].str();
    return text;
}

}  // namespace

bool DeviceInfo::Load() {
    DeviceInfoData d;
    d.QuorvanVersion = kQuorvanVersion;
    d.DeviceType = kDeviceType;
    d.MacAddress = parseMacAddress(upper(readDataOrBlank("ELAN_MAC_ADDR")));
    d.FwVersion = zkcsystem::GetFwVersion();
    d.ModelCode = readDataOrBlank("PON_VENDOR_ID");
    d.SerialNumber = readDataOrBlank("HW_SERIAL_NO");
    d.HardwareVersion = readDataOrBlank("HW_HWVER");
    d.Manufacture = readDataOrBlank("HW_CWMP_PRODUCTCLASS");
    d.Customer = zkcsystem::GetCustomerId();
    auto& features = d.Features.emplace();
    if (present("/opt/simet")) features.push_back(kFeatureSimet);
    if (present("/bin/asod_agent")) features.push_back(kFeatureAsod);
    if (d.Customer != kBlank) features.push_back(kFeatureCustomer);
    d.PublicAddress = kBlank;

    std::lock_guard lock(mu_);
    data_ = std::move(d);
    return true;
}

void DeviceInfo::Deserialize(const std::string& text) {
    std::lock_guard lock(mu_);
    zkcser::JsonSerDes::Deserialize(text, data_);
}

std::string DeviceInfo::Serialize() const {
    std::lock_guard lock(mu_);
    return zkcser::JsonSerDes::Serialize(data_);
}

void DeviceInfo::Update(const zkcser::Json&) {
    throw zkcerror::TextError("DeviceInfo is read-only object");
}

DeviceInfoData DeviceInfo::Data() const {
    std::lock_guard lock(mu_);
    return data_;
}

std::string DeviceInfo::GetMacAddress() const {
    std::lock_guard lock(mu_);
    return data_.MacAddress;
}

void DeviceInfo::SetPublicAddress(const std::string& address) {
    std::lock_guard lock(mu_);
    data_.PublicAddress = address;
}

}  // namespace zkmdevinfo
