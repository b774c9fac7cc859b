// Every test program starts in a home of its own. CTest runs each case of a GoogleTest
// program as a process of its own, side by side with the others (gtest_discover_tests),
// and a case that writes crash reports, logs or settings without a TempHome of its own
// would otherwise write them into the one home all of them (and the person's own programs)
// share. Before main, HOME and the XDG folders (the machine-wide one, XDG_CONFIG_DIRS, too)
// are pointed at a new folder of the process's own under the temporary folder, which goes
// when the process ends. Child processes inherit it: a program restarted by a test (a web
// view's child, a peer) shares its test's home, and only the process that made it removes
// it. A fixture's TempHome still nests inside and restores these values.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr const char* ownerVariable = "REZOVERIZO_TEST_HOME_OWNER";

class OwnHome
{
public:
    OwnHome()
    {
        if (std::getenv (ownerVariable) != nullptr)
            return; // a child of a test: it keeps its test's home
        const char* tmp = std::getenv ("TMPDIR");
        std::string pattern = std::string (tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/rezoverizo-test-home-XXXXXX";
        if (::mkdtemp (pattern.data()) == nullptr)
            return;
        root = pattern;
        owner = ::getpid();
        const auto at = [this] (const char* child) { return root + "/" + child; };
        const std::string runtime = at ("run");
        ::mkdir (runtime.c_str(), 0700);
        ::setenv ("HOME", root.c_str(), 1);
        ::setenv ("XDG_CONFIG_HOME", at (".config").c_str(), 1);
        ::setenv ("XDG_DATA_HOME", at (".local/share").c_str(), 1);
        ::setenv ("XDG_CACHE_HOME", at (".cache").c_str(), 1);
        ::setenv ("XDG_STATE_HOME", at (".local/state").c_str(), 1);
        ::setenv ("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv ("XDG_CONFIG_DIRS", at ("etc/xdg").c_str(), 1);
        ::setenv (ownerVariable, std::to_string (owner).c_str(), 1);
    }

    ~OwnHome()
    {
        // A child forked without exec runs this too: only the maker removes the home.
        if (root.empty() || ::getpid() != owner)
            return;
        std::error_code error;
        std::filesystem::remove_all (root, error); // never follows a link out of it
    }

private:
    std::string root;
    pid_t owner = 0;
};

OwnHome ownHome;
} // namespace
