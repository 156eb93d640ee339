// Questions to the person at the terminal, and the lines of an integrity
// report. Prompts read standard input and write standard output; input that
// ends, is interrupted or does not fit ends a prompt with ENUVSigIntError.
#pragma once

#include <string>

namespace NUV {

// Reads without echo, writing `mask` (unless 0) for every character; stops
// at Enter or after `maxlen` characters. Standard input must be a terminal.
std::string AskPassword(const std::string& prompt, unsigned long maxlen, char mask);

// Overwrites the whole buffer of a secret (a typed or stored password and
// every copy of one) and empties it, so that the memory it gives back to the
// heap holds nothing of it.
void WipeSecret(std::string& secret);

// Wipes a secret when the scope ends, however it ends.
class CSecretGuard {
public:
    explicit CSecretGuard(std::string& secret) : m_secret(secret) {}
    ~CSecretGuard() { WipeSecret(m_secret); }
    CSecretGuard(const CSecretGuard&) = delete;
    CSecretGuard& operator=(const CSecretGuard&) = delete;

private:
    std::string& m_secret;
};
// A line of at most `maxlen` - 1 characters, without its end of line.
std::string AskText(const std::string& prompt, unsigned long maxlen);
// As AskText; an empty line gives `def`.
std::string AskTextDef(const std::string& prompt, const std::string& def, unsigned long maxlen);
// Asks again until the answer is y, yes, n, no (any case) or empty.
bool AskYesNo(const std::string& prompt, bool def);
// Asks again until the line is a whole decimal number or empty.
unsigned int AskNumber(const std::string& prompt, unsigned int def);

// Report lines: an item (or a section title on the status word's line),
// a dot leader, and one status word.
void TestIntegritySection(const std::string& title, bool ownLine);
void TestIntegrityItem(const std::string& item);
void TestIntegrityOK();
void TestIntegrityERROR();
void TestIntegrityWARNING();
void TestIntegrityFIXED();

} // namespace NUV
