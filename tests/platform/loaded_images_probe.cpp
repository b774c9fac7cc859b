// A loadable image for the loaded-image tests: it exports one function.
extern "C" __attribute__ ((visibility ("default"))) int loaded_images_probe_export()
{
    return 42;
}
