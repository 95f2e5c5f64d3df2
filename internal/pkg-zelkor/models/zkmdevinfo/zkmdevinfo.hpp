// The read-only device object that tells the cloud what the gateway is:
// versions, identity, provisioned customer, optional features and the public
// address under which the access service sees it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "components/zkcser/zkcser.hpp"
#include "models/zkmdevice/zkmdevice.hpp"

namespace zkmdevinfo {

inline constexpr const char* kObjectPath = "/device/info";
inline constexpr const char* kQuorvanVersion = "1.0.9";
inline constexpr const char* kDeviceType = "f4055627-0bdf-4de4-bde2-2c23ebbafe50";
inline constexpr const char* kFeatureSimet = "b6ebd152-5985-11ef-a214-e321a1b50c06";
inline constexpr const char* kFeatureAsod = "24465218-dc71-4384-b0ab-bc16a2172904";
inline constexpr const char* kFeatureCustomer = "632143ae-647c-4b69-8396-156fdc6b5fb5";
// The marker of a value that was not obtained.
inline constexpr const char* kBlank = "-";

// The object's content, as the cloud sees it.
struct DeviceInfoData {
    std::string QuorvanVersion;
    std::string DeviceType;
    std::string MacAddress;
    std::string FwVersion;
    std::string ModelCode;
    std::string SerialNumber;
    std::string HardwareVersion;
    std::string Manufacture;
    // A list after Load, never null; absent only when a decoded text said null.
    std::optional<std::vector<std::string>> Features;
    std::string PublicAddress;
    std::string Customer;

    template <class F>
    void Fields(F& f) {
        f("QuorvanVersion", QuorvanVersion);
        f("DeviceType", DeviceType);
        f("MacAddress", MacAddress);
        f("FwVersion", FwVersion);
        f("ModelCode", ModelCode);
        f("SerialNumber", SerialNumber);
        f("HardwareVersion", HardwareVersion);
        f("Manufacture", Manufacture);
        f("Features", Features);
        f("PublicAddress", PublicAddress);
        f("Customer", Customer);
    }
};

// The public address is set by the access start-up's task while the cloud
// requests serialise the object on another, so the content sits behind a
// mutex and is always read and written whole.
class DeviceInfo : public zkmdevice::DeviceObject {
  public:
    void Deserialize(const std::string& text) override;
    std::string GetObjectPath() const override { return kObjectPath; }
    void IsValid() const override {}
    // Reads every fact from the gateway; never fails on a missing value.
    bool Load() override;
    void Save() override {}
    std::string Serialize() const override;
    // Always refused: the cloud cannot change what the gateway is.
    void Update(const zkcser::Json& value) override;

    DeviceInfoData Data() const;
    std::string GetMacAddress() const;
    void SetPublicAddress(const std::string& address);

  private:
    mutable std::mutex mu_;
    DeviceInfoData data_;
};

}  // namespace zkmdevinfo
