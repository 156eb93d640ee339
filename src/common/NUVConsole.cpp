#include "NUVConsole.h"

#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <vector>

#include "NUVException.h"
#include "NUVIntl.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

// Overwrites a buffer that held a secret when it goes out of scope.
class WipeOnExit {
public:
    explicit WipeOnExit(std::vector<char>& buffer) : m_buffer(buffer) {}
    ~WipeOnExit() { explicit_bzero(m_buffer.data(), m_buffer.size()); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::vector<char>& m_buffer;
};

// Ends a prompt whose input ended, was interrupted or did not fit.
[[noreturn]] void Interrupted()
{
    std::cin.clear();
    // The C stream keeps its end-of-file mark, which would end every later
    // prompt at once.
    std::clearerr(stdin);
    std::cout << '\n' << std::flush;
    throw ENUVSigIntError();
}

// One line of at most `size` - 1 characters, without its end of line.
std::string ReadLine(unsigned long size)
{
    std::vector<char> buffer(std::max(size, 1UL), '\0');
    std::cin.getline(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (std::cin.fail())
        Interrupted();
    return std::string(buffer.data());
}

// Puts the local-mode flags of standard input back as they were.
void RestoreLocalModes(tcflag_t saved)
{
    termios now{};
    if (tcgetattr(STDIN_FILENO, &now) == 0) {
        now.c_lflag = saved;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &now);
    }
}

// One byte of standard input, or -1 at its end, on an error or an
// interruption. Read from the descriptor itself, one byte at a time: the C
// stream would keep what it read ahead, the password with it, in a buffer
// that nobody wipes.
int ReadKey()
{
    unsigned char key = 0;
    return read(STDIN_FILENO, &key, 1) == 1 ? key : -1;
}

// Reads the password's characters in the terminal's raw mode.
unsigned long ReadSecret(std::vector<char>& buffer, unsigned long maxlen, char mask)
{
    unsigned long stored = 0;
    while (stored < maxlen) {
        const int c = ReadKey();
        if (c < 0)
            throw ENUVSigIntError();
        if (c == 27) { // an arrow or function key
            std::cout << '\n' << _("Unsupported escape sequence. Press Enter...") << std::flush;
            int rest = 0;
            while ((rest = ReadKey()) >= 0 && rest != '\n') {
            }
            throw ENUVSigIntError();
        }
        if (c == '\n')
            break;
        if (c < 32) {
            std::cout << '\a' << std::flush;
        } else if (c == 127) {
            if (stored != 0) {
                buffer[--stored] = '\0';
                std::cout << "\033[1D \033[1D" << std::flush;
            }
        } else {
            buffer[stored++] = static_cast<char>(c);
            if (mask != 0)
                std::cout << mask << std::flush;
        }
    }
    return stored;
}

// Writes `text` left-aligned in a field filled with dots. A byte outside
// 1..127 widens the field by half a column, so that a two-byte UTF-8
// letter takes one column.
void DotLeader(const std::string& text, unsigned long width)
{
    const auto wide = std::count_if(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == 0 || byte > 127;
    });
    const char fill = std::cout.fill();
    const std::ios::fmtflags flags = std::cout.flags();
    std::cout << std::left << std::setfill('.')
              << std::setw(static_cast<int>(width + static_cast<unsigned long>(wide) / 2)) << text;
    std::cout.fill(fill);
    std::cout.flags(flags);
}

void Status(const char* colour, const char* word)
{
    std::cout << t_cmd(colour) << word << t_dflt() << '\n' << std::flush;
}

} // namespace

std::string AskPassword(const std::string& prompt, unsigned long maxlen, char mask)
{
    std::cout << prompt << ": " << std::flush;
    std::vector<char> buffer(maxlen + 1, '\0');
    WipeOnExit wipe(buffer);

    termios mode{};
    if (tcgetattr(STDIN_FILENO, &mode) != 0)
        throw ENUVError(UnexpectedErrorText(NUV_SITE), "");
    const tcflag_t saved = mode.c_lflag;
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    mode.c_lflag |= ISIG;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &mode) != 0)
        throw ENUVError(_("Failed to set tty attributes."), "");

    unsigned long stored = 0;
    try {
        stored = ReadSecret(buffer, maxlen, mask);
    } catch (...) {
        std::cout << '\n';
        RestoreLocalModes(saved);
        std::cout << std::flush;
        throw;
    }
    if (mask != 0)
        std::cout << '\n';
    RestoreLocalModes(saved);
    std::cout << std::flush;
    return std::string(buffer.data(), stored);
}

void WipeSecret(std::string& secret)
{
    // The characters beyond the text's end belong to the buffer as well: a
    // shorter text assigned earlier leaves the rest of a longer one there.
    secret.resize(secret.capacity());
    explicit_bzero(&secret[0], secret.size());
    secret.clear();
}

std::string AskText(const std::string& prompt, unsigned long maxlen)
{
    std::cout << prompt << ": " << std::flush;
    return ReadLine(maxlen);
}

std::string AskTextDef(const std::string& prompt, const std::string& def, unsigned long maxlen)
{
    if (def.empty())
        return AskText(prompt, maxlen);
    std::cout << prompt << " [" << def << "]: " << std::flush;
    const std::string line = ReadLine(maxlen);
    return line.empty() ? def : line;
}

bool AskYesNo(const std::string& prompt, bool def)
{
    const char* shown = def ? "yes" : "no";
    std::cout << prompt << " (yes/no) [" << shown << "]: " << std::flush;
    for (;;) {
        const std::string line = ReadLine(10);
        if (line.empty())
            return def;
        if (strcasecmp(line.c_str(), "y") == 0 || strcasecmp(line.c_str(), "yes") == 0)
            return true;
        if (strcasecmp(line.c_str(), "n") == 0 || strcasecmp(line.c_str(), "no") == 0)
            return false;
        std::cout << NUV_FMT(_("Enter 'y' or 'n'. (Default is %s): "), shown) << std::flush;
    }
}

unsigned int AskNumber(const std::string& prompt, unsigned int def)
{
    std::cout << prompt << " [" << def << "]: " << std::flush;
    // The question shows the default as the same unsigned number as the
    // prompt, whatever the text's conversion says.
    std::string again = _("A number needs to be entered (or press 'Enter' for default %d): ");
    const size_t conversion = again.find("%d");
    if (conversion != std::string::npos)
        again.replace(conversion, 2, "%u");
    for (;;) {
        const std::string line = ReadLine(20);
        if (line.empty())
            return def;
        char* end = nullptr;
        const unsigned long value = std::strtoul(line.c_str(), &end, 10);
        if (end != nullptr && *end == '\0')
            return static_cast<unsigned int>(value);
        std::cout << CNUVFormatCall(NUV_SITE)(1, again.c_str(), def) << std::flush;
    }
}

void TestIntegritySection(const std::string& title, bool ownLine)
{
    std::cout << t_cmd("1;35");
    if (ownLine)
        std::cout << title << '\n';
    else
        DotLeader(title, 62);
    std::cout << t_dflt() << std::flush;
}

void TestIntegrityItem(const std::string& item)
{
    std::cout << "  ";
    DotLeader(item, 60);
    std::cout << std::flush;
}

void TestIntegrityOK() { Status("32", _("ok")); }
void TestIntegrityERROR() { Status("31", _("error")); }
void TestIntegrityWARNING() { Status("33", _("warning")); }
void TestIntegrityFIXED() { Status("33", _("fixed")); }

} // namespace NUV
