/*
 * Runs the blocking listener on a task of the owner, whose stop token ends it; exceptions go to
 * HandleError.
 */
#include "srvauthprocess/srvauthmain/srvauthmain.hpp"

#include "components/zkcerror/zkcerror.hpp"
#include "srvauthprocess/srvauthsocket/srvauthsocket.hpp"

namespace srvauthmain {

void Start(zkctask::TaskGroup& owner) {
    owner.Spawn("auth-listen", [](std::stop_token stop) {
        zkcerror::CatchAll([&] { srvauthsocket::StartListen(stop); }, zkcerror::HandleError);
    });
}

}  // namespace srvauthmain
