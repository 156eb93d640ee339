// The "daemon" command: its name, its options and the wait of the server.
#include "NDRpcSrv.h"

#include <iostream>
#include <memory>

#include "NUVIntl.h"
#include "nuvd.h"

namespace NUV {

CNUVDRpcSrv::CNUVDRpcSrv(INUVCore& core) : CNUVCommand(core)
{
    m_name = "daemon";
    m_description = _("Starts nuvd as daemon.");
    // Read by the daemon object before it forks.
    for (const char* option : {"user", "group"})
        m_options.Add(std::make_shared<CNUVCommandOption>(option, 0, acRequiredArgument, acString,
                                                          false, false));
}

CNUVDRpcSrv::~CNUVDRpcSrv() = default;

int CNUVDRpcSrv::Execute()
{
    WaitForTermination(m_core);
    return 0;
}

void CNUVDRpcSrv::ShowUsage() const
{
    std::cout << "nuvd daemon\n" << _("Starts nuvd as daemon.") << "\n\n";
}

} // namespace NUV
