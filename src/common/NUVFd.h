// A file descriptor owned by an object, for the library's own units: every
// exit of a function that opened it closes it.
#pragma once

#include <unistd.h>

namespace NUV {

class CFd {
public:
    explicit CFd(int fd = -1) : m_fd(fd) {}
    ~CFd()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    CFd(CFd&& other) noexcept : m_fd(other.Release()) {}
    CFd& operator=(CFd&& other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    int get() const { return m_fd; }
    // Closes the held descriptor, if any, and takes `fd`.
    void Reset(int fd = -1)
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = fd;
    }
    // Hands the descriptor to the caller, who closes it.
    int Release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // Closes now; false when the close reports an error (a lost write).
    bool Close()
    {
        const int fd = m_fd;
        m_fd = -1;
        return close(fd) == 0;
    }

private:
    int m_fd;
};

} // namespace NUV
