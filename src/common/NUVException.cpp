/*
 * Builds the texts and exit codes of the exception family. Each constructor fills the message and
 * details, then calls makewhat, which joins them into the text that what() returns. The subclasses
 * put a translated class word before the caller's message through Compose and then overwrite the
 * code 101 that the base constructor sets. The located forms add the file name, line and function
 * of the site to the message.
 */
#include "NUVException.h"

#include "NUVIntl.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

// The class word, then the caller's text when there is one.
std::string Compose(const char* classWord, const std::string& msg)
{
    // The class words are marked with N_ where they are passed and translated only here. For
    // example, ("Internal error", "bad index") gives "Internal error bad index", and an empty msg
    // gives the word alone.
    std::string text = dgettext(NUV_TEXT_DOMAIN, classWord);
    if (!msg.empty()) {
        text += ' ';
        text += msg;
    }
    return text;
}

} // namespace

ENUVError::ENUVError(const std::string& msg, const std::string& details)
    : m_message(msg), m_details(details), m_code(101)
{
    makewhat();
}

ENUVError::ENUVError(const std::string& msg, const std::string& details, const std::string& file,
                     const std::string& function, unsigned long line)
    : m_code(101)
{
    // An exception constructor must not throw: a translation that lost a
    // placeholder falls back to the original format instead.
    m_message = FormatOrFallback(_("%s in %s:%d(%s)"), "%s in %s:%d(%s)", 4, msg.c_str(),
                                 ExtractFileName(file.c_str()), static_cast<int>(line),
                                 function.c_str());
    // Empty details stay empty, so makewhat adds no second line for them.
    if (!details.empty())
        m_details = ":> " + details;
    makewhat();
}

ENUVError::~ENUVError() = default;

const char* ENUVError::what() const noexcept { return m_what.c_str(); }

void ENUVError::makewhat()
{
    // For the message "X" and the details "d", this gives "X\n:> d"; with no details, it gives
    // just "X".
    m_what = m_message;
    if (!m_details.empty()) {
        m_what += "\n:> ";
        m_what += m_details;
    }
}

const char* ENUVError::msg() const { return m_message.c_str(); }
const char* ENUVError::details() const { return m_details.c_str(); }
int ENUVError::errcode() const { return m_code; }

ENUVOutOfMemory::ENUVOutOfMemory(const std::string& msg, const std::string& details)
    : ENUVError(Compose(N_("Out of memory"), msg), details)
{
    // The base constructor has already run makewhat, which does not read the code, so overwriting
    // it here changes no text.
    m_code = 12;
}

ENUVOutOfMemory::ENUVOutOfMemory(const std::string& msg, const std::string& details,
                                 const std::string& file, const std::string& function,
                                 unsigned long line)
    : ENUVError(Compose(N_("Out of memory"), msg), details, file, function, line)
{
    m_code = 12;
}

ENUVOutOfMemory::~ENUVOutOfMemory() = default;

ENUVInternalError::ENUVInternalError(const std::string& msg, const std::string& details)
    : ENUVError(Compose(N_("Internal error"), msg), details)
{
    m_code = 102;
}

ENUVInternalError::ENUVInternalError(const std::string& msg, const std::string& details,
                                     const std::string& file, const std::string& function,
                                     unsigned long line)
    : ENUVError(Compose(N_("Internal error"), msg), details, file, function, line)
{
    m_code = 102;
}

ENUVInternalError::~ENUVInternalError() = default;

ENUVCheckError::ENUVCheckError(const std::string& msg, const std::string& details)
    : ENUVError(Compose(N_("Check error"), msg), details)
{
    m_code = 102;
}

ENUVCheckError::ENUVCheckError(const std::string& msg, const std::string& details,
                               const std::string& file, const std::string& function,
                               unsigned long line)
    : ENUVError(Compose(N_("Check error"), msg), details, file, function, line)
{
    m_code = 102;
}

ENUVCheckError::~ENUVCheckError() = default;

// There is no Compose and no details here, so what() is the translated sentence alone.
ENUVSigIntError::ENUVSigIntError() : ENUVError(_("Ctrl-C is pressed."), "")
{
    m_code = 110;
}

ENUVSigIntError::~ENUVSigIntError() = default;

// The whole message is the formatted text, with no class word before it.
ENUVPermError::ENUVPermError(const std::string& msg, const std::string& details)
    : ENUVError(FormatOrFallback(_("ACCESS DENIED: %s"), "ACCESS DENIED: %s", 1, msg.c_str()),
                details)
{
    m_code = 113;
}

ENUVPermError::~ENUVPermError() = default;

} // namespace NUV
