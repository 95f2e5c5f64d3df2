#include "srvmanager/srvmanmain/srvmanmain.hpp"

#include "components/zkcerror/zkcerror.hpp"
#include "srvmanager/srvmansystem/srvmansystem.hpp"

namespace srvmanmain {

void Start() {
    zkcerror::CatchAll([] { srvmansystem::Start(); }, zkcerror::HandleError);
}

}  // namespace srvmanmain
