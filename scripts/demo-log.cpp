// What the runtime support can show on its own: framed messages on the
// terminal, a log file with banners, and an error with its exit code.
#include "NUVLogProvider.h"

using namespace NUV;

int main(int argc, char** argv)
{
    CNUVLogProvider* log = CNUVLogProvider::GetLogProvider();
    log->dest = ldStdErr | ldCsvLog;
    log->OpenLog("nuv-demo", argc > 1 ? argv[1] : "demo.log");
    NUV_LOG(llInfo, "Logging to %s and the terminal.", log->strLogFile().c_str());
    NUV_LOG(llWarning, "A warning is framed in yellow on a terminal.");
    try {
        throw ENUVCheckError(NUV_FMT("Argument is empty for '%s'.", "name"), "", NUV_SITE);
    } catch (const ENUVError& e) {
        NUV_LOG(llError, "%s (exit code %d)", e.what(), e.errcode());
    }
    log->CloseLog();
    return 0;
}
