// The exception family of the system: the one kind of error its own code
// throws, with the exit code a program ends with when the error ends it.
#pragma once

#include <exception>
#include <string>

namespace NUV {

class ENUVError : public std::exception {
public:
    ENUVError(const std::string& msg, const std::string& details);
    // Located form: the message names the source position of the site.
    ENUVError(const std::string& msg, const std::string& details, const std::string& file,
              const std::string& function, unsigned long line);

    ~ENUVError() override;
    const char* what() const noexcept override;
    // Rebuilds the composed text; subclasses of other modules call it again
    // after rewriting message or details.
    virtual void makewhat();
    virtual const char* msg() const;
    virtual const char* details() const;
    virtual int errcode() const;

protected:
    std::string m_message;
    std::string m_details;
    std::string m_what;
    int m_code;
};

class ENUVOutOfMemory : public ENUVError {
public:
    ENUVOutOfMemory(const std::string& msg, const std::string& details);
    ENUVOutOfMemory(const std::string& msg, const std::string& details, const std::string& file,
                    const std::string& function, unsigned long line);
    ~ENUVOutOfMemory() override;
};

class ENUVInternalError : public ENUVError {
public:
    ENUVInternalError(const std::string& msg, const std::string& details);
    ENUVInternalError(const std::string& msg, const std::string& details, const std::string& file,
                      const std::string& function, unsigned long line);
    ~ENUVInternalError() override;
};

class ENUVCheckError : public ENUVError {
public:
    ENUVCheckError(const std::string& msg, const std::string& details);
    ENUVCheckError(const std::string& msg, const std::string& details, const std::string& file,
                   const std::string& function, unsigned long line);
    ~ENUVCheckError() override;
};

class ENUVSigIntError : public ENUVError {
public:
    ENUVSigIntError();
    ~ENUVSigIntError() override;
};

class ENUVPermError : public ENUVError {
public:
    ENUVPermError(const std::string& msg, const std::string& details);
    ~ENUVPermError() override;
};

} // namespace NUV
