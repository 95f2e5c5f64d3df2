#include "srvauthprocess/srvauthmain/srvauthmain.hpp"

#include <thread>

#include "components/zkcerror/zkcerror.hpp"
#include "srvauthprocess/srvauthsocket/srvauthsocket.hpp"

namespace srvauthmain {

void Start() {
    std::thread([] {
        zkcerror::CatchAll(srvauthsocket::StartListen, zkcerror::HandleError);
    }).detach();
}

}  // namespace srvauthmain
