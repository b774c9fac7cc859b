// Serves one account of the stand-in for the maker's web service on loopback, for
// the README's run and the tests that need a running service process:
//
//   standin_account --calibration ID FILE [--calibration ID FILE ...]
//                   [--email ADDRESS] [--user-name NAME] [--sign-in]
//
// Each calibration is listed under its id (named after its file, dated by its
// modification time) and downloaded as the file's bytes. --sign-in writes the sign-in
// file (auth.dat) of the HOME and XDG folders the program runs with, signed in to this
// account with its tokens, which are new on every start; nothing else is written.
//
// The first line on standard output is the service's base address, once it serves.
// It serves until its standard input ends, then writes one line per request it
// received ("METHOD PATH") and exits 0.

#include "common/signin/auth_file.h"
#include "support/standin_account.h"

#include <juce_core/juce_core.h>

#include <iostream>
#include <limits>

namespace
{
using RezovErizo::Testing::StandinAccount;
using RezovErizo::Testing::StandinService;

int usage()
{
    std::cerr << "usage: standin_account --calibration ID FILE [--calibration ID FILE ...] [--email ADDRESS] "
                 "[--user-name NAME] [--sign-in]\n";
    return 2;
}

bool signIn (const StandinAccount& account)
{
    RezovErizo::Wizard::StoredAuthData record;
    record.accessToken = account.accessToken();
    record.refreshToken = account.refreshToken();
    record.expiryTime = juce::Time::currentTimeMillis() / 1000 + StandinAccount::tokenLifetimeSeconds;
    record.userEmail = account.email();
    record.userName = account.userName();
    return RezovErizo::Wizard::saveAuthFile (record);
}
} // namespace

int main (int argc, char** argv)
{
    std::string email = "listener@example.com";
    std::string userName = "Sample Listener";
    bool writeSignIn = false;
    std::vector<StandinAccount::Calibration> calibrations;

    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (option == "--calibration" && i + 2 < argc)
        {
            const juce::File file (juce::File::getCurrentWorkingDirectory().getChildFile (argv[i + 2]));
            juce::MemoryBlock bytes;
            if (! file.existsAsFile() || ! file.loadFileAsData (bytes))
            {
                std::cerr << "standin_account: cannot read " << argv[i + 2] << "\n";
                return 2;
            }
            calibrations.push_back ({ argv[i + 1], file.getFileNameWithoutExtension().toStdString(),
                                      file.getLastModificationTime().toISO8601 (true).toStdString(),
                                      std::string (static_cast<const char*> (bytes.getData()), bytes.getSize()) });
            i += 2;
        }
        else if (option == "--email" && i + 1 < argc)
            email = argv[++i];
        else if (option == "--user-name" && i + 1 < argc)
            userName = argv[++i];
        else if (option == "--sign-in")
            writeSignIn = true;
        else
            return usage();
    }
    if (calibrations.empty())
        return usage();

    StandinAccount account (email, userName);
    for (auto& calibration : calibrations)
        account.addCalibration (std::move (calibration));

    if (writeSignIn && ! signIn (account))
    {
        std::cerr << "standin_account: the sign-in file could not be written in "
                  << RezovErizo::Wizard::authFilePath().getFullPathName() << "\n";
        return 1;
    }

    StandinService service;
    if (! service.start())
    {
        std::cerr << "standin_account: no loopback port to serve on\n";
        return 1;
    }
    account.serve (service);
    std::cout << service.baseUrl() << std::endl;

    std::cin.ignore (std::numeric_limits<std::streamsize>::max());

    service.stop();
    for (const auto& request : service.requests())
        std::cout << request.method << " " << request.path << "\n";
    return 0;
}
