// The object that the "kadmin" module registers with the core: it hands out
// administration sessions.
#pragma once

#include "INUVKadm5Connection.h"

namespace NUV {

class CNUVKadm5Wrapper : public INUVKadm5Wrapper {
public:
    explicit CNUVKadm5Wrapper(INUVCore& core);
    ~CNUVKadm5Wrapper() override;

    INUVKadm5ConnectionPtr getConnection() override;
};

} // namespace NUV
