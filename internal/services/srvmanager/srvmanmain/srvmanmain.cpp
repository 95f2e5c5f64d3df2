#include "srvmanager/srvmanmain/srvmanmain.hpp"

#include <memory>

#include "components/zkcerror/zkcerror.hpp"
#include "models/zkmdevice/zkmdevice.hpp"
#include "models/zkmdevinfo/zkmdevinfo.hpp"
#include "srvauthprocess/srvauthmain/srvauthmain.hpp"
#include "srvmanager/srvmanaccess/srvmanaccess.hpp"
#include "srvmanager/srvmandev/srvmandev.hpp"
#include "srvmanager/srvmansystem/srvmansystem.hpp"

namespace srvmanmain {

void Start() {
    zkcerror::CatchAll(
        [] {
            // The local service first, so it is up even when a later step fails.
            srvauthmain::Start();
            srvmansystem::Start();
            // Every registration happens here, on the start-up thread, before
            // any event is fired: that ordering is why the bus and the
            // registry need no lock.
            srvmandev::registerAllCallbackEvent();
            zkmdevice::GetDevice().RegisterDeviceObject(std::make_shared<zkmdevinfo::DeviceInfo>());
            // The access service lives as long as the process: its event
            // handler and the MQTT session it owns run on after this returns.
            auto* access = new srvmanaccess::AccessService();
            access->Start();
        },
        zkcerror::HandleError);
}

}  // namespace srvmanmain
