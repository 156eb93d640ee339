// Children on pseudo-terminals for the tests of prompts.
#include "TestPty.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "NUVException.h"
#include "TestUtils.h"

namespace nuvtest {

namespace {

// The write's result is ignored; a short write would truncate the text.
void Send(int fd, const std::string& text) { (void)!write(fd, text.data(), text.size()); }

} // namespace

std::string OutcomeOf(const std::function<std::string()>& call)
{
    try {
        return call();
    } catch (const NUV::ENUVSigIntError&) {
        return "SIGINT";
    } catch (const std::exception& e) {
        return std::string("ERROR: ") + e.what();
    }
}

PtySession::PtySession(const std::function<std::string()>& body)
{
    // Without the result pipe no child is forked, so m_pid stays -1 and started() is false.
    if (pipe(m_result) != 0)
        return;
    m_pid = forkpty(&m_master, nullptr, nullptr, nullptr);
    if (m_pid == 0) {
        close(m_result[0]);
        // In the child the pseudo-terminal is standard input, output and error; the mode is read
        // after `body`, to see whether it restored the terminal.
        std::string outcome = OutcomeOf(body);
        termios mode{};
        tcgetattr(STDIN_FILENO, &mode);
        if ((mode.c_lflag & (ECHO | ICANON)) == (ECHO | ICANON))
            outcome += "|echo";
        Send(m_result[1], outcome);
        // _exit skips the flushing a normal exit does, so buffered output would otherwise be lost.
        std::cout.flush();
        _exit(0);
    }
    // The parent closes its write end so that ReadAll sees end of file once the child has ended.
    close(m_result[1]);
}

PtySession::~PtySession()
{
    if (m_pid > 0) {
        // Finish sets m_pid to -1 after reaping, so only a child still running is killed here.
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_master >= 0)
        close(m_master);
    close(m_result[0]);
}

bool PtySession::WaitForRawMode()
{
    return WaitUntil([&] {
        termios mode{};
        return tcgetattr(m_master, &mode) == 0 && !(mode.c_lflag & ICANON);
    });
}

bool PtySession::WaitForOutput(const std::string& text, size_t count)
{
    return WaitUntil([&] { return Occurrences(m_output, text) >= static_cast<int>(count); });
}

bool PtySession::Answer(const std::string& prompt, size_t count, const std::string& keys)
{
    // The prompt is written before the terminal is switched, and the
    // previous prompt has switched it back by then.
    if (!WaitForOutput(prompt, count) || !WaitForRawMode())
        return false;
    Type(keys);
    return true;
}

void PtySession::Type(const std::string& keys) { Send(m_master, keys); }

void PtySession::Hangup()
{
    ReadOutput();
    // Pending output is read before closing, since none can be read afterwards.
    close(m_master);
    m_master = -1;
}

std::string PtySession::Finish()
{
    int status = 0;
    // Polled with WNOHANG inside WaitUntil so the terminal keeps being drained; a child blocked
    // writing to a full terminal would otherwise never end.
    if (!WaitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }))
        return "hung";
    m_pid = -1;
    ReadOutput();
    return ReadAll(m_result[0]);
}

// Collects the output while `done` is false, at most 5 s (scaled).
bool PtySession::WaitUntil(const std::function<bool()>& done)
{
    // With a scale of 2, say, the limit is 10 s from now.
    const auto end = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(5));
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        ReadOutput();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void PtySession::ReadOutput()
{
    if (m_master < 0)
        return;
    pollfd fd{m_master, POLLIN, 0};
    // A zero time-out drains only what is already there and never blocks.
    while (poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN)) {
        char buf[512];
        const ssize_t n = read(m_master, buf, sizeof buf);
        if (n <= 0)
            break;
        // Dropped because the terminal turns each "\n" written into "\r\n".
        for (ssize_t i = 0; i < n; ++i)
            if (buf[i] != '\r')
                m_output += buf[i];
    }
}

} // namespace nuvtest
