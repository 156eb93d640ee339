// Prompts under test at a real pseudo-terminal: the code runs in a child
// whose terminal is the session's, the test types at it and reads what the
// child writes there.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace nuvtest {

// What a call gave, as text: its result, "SIGINT" for ENUVSigIntError, or
// "ERROR: " and the message of another error.
std::string OutcomeOf(const std::function<std::string()>& call);

class PtySession {
public:
    // Runs `body` in a child on a new pseudo-terminal. The child's outcome
    // is OutcomeOf(body), with "|echo" appended when the terminal is back in
    // canonical mode with echo by then.
    explicit PtySession(const std::function<std::string()>& body);
    ~PtySession();
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    bool started() const { return m_pid > 0; }

    // Waits, at most 5 s, until the terminal has left canonical mode: input
    // typed before would be flushed by the prompt.
    bool WaitForRawMode();
    // Waits, at most 5 s, until the child has written `text` `count` times.
    bool WaitForOutput(const std::string& text, size_t count = 1);
    // Waits for the `count`-th `prompt` and the raw mode that follows it,
    // then types `keys`; false when either did not come.
    bool Answer(const std::string& prompt, size_t count, const std::string& keys);
    void Type(const std::string& keys);
    // Closes the terminal: the child's reads of it end.
    void Hangup();

    // Waits, at most 5 s, for the child's end; returns its outcome ("hung"
    // when it did not end) and collects what it wrote, without the
    // terminal's carriage returns.
    std::string Finish();
    const std::string& output() const { return m_output; }

private:
    bool WaitUntil(const std::function<bool()>& done);
    void ReadOutput();

    pid_t m_pid = -1;
    int m_master = -1;
    int m_result[2] = {-1, -1};
    std::string m_output;
};

} // namespace nuvtest
