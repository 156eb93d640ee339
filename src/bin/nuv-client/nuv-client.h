// The client tool's application: the frame named "nuv-client", with the
// client plug-in's commands, the configurators and the interface modules
// that the client commands work through.
#pragma once

#include "NUVApplication.h"

class CNUVClient : public NUV::CNUVApplication {
public:
    CNUVClient();
    // "cmd" first logs in as the administrator; then the frame's run.
    int Exec() override;
    int Init() override;
    void LoadSettings() override;
    void OnParseCommandLine() override;
};
