// The JSON decoder into every device object and message record, and the
// generic value. The first byte picks the target, the rest is the text.
//
// Properties: a syntax error leaves the target as it was; whatever was
// decoded writes a canonical text that decodes without a failure into a fresh
// target and writes the same text again (decode, write, decode is stable).
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "components/zkcser/zkcser.hpp"
#include "fuzz_support.hpp"
#include "models/zkmbkrconfig/zkmbkrconfig.hpp"
#include "models/zkmdevice/zkmdevice.hpp"
#include "models/zkmdevinfo/zkmdevinfo.hpp"
#include "models/zkmwifi2g/zkmwifi2g.hpp"
#include "models/zkmwifi5g/zkmwifi5g.hpp"

namespace {

using zkcser::JsonSerDes;

template <class T>
void roundTrip(std::string_view text) {
    // What a fresh target writes, the same for every input.
    static const std::string fresh = JsonSerDes::Serialize(T{});
    T first{};
    try {
        JsonSerDes::Deserialize(text, first);
    } catch (const zkcser::SyntaxError&) {
        if (JsonSerDes::Serialize(first) != fresh)
            fuzz_support::Finding("a syntax error changed the target");
        return;
    } catch (const zkcser::TypeError&) {
        // Decoding went on; what was decoded must still travel.
    }
    const std::string once = JsonSerDes::Serialize(first);
    T second{};
    try {
        JsonSerDes::Deserialize(once, second);
    } catch (const std::exception& e) {
        fuzz_support::Finding(std::string("the written text does not decode: ") + e.what() + "\n" +
                              once);
    }
    const std::string twice = JsonSerDes::Serialize(second);
    if (once != twice) fuzz_support::Finding("round trip differs:\n" + once + "\n" + twice);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::QuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The first byte picks the kind of record the rest is decoded into.
    static constexpr void (*kRecords[])(std::string_view) = {
        roundTrip<zkcser::Json>,
        roundTrip<zkmdevinfo::DeviceInfoData>,
        roundTrip<zkmwifi2g::Wifi2GInfo>,
        roundTrip<zkmwifi5g::Wifi5GInfo>,
        roundTrip<zkmbkrconfig::BkrConfig>,
        roundTrip<zkmdevice::PathMessage>,
        roundTrip<zkmdevice::DeviceMessage>,
        roundTrip<zkmdevice::ErrorMessage>,
        roundTrip<zkmdevice::StatusMessage>,
        roundTrip<zkmdevice::DeviceObjectPayload>,
    };
    kRecords[data[0] % std::size(kRecords)](text);
    return 0;
}
