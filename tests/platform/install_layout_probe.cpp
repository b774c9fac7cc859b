// A loadable image for the install layout tests: the Ondrel it would start, found from
// where the test copied it (a plug-in bundle folder).
#include "platform/install_layout.h"

#include <string>

extern "C" __attribute__ ((visibility ("default"))) const char* install_layout_probe_wizard()
{
    static std::string found;
    found = RezovErizo::Platform::InstallLayout::installedProgram (RezovErizo::Platform::InstallLayout::wizardProgram);
    return found.c_str();
}
