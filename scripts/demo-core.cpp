// What the core library can show so far: it reads the domain's settings,
// loads its modules and answers its reports, logging framed messages to the
// terminal and to a log file.
#include <iostream>
#include <string>

#include "NUVCoreUtils.h"
#include "NUVLogProvider.h"

using namespace NUV;

int main(int argc, char** argv)
{
    CNUVLogProvider* log = CNUVLogProvider::GetLogProvider();
    log->dest = ldStdErr | ldCsvLog;
    log->OpenLog("nuv-demo", argc > 1 ? argv[1] : "demo.log");

    INUVCore* core = AllocateCore();
    int code = 0;
    try {
        InitCore(*core);
        core->ShowSettings(std::cout);
        core->ShowStatus(std::cout);

        std::cout << "\nChecking names with the core's validators:\n";
        for (const char* domain : {".demo.test", "demo..test"}) {
            const std::string value = domain;
            std::string error;
            const bool ok = core->ValidateValue("DomainName", &value, nullptr, nullptr, &error);
            std::cout << "  DomainName '" << value << "': " << (ok ? "accepted" : error) << "\n";
        }
        throw ENUVCheckError(NUV_FMT("Argument is empty for '%s'.", "name"), "", NUV_SITE);
    } catch (const ENUVError& e) {
        NUV_LOG(llError, "%s (exit code %d)", e.what(), e.errcode());
        code = e.errcode() == 102 ? 0 : e.errcode();
    }
    FreeCore(core);
    log->CloseLog();
    return code;
}
