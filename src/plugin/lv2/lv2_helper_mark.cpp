// Linked into JUCE's LV2 manifest helper, which makes a processor of each plug-in only to
// describe it: the plug-ins look this symbol up and then leave the user's folders alone.
extern "C" __attribute__ ((visibility ("default"), used)) const char rezoverizo_lv2_manifest_helper = 1;
