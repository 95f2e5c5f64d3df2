#include "srvmanager/srvmanmain/srvmanmain.hpp"

#include "components/zkcerror/zkcerror.hpp"
#include "srvauthprocess/srvauthmain/srvauthmain.hpp"
#include "srvmanager/srvmansystem/srvmansystem.hpp"

namespace srvmanmain {

void Start() {
    zkcerror::CatchAll(
        [] {
            // The local service first, so it is up even when a later step fails.
            srvauthmain::Start();
            srvmansystem::Start();
        },
        zkcerror::HandleError);
}

}  // namespace srvmanmain
