// Linked into JUCE's LV2 manifest helper in the sanitizer build, which loads the
// instrumented plug-ins to write their manifests: the JUCE singletons it leaves at exit
// are not leaks of ours.
extern "C" const char* __asan_default_options()
{
    return "detect_leaks=0";
}
