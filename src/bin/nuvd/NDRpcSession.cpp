// The daemon's side of one RPC connection, served in its session process.
#include "NDRpcSrv.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "NUVLogProvider.h"

namespace NUV {

CNUVRpcSession::CNUVRpcSession(INUVCore& core, iosockinet* stream) : m_core(core), m_stream(stream)
{
}

CNUVRpcSession::~CNUVRpcSession()
{
    NUV_TRACE("%p %s", static_cast<void*>(this), "{");
    Fini();
    NUV_TRACE("%p %s", static_cast<void*>(this), "}");
}

void CNUVRpcSession::Execute()
{
    if (m_stream) {
        // Whatever the peer sends is taken and dropped until it goes.
        const int fd = (*m_stream)->sd();
        char buffer[4096];
        ssize_t got = 0;
        do
            got = read(fd, buffer, sizeof buffer);
        while (got > 0 || (got < 0 && errno == EINTR));
    }
    Fini();
}

void CNUVRpcSession::Fini()
{
    if (m_ended)
        return;
    m_ended = true;
    m_stream.reset();
    eventfd_write(_evSessions, 1);
}

} // namespace NUV
