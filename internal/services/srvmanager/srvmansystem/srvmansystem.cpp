#include "srvmanager/srvmansystem/srvmansystem.hpp"

#include "components/zkcsystem/zkcsystem.hpp"

namespace srvmansystem {

void Start() { zkcsystem::InitStorageFolder(); }

}  // namespace srvmansystem
