// The object that the "kadmin" module registers with the core: it hands out
// administration sessions.
#pragma once

#include "INUVKadm5Connection.h"

namespace NUV {

class CNUVKadm5Wrapper : public INUVKadm5Wrapper, public INUVKadm5Caches {
public:
    explicit CNUVKadm5Wrapper(INUVCore& core);
    ~CNUVKadm5Wrapper() override;

    INUVKadm5ConnectionPtr getConnection() override;
    std::string CallerCache() override;
};

} // namespace NUV
