// Every test program starts in a home of its own. CTest runs each case of a GoogleTest
// program as a process of its own, side by side with the others (gtest_discover_tests),
// and a case that writes crash reports, logs or settings without a TempHome of its own
// would otherwise write them into the one home all of them (and the person's own programs)
// share. Before main, HOME and the XDG folders (the machine-wide one, XDG_CONFIG_DIRS, too)
// are pointed at a new folder of the process's own under the temporary folder, which goes
// when the process ends. Child processes inherit it: a program restarted by a test (a web
// view's child, a peer) shares its test's home, and only the process that made it removes
// it. A fixture's TempHome still nests inside and restores these values.
//
// When the maker ends, any process that still carries its mark (a server, a helper or a
// program a case started and did not end, or their children) is named on the standard error
// and killed: CTest waits for every holder of a case's output to close it, so one left-behind
// daemon would otherwise hold the case, and every case that must run alone after it, until
// the case's time-out.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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
        endWhatIsLeft();
        std::error_code error;
        std::filesystem::remove_all (root, error); // never follows a link out of it
    }

private:
    /** Every other process whose environment carries this process's mark: inherited, so the
        children of children too. A second look catches one forked meanwhile. */
    void endWhatIsLeft() const
    {
        const auto mark = std::string (ownerVariable) + "=" + std::to_string (owner);
        for (int look = 0; look < 2; ++look)
        {
            // Without exceptions: this runs in a destructor at the process's end.
            std::error_code error;
            for (std::filesystem::directory_iterator it ("/proc", error), end; ! error && it != end; it.increment (error))
            {
                const auto& entry = *it;
                const auto name = entry.path().filename().string();
                if (name.empty() || name.find_first_not_of ("0123456789") != std::string::npos)
                    continue;
                const auto pid = static_cast<pid_t> (std::stol (name));
                if (pid == owner || ! carries (entry.path() / "environ", mark))
                    continue;
                const auto command = commandLine (entry.path() / "cmdline");
                if (command.find ("llvm-symbolizer") != std::string::npos)
                    continue; // the sanitizers' own, which may still be asked at exit
                std::fprintf (stderr, "test program %d: ended process %d it left behind: %s\n", static_cast<int> (owner),
                              static_cast<int> (pid), command.c_str());
                ::kill (pid, SIGKILL);
            }
        }
    }

    /** The NUL-separated entries of an environ file include mark (a zombie's is empty). */
    static bool carries (const std::filesystem::path& environ, const std::string& mark)
    {
        std::ifstream in (environ, std::ios::binary);
        std::string entry;
        while (std::getline (in, entry, '\0'))
            if (entry == mark)
                return true;
        return false;
    }

    static std::string commandLine (const std::filesystem::path& cmdline)
    {
        std::ifstream in (cmdline, std::ios::binary);
        std::string text ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
        for (auto& c : text)
            if (c == '\0')
                c = ' ';
        return text.substr (0, 160);
    }

    std::string root;
    pid_t owner = 0;
};

OwnHome ownHome;
} // namespace
