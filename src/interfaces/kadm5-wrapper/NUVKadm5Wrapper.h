// The object that the "kadmin" module registers with the core: it hands out
// administration sessions.
#pragma once

#include <memory>

#include "INUVKadm5Connection.h"
#include "NUVKrb5Internal.h"

namespace NUV {

class CNUVKadm5Wrapper : public INUVKadm5Wrapper, public INUVKadm5Caches {
public:
    explicit CNUVKadm5Wrapper(INUVCore& core);
    ~CNUVKadm5Wrapper() override;

    INUVKadm5ConnectionPtr getConnection() override;
    std::string CallerCache() override;
    void ServeLoginFrom(const std::string& cache) override;

private:
    // Shared with every session handed out, which may outlive the wrapper.
    std::shared_ptr<CNUVCacheNaming> m_naming = std::make_shared<CNUVCacheNaming>();
};

} // namespace NUV
